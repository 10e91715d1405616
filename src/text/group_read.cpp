// The group-file reader: a lexer over the file's lines and a parser driven by
// a fixed transition table, with the value rules checked on entering a state.
#include "text/group_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "run/fatal.h"
#include "run/unit.h"
#include "text/fixed_text.h"
#include "text/free_read.h"

namespace text {
namespace {

// Error numbers of the reader.
constexpr int error_syntax_group = 17;
constexpr int error_too_many = 18;
constexpr int error_reference = 19;
constexpr int error_end_of_file = 24;
constexpr int error_wrong_kind = 64;
constexpr int error_out_of_memory = 41;

// Character codes beyond the bytes: the end of the current line and the end
// of the file.
constexpr int end_of_line = 256;
constexpr int end_of_file = 257;

// A failure ends the read at once; scan_group turns it into its number.
struct Failure {
  int number;
};

[[noreturn]] void fail(int number) { throw Failure{number}; }

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_name_character(int c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$'; }
int upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
bool is_exponent_letter(int c) {
  const int u = upper(c);
  return u == 'D' || u == 'E' || u == 'Q';
}

// Two names match when they have the same length and the same characters,
// letters compared regardless of case.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The lines of the file as the lexer sees them. The current line is held
// from the lexer's position on, as far as the lexer has looked: the rest of
// it is taken from the source in pieces when the lexer looks further, and
// what the lexer has passed is let go. The line after the current one is
// started only when the lexer looks at its first character.
class Lines {
 public:
  explicit Lines(const PieceSource& source) : source_(source) {}

  // The character at offset k from the current position on the current
  // line, end_of_line past its end, end_of_file when no line is left. A
  // look-ahead of look_ahead_limit characters fails the read (17).
  int peek(std::size_t k = 0) {
    if (!current()) return end_of_file;
    if (k >= look_ahead_limit) fail(error_syntax_group);
    while (line_.chars.size() - pos_ <= k) {
      if (line_.complete) return end_of_line;
      take_piece(line_);
    }
    return static_cast<unsigned char>(line_.chars[pos_ + k]);
  }

  // Moves over n characters of the current line that peek() has shown.
  void advance(std::size_t n = 1) {
    if (!current()) return;
    pos_ = std::min(pos_ + n, line_.chars.size());
    if (pos_ >= forget_after && 2 * pos_ >= line_.chars.size()) {
      line_.chars.erase(0, pos_);
      pos_ = 0;
    }
  }

  // Passes the end of the current line; the next line becomes current.
  void next_line() {
    if (!current()) return;
    skip_rest_of_line();
    has_line_ = following_.has_value();
    if (following_) line_ = std::move(*following_);
    following_.reset();
    pos_ = 0;
  }

  // Ignores the rest of the current line up to its end.
  void skip_rest_of_line() {
    if (!current()) return;
    line_.chars.clear();
    pos_ = 0;
    while (!line_.complete) {
      take_piece(line_);
      line_.chars.clear();
    }
  }

  // The first character of the line after the current one: end_of_line
  // for an empty line, end_of_file when there is none. Nothing is consumed.
  int peek_following_line() {
    if (!current()) return end_of_file;
    while (!line_.complete) take_piece(line_);
    if (!following_) {
      Line next;
      if (!start_line(next)) return end_of_file;
      following_ = std::move(next);
    }
    while (following_->chars.empty() && !following_->complete) take_piece(*following_);
    return following_->chars.empty() ? end_of_line : static_cast<unsigned char>(following_->chars.front());
  }

  // The n characters from the current position that peek() has shown.
  std::string_view text(std::size_t n) {
    if (!current()) return {};
    return std::string_view(line_.chars).substr(pos_, n);
  }

  // The number of the current line, as far as the lexer has gone: 1 for the
  // first; the last line started once the file has ended. Nothing is read.
  std::int64_t line_number() const { return has_line_ ? line_.number : last_started_; }

 private:
  // A line as far as it was taken: its characters not yet let go, whether
  // its end was met, and the bytes taken of it in all.
  struct Line {
    std::string chars;
    bool complete = false;
    std::uint64_t length = 0;
    std::int64_t number = 0;  // 1 for the file's first line
  };

  // What the lexer has passed is let go once it is this long.
  static constexpr std::size_t forget_after = std::size_t{1} << 16;

  bool current() {
    if (!has_line_) has_line_ = start_line(line_);
    return has_line_;
  }

  // Starts the next line of the file with its first piece; false at the end
  // of the file.
  bool start_line(Line& line) {
    if (ended_) return false;
    line = Line{};
    ++started_;
    line.number = static_cast<std::int64_t>(started_);
    if (!take_piece(line, true)) return false;
    last_started_ = line.number;
    return true;
  }

  // Takes the next piece of `line`. A refused read during the file's first
  // line keeps its own number; any later one is a syntax error. The end of
  // the file ends a line that goes on; false when it comes `starting` one.
  bool take_piece(Line& line, bool starting = false) {
    std::string_view piece;
    bool line_ends = false;
    const int status = source_(piece, line_ends);
    if (status < 0) {
      ended_ = true;
      line.complete = true;
      return !starting;
    }
    if (status > 0) fail(started_ == 1 ? status : error_syntax_group);
    line.length += piece.size();
    if (line.length > line_limit) fail(error_out_of_memory);
    line.chars.append(piece);
    line.complete = line_ends;
    return true;
  }

  const PieceSource& source_;
  Line line_;
  bool has_line_ = false;
  std::optional<Line> following_;
  std::size_t pos_ = 0;
  std::size_t started_ = 0;
  std::int64_t last_started_ = 0;  // the number of the last line started with a piece
  bool ended_ = false;
};

// Parser states. No variable kind is an array or a structure, so the states
// after subscript and after component mark are never entered: a designator
// on a variable is a substring or error 19, a component mark error 19.
enum class State {
  searching,
  group_name,
  in_group,
  after_name,
  after_subscript,
  after_substring,
  after_component,
  after_equals,
  in_values,
};

enum class Kind {
  end_of_file,
  end_of_line,
  delimiter,
  name,
  equals,
  query,
  value_query,
  separator,
  value,
  designator,
  component,
};

// A value handed to the parser, already converted for the current variable.
struct Value {
  enum class Form { text, integer, real, logical, complex, nulls };
  Form form = Form::nulls;
  bool repeated = false;  // it came with a repeat count
  std::string text;
  std::int32_t integer = 0;
  double real = 0.0;
};

// A designator in parentheses after a name: a list of items, each an
// optional first bound and, after a colon, an optional last bound.
struct Designator {
  std::size_t items = 0;
  bool range = false;  // the first item holds a colon
  bool has_first = false, has_last = false;
  long long first = 0, last = 0;
};

struct Token {
  Kind kind = Kind::end_of_file;
  std::string name;
  Value value;
  Designator designator;
};

Token token(Kind kind) {
  Token t;
  t.kind = kind;
  return t;
}

// Characters that end a number (and, but for "/", an Infinity or NaN form).
bool ends_number(int c) {
  return is_blank(c) || c == end_of_line || c == end_of_file || c == ',' || c == '/' || c == '!' ||
         c == '&' || c == '$' || c == ')';
}

bool ends_special_form(int c) { return c != '/' && ends_number(c); }

// Characters that end an undelimited text.
bool ends_undelimited(int c) {
  return is_blank(c) || c == end_of_line || c == end_of_file || c == ',' || c == '/' || c == '!' ||
         c == '&' || c == '$' || c == '?';
}

// Characters after which "r*" stands for r null values.
bool ends_null_repeat(int c) {
  return is_blank(c) || c == end_of_line || c == end_of_file || c == '!' || c == ',' || c == '/' ||
         c == '&' || c == '$';
}

// First characters with which a value for a text variable is not read as
// an undelimited text.
bool keeps_text_rules(int c) {
  return c == '\'' || c == '"' || c == '&' || c == '$' || c == '/' || c == ',' || c == '!' || c == '?' ||
         c == '=' || c == '(' || c == '%';
}

// Characters that the name look-ahead runs over.
bool look_ahead_character(int c) {
  return is_letter(c) || is_digit(c) || is_blank(c) || c == '_' || c == '%' || c == '(' || c == ')' ||
         c == '+' || c == '-' || c == '.' || c == ':' || c == ',';
}

// Converts the kept characters of a number for a 32-bit integer variable.
std::int32_t integer_value(const std::string& kept) {
  if (kept.empty() || kept == "-") return 0;
  if (kept.front() == '.') {
    double real = 0.0;
    if (convert_real_field(kept, real) != 0) fail(error_syntax_group);
    const double truncated = std::trunc(real);
    if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) fail(error_syntax_group);
    return static_cast<std::int32_t>(truncated);
  }
  const std::size_t digits_from = kept.front() == '-' ? 1 : 0;
  for (std::size_t i = digits_from; i < kept.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(kept[i]))) fail(error_syntax_group);
  }
  std::int32_t value = 0;
  const char* end = kept.data() + kept.size();
  const auto [ptr, ec] = std::from_chars(kept.data(), end, value);
  if (ec != std::errc() || ptr != end) fail(error_syntax_group);
  return value;
}

// Converts the kept characters of a number for a 64-bit real variable.
double real_value(const std::string& kept) {
  if (kept.empty() || is_exponent_letter(static_cast<unsigned char>(kept.front()))) {
    fail(error_syntax_group);
  }
  double value = 0.0;
  if (convert_real_field(kept, value) != 0) fail(error_syntax_group);
  return value;
}

// The lexer. Which rules it applies depends on the parser's state and on
// the kind of the current variable.
class Lexer {
 public:
  // A text value keeps at most `text_kept` characters: no variable of the
  // group takes more.
  Lexer(Lines& lines, std::size_t text_kept) : in_(lines), text_kept_(text_kept) {}

  Token next(State state, const GroupVariable* current) {
    if (state == State::searching || state == State::group_name) return next_outside();
    return next_inside(state, current);
  }

 private:
  void skip_blanks() {
    while (is_blank(in_.peek())) in_.advance();
  }

  // Outside the group: names, "=", "?", "=?", ",", delimiters and line ends
  // are tokens; any other character makes the rest of its line ignored.
  Token next_outside() {
    for (;;) {
      skip_blanks();
      const int c = in_.peek();
      if (c == end_of_file) return token(Kind::end_of_file);
      if (c == end_of_line) {
        in_.next_line();
        return token(Kind::end_of_line);
      }
      if (c == '&' || c == '$') {
        in_.advance();
        return token(Kind::delimiter);
      }
      if (is_letter(c)) return read_name();
      if (c == '=') return equals_or_query();
      if (c == '?') {
        in_.advance();
        return token(Kind::query);
      }
      if (c == ',') {
        in_.advance();
        return token(Kind::separator);
      }
      in_.skip_rest_of_line();  // "!" and every other character
    }
  }

  Token next_inside(State state, const GroupVariable* current) {
    const bool value_position = state == State::after_equals || state == State::in_values;
    const bool after_name = state == State::after_name || state == State::after_subscript;
    for (;;) {
      skip_blanks();
      const int c = in_.peek();
      if (c == end_of_file) return token(Kind::end_of_file);
      if (c == end_of_line) {
        in_.next_line();
        return token(Kind::end_of_line);
      }
      if (value_position && current != nullptr && current->kind == GroupVariable::Kind::text &&
          !keeps_text_rules(c)) {
        return text_value_or_name(current);
      }
      switch (c) {
        case '!':
          in_.skip_rest_of_line();
          continue;
        case '&':
        case '$':
        case '/':
          in_.advance();
          return token(Kind::delimiter);
        case ',':
          in_.advance();
          return token(Kind::separator);
        case '=':
          return equals_or_query();
        case '?':
          in_.advance();
          return token(Kind::query);
        case '\'':
        case '"':
          return quoted_text();
        case '%':
          in_.advance();
          return token(Kind::component);
        case '.':
          if (after_name) {
            in_.advance();
            return token(Kind::component);
          }
          if (!value_position) fail(error_syntax_group);
          if (upper(in_.peek(1)) == 'T' || upper(in_.peek(1)) == 'F') return logical();
          return number(current);
        case '(':
          if (after_name) return designator();
          if (value_position) return complex_constant();
          fail(error_syntax_group);
        default:
          break;
      }
      if (c == '+' || c == '-' || is_digit(c)) {
        if (!value_position) fail(error_syntax_group);
        return number(current);
      }
      if (is_letter(c)) {
        const int u = upper(c);
        if (value_position && (u == 'F' || u == 'T' || u == 'I' || u == 'N') && !name_follows()) {
          if (u == 'T' || u == 'F') return logical();
          return number(current);
        }
        return read_name();
      }
      fail(error_syntax_group);
    }
  }

  Token equals_or_query() {
    in_.advance();
    if (in_.peek() == '?') {
      in_.advance();
      return token(Kind::value_query);
    }
    return token(Kind::equals);
  }

  // A name: name characters while they last, then blanks, tabs and line
  // ends are passed over.
  // A name longer than look_ahead_limit keeps that many characters and one
  // more, and so matches no group and no variable.
  Token read_name() {
    if (!is_letter(in_.peek())) fail(error_syntax_group);
    Token t = token(Kind::name);
    for (int c = in_.peek(); is_name_character(c); c = in_.peek()) {
      if (t.name.size() <= look_ahead_limit) t.name.push_back(static_cast<char>(c));
      in_.advance();
    }
    for (;;) {
      const int c = in_.peek();
      if (is_blank(c)) {
        in_.advance();
      } else if (c == end_of_line) {
        in_.next_line();
      } else {
        break;
      }
    }
    return t;
  }

  // The name look-ahead: whether the characters at the current position
  // begin a further assignment rather than a value. Nothing is consumed.
  bool name_follows() {
    std::size_t k = 0;
    std::size_t open = 0;
    bool after_blank = false;  // the character before was a blank outside parentheses
    int c = in_.peek(k);
    for (; look_ahead_character(c); c = in_.peek(++k)) {
      if (open == 0 && c == ',') return false;
      if (after_blank && !is_blank(c) && c != '(') return false;
      after_blank = open == 0 && is_blank(c);
      if (c == '(') {
        ++open;
      } else if (c == ')' && open > 0) {
        --open;
      }
    }
    if (c == end_of_line || c == end_of_file || c == '/' || open > 0) return false;
    return c == '=';
  }

  // Whether an undelimited text at the current position meets an "=" before
  // it ends, so that it is withdrawn and read as a name. Nothing is consumed.
  bool withdrawn_at_equals() {
    if (keeps_text_rules(in_.peek())) return false;
    std::size_t n = 0;
    for (int c = in_.peek(); !ends_undelimited(c); c = in_.peek(++n)) {
      if (c == '=') return true;
    }
    return false;
  }

  // A value for a text variable that does not begin with a quote mark:
  // a repeat count, a name when the look-ahead says so, or an undelimited
  // text, withdrawn and read as a name when an "=" ends it.
  Token text_value_or_name(const GroupVariable* current) {
    std::size_t digits = 0;
    while (is_digit(in_.peek(digits))) ++digits;
    if (digits > 0 && in_.peek(digits) == '*') return repeated_value(digits, current);
    if (name_follows()) return read_name();
    std::size_t n = 0;
    for (int c = in_.peek(); !ends_undelimited(c); c = in_.peek(++n)) {
      if (c == '=') return read_name();
    }
    Token t = token(Kind::value);
    t.value.form = Value::Form::text;
    t.value.text = std::string(in_.text(n));
    in_.advance(n);
    return t;
  }

  // A quoted text: to the next occurrence of the opening mark; two marks in
  // a row stand for one; a line end adds no character. The end of the file
  // inside it is the end-of-file token.
  Token quoted_text() {
    const int mark = in_.peek();
    in_.advance();
    Token t = token(Kind::value);
    t.value.form = Value::Form::text;
    for (;;) {
      const int c = in_.peek();
      if (c == end_of_file) return token(Kind::end_of_file);
      if (c == end_of_line) {
        in_.next_line();
        continue;
      }
      in_.advance();
      if (c == mark) {
        const int d = in_.peek();
        if (d == mark) {
          keep(t.value.text, mark);
          in_.advance();
          continue;
        }
        // A doubled mark may not be split by a line end.
        if (d == end_of_line && in_.peek_following_line() == mark) fail(error_syntax_group);
        return t;
      }
      keep(t.value.text, c);
    }
  }

  void keep(std::string& text, int c) const {
    if (text.size() < text_kept_) text.push_back(static_cast<char>(c));
  }

  // A logical value (T, F, .T., .FALSE. and the like), up to the end of its
  // word.
  Token logical() {
    if (in_.peek() == '.') in_.advance();
    const bool truth = upper(in_.peek()) == 'T';
    while (!ends_number(in_.peek())) in_.advance();
    Token t = token(Kind::value);
    t.value.form = Value::Form::logical;
    t.value.integer = truth ? 1 : 0;
    return t;
  }

  // Collects the kept characters of a number at the current position.
  std::string number_characters() {
    std::string kept;
    bool digit_seen = false;
    bool only_signs = true;  // nothing but signs so far
    int signs = 0;
    bool point = false;
    for (int c = in_.peek(); !ends_number(c); c = in_.peek()) {
      if (kept.size() >= look_ahead_limit) fail(error_syntax_group);
      if (is_digit(c)) {
        kept.push_back(static_cast<char>(c));
        digit_seen = true;
        only_signs = false;
      } else if (c == '-') {
        kept.push_back('-');
        ++signs;
      } else if (c == '+') {
        if (digit_seen) kept.push_back('+');
        ++signs;
      } else if (c == '.') {
        if (point) fail(error_syntax_group);
        point = true;
        kept.push_back('.');
        only_signs = false;
      } else if (is_exponent_letter(c)) {
        kept.push_back(static_cast<char>(c));
        only_signs = false;
      } else if ((upper(c) == 'I' || upper(c) == 'N') && only_signs && signs <= 1) {
        special_form_characters(kept);
        return kept;
      } else {
        fail(error_syntax_group);  // "*" after anything but a plain count, too
      }
      in_.advance();
    }
    return kept;
  }

  // The Infinity and NaN forms run on to the next blank, tab, line end, ",",
  // "!", "&", "$" or ")"; after N a part in parentheses is included.
  void special_form_characters(std::string& kept) {
    const bool nan = upper(in_.peek()) == 'N';
    for (int c = in_.peek(); !ends_special_form(c); c = in_.peek()) {
      if (kept.size() >= look_ahead_limit) fail(error_syntax_group);
      kept.push_back(static_cast<char>(c));
      in_.advance();
      if (nan && c == '(') {
        for (int d = in_.peek(); d != end_of_line && d != end_of_file; d = in_.peek()) {
          if (kept.size() >= look_ahead_limit) fail(error_syntax_group);
          kept.push_back(static_cast<char>(d));
          in_.advance();
          if (d == ')') break;
        }
      }
    }
  }

  // A number for the current variable, or a repeat count before a value.
  Token number(const GroupVariable* current) {
    std::size_t digits = 0;
    while (is_digit(in_.peek(digits))) ++digits;
    if (digits > 0 && in_.peek(digits) == '*') return repeated_value(digits, current);
    Token t = token(Kind::value);
    t.value = converted(number_characters(), current);
    return t;
  }

  static Value converted(const std::string& kept, const GroupVariable* current) {
    Value v;
    if (current != nullptr && current->kind == GroupVariable::Kind::integer) {
      v.form = Value::Form::integer;
      v.integer = integer_value(kept);
    } else {
      v.form = Value::Form::real;
      v.real = real_value(kept);
    }
    return v;
  }

  // "r*" and what follows it: r null values, or a value given r times. A
  // name right after the count (the look-ahead says so, or for a text
  // variable an undelimited text that an "=" withdraws) is no value of
  // the count: the count stands alone, as r null values, and the name is
  // left for the next token.
  Token repeated_value(std::size_t digits, const GroupVariable* current) {
    const bool for_text = current->kind == GroupVariable::Kind::text;
    in_.advance(digits + 1);
    Token t = token(Kind::value);
    const int c = in_.peek();
    if (ends_null_repeat(c) || (is_letter(c) && (name_follows() || (for_text && withdrawn_at_equals())))) {
      t.value.form = Value::Form::nulls;
    } else if (c == '\'' || c == '"') {
      t = quoted_text();
    } else if (c == '(') {
      t = complex_constant();
    } else if (for_text) {
      if (keeps_text_rules(c)) fail(error_syntax_group);
      std::size_t n = 0;
      for (int d = in_.peek(); !ends_undelimited(d); d = in_.peek(++n)) {
        if (d == '=') fail(error_syntax_group);  // a withdrawn text that is no name
      }
      t.value.form = Value::Form::text;
      t.value.text = std::string(in_.text(n));
      in_.advance(n);
    } else {
      t = repeated_number(current);
    }
    t.value.repeated = true;
    return t;
  }

  // The value after a repeat count for a number variable.
  Token repeated_number(const GroupVariable* current) {
    const int c = in_.peek();
    const int u = upper(c);
    if ((c == '.' && (upper(in_.peek(1)) == 'T' || upper(in_.peek(1)) == 'F')) || u == 'T' || u == 'F') {
      return logical();
    }
    if (c != '.' && c != '+' && c != '-' && !is_digit(c) && u != 'I' && u != 'N') {
      fail(error_syntax_group);
    }
    Token t = token(Kind::value);
    t.value = converted(number_characters(), current);
    return t;
  }

  // Passes blanks, tabs and line ends; false at the end of the file.
  bool skip_blanks_and_lines() {
    for (;;) {
      const int c = in_.peek();
      if (is_blank(c)) {
        in_.advance();
      } else if (c == end_of_line) {
        in_.next_line();
      } else {
        return c != end_of_file;
      }
    }
  }

  // A complex constant: "(", a real number, ",", a real number, ")", with
  // blanks and line ends allowed around the parts.
  Token complex_constant() {
    in_.advance();
    double parts[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
      if (!skip_blanks_and_lines()) return token(Kind::end_of_file);
      const int c = in_.peek();
      if (c != '.' && c != '+' && c != '-' && !is_digit(c) && upper(c) != 'I' && upper(c) != 'N') {
        fail(error_syntax_group);
      }
      parts[i] = real_value(number_characters());
      if (!skip_blanks_and_lines()) return token(Kind::end_of_file);
      if (in_.peek() != (i == 0 ? ',' : ')')) fail(error_syntax_group);
      in_.advance();
    }
    Token t = token(Kind::value);
    t.value.form = Value::Form::complex;
    t.value.real = parts[0];
    return t;
  }

  // Reads a bound of a designator: an optionally signed integer, kept
  // within a range that no variable length reaches.
  bool designator_bound(long long& bound) {
    std::size_t k = 0;
    bool negative = false;
    if (in_.peek() == '+' || in_.peek() == '-') {
      negative = in_.peek() == '-';
      k = 1;
    }
    if (!is_digit(in_.peek(k))) {
      if (k > 0) fail(error_syntax_group);
      return false;
    }
    long long value = 0;
    for (int c = in_.peek(k); is_digit(c); c = in_.peek(++k)) {
      value = std::min<long long>(value * 10 + (c - '0'), 1LL << 40);
    }
    in_.advance(k);
    bound = negative ? -value : value;
    return true;
  }

  // A designator after a name: items parted by commas, each "first",
  // "first:last", ":last", "first:" or ":", all on one line.
  Token designator() {
    in_.advance();
    Token t = token(Kind::designator);
    Designator& d = t.designator;
    for (;;) {
      skip_blanks();
      long long first = 0, last = 0;
      const bool has_first = designator_bound(first);
      skip_blanks();
      bool range = false, has_last = false;
      if (in_.peek() == ':') {
        range = true;
        in_.advance();
        skip_blanks();
        has_last = designator_bound(last);
        skip_blanks();
      }
      if (!has_first && !range) fail(error_syntax_group);
      if (d.items++ == 0) {
        d.range = range;
        d.has_first = has_first;
        d.has_last = has_last;
        d.first = first;
        d.last = last;
      }
      const int c = in_.peek();
      in_.advance();
      if (c == ')') return t;
      if (c != ',') fail(error_syntax_group);
    }
  }

  Lines& in_;
  const std::size_t text_kept_;
};

// Writes the listing of the group: its name, then each variable, with its
// value when `values` is set, then the closing "/".
void write_listing(const ListingSink& listing, const GroupDescription& group, bool values) {
  if (!listing) return;
  std::string line = "&";
  line.append(group.name);
  listing(line);
  for (const GroupVariable& variable : group.variables) {
    line.clear();
    line.push_back(' ');
    line.append(variable.name);
    if (values) {
      line.append(" = ");
      char buffer[64];
      switch (variable.kind) {
        case GroupVariable::Kind::text: {
          std::string_view content(variable.text.data(), variable.text.size());
          while (!content.empty() && (content.back() == ' ' || content.back() == '\0')) {
            content.remove_suffix(1);
          }
          line.push_back('\'');
          for (char c : content) {
            if (c == '\'') line.push_back('\'');
            line.push_back(c);
          }
          line.push_back('\'');
          break;
        }
        case GroupVariable::Kind::integer: {
          const auto r = std::to_chars(buffer, buffer + sizeof buffer, *variable.integer);
          line.append(buffer, r.ptr);
          break;
        }
        case GroupVariable::Kind::real: {
          const auto r = std::to_chars(buffer, buffer + sizeof buffer, *variable.real);
          line.append(buffer, r.ptr);
          break;
        }
      }
    }
    listing(line);
  }
  listing("/");
}

// The length of the group's longest text variable.
std::size_t longest_text(const GroupDescription& group) {
  std::size_t longest = 0;
  for (const GroupVariable& variable : group.variables) {
    if (variable.kind == GroupVariable::Kind::text) longest = std::max(longest, variable.text.size());
  }
  return longest;
}

// One read of a group: the parser, its state and the current assignment.
class Parser {
 public:
  Parser(const PieceSource& source, const ListingSink& listing, const GroupDescription& group,
         ScanWatch* watch = nullptr)
      : lines_(source),
        lexer_(lines_, longest_text(group)),
        listing_(listing),
        group_(group),
        watch_(watch) {}

  // The line the reader is at.
  std::int64_t line_number() const { return lines_.line_number(); }

  void run() {
    std::optional<State> state = State::searching;
    while (state) {
      const Token t = lexer_.next(*state, current_);
      if (t.kind == Kind::end_of_file) fail(error_end_of_file);
      state = after(*state, t);
    }
  }

 private:
  // The state that token `t` leads to from `state`; none once the group's
  // end is read. A token out of place fails the read.
  std::optional<State> after(State state, const Token& t) {
    switch (state) {
      case State::searching:
        return after_searching(t);
      case State::group_name:
        return t.kind == Kind::name && same_name(t.name, group_.name) ? State::in_group : State::searching;
      case State::in_group:
        return in_group(t);
      case State::after_name:
      case State::after_subscript:
        return after_name(state, t);
      case State::after_substring:
        if (t.kind == Kind::equals) return State::after_equals;
        if (t.kind != Kind::end_of_line) fail(error_syntax_group);
        return state;
      case State::after_component:
        if (t.kind == Kind::name) return enter_after_name(t.name);
        if (t.kind != Kind::end_of_line) fail(error_syntax_group);
        return state;
      case State::after_equals:
        return after_equals(t);
      case State::in_values:
        return in_values(t);
    }
    return state;
  }

  // Before the group: text is passed over up to a delimiter ("&" or "$"),
  // and a query lists the group.
  State after_searching(const Token& t) {
    switch (t.kind) {
      case Kind::delimiter:
        return State::group_name;
      case Kind::query:
      case Kind::value_query:
        write_listing(listing_, group_, t.kind == Kind::value_query);
        return State::searching;
      case Kind::name:
      case Kind::equals:
      case Kind::separator:
      case Kind::end_of_line:
        return State::searching;
      default:
        fail(error_syntax_group);
    }
  }

  std::optional<State> in_group(const Token& t) {
    switch (t.kind) {
      case Kind::delimiter:
        return std::nullopt;
      case Kind::name:
        return enter_after_name(t.name);
      case Kind::end_of_line:
        return State::in_group;
      case Kind::query:
      case Kind::value_query:
        write_listing(listing_, group_, t.kind == Kind::value_query);
        return State::in_group;
      default:
        fail(error_syntax_group);
    }
  }

  // After a name or its subscript: "=", a subscript or a component.
  State after_name(State state, const Token& t) {
    switch (t.kind) {
      case Kind::equals:
        return State::after_equals;
      case Kind::end_of_line:
        return state;
      case Kind::designator:
        return enter_after_designator(t.designator);
      case Kind::component:
        return enter_after_component();
      default:
        fail(error_syntax_group);
    }
  }

  std::optional<State> after_equals(const Token& t) {
    switch (t.kind) {
      case Kind::delimiter:
        return std::nullopt;
      case Kind::end_of_line:
        return State::after_equals;
      case Kind::value:
      case Kind::separator:
        enter_in_values(t, true);
        return State::in_values;
      default:
        fail(error_syntax_group);
    }
  }

  std::optional<State> in_values(const Token& t) {
    switch (t.kind) {
      case Kind::delimiter:
        return std::nullopt;
      case Kind::name:
        return enter_after_name(t.name);
      case Kind::end_of_line:
        return State::in_values;
      case Kind::value:
      case Kind::separator:
        enter_in_values(t, false);
        return State::in_values;
      case Kind::query:
      case Kind::value_query:
        write_listing(listing_, group_, t.kind == Kind::value_query);
        return State::in_group;
      default:
        fail(error_syntax_group);
    }
  }

  // Looks the name up among the group's variables; it becomes the current
  // variable and a new assignment begins, filling the whole variable.
  State enter_after_name(std::string_view name) {
    current_ = nullptr;
    for (const GroupVariable& variable : group_.variables) {
      if (same_name(name, variable.name)) {
        current_ = &variable;
        break;
      }
    }
    if (current_ == nullptr) fail(error_reference);
    if (current_->kind == GroupVariable::Kind::text) target_ = current_->text;
    received_ = false;
    after_separator_ = false;
    return State::after_name;
  }

  // No variable is an array, so a designator can only be a substring of a
  // text variable, with 1 <= first <= last <= its length.
  State enter_after_designator(const Designator& d) {
    if (current_->kind != GroupVariable::Kind::text || d.items != 1 || !d.range) {
      fail(error_reference);
    }
    const long long length = static_cast<long long>(current_->text.size());
    const long long first = d.has_first ? d.first : 1;
    const long long last = d.has_last ? d.last : length;
    if (!(1 <= first && first <= last && last <= length)) fail(error_reference);
    target_ = current_->text.subspan(static_cast<std::size_t>(first - 1),
                                     static_cast<std::size_t>(last - first + 1));
    return State::after_substring;
  }

  // No variable is a structure: a component mark is a reference the
  // variable cannot take.
  State enter_after_component() { fail(error_reference); }

  // The value rules, applied on entering in values by the token that led
  // there; `after_equals` tells that it is the first token after "=".
  void enter_in_values(const Token& t, bool after_equals) {
    if (t.kind == Kind::separator) {
      if (after_separator_) fail(error_too_many);  // a further null value
      if (after_equals) received_ = true;          // a null value: content kept
      after_separator_ = true;
      return;
    }
    after_separator_ = false;
    const Value& v = t.value;
    const bool text_variable = current_->kind == GroupVariable::Kind::text;
    if (v.form == Value::Form::logical || v.form == Value::Form::complex) {
      fail(text_variable ? error_wrong_kind : error_syntax_group);
    }
    if (v.form != Value::Form::nulls && (v.form == Value::Form::text) != text_variable) {
      fail(error_wrong_kind);
    }
    if (received_) fail(error_too_many);
    if (v.repeated) fail(error_too_many);
    received_ = true;
    switch (v.form) {
      case Value::Form::text:
        assign_text(target_, v.text);
        break;
      case Value::Form::integer:
        if (current_->kind == GroupVariable::Kind::integer) *current_->integer = v.integer;
        break;
      case Value::Form::real:
        if (current_->kind == GroupVariable::Kind::real) *current_->real = v.real;
        break;
      default:
        return;  // nothing stored
    }
    // The token just read ended the value, on the current line (a quoted
    // text that closes at a line end is handed over before the following
    // line, which was looked at, becomes current).
    if (watch_ != nullptr && watch_->stored) {
      watch_->stored(static_cast<std::size_t>(current_ - group_.variables.data()), lines_.line_number());
    }
  }

  Lines lines_;
  Lexer lexer_;
  const ListingSink& listing_;
  const GroupDescription& group_;
  ScanWatch* watch_;
  const GroupVariable* current_ = nullptr;
  std::span<char> target_;        // the characters a text value fills
  bool received_ = false;         // the variable received a value or a null value
  bool after_separator_ = false;  // the last token but line ends was a separator
};

}  // namespace

int scan_group(const PieceSource& source, const ListingSink& listing, const GroupDescription& group) {
  try {
    Parser parser(source, listing, group);
    parser.run();
    return 0;
  } catch (const Failure& failure) {
    return failure.number;
  }
}

int scan_group(const PieceSource& source, const ListingSink& listing, const GroupDescription& group,
               ScanWatch& watch) {
  watch.line = 0;
  Parser parser(source, listing, group, &watch);
  try {
    parser.run();
    watch.line = parser.line_number();
    return 0;
  } catch (const Failure& failure) {
    watch.line = parser.line_number();
    return failure.number;
  }
}

int scan_group(const RecordSource& source, const ListingSink& listing, const GroupDescription& group) {
  const PieceSource pieces = [&source](std::string_view& piece, bool& line_ends) {
    line_ends = true;
    return source(piece);
  };
  return scan_group(pieces, listing, group);
}

void read_group(run::Unit& unit, const GroupDescription& group) {
  const PieceSource source = [&unit](std::string_view& piece, bool& line_ends) {
    return unit.read_piece(piece, line_ends);
  };
  const ListingSink listing = [](std::string_view record) { run::standard_output().write_record(record); };
  const int status = scan_group(source, listing, group);
  if (status == error_out_of_memory) run::fatal(status);
  if (status != 0) run::fatal(status, unit.number(), unit.name());
}

}  // namespace text
