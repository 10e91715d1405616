// Free-form input scanning: records cut into values, text items from file
// units, 64-bit reals from texts, and the number forms shared with the group
// reader.
#pragma once

#include <fast_float/fast_float.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace run {
class Unit;
}

namespace text {

// Read status: 0 success, -1 end of file, otherwise a positive error number.
inline constexpr int status_ok = 0;
inline constexpr int status_eof = -1;
inline constexpr int error_eof = 24;         // end-of-file during read
inline constexpr int error_syntax = 59;      // list-directed I/O syntax error
inline constexpr int error_conversion = 64;  // input conversion error

// The longest value a free-form read takes.
inline constexpr std::size_t max_value_length = 2049;

// The records of a file, one after another, as a read statement takes them.
class RecordReader {
 public:
  // Reads the next record: returns 0 and sets `record` (valid until the next
  // call), -1 at the end of the file, or a positive error number.
  virtual int read_record(std::string_view& record) = 0;

 protected:
  ~RecordReader() = default;
};

// One sequential read statement of text items from a file unit, starting at
// the unit's next record; the rest of the last record touched is skipped.
// Items are assigned as their values are found (cut or blank-padded to their
// length); a null value, a slash or a failure leaves items unchanged.
// Returns the read status and writes nothing.
int free_read_texts(run::Unit& unit, std::initializer_list<std::span<char>> items);
// The same statement on the records of `reader`.
int free_read_texts(RecordReader& reader, std::initializer_list<std::span<char>> items);

// Internal read of one 64-bit real from a text (a single record), with the
// read status returned: 0 after success, a null value or a slash (`item` is
// then unchanged), -1 when the text holds no value, 59 or 64 for a field that
// is not a number. `item` is changed only by a successful conversion.
int free_read_real_status(std::string_view record, double& item);

// Internal read of one 64-bit real from a text (a single record). A null
// value or a slash leaves `item` unchanged; every failure raises the fatal
// error report with unit -5 and "Internal List-Directed Read" (24, 59 or 64).
void free_read_real(std::string_view record, double& item);

// The fast path of the internal read for the plain number texts of everyday
// data: true, with `value` set, when `token` as a whole is an optional "-",
// digits with at most one decimal point (a digit at least) and optionally
// "e" or "E" with an optionally signed integer, and its value lies within the
// 64-bit real range; the value is the correctly rounded one, the one that
// free_read_real() gives for the token. False, with `value` unchanged, for
// every other token (which the number forms may still accept). `readable`
// bytes are readable from the token's start (the token's own at least); with
// 18 or more the shortest decimals are read as one word of digits.
bool convert_plain_number(std::string_view token, std::size_t readable, double& value);

namespace detail {
// The low `count` bytes (0 to 8) of a word.
inline std::uint64_t low_bytes_of(std::uint64_t word, std::size_t count) {
  return count >= 8 ? word : word & ((std::uint64_t{1} << (8 * count)) - 1);
}

}  // namespace detail

// The shortest decimals: `n` characters at `p` (after the sign), at most 8
// digits in all and at most one point, read as one word of digits by
// fast_float's primitives: the digits after the point move down over it,
// zero digits fill the word in front, and w / 10^places is one correctly
// rounded division (w and 10^places are exact): the value the internal read
// gives. 16 bytes must be readable at `p`. False for every other text, and
// `value` is then unchanged.
inline bool convert_eight_digits(const char* p, std::size_t n, bool negative, double& value) {
  using detail::low_bytes_of;
  if (n == 0 || n > 9) return false;
  const std::uint64_t head = fast_float::read_u64(p);
  // The first point: a zero byte of head ^ "........" (the lowest one found
  // this way is exact); one at or past the end of the text is none of its.
  const std::uint64_t x = head ^ 0x2E2E2E2E2E2E2E2Eu;
  const std::uint64_t points = (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
  std::size_t point = points != 0             ? static_cast<std::size_t>(std::countr_zero(points)) / 8
                      : n == 9 && p[8] == '.' ? 8
                                              : n;
  if (point > n) point = n;
  std::uint64_t word = head;
  std::size_t count = n, places = 0;
  if (point < n) {
    count = n - 1;
    places = n - point - 1;
    const std::uint64_t kept = low_bytes_of(~std::uint64_t{0}, point);
    word = (head & kept) | (fast_float::read_u64(p + 1) & ~kept);
  }
  if (count == 0 || count > 8) return false;
  // The digits move to the top bytes (what lies behind them drops out), zero
  // digits fill the bytes below.
  if (count < 8) word = word << (8 * (8 - count)) | (0x3030303030303030u >> (8 * count));
  if (!fast_float::is_made_of_eight_digits_fast(word)) return false;
  const double result =
      static_cast<double>(fast_float::parse_eight_digits_unrolled(word)) /
      fast_float::binary_format<double>::exact_power_of_ten(static_cast<std::int64_t>(places));
  value = negative ? -result : result;
  return true;
}

// The same for a whole token with its optional "-" (16 bytes readable after
// the sign): the fast path of convert_plain_number() for its shortest texts.
inline bool convert_short_decimal(const char* token, std::size_t n, double& value) {
  const bool negative = n > 0 && *token == '-';
  return convert_eight_digits(token + (negative ? 1 : 0), n - (negative ? 1 : 0), negative, value);
}

// Whether a sign before NaN ("-NaN", "+nan(x)") is taken as NaN. The number
// forms give the optional sign to Inf and Infinity only: the internal read
// refuses it (64); the group reader takes it as NaN, as it always has.
enum class SignedNan { refused, taken };

// Checks a number field (already cut at its separator) against the character
// rules and converts it by the number forms. Returns 0 and sets `value`, 59
// when a character rule is broken (a field longer than 2049 characters
// included), 64 when the field is not a number form. A number beyond the
// 64-bit real range and an exponent letter with no digits after it are not
// number forms (64); a number too small for the range takes the nearest
// representable value, subnormals and zero included. A sign before NaN is
// taken or refused (64) as `signed_nan` says. `value` is left unchanged
// unless 0 is returned.
int convert_real_field(std::string_view field, double& value, SignedNan signed_nan = SignedNan::taken);

}  // namespace text
