// Copies of texts cut or padded with blanks to 30 or 32 characters.
#include "forcing/padded_copy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forcing {

void padded_copy32_portable(char* out, const char* source, std::size_t length) {
  // The length test comes before the read, so characters at or past `length` are not touched, and
  // a length over 32 simply cuts the text.
  for (std::size_t i = 0; i < 32; ++i) out[i] = i < length ? source[i] : ' ';
}

void padded_copy30_portable(char* out, const char* source, std::size_t length) {
  for (std::size_t i = 0; i < 30; ++i) out[i] = i < length ? source[i] : ' ';
}

#if defined(__SSE2__)
void padded_copy32_sse2(char* out, const char* source, std::size_t length) {
  const __m128i first = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i second = _mm_add_epi8(first, _mm_set1_epi8(16));
  // The comparison below is of signed bytes, which holds for lengths up to 127. With length 20 the
  // first piece is kept whole, and the second keeps positions 16 to 19 and blanks 20 to 31.
  const __m128i limit = _mm_set1_epi8(static_cast<char>(length));
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto keep = [&](__m128i chars, __m128i index) {
    const __m128i inside = _mm_cmplt_epi8(index, limit);
    return _mm_or_si128(_mm_and_si128(inside, chars), _mm_andnot_si128(inside, blanks));
  };
  // Both loads happen whatever the length, so 32 bytes must be readable even for a short text.
  const __m128i a = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), first);
  const __m128i b = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16)), second);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
}

void padded_copy30_sse2(char* out, const char* source, std::size_t length) {
  // Two pieces of 16 that overlap in the middle; a text of at most 16
  // characters leaves the second piece blank.
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto keep = [&blanks, length](const char* at, int first) {
    // Places count from the start of the text, not of the piece, so they compare directly with
    // `length`.
    const __m128i place = _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm_set1_epi8(static_cast<char>(first)));
    const __m128i inside = _mm_cmplt_epi8(place, _mm_set1_epi8(static_cast<char>(length)));
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_and_si128(inside, chars), _mm_andnot_si128(inside, blanks));
  };
  // This store must come first: for length 16 it blanks positions 14 and 15, which the store of
  // the head then fills with their characters.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 14), length <= 16 ? blanks : keep(source + 14, 14));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), keep(source, 0));
}
#endif

}  // namespace forcing
