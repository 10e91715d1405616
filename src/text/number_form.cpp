// Number forms of free-form input: character rules and conversion of number fields.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "text/free_read.h"

namespace text {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_sign(char c) { return c == '+' || c == '-'; }
// True for the exponent letters D, E and Q in either case.
inline bool is_exponent_letter(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return lower == 'd' || lower == 'e' || lower == 'q';
}

// Compares `text` with the lower-case word `word`, letters in either case.
bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (static_cast<char>(text[i] | 0x20) != word[i]) return false;
  }
  return true;
}

// The third number form: Inf or Infinity, and NaN optionally followed by a
// text in parentheses (any characters but a right parenthesis). `word` starts
// at the letter I or N, after the sign if there is one.
int convert_special(std::string_view word, bool negative, double& value) {
  if (same_word(word, "inf") || same_word(word, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return status_ok;
  }
  if (word.size() >= 3 && same_word(word.substr(0, 3), "nan")) {
    const std::string_view rest = word.substr(3);
    const bool bare = rest.empty();
    const bool with_text = rest.size() >= 2 && rest.front() == '(' && rest.back() == ')' &&
                           rest.substr(1, rest.size() - 2).find(')') == std::string_view::npos;
    if (bare || with_text) {
      value = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
      return status_ok;
    }
  }
  return error_conversion;
}

// Converts a normalised number text (optional "-", digits with at most one
// point, optionally "e", an optional sign and digits) of `length` characters
// followed by a NUL. A result beyond the range is refused; a result below it
// takes the nearest representable value.
int convert_normalised(const char* text, std::size_t length, double& value) {
  double result = 0.0;
  const auto [end, error] = std::from_chars(text, text + length, result, std::chars_format::general);
  if (error == std::errc{} && end == text + length) {
    value = result;
    return status_ok;
  }
  if (error != std::errc::result_out_of_range) return error_conversion;
  // Out of range either way: the C library conversion, correctly rounded,
  // tells overflow (infinite) from underflow (the nearest value, maybe zero).
  result = std::strtod(text, nullptr);
  if (std::isinf(result)) return error_conversion;
  value = result;
  return status_ok;
}

}  // namespace

int convert_real_field(std::string_view field, double& value) {
  const char* const s = field.data();
  const std::size_t n = field.size();
  if (n > max_value_length) return error_syntax;

  // Character rules, from left to right.
  bool point = false;
  bool letter = false;
  bool sign = false;
  bool digit = false;
  bool digit_since_sign = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      digit = digit_since_sign = true;
    } else if (c == '.') {
      if (point) return error_syntax;
      point = true;
    } else if (is_sign(c)) {
      if (sign && !digit_since_sign) return error_syntax;
      sign = true;
      digit_since_sign = false;
    } else if (is_exponent_letter(c)) {
      if (letter || !digit_since_sign) return error_syntax;
      letter = true;
    } else if (const char lower = static_cast<char>(c | 0x20); lower == 'i' || lower == 'n') {
      if (i == 0 || (i == 1 && is_sign(s[0]))) {
        return convert_special(field.substr(i), i == 1 && s[0] == '-', value);
      }
      return error_syntax;
    } else {
      return error_syntax;
    }
  }
  if (!digit || !digit_since_sign) return error_syntax;

  // Number forms: [sign] mantissa [exponent], the exponent being a letter and
  // an optionally signed integer, or a sign and an integer.
  std::size_t i = 0;
  const bool negative = s[0] == '-';
  if (is_sign(s[0])) i = 1;
  const std::size_t mantissa_begin = i;
  bool mantissa_digit = false;
  while (i < n && (is_digit(s[i]) || s[i] == '.')) {
    mantissa_digit = mantissa_digit || s[i] != '.';
    ++i;
  }
  if (!mantissa_digit) return error_conversion;
  const std::size_t mantissa_end = i;
  std::size_t exponent_begin = n;  // the exponent's sign or first digit
  bool plain_e = true;             // exponent absent or written with E/e
  if (i < n) {
    if (is_exponent_letter(s[i])) {
      plain_e = (s[i] | 0x20) == 'e';
      ++i;
      exponent_begin = i;
      if (i < n && is_sign(s[i])) ++i;
    } else {  // a sign without a letter
      plain_e = false;
      exponent_begin = i;
      ++i;
    }
    const std::size_t digits_begin = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == digits_begin || i != n) return error_conversion;
  }

  // A text that needs no rewriting goes to the conversion as it stands.
  if (s[0] != '+' && plain_e) {
    double result = 0.0;
    const auto [end, error] = std::from_chars(s, s + n, result, std::chars_format::general);
    if (error == std::errc{} && end == s + n) {
      value = result;
      return status_ok;
    }
  }
  // Otherwise, and for a result out of range, a normalised copy: "+" dropped,
  // the exponent letter (or its absence before a sign) written as "e".
  char buffer[max_value_length + 4];
  std::size_t length = 0;
  if (negative) buffer[length++] = '-';
  for (std::size_t k = mantissa_begin; k < mantissa_end; ++k) buffer[length++] = s[k];
  if (exponent_begin < n) {
    buffer[length++] = 'e';
    for (std::size_t k = exponent_begin; k < n; ++k) buffer[length++] = s[k];
  }
  buffer[length] = '\0';
  return convert_normalised(buffer, length, value);
}

}  // namespace text
