// The statement of the forcing columns, read from its text.
#include "column_statement.h"

#include <charconv>
#include <map>
#include <stdexcept>
#include <vector>

#include "column_statement_text.h"
#include "record_places.h"

namespace check {
namespace {

// Gives at least one field: an empty line yields one empty field, and "a", two tabs and "b" yield
// "a", "" and "b", so positions keep matching the line of field names. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t at = line.find(separator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_record_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_record_blank(s.back())) s.remove_suffix(1);
  return s;
}

double number(std::string_view text) {
  double v = 0.0;
  // from_chars takes neither leading blanks nor a plus sign and ignores the locale. Comparing
  // `end` with the end of the text also refuses a number with something behind it, such as "5 m".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("column statement: \"" + std::string(text) + "\" is not a number");
  }
  return v;
}

}  // namespace

std::array<ValueColumn, 4> parse_column_statement(std::string_view text) {
  std::vector<std::string_view> names;
  std::array<ValueColumn, 4> columns;
  std::size_t count = 0;
  for (std::string_view line : split(text, '\n')) {
    // Splitting at '\n' leaves the '\r' of a CRLF line, which would otherwise become part of the
    // last field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty() || line.front() == '#') continue;
    // The first line that is neither blank nor a comment names the fields. Later lines are looked
    // up by these names, so the order of the fields is free.
    if (names.empty()) {
      names = split(line, '\t');
      continue;
    }
    const std::vector<std::string_view> values = split(line, '\t');
    if (values.size() != names.size())
      throw std::runtime_error("column statement: a line with too few fields");
    std::map<std::string_view, std::string_view> field;
    for (std::size_t i = 0; i < names.size(); ++i) field[names[i]] = values[i];
    for (const char* need : {"header", "unit", "low", "high", "hint"}) {
      if (field.count(need) == 0) throw std::runtime_error(std::string("column statement: no field ") + need);
    }
    // Tested before the array is indexed: a fifth column throws instead of being written past the
    // end.
    if (count == columns.size()) throw std::runtime_error("column statement: more than four columns");
    ValueColumn& c = columns[count++];
    c.name = field["header"];
    c.unit = field["unit"];
    c.low_text = field["low"];
    c.high_text = field["high"];
    c.low = number(c.low_text);
    c.high = number(c.high_text);
    c.hint = field["hint"] == "-" ? std::string() : std::string(field["hint"]);
    // "same" and "snow_max" are not among the needed fields, so a statement may lack them
    // altogether; "-" means none, as it does for the hint.
    if (const auto same = field.find("same"); same != field.end() && same->second != "-") {
      for (std::string_view u : split(same->second, ';')) c.same.emplace_back(u);
    }
    if (const auto top = field.find("snow_max"); top != field.end() && top->second != "-") {
      c.has_snow_max = true;
      c.snow_max_text = top->second;
      c.snow_max = number(top->second);
    }
  }
  if (count != columns.size()) throw std::runtime_error("column statement: fewer than four columns");
  return columns;
}

const std::array<ValueColumn, 4>& value_columns() {
  // Parsed on the first call. If the parse throws, the static stays uninitialised and the next
  // call tries again.
  static const std::array<ValueColumn, 4> columns = parse_column_statement(column_statement_text);
  return columns;
}

bool same_unit(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only. Blanks inside a unit still count, so "W m-2" and "Wm-2" differ
    // unless the statement lists both.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool means_unit(const ValueColumn& column, std::string_view unit) {
  if (same_unit(unit, column.unit)) return true;
  for (const std::string& u : column.same) {
    if (same_unit(unit, u)) return true;
  }
  return false;
}

}  // namespace check
