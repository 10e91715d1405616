// Free-form input scanning: read statements that cut records into values for text and real items.
#include "text/free_read.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "run/fatal.h"
#include "run/unit.h"
#include "text/fixed_text.h"

namespace text {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The records of a file unit, in order; a carriage return is a blank there.
struct FileSource {
  static constexpr bool cr_is_blank = true;
  run::Unit* unit;
  int next(std::string_view& record) { return unit->read_record(record); }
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

      pos_ = p + 1;
      if (pos_ == record_.size() || ends_value(record_[pos_])) {
        if (count == 0) continue;  // no null values at all
        repeat_null_ = true;
        repeat_left_ = count - 1;
        return Found::null_value;
      }
      const Found found = read_value<Number>(value);
      if (found != Found::value) return found;
      if (count == 0) continue;  // the value goes to no item
      repeat_null_ = false;
      repeat_left_ = count - 1;
      repeat_value_ = value;
      return Found::value;
    }
  }

  int status() const { return status_; }

 private:
  static constexpr std::uint64_t max_count = std::uint64_t{1} << 56;

  static bool is_blank(char c) {
    return c == ' ' || c == '\t' || (Source::cr_is_blank && c == '\r');
  }
  static bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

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
      const std::size_t stop =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - base)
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

}  // namespace

int free_read_texts(run::Unit& unit, std::initializer_list<std::span<char>> items) {
  if (items.size() == 0) {
    // A statement without items still moves on by one record.
    std::string_view record;
    return unit.read_record(record);
  }
  Scanner<FileSource> scanner(FileSource{&unit});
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

int free_read_real_status(std::string_view record, double& item) {
  Scanner<TextSource> scanner(TextSource{record});
  std::string_view field;
  switch (scanner.template next<true>(field)) {
    case Found::value: {
      double value = 0.0;
      const int status = convert_real_field(field, value);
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
    run::fatal(status == status_eof ? error_eof : status, run::unit_internal,
               run::internal_read_name);
  }
}

}  // namespace text
