// Copies of texts cut or padded with blanks to 30 or 32 characters, each
// with the SSE2 version and the portable one behind the same signature.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forcing {

// Writes 32 characters at `out`: the first `length` (at most 32) characters
// at `source`, then blanks. 32 bytes must be readable at `source`.
inline void padded_copy32_portable(char* out, const char* source, std::size_t length) {
  for (std::size_t i = 0; i < 32; ++i) out[i] = i < length ? source[i] : ' ';
}

// Writes 30 characters at `out`: the first `length` (at most 30) characters
// at `source`, then blanks. 30 bytes must be readable at `source`.
inline void padded_copy30_portable(char* out, const char* source, std::size_t length) {
  for (std::size_t i = 0; i < 30; ++i) out[i] = i < length ? source[i] : ' ';
}

#if defined(__SSE2__)
namespace sse2 {

// The 16 characters at `at`, those from position `first` + `length` on (as
// counted from the copy's start) replaced by blanks.
inline __m128i kept16(const char* at, int first, std::size_t length) {
  const __m128i place = _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                     _mm_set1_epi8(static_cast<char>(first)));
  const __m128i inside = _mm_cmplt_epi8(place, _mm_set1_epi8(static_cast<char>(length)));
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_or_si128(_mm_and_si128(inside, chars), _mm_andnot_si128(inside, _mm_set1_epi8(' ')));
}

}  // namespace sse2

inline void padded_copy32_sse2(char* out, const char* source, std::size_t length) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sse2::kept16(source, 0, length));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), sse2::kept16(source + 16, 16, length));
}

// Two pieces of 16 that overlap in the middle; a text of at most 16
// characters leaves the second piece blank.
inline void padded_copy30_sse2(char* out, const char* source, std::size_t length) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 14),
                   length <= 16 ? _mm_set1_epi8(' ') : sse2::kept16(source + 14, 14, length));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sse2::kept16(source, 0, length));
}

inline void padded_copy32(char* out, const char* source, std::size_t length) {
  padded_copy32_sse2(out, source, length);
}
inline void padded_copy30(char* out, const char* source, std::size_t length) {
  padded_copy30_sse2(out, source, length);
}
#else
inline void padded_copy32(char* out, const char* source, std::size_t length) {
  padded_copy32_portable(out, source, length);
}
inline void padded_copy30(char* out, const char* source, std::size_t length) {
  padded_copy30_portable(out, source, length);
}
#endif

}  // namespace forcing
