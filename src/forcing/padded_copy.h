// Copies of texts cut or padded with blanks to 30 or 32 characters, and the
// joined date and time of a step, each with the SSE2 version and the
// portable one behind the same signature.
#pragma once

#include <cstddef>
#include <cstring>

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

// Writes the 40 characters of a step's joined text at `out`: the date's
// `date_length` characters (at most 30), a blank, then the time cell,
// cut or padded with blanks to 40. `date` and `time` hold 30 characters
// each followed by 2 blanks, every character after a text's length a blank.
inline void joined40_portable(char* out, const char* date, std::size_t date_length, const char* time) {
  char joined[30 + 1 + 32 + 40];
  std::memset(joined, ' ', sizeof joined);
  std::memcpy(joined, date, 30);
  std::memcpy(joined + date_length + 1, time, 30);
  std::memcpy(out, joined, 40);
}

#if defined(__SSE2__)
// The usual date of 10 characters: the joined text is its 10 characters, a
// blank and the first 29 characters of the time cell, stored in the pieces in
// which it is read again (16, 16 and 8 characters), so that the next reads
// take them straight from these stores. Any other date: the portable way.
inline void joined40_sse2(char* out, const char* date, std::size_t date_length, const char* time) {
  if (date_length != 10) {
    joined40_portable(out, date, date_length, time);
    return;
  }
  const __m128i date_head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(date));
  const __m128i time_head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(time));
  const __m128i first_ten = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);
  const __m128i blank_at_ten = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ' ', 0, 0, 0, 0, 0);
  const __m128i piece0 = _mm_or_si128(_mm_or_si128(_mm_and_si128(date_head, first_ten), blank_at_ten),
                                      _mm_slli_si128(time_head, 11));
  const __m128i piece1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(time + 5));
  const __m128i piece2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(time + 21));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), piece0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), piece1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32), piece2);
}
inline void joined40(char* out, const char* date, std::size_t date_length, const char* time) {
  joined40_sse2(out, date, date_length, time);
}
#else
inline void joined40(char* out, const char* date, std::size_t date_length, const char* time) {
  joined40_portable(out, date, date_length, time);
}
#endif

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
