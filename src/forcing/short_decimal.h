// Short decimals of the forcing file: the usual number texts converted
// without the general read, to the value it gives, and the last number of
// each column kept with its value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forcing {

// Powers of ten 10^0 to 10^8 as integers.
constexpr std::uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Exact powers of ten 10^0 to 10^20.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                          1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                          1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

// The usual numeric value of a forcing record: an optional "-", then at most
// 19 digits with at most one point and nothing else, whose integer w stays
// within 2^53. Its value is w / 10^places, one correctly rounded quotient of
// two exact 64-bit reals: the value the internal read gives for the same text.
struct PlainDecimal {
  bool ok = false;  // false for every other text
  bool negative = false;
  int places = 0;
  std::uint64_t w = 0;
  double value() const {
    double result = static_cast<double>(w);
    if (places > 0) result /= exact_powers_of_ten[places];
    return negative ? -result : result;
  }
};

inline PlainDecimal plain_decimal(std::string_view token) {
  PlainDecimal out;
  const char* p = token.data();
  const char* const end = p + token.size();
  out.negative = p < end && *p == '-';
  if (out.negative) ++p;
  if (end - p > 20) return out;
  std::uint64_t w = 0;
  int digits = 0;
  const char* point = nullptr;
  for (; p < end; ++p) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (d < 10) {
      w = w * 10 + d;
      ++digits;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return out;
    }
  }
  if (digits == 0 || digits > 19 || w > (std::uint64_t{1} << 53)) return out;
  out.w = w;
  out.places = point != nullptr ? static_cast<int>(end - point - 1) : 0;
  out.ok = true;
  return out;
}

// The value of the first `count` (0 to 8) characters of the little-endian
// word `v` (its first character in the lowest byte) as decimal digits, or -1
// when one of them is no digit.
inline std::int64_t eight_digit_word(std::uint64_t v, std::size_t count) {
  // The digits move to the top bytes, zero digits take the bytes below
  // them: the first character stays the most significant digit.
  const unsigned pad = 8 * static_cast<unsigned>(8 - count);
  const std::uint64_t below = pad == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} << pad);
  v = (pad == 64 ? 0 : v << pad) | (0x3030303030303030u & below);
  if (((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
      0x3333333333333333u) {
    return -1;
  }
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// The value of the `count` (0 to 8) characters at `at` as decimal digits,
// or -1 when one of them is no digit; 8 bytes must be readable at `at`.
inline std::int64_t up_to_eight_digits(const char* at, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    return eight_digit_word(v, count);
  } else {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(at[i]) - '0');
      if (d >= 10) return -1;
      value = value * 10 + d;
    }
    return value;
  }
}

// The plain decimal of `token` (as plain_decimal reads it) when the token
// holds at most 8 digits on either side of its point: the digits are taken
// eight at a time, with no test per character. 32 bytes must be readable at
// the token's start. Gives a decimal that is not ok for every other token.
inline PlainDecimal short_decimal(std::string_view token) {
  PlainDecimal out;
#if defined(__SSE2__)
  const char* p = token.data();
  std::size_t n = token.size();
  out.negative = n > 0 && *p == '-';
  if (out.negative) {
    ++p;
    --n;
  }
  if (n == 0 || n > 17) return out;
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto points = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.')))) &
                      ((std::uint32_t{1} << (n < 16 ? n : 16)) - 1);
  const std::size_t point = points == 0 ? n : static_cast<std::size_t>(std::countr_zero(points));
  const std::size_t places = point < n ? n - point - 1 : 0;
  if (point > 8 || places > 8 || point + places == 0) return out;
  std::uint64_t w = 0;
  if (std::endian::native == std::endian::little && point + places <= 8) {
    // At most eight digits in all: the characters after the point move one
    // place down over it, and the digits are read as one word.
    std::uint64_t before = 0, after = 0;
    std::memcpy(&before, p, 8);
    std::memcpy(&after, p + 1, 8);
    const std::uint64_t kept = point >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * point)) - 1;
    const std::int64_t digits = eight_digit_word((before & kept) | (after & ~kept), point + places);
    if (digits < 0) return out;
    w = static_cast<std::uint64_t>(digits);
  } else {
    const std::int64_t high = up_to_eight_digits(p, point);
    const std::int64_t low = point < n ? up_to_eight_digits(p + point + 1, places) : 0;
    if (high < 0 || low < 0) return out;
    w = static_cast<std::uint64_t>(high) * powers_of_ten[places] + static_cast<std::uint64_t>(low);
    if (w > (std::uint64_t{1} << 53)) return out;
  }
  out.w = w;
  out.places = static_cast<int>(places);
  out.ok = true;
#else
  (void)token;
#endif
  return out;
}

// A number text of at most 16 characters and the value converted from it,
// so that the same text in the next record takes the value without a
// conversion: the value is the text's alone.
struct RecentNumber {
  char text[16] = {};
  std::size_t length = 0;
  bool kept = false;
  double value = 0.0;
  // True when `token` is the text kept; 16 bytes must be readable at its
  // start.
  bool holds(std::string_view token) const {
    if (!kept || token.size() != length) return false;
#if defined(__SSE2__)
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(token.data())),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
    const auto inside = static_cast<unsigned>((1u << length) - 1);
    return (static_cast<unsigned>(_mm_movemask_epi8(same)) & inside) == inside;
#else
    return std::memcmp(token.data(), text, length) == 0;
#endif
  }
  // Keeps `token` (16 readable bytes at its start) and its value, when the
  // token has at most 16 characters.
  void keep(std::string_view token, double converted) {
    if (token.size() > sizeof text) return;
    std::memcpy(text, token.data(), sizeof text);
    length = token.size();
    kept = true;
    value = converted;
  }
};

}  // namespace forcing
