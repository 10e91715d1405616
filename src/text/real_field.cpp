// Number fields of free-form output: the 12-character integer field and the
// real fields in fixed and exponent form, rounded exactly from the binary value.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/free_write.h"
#include "text/real_field.h"

namespace text {
namespace {

constexpr int integer_width = 12;
constexpr int max_digits = 40;
constexpr int max_exponent_digits = 9;

// Two decimal digits for each value 0 to 99.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` as exactly `count` decimal digits, with leading zeros; the
// value must be below 10^count.
inline void put_digits(char* out, std::uint32_t value, int count) {
  while (count >= 2) {
    count -= 2;
    std::memcpy(out + count, digit_pairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (count == 1) out[0] = static_cast<char>('0' + value);
}

inline void fill(char* out, int count, char c) {
  if (count > 0) std::memset(out, c, static_cast<std::size_t>(count));
}

// Writes `text` right-justified in `width` characters, blanks before it; a
// text longer than the width gives asterisks in its place.
void put_right(char* out, int width, const char* text, int length) {
  if (length > width) {
    fill(out, width, '*');
    return;
  }
  fill(out, width - length, ' ');
  std::memcpy(out + (width - length), text, static_cast<std::size_t>(length));
}

// The value rounded to d + 1 significant digits by std::to_chars: the digits
// without the point, and the decimal exponent.
struct Scientific {
  char digits[max_digits + 2];
  int exponent;
};

void round_significant(double n, int d, Scientific& s) {
  char text[max_digits + 16];  // D.DDDe-XXX
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, n, std::chars_format::scientific, d);
  s.digits[0] = text[0];
  std::memcpy(s.digits + 1, text + 2, static_cast<std::size_t>(d));
  const char* p = text + d + 3;  // after 'e'
  const bool negative = *p == '-';
  int exponent = 0;
  for (++p; p < r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  s.exponent = negative ? -exponent : exponent;
}

// The digits before the point of n rounded to d places (0 for a rounded value
// in [0.1, 1), -1 below 0.1), by rounding it; n must lie below 10^(d + 1).
int digits_before_point(double n, int d) {
  char places[2 * max_digits + 8];
  const std::to_chars_result r =
      std::to_chars(places, places + sizeof places, n, std::chars_format::fixed, d);
  const auto* point =
      static_cast<const char*>(std::memchr(places, '.', static_cast<std::size_t>(r.ptr - places)));
  const int before = static_cast<int>(point - places);
  if (before == 1 && places[0] == '0') return places[2] != '0' ? 0 : -1;
  return before;
}

bool leading_nines(const Scientific& s, int count) {
  for (int i = 0; i < count; ++i) {
    if (s.digits[i] != '9') return false;
  }
  return true;
}

// The fields that no rounding decides: parameters out of range (asterisks),
// NaN, the infinities and zero. Returns false, with nothing written, for any
// other value.
bool put_unrounded(double value, int w, int d, int e, char* out) {
  if (d < 1 || d > max_digits || e < 1 || e > max_exponent_digits) {
    fill(out, w, '*');
    return true;
  }
  if (std::isnan(value)) {
    put_right(out, w, "NaN", 3);
    return true;
  }
  const bool negative = std::signbit(value);
  if (std::isinf(value)) {
    if (negative) {
      put_right(out, w, "-Infinity", 9);
    } else {
      put_right(out, w, "Infinity", 8);
    }
    return true;
  }
  if (value != 0.0) return false;
  char text[2 * max_digits + 16];
  int length = 0;
  text[length++] = '0';
  text[length++] = '.';
  fill(text + length, d, '0');
  length += d;
  text[length++] = 'E';
  text[length++] = '+';
  fill(text + length, e, '0');
  length += e;
  put_right(out, w, text, length);
  return true;
}

// The form of n (positive, finite) with d digits, from its rounding s to
// d + 1 significant digits: true for the fixed form, with its k digits
// before the point, and `settled` false when k came from rounding n to d
// places itself rather than from s.
bool fixed_form(double n, int d, const Scientific& s, int& k, bool& settled) {
  // The form follows from R, n rounded to d places, with k digits before its
  // point. Unless s is a power of ten, 10^x <= n < 10^(x + 1) for its
  // exponent x, and:
  // - x >= 0: R stays below 10^(x + 1) (a value that close would round to it
  //   in s too), so k = x + 1: fixed form up to x = d - 1;
  // - x = -1: R is 1 only when the first d digits of s are nines, and k = 0
  //   otherwise;
  // - x = -2: R reaches 0.1 only when the first d - 1 digits of s are nines,
  //   and is below it (exponent form) otherwise;
  // - x <= -3: R is below 0.1.
  // The cases left open are settled by rounding n to d places itself.
  const bool power =
      s.digits[0] == '1' && std::all_of(s.digits + 1, s.digits + d + 1, [](char c) { return c == '0'; });
  const int x = s.exponent;
  settled = true;
  bool fixed = false;
  k = 0;
  if (power) {
    settled = false;
  } else if (x >= 0) {
    k = x + 1;
    fixed = k <= d;
  } else if (x == -1) {
    settled = !leading_nines(s, d);
    fixed = true;
  } else if (x == -2) {
    settled = !leading_nines(s, d - 1);
  }
  if (!settled) {
    // A value whose d + 1 significant digits reach 10^(d + 1) exceeds 10^d.
    if (x > d) {
      fixed = false;
    } else {
      k = digits_before_point(n, d);
      fixed = k >= 0 && k <= d;
    }
  }
  return fixed;
}

// The digits of the fixed form of n with d significant digits and k before
// the point, read off s: its first d digits rounded by the digit after them
// (not a 5: below it the value lies below the half, above it beyond).
// Returns the length placed at `text`.
int fixed_digits_from(const Scientific& s, int d, int k, char* text) {
  const char last = s.digits[d];
  char digits[max_digits + 2];
  std::memcpy(digits, s.digits, static_cast<std::size_t>(d));
  int count = d;
  int before = k;
  if (last > '5') {
    int i = d - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {
      std::memmove(digits + 1, digits, static_cast<std::size_t>(d));
      digits[0] = '1';
      ++count;
      ++before;
    }
  }
  int length = 0;
  if (before == 0) {
    text[length++] = '0';
    text[length++] = '.';
    std::memcpy(text + length, digits, static_cast<std::size_t>(count));
    length += count;
  } else {
    std::memcpy(text + length, digits, static_cast<std::size_t>(before));
    length += before;
    text[length++] = '.';
    std::memcpy(text + length, digits + before, static_cast<std::size_t>(count - before));
    length += count - before;
  }
  return length;
}

// The fixed form in a field of w: d - k places, that is d significant
// digits, with one more before the point when the rounding carries into a
// new leading digit; e + 2 blanks in place of an exponent.
void put_exact_fixed(double n, bool negative, int w, int d, int e, int k, bool settled, const Scientific& s,
                     char* out) {
  char text[2 * max_digits + 16];
  int length = 0;
  if (negative) text[length++] = '-';
  if (settled && s.digits[d] != '5') {
    length += fixed_digits_from(s, d, k, text + length);
  } else {
    const std::to_chars_result body =
        std::to_chars(text + length, text + sizeof text, n, std::chars_format::fixed, d - k);
    length = static_cast<int>(body.ptr - text);
    if (d - k == 0) text[length++] = '.';
  }
  const int room = w - (e + 2);
  if (room < 0 || length > room) {
    fill(out, w, '*');
    return;
  }
  put_right(out, room, text, length);
  fill(out + room, e + 2, ' ');
}

// The exponent form in a field of w: the mantissa in [1, 10) with d places,
// the exponent with its sign and e digits.
void put_exact_exponent(bool negative, int w, int d, int e, const Scientific& s, char* out) {
  const int x = s.exponent;
  int exponent = x < 0 ? -x : x;
  int needed = 1;
  for (int m = exponent; m >= 10; m /= 10) ++needed;
  if (needed > e) {
    fill(out, w, '*');
    return;
  }
  char text[2 * max_digits + 16];
  int length = 0;
  if (negative) text[length++] = '-';
  text[length++] = s.digits[0];
  text[length++] = '.';
  std::memcpy(text + length, s.digits + 1, static_cast<std::size_t>(d));
  length += d;
  text[length++] = 'E';
  text[length++] = x < 0 ? '-' : '+';
  for (int i = e - 1; i >= 0; --i) {
    text[length + i] = static_cast<char>('0' + exponent % 10);
    exponent /= 10;
  }
  length += e;
  put_right(out, w, text, length);
}

// The exact path, for every w, d and e. Every rounding is done by
// std::to_chars, which rounds the exact binary value to the digits asked for,
// a tie going to the even digit, or is read off such a rounding where that is
// the same: the value rounded to d + 1 significant digits (one conversion)
// gives the exponent form and, in all but the cases noted in fixed_form(),
// the decision and the d digits of the fixed form.
void exact_real_field(double value, int w, int d, int e, char* out) {
  if (w <= 0 || put_unrounded(value, w, d, e, out)) return;
  const bool negative = std::signbit(value);
  const double n = std::fabs(value);
  Scientific s;
  round_significant(n, d, s);
  int k = 0;
  bool settled = true;
  if (fixed_form(n, d, s, k, settled)) {
    put_exact_fixed(n, negative, w, d, e, k, settled, s, out);
  } else {
    put_exact_exponent(negative, w, d, e, s, out);
  }
}

// Powers of ten 10^p for p = -32 to 53, each the double nearest to it.
constexpr double powers_of_ten[] = {
    1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18,
    1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,
    1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,
    1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,
    1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53};
constexpr int lowest_power = -32;
static_assert(sizeof powers_of_ten / sizeof powers_of_ten[0] == 53 - lowest_power + 1);

inline double power_of_ten(int p) { return powers_of_ten[p - lowest_power]; }

// The nearest integer to the true product x * 10^p of a 32-bit real x, given
// y, the same product computed in 64-bit arithmetic (10^p rounded, then the
// product rounded: a relative error below 2^-51.9). The true product lies
// below 2^27, so y is within 2^-25 of it; when y is farther than 2^-23 from a
// half, the true product lies on the same side of that half and rounds to the
// same integer. Closer to a half, the computed value cannot decide, and false
// is returned: the caller then takes the exact path.
inline bool nearest_integer(double y, std::uint32_t& result) {
  const auto whole = static_cast<std::uint32_t>(y);
  const double beyond_half = (y - static_cast<double>(whole)) - 0.5;  // both steps exact
  if (std::fabs(beyond_half) < 0x1p-23) return false;
  result = whole + (beyond_half > 0.0 ? 1u : 0u);
  return true;
}

constexpr int real4_width = 15;
constexpr int real4_digits_count = 7;

// The digits of a 32-bit real field (15, 7, 2), settled once for both ways
// of writing them out. The digits come from one product of the value with a
// power of ten and its nearest integer, as nearest_integer describes; every
// case that product cannot settle (a value too close to a half, a rounding
// that carries into a new digit) is left to the exact path.
struct Real4Digits {
  enum class Kind { nan, infinity, zero, fixed, exponent, exact } kind;
  bool negative = false;
  std::uint32_t digits = 0;  // fixed: 7 digits; exponent: 8 digits
  int k = 0;                 // fixed: digits before the point (0: "0.")
  int e10 = 0;               // exponent: the decimal exponent
};

Real4Digits real4_digits(float value) {
  Real4Digits r{};
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  r.negative = (bits >> 31) != 0;
  const std::uint32_t magnitude_bits = bits & 0x7fffffffu;
  if (magnitude_bits >= 0x7f800000u) {
    r.kind = magnitude_bits > 0x7f800000u ? Real4Digits::Kind::nan : Real4Digits::Kind::infinity;
    return r;
  }
  if (magnitude_bits == 0) {
    r.kind = Real4Digits::Kind::zero;
    return r;
  }
  const double n = static_cast<double>(std::bit_cast<float>(magnitude_bits));

  // The decimal exponent: floor(b log10 2) for the binary exponent b is
  // floor(log10 n) or one less; the scaled value y = n 10^(7 - e10) then lies
  // in [10^7, 10^8). Near a power of ten the computed y may pick the
  // neighbouring exponent, which rounds to the same digits (10^8 carries to
  // 10^7 with the exponent one higher).
  const int binary_exponent = static_cast<int>((std::bit_cast<std::uint64_t>(n) >> 52) & 0x7ff) - 1023;
  int e10 = (binary_exponent * 78913) >> 18;
  double y = n * power_of_ten(real4_digits_count - e10);
  if (y >= 1e8) {
    ++e10;
    y = n * power_of_ten(real4_digits_count - e10);
  } else if (y < 1e7) {
    --e10;
    y = n * power_of_ten(real4_digits_count - e10);
  }

  // Fixed form: the value rounded to 7 places lies in [0.1, 10^7). No value
  // below 0.0625 rounds to 0.1, and every 32-bit real below 10^7 is at most
  // 9999999 and so rounds below 10^7.
  if (n >= 0.0625 && n < 1e7) {
    int k = e10 + 1;  // digits before the point
    int places = real4_digits_count - k;
    if (e10 == -2) {  // below 0.1: fixed only when it rounds to 0.1000000
      k = 0;
      places = real4_digits_count;
    }
    std::uint32_t digits = 0;
    if (!nearest_integer(n * power_of_ten(places), digits) || digits >= 10000000u ||
        (digits < 1000000u && e10 != -2)) {
      r.kind = Real4Digits::Kind::exact;
      return r;
    }
    if (digits >= 1000000u) {
      r.kind = Real4Digits::Kind::fixed;
      r.digits = digits;
      r.k = k;
      return r;
    }
    // Rounds below 0.1: exponent form.
  }

  std::uint32_t mantissa = 0;
  if (!nearest_integer(y, mantissa)) {
    r.kind = Real4Digits::Kind::exact;
    return r;
  }
  if (mantissa >= 100000000u) {
    mantissa = 10000000u;
    ++e10;
  }
  r.kind = Real4Digits::Kind::exponent;
  r.digits = mantissa;
  r.e10 = e10;
  return r;
}

// Writes [-]D.DDDDDDDE+XX (13 characters and the sign) at `out`; returns the
// end.
inline char* put_exponent_form(char* out, const Real4Digits& r) {
  if (r.negative) *out++ = '-';
  char all[8];
  put_digits(all, r.digits, 8);
  out[0] = all[0];
  out[1] = '.';
  std::memcpy(out + 2, all + 1, 7);
  out[9] = 'E';
  out[10] = r.e10 < 0 ? '-' : '+';
  const int magnitude = r.e10 < 0 ? -r.e10 : r.e10;
  std::memcpy(out + 11, digit_pairs + 2 * magnitude, 2);
  return out + 13;
}

// Writes the fixed form's text, [-]DDD.DDDD or [-]0.DDDDDDD, at `out`, where
// 9 characters and the sign may be written; returns the end.
inline char* put_fixed_form(char* out, const Real4Digits& r) {
  if (r.negative) *out++ = '-';
  char all[8];
  put_digits(all, r.digits, 7);
  if (r.k == 0) {
    out[0] = '0';
    out[1] = '.';
    std::memcpy(out + 2, all, 7);
    return out + 9;
  }
  // The seven digits with the point after the first k of them, in one word:
  // the first k bytes, the point, then the rest one byte further on.
  std::uint64_t word;
  std::memcpy(&word, all, sizeof word);
  const unsigned shift = 8u * static_cast<unsigned>(r.k);
  const std::uint64_t low = word & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t high = r.k < 7 ? (word >> shift) << (shift + 8) : 0;
  const std::uint64_t text = low | (std::uint64_t{'.'} << shift) | high;
  static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &text, sizeof text);
  } else {
    std::memcpy(out, all, static_cast<std::size_t>(r.k));
    out[r.k] = '.';
    std::memcpy(out + r.k + 1, all + r.k, static_cast<std::size_t>(7 - r.k));
  }
  return out + 8;
}

}  // namespace

// The 32-bit real field (15, 7, 2): the digits of real4_digits, or the exact
// path where they are left to it.
void format_real4_field(float value, char* out) {
  const Real4Digits r = real4_digits(value);
  switch (r.kind) {
    case Real4Digits::Kind::nan:
      std::memcpy(out, "            NaN", real4_width);
      return;
    case Real4Digits::Kind::infinity:
      std::memcpy(out, r.negative ? "      -Infinity" : "       Infinity", real4_width);
      return;
    case Real4Digits::Kind::zero:
      std::memcpy(out, "  0.0000000E+00", real4_width);
      return;
    case Real4Digits::Kind::exact:
      exact_real_field(static_cast<double>(value), real4_width, real4_digits_count, 2, out);
      return;
    case Real4Digits::Kind::fixed: {
      // The text ends 4 blanks before the end of the field.
      char text[16];
      const auto length = static_cast<int>(put_fixed_form(text, r) - text);
      std::memset(out, ' ', real4_width);
      std::memcpy(out + (real4_width - 4 - length), text, static_cast<std::size_t>(length));
      return;
    }
    case Real4Digits::Kind::exponent:
      out[0] = ' ';
      out[1] = ' ';
      put_exponent_form(out + (r.negative ? 1 : 2), r);
      return;
  }
}

#if defined(__SSE2__)
namespace {

// Two digits of `value` (below 100) as text in the low bytes of a word, the
// first digit lowest (the order of bytes in memory on this machine).
inline std::uint64_t pair_word(std::uint32_t value) {
  std::uint16_t pair;
  std::memcpy(&pair, digit_pairs + 2 * value, sizeof pair);
  return pair;
}

// The seven digits of `value` (below 10^7) as text in the low 7 bytes of a
// word, the first digit lowest.
inline std::uint64_t seven_digits_word(std::uint32_t value) {
  const std::uint32_t rest = value % 100000;
  return pair_word(value / 100000) | pair_word(rest / 1000) << 16 | pair_word(rest % 1000 / 10) << 32 |
         std::uint64_t{'0' + rest % 10} << 48;
}

// The text of the fixed or exponent form, built in two words (the first
// eight characters in `low`, the rest in `high`) and stored in one piece of
// 16 bytes; returns its length.
inline std::size_t put_compact(char* out, const Real4Digits& r) {
  std::uint64_t low = 0, high = 0;
  std::size_t length = 0;
  if (r.kind == Real4Digits::Kind::fixed) {
    const std::uint64_t digits = seven_digits_word(r.digits);
    if (r.k == 0) {
      low = '0' | std::uint64_t{'.'} << 8 | digits << 16;
      high = digits >> 48;
      length = 9;
    } else {
      const unsigned shift = 8u * static_cast<unsigned>(r.k);
      const std::uint64_t before = digits & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t after = r.k < 7 ? (digits >> shift) << (shift + 8) : 0;
      low = before | std::uint64_t{'.'} << shift | after;
      length = 8;
    }
  } else {
    const std::uint64_t rest = seven_digits_word(r.digits % 10000000u);
    const int magnitude = r.e10 < 0 ? -r.e10 : r.e10;
    low = ('0' + r.digits / 10000000u) | std::uint64_t{'.'} << 8 | rest << 16;
    high = rest >> 48 | std::uint64_t{'E'} << 8 | static_cast<std::uint64_t>(r.e10 < 0 ? '-' : '+') << 16 |
           pair_word(static_cast<std::uint32_t>(magnitude)) << 24;
    length = 13;
  }
  if (r.negative) {
    high = high << 8 | low >> 56;
    low = '-' | low << 8;
    ++length;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
  return length;
}

}  // namespace
#endif

namespace {

// The texts that every path of the compact form shares: the fixed and the
// exponent forms by `put` (a function of the digits), the rest from the
// field with its blanks removed.
template <typename Put>
std::size_t compact_of(float value, char* out, Put put) {
  const Real4Digits r = real4_digits(value);
  switch (r.kind) {
    case Real4Digits::Kind::fixed:
    case Real4Digits::Kind::exponent:
      return put(out, r);
    default:
      break;
  }
  // The rest from the field, its text moved to the front: blanks lead it,
  // and the fixed form ends with four more.
  char field[2 * real4_width];
  format_real4_field(value, field);
  std::size_t begin = 0;
  while (field[begin] == ' ') ++begin;
  const std::size_t end = field[real4_width - 1] == ' ' ? real4_width - 4 : real4_width;
  std::memcpy(out, field + begin, real4_width + 1);
  return end - begin;
}

}  // namespace

std::size_t format_real4_compact_portable(float value, char* out) {
  return compact_of(value, out, [](char* at, const Real4Digits& r) {
    return static_cast<std::size_t>(
        (r.kind == Real4Digits::Kind::fixed ? put_fixed_form(at, r) : put_exponent_form(at, r)) - at);
  });
}

#if defined(__SSE2__)
std::size_t format_real4_compact_sse2(float value, char* out) {
  static_assert(std::endian::native == std::endian::little, "the words hold the first character lowest");
  return compact_of(value, out, put_compact);
}
#endif

std::size_t format_real4_compact(float value, char* out) {
#if defined(__SSE2__)
  return format_real4_compact_sse2(value, out);
#else
  return format_real4_compact_portable(value, out);
#endif
}

void format_real8_field(double value, char* out) { exact_real_field(value, 24, 15, 3, out); }

void format_real_field(double value, int w, int d, int e, char* out) {
  if (w == real4_width && d == real4_digits_count && e == 2 && std::fabs(value) <= FLT_MAX) {
    const auto single = static_cast<float>(value);
    if (static_cast<double>(single) == value) {
      format_real4_field(single, out);
      return;
    }
  }
  exact_real_field(value, w, d, e, out);
}

std::string format_real_field(double value, int w, int d, int e) {
  if (w <= 0) return {};
  std::string field(static_cast<std::size_t>(w), ' ');
  format_real_field(value, w, d, e, field.data());
  return field;
}

void format_integer_field(std::int32_t value, char* out) {
  char digits[integer_width];
  const std::to_chars_result r = std::to_chars(digits, digits + integer_width, value);
  put_right(out, integer_width, digits, static_cast<int>(r.ptr - digits));
}

std::string format_integer_field(std::int32_t value) {
  std::string field(integer_width, ' ');
  format_integer_field(value, field.data());
  return field;
}

}  // namespace text
