// The group files read as a run reads them, with status, fault line and the line of each assignment.
#include "group_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "run/unit.h"
#include "text/free_read.h"

namespace check {

namespace {

// Sentinels that no file is expected to assign; a variable that holds its
// initial content after one read and the sentinel after the other was not
// assigned.
constexpr std::int32_t sentinel_integer = std::numeric_limits<std::int32_t>::min() + 7;
const double sentinel_real = [] {
  const std::uint64_t bits = 0x7ff4c0ffee0ddba1ULL;  // a signalling NaN with a payload
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Mirror {
  std::vector<std::array<char, 200>> texts;
  std::vector<std::int32_t> integers;
  std::vector<double> reals;
  std::vector<text::GroupVariable> variables;
};

// Copies of the variables of `group`, filled with the sentinels.
void make_mirror(std::span<const text::GroupVariable> group, Mirror& mirror) {
  mirror.texts.assign(group.size(), {});
  mirror.integers.assign(group.size(), sentinel_integer);
  mirror.reals.assign(group.size(), sentinel_real);
  for (std::size_t i = 0; i < group.size(); ++i) {
    mirror.texts[i].fill('\x01');
    text::GroupVariable v{group[i].name, group[i].kind, {}, nullptr, nullptr};
    switch (group[i].kind) {
      case text::GroupVariable::Kind::text:
        v.text = std::span<char>(mirror.texts[i].data(), std::min<std::size_t>(200, group[i].text.size()));
        break;
      case text::GroupVariable::Kind::integer:
        v.integer = &mirror.integers[i];
        break;
      case text::GroupVariable::Kind::real:
        v.real = &mirror.reals[i];
        break;
    }
    mirror.variables.push_back(v);
  }
}

bool holds_initial(const text::GroupVariable& v) {
  switch (v.kind) {
    case text::GroupVariable::Kind::text:
      return std::all_of(v.text.begin(), v.text.end(), [](char c) { return c == '\0'; });
    case text::GroupVariable::Kind::integer:
      return *v.integer == 0;
    case text::GroupVariable::Kind::real:
      return same_bits(*v.real, 0.0);
  }
  return false;
}

bool holds_sentinel(const text::GroupVariable& v) {
  switch (v.kind) {
    case text::GroupVariable::Kind::text:
      return std::all_of(v.text.begin(), v.text.end(), [](char c) { return c == '\x01'; });
    case text::GroupVariable::Kind::integer:
      return *v.integer == sentinel_integer;
    case text::GroupVariable::Kind::real:
      return same_bits(*v.real, sentinel_real);
  }
  return false;
}

// A comparable copy of a variable's content.
std::string content_of(const text::GroupVariable& v) {
  switch (v.kind) {
    case text::GroupVariable::Kind::text:
      return std::string(v.text.data(), v.text.size());
    case text::GroupVariable::Kind::integer:
      return std::string(reinterpret_cast<const char*>(v.integer), sizeof *v.integer);
    case text::GroupVariable::Kind::real:
      return std::string(reinterpret_cast<const char*>(v.real), sizeof *v.real);
  }
  return {};
}

// Reads the group from the first `limit` lines of the file (all of them when
// `limit` is negative), exactly as a run reads it but with its status.
// `lines` receives the number of lines handed to the reader.
int scan_lines(const std::string& file, const text::GroupDescription& group, std::int64_t limit,
               std::int64_t& lines, int& open_status) {
  run::Unit unit(0);
  lines = 0;
  open_status = unit.open_existing(file);
  if (open_status != 0) return 0;
  bool line_goes_on = false;
  const text::PieceSource source = [&](std::string_view& piece, bool& line_ends) {
    if (!line_goes_on && limit >= 0 && lines >= limit) return text::status_eof;
    const int status = unit.read_piece(piece, line_ends);
    if (status == 0 && !line_goes_on) ++lines;
    line_goes_on = status == 0 && !line_ends;
    return status;
  };
  const text::ListingSink listing = [](std::string_view) {};
  const int status = text::scan_group(source, listing, group);
  unit.close_quietly();
  return status;
}

}  // namespace

GroupCheck check_group(const std::string& file, const text::GroupDescription& group) {
  GroupCheck result;
  std::int64_t lines = 0;
  int open_status = 0;
  result.status = scan_lines(file, group, -1, lines, open_status);
  if (open_status != 0) return result;
  result.present = true;
  result.read = result.status == 0;
  result.lines = lines;
  result.fault_line = lines;
  if (result.status != 0 && result.status != 24) {
    std::int64_t shorter = 0;
    while (result.fault_line > 1 &&
           scan_lines(file, group, result.fault_line - 1, shorter, open_status) == result.status) {
      --result.fault_line;
    }
  }

  Mirror mirror;
  make_mirror(group.variables, mirror);
  std::int64_t mirror_lines = 0;
  scan_lines(file, {group.name, mirror.variables}, -1, mirror_lines, open_status);
  result.set_line.assign(group.variables.size(), 0);
  for (std::size_t i = 0; i < group.variables.size(); ++i) {
    result.is_set.push_back(!(holds_initial(group.variables[i]) && holds_sentinel(mirror.variables[i])));
    if (holds_sentinel(mirror.variables[i])) continue;
    // The shortest start of the file after which the variable holds its
    // final content: the line of its (last) assignment.
    const std::string final_content = content_of(mirror.variables[i]);
    std::int64_t low = 1, high = std::max<std::int64_t>(mirror_lines, 1);
    while (low < high) {
      const std::int64_t middle = low + (high - low) / 2;
      Mirror probe;
      make_mirror(group.variables, probe);
      std::int64_t probe_lines = 0;
      scan_lines(file, {group.name, probe.variables}, middle, probe_lines, open_status);
      if (content_of(probe.variables[i]) == final_content) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    result.set_line[i] = low;
  }
  return result;
}

std::string group_fault_text(int number, std::string_view group) {
  switch (number) {
    case 17:
      return "syntax error in group &" + std::string(group) +
             ": a token out of place, or a number that cannot be converted for its variable";
    case 18:
      return "too many values for a variable of group &" + std::string(group) +
             " (a second value, or a repeat count)";
    case 19:
      return "a name that is not a variable of group &" + std::string(group) +
             ", or a designator that the variable cannot take";
    case 24:
      return "the file ends before group &" + std::string(group) +
             " is found or before it is closed with \"/\"";
    case 39:
      return "the system refuses to read the file";
    case 41:
      return "a line of the file runs on past 1 GiB";
    case 64:
      return "a value of the wrong kind in group &" + std::string(group) +
             " (a quoted text for a number, or a number for a text)";
    default:
      return "the group &" + std::string(group) + " cannot be read";
  }
}

}  // namespace check
