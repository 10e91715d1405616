// The texts of a results line without their blanks: any text, and the
// usual short date and time, the latter with the SSE2 version and the
// portable one behind the same signature.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace output_csv {

// Places the characters of `item` other than the blank at `out`, and may
// write up to item.size() characters there in all; returns the end of what
// was placed.
inline char* put_without_blanks(char* out, std::string_view item) {
  std::size_t n = 0;
  for (const char c : item) {
    out[n] = c;
    n += c != ' ' ? 1 : 0;
  }
  return out + n;
}

// The same for a text of N characters (8 to 16), in one copy of its
// characters before its trailing blanks when all its blanks trail it (the
// usual date and time), else as put_without_blanks(). Writes up to 16
// characters at `out`; N characters must be readable at item.data().
template <std::size_t N>
inline char* put_short_without_blanks_portable(char* out, std::string_view item) {
  static_assert(N >= 8 && N <= 16);
  char chunk[16] = {};
  std::memcpy(chunk, item.data(), N);
  unsigned blanks = 0;
  for (std::size_t i = 0; i < N; ++i) blanks |= (chunk[i] == ' ' ? 1u : 0u) << i;
  const unsigned others = ~blanks & ((1u << N) - 1);
  const std::size_t used = others == 0 ? 0 : static_cast<std::size_t>(32 - std::countl_zero(others));
  if ((blanks & ((1u << used) - 1)) != 0) return put_without_blanks(out, item);
  std::memcpy(out, chunk, sizeof chunk);
  return out + used;
}

#if defined(__SSE2__)
// The characters are taken in two words and joined in a register, so that
// nothing waits for narrow stores to be read back whole.
template <std::size_t N>
inline char* put_short_without_blanks_sse2(char* out, std::string_view item) {
  static_assert(N >= 8 && N <= 16);
  std::uint64_t low = 0, high = 0;
  std::memcpy(&low, item.data(), 8);
  if constexpr (N > 8) std::memcpy(&high, item.data() + 8, N - 8);
  const __m128i chunk = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  const unsigned blanks =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')))) & ((1u << N) - 1);
  const unsigned others = ~blanks & ((1u << N) - 1);
  const std::size_t used = others == 0 ? 0 : static_cast<std::size_t>(32 - std::countl_zero(others));
  if ((blanks & ((1u << used) - 1)) != 0) return put_without_blanks(out, item);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
  return out + used;
}

template <std::size_t N>
inline char* put_short_without_blanks(char* out, std::string_view item) {
  return put_short_without_blanks_sse2<N>(out, item);
}
#else
template <std::size_t N>
inline char* put_short_without_blanks(char* out, std::string_view item) {
  return put_short_without_blanks_portable<N>(out, item);
}
#endif

}  // namespace output_csv
