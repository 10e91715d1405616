// Free-form input scanning: read statements that cut records into values, and the number forms.
#include "text/free_read.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "run/fatal.h"
#include "run/unit.h"
#include "text/fixed_text.h"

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

// The third number form: Inf or Infinity, optionally signed, and NaN
// optionally followed by a text in parentheses (any characters but a right
// parenthesis). `word` starts at the letter I or N, after the sign if there is
// one (`signed_word`; `negative` for "-"). A sign before NaN is no number form
// unless `signed_nan` allows it.
int convert_special(std::string_view word, bool signed_word, bool negative, SignedNan signed_nan,
                    double& value) {
  if (same_word(word, "inf") || same_word(word, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return status_ok;
  }
  if (signed_word && signed_nan == SignedNan::refused) return error_conversion;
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

// The decimal conversion, exact for every text (correctly rounded, ties to
// even): an optional "-", digits with at most one point (one digit at least),
// optionally "e" or "E" and an optionally signed integer; it stops at the
// first character that does not continue that form ("1e" converts the "1").
// A result beyond the 64-bit real range comes back infinite and is refused
// here; a result below it takes the nearest representable value, subnormals
// and zero included. Returns the end of the text converted, or null; `value`
// is set only when the end is returned.
inline const char* convert_decimal(const char* begin, const char* end, double& value) {
  double result = 0.0;
  const fast_float::from_chars_result r = fast_float::from_chars(begin, end, result);
  if (r.ec != std::errc{} || std::isinf(result)) return nullptr;
  value = result;
  return r.ptr;
}

// Converts a normalised number text (optional "-", digits with at most one
// point, optionally "e", an optional sign and digits) of `length` characters.
int convert_normalised(const char* text, std::size_t length, double& value) {
  return convert_decimal(text, text + length, value) == text + length ? status_ok : error_conversion;
}

// The short decimal texts of everyday data, in the same form as
// convert_decimal takes: at most 19 digits, whose integer w stays within
// 2^53, and a power of ten 10^p with |p| <= 22 after the point is taken into
// account. Both w and 10^p are then exact 64-bit reals, so the one product or
// quotient w * 10^p is the correctly rounded value. Returns the end of the
// text converted, or null for every other text (left to convert_decimal).
inline const char* convert_short(const char* begin, const char* end, double& value) {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t w = 0;
  int digits = 0;
  int places = 0;
  while (p < end && is_digit(*p)) {
    w = w * 10 + static_cast<unsigned>(*p - '0');
    ++digits;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      w = w * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      ++places;
      ++p;
    }
  }
  if (digits == 0 || digits > 19) return nullptr;
  int exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool exponent_negative = false;
    if (q < end && (*q == '+' || *q == '-')) exponent_negative = *q++ == '-';
    if (q == end || !is_digit(*q)) return nullptr;
    while (q < end && is_digit(*q)) {
      if (exponent > 1000) return nullptr;
      exponent = exponent * 10 + (*q - '0');
      ++q;
    }
    if (exponent_negative) exponent = -exponent;
    p = q;
  }
  if (w > (std::uint64_t{1} << 53)) return nullptr;
  const int power = exponent - places;
  double result = static_cast<double>(w);
  if (w != 0) {
    constexpr int exact = fast_float::binary_format<double>::max_exponent_fast_path();  // 10^22
    if (power < -exact || power > exact) return nullptr;
    const double scale = fast_float::binary_format<double>::exact_power_of_ten(power < 0 ? -power : power);
    result = power < 0 ? result / scale : result * scale;
  }
  value = negative ? -result : result;
  return p;
}

// The plain number texts (see convert_plain_number) of `n` characters at
// `begin`, `readable` bytes readable there: the shortest by
// convert_eight_digits, the short ones by convert_short, every other by the
// decimal conversion, which gives the same value; the words Inf and NaN that
// the conversion also knows are kept out by the first character.
inline bool convert_plain(const char* begin, std::size_t n, std::size_t readable, double& value) {
  const char* const end = begin + n;
  const bool negative = n > 0 && *begin == '-';
  const char* const p = begin + (negative ? 1 : 0);
  if (p == end || !(is_digit(*p) || *p == '.')) return false;
  if (readable >= 17 && convert_short_decimal(begin, n, value)) return true;
  double result = 0.0;
  const char* const stop = convert_short(begin, end, result);
  if (stop != nullptr ? stop != end : convert_decimal(begin, end, result) != end) return false;
  value = result;
  return true;
}

// The records of a file, in order; a carriage return is a blank there.
template <class Reader>
struct FileSource {
  static constexpr bool cr_is_blank = true;
  Reader* reader;
  int next(std::string_view& record) { return reader->read_record(record); }
};

// The one record of an internal read: the whole text.
struct TextSource {
  static constexpr bool cr_is_blank = false;
  std::string_view text;
  bool taken = false;
  int next(std::string_view& record) {
    if (taken) return status_eof;
    taken = true;
    record = text;
    return status_ok;
  }
};

// What the search for an item's value found.
enum class Found { value, null_value, slash, failure };

// One read statement on a source: finds the value of each item in turn. The
// statement starts before the source's next record; values found are views
// into the current record or into the scanner's own buffer and stay valid
// until the next value is asked for.
template <class Source>
class Scanner {
 public:
  explicit Scanner(Source source) : source_(source) {}

  // Finds the next item's value. Found::value sets `value` (a text value
  // without its delimiters, or a number field); Found::failure leaves the read
  // status in status(): -1 end of file, 59, or the source's own error.
  template <bool Number>
  Found next(std::string_view& value) {
    if (repeat_left_ > 0) {
      --repeat_left_;
      if (repeat_null_) return Found::null_value;
      value = repeat_value_;
      return Found::value;
    }
    for (;;) {
      while (pos_ < record_.size() && is_blank(record_[pos_])) ++pos_;
      if (pos_ == record_.size()) {
        if (!next_record()) return Found::failure;
        continue;
      }
      const char c = record_[pos_];
      if (c == '/') {
        ++pos_;
        return Found::slash;
      }
      if (c == ',') {
        ++pos_;
        // Null after the statement's start or another comma (blank records
        // and record ends between them contribute nothing).
        if (comma_is_null_) return Found::null_value;
        comma_is_null_ = true;
        continue;
      }
      comma_is_null_ = false;

      // A run of digits directly followed by an asterisk is a repeat count.
      std::size_t p = pos_;
      std::uint64_t count = 0;
      while (p < record_.size() && is_digit(record_[p])) {
        if (count < max_count) count = count * 10 + static_cast<unsigned>(record_[p] - '0');
        ++p;
      }
      if (p == pos_ || p == record_.size() || record_[p] != '*') return read_value<Number>(value);

      // A count gives its value to r items; zero would give it to none,
      // which no one can mean: the field breaks the rules.
      if (count == 0) return fail(error_syntax);
      pos_ = p + 1;
      if (pos_ == record_.size() || ends_value(record_[pos_])) {
        repeat_null_ = true;
        repeat_left_ = count - 1;
        return Found::null_value;
      }
      const Found found = read_value<Number>(value);
      if (found != Found::value) return found;
      repeat_null_ = false;
      repeat_left_ = count - 1;
      repeat_value_ = value;
      return Found::value;
    }
  }

  int status() const { return status_; }

 private:
  static constexpr std::uint64_t max_count = std::uint64_t{1} << 56;

  // Character classes of the source: 1 a blank, 2 a character that ends an
  // undelimited value (the blanks, comma and slash).
  static constexpr std::array<unsigned char, 256> classes = [] {
    std::array<unsigned char, 256> table{};
    table[' '] = table['\t'] = 3;
    if (Source::cr_is_blank) table['\r'] = 3;
    table[','] = table['/'] = 2;
    return table;
  }();
  static bool is_blank(char c) { return (classes[static_cast<unsigned char>(c)] & 1) != 0; }
  static bool ends_value(char c) { return (classes[static_cast<unsigned char>(c)] & 2) != 0; }

  bool next_record() {
    const int got = source_.next(record_);
    pos_ = 0;
    if (got != status_ok) {
      record_ = {};
      status_ = got;
      return false;
    }
    return true;
  }

  Found fail(int status) {
    status_ = status;
    return Found::failure;
  }

  template <bool Number>
  Found read_value(std::string_view& value) {
    if constexpr (Number) {
      return read_field(value);
    } else {
      const char c = record_[pos_];
      if (c == '\'' || c == '"') return read_delimited(value);
      const std::size_t begin = pos_;
      while (pos_ < record_.size() && !ends_value(record_[pos_])) ++pos_;
      if (pos_ - begin > max_value_length) return fail(error_syntax);
      value = record_.substr(begin, pos_ - begin);
      return Found::value;
    }
  }

  // A value between apostrophes or quotation marks, over as many records as
  // it takes; two marks in a row stand for one. A mark that ends a record
  // closes the value.
  Found read_delimited(std::string_view& value) {
    const char mark = record_[pos_++];
    std::size_t length = 0;
    for (;;) {
      if (pos_ == record_.size()) {
        if (!next_record()) return fail(status_ == status_eof ? error_syntax : status_);
        continue;
      }
      const char* base = record_.data();
      const void* found = std::memchr(base + pos_, mark, record_.size() - pos_);
      const std::size_t stop = found != nullptr
                                   ? static_cast<std::size_t>(static_cast<const char*>(found) - base)
                                   : record_.size();
      const std::size_t piece = stop - pos_;
      if (piece > max_value_length - length) return fail(error_syntax);
      std::memcpy(buffer_.data() + length, base + pos_, piece);
      length += piece;
      pos_ = stop;
      if (found == nullptr) continue;
      if (pos_ + 1 < record_.size() && record_[pos_ + 1] == mark) {
        if (length == max_value_length) return fail(error_syntax);
        buffer_[length++] = mark;
        pos_ += 2;
        continue;
      }
      ++pos_;
      value = std::string_view(buffer_.data(), length);
      return Found::value;
    }
  }

  // A number field: up to a blank, comma, slash, right parenthesis or
  // asterisk; a field that begins with N (after a sign) also takes a part in
  // parentheses.
  Found read_field(std::string_view& value) {
    if (record_[pos_] == '*') return fail(error_syntax);
    const std::size_t begin = pos_;
    std::size_t letter_at = begin;
    if (record_[begin] == '+' || record_[begin] == '-') ++letter_at;
    const bool nan_form = letter_at < record_.size() && (record_[letter_at] | 0x20) == 'n';
    bool in_parentheses = false;
    while (pos_ < record_.size()) {
      const char c = record_[pos_];
      if (ends_value(c) || c == '*') break;
      if (c == ')') {
        if (!in_parentheses) break;
        in_parentheses = false;
      } else if (c == '(' && nan_form) {
        in_parentheses = true;
      }
      ++pos_;
    }
    if (pos_ - begin > max_value_length) return fail(error_syntax);
    value = record_.substr(begin, pos_ - begin);
    return Found::value;
  }

  Source source_;
  std::string_view record_;
  std::size_t pos_ = 0;
  int status_ = status_ok;
  bool comma_is_null_ = true;  // a comma first in the statement is a null value
  std::uint64_t repeat_left_ = 0;
  bool repeat_null_ = false;
  std::string_view repeat_value_;
  std::array<char, max_value_length> buffer_;
};

// The plain number at the start of [begin, end), as far as it goes: the end
// of the text converted, or null when the text does not begin with one (or
// its value is beyond the range); `value` is set only when the end is
// returned.
inline const char* convert_plain_prefix(const char* begin, const char* end, double& value) {
  const char* p = begin;
  if (p < end && *p == '-') ++p;
  if (p == end || !(is_digit(*p) || *p == '.')) return nullptr;
  if (const char* stop = convert_short(begin, end, value)) return stop;
  return convert_decimal(begin, end, value);
}

// The usual internal read in one pass: blanks, then a plain number field
// (see convert_plain) ended by a blank, tab, comma, slash, right parenthesis
// or the end of the text; the scanner cuts the same field. Returns false,
// leaving `item` alone, for every other text.
inline bool read_plain_real(std::string_view record, double& item) {
  const char* p = record.data();
  const char* const end = p + record.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  double value = 0.0;
  const char* const stop = convert_plain_prefix(p, end, value);
  if (stop == nullptr || static_cast<std::size_t>(stop - p) > max_value_length) return false;
  if (stop < end && !(*stop == ' ' || *stop == '\t' || *stop == ',' || *stop == '/' || *stop == ')')) {
    return false;
  }
  item = value;
  return true;
}

}  // namespace

bool convert_plain_number(std::string_view token, std::size_t readable, double& value) {
  return convert_plain(token.data(), token.size(), std::max(readable, token.size()), value);
}

int convert_real_field(std::string_view field, double& value, SignedNan signed_nan) {
  const char* const s = field.data();
  const std::size_t n = field.size();
  if (convert_plain(s, n, n, value)) return status_ok;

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
        return convert_special(field.substr(i), i == 1, i == 1 && s[0] == '-', signed_nan, value);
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

  // A text that needs no rewriting went to the conversion as it stands at the
  // top, and failed there only for a result beyond the range.
  if (s[0] != '+' && plain_e) return error_conversion;
  // Any other: a normalised copy, "+" dropped, the exponent letter (or its
  // absence before a sign) written as "e".
  // Free-form values hold at most 2049 characters; the group reader hands
  // over numbers of any length, which take a buffer of their own.
  char short_buffer[max_value_length + 4];
  std::unique_ptr<char[]> long_buffer;
  char* buffer = short_buffer;
  if (n + 4 > sizeof short_buffer) {
    long_buffer = std::make_unique_for_overwrite<char[]>(n + 4);
    buffer = long_buffer.get();
  }
  std::size_t length = 0;
  if (negative) buffer[length++] = '-';
  for (std::size_t k = mantissa_begin; k < mantissa_end; ++k) buffer[length++] = s[k];
  if (exponent_begin < n) {
    buffer[length++] = 'e';
    for (std::size_t k = exponent_begin; k < n; ++k) buffer[length++] = s[k];
  }
  return convert_normalised(buffer, length, value);
}

namespace {

template <class Reader>
int read_texts(Reader& reader, std::initializer_list<std::span<char>> items) {
  if (items.size() == 0) {
    // A statement without items still moves on by one record.
    std::string_view record;
    return reader.read_record(record);
  }
  Scanner<FileSource<Reader>> scanner(FileSource<Reader>{&reader});
  for (const std::span<char> item : items) {
    std::string_view value;
    switch (scanner.template next<false>(value)) {
      case Found::value:
        assign_text(item, value);
        break;
      case Found::null_value:
        break;
      case Found::slash:
        return status_ok;
      case Found::failure:
        return scanner.status();
    }
  }
  return status_ok;
}

}  // namespace

int free_read_texts(run::Unit& unit, std::initializer_list<std::span<char>> items) {
  return read_texts(unit, items);
}

int free_read_texts(RecordReader& reader, std::initializer_list<std::span<char>> items) {
  return read_texts(reader, items);
}

int free_read_real_status(std::string_view record, double& item) {
  if (read_plain_real(record, item)) return status_ok;
  Scanner<TextSource> scanner(TextSource{record});
  std::string_view field;
  switch (scanner.template next<true>(field)) {
    case Found::value: {
      double value = 0.0;
      const int status = convert_real_field(field, value, SignedNan::refused);
      if (status == status_ok) item = value;
      return status;
    }
    case Found::null_value:
    case Found::slash:
      return status_ok;
    case Found::failure:
      break;
  }
  return scanner.status();
}

void free_read_real(std::string_view record, double& item) {
  const int status = free_read_real_status(record, item);
  if (status != status_ok) {
    run::fatal(status == status_eof ? error_eof : status, run::unit_internal, run::internal_read_name);
  }
}

}  // namespace text
