// The group files read as a run reads them, with status, fault line and the line of each assignment.
#include "group_check.h"

#include <limits>

#include "run/unit.h"
#include "text/free_read.h"

namespace check {

namespace {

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
// `lines` receives the number of lines handed to the reader, `watch` what the
// reader tells of where it stored and ended.
int scan_lines(const std::string& file, const text::GroupDescription& group, std::int64_t limit,
               std::int64_t& lines, int& open_status, text::ScanWatch& watch) {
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
  const int status = text::scan_group(source, listing, group, watch);
  unit.close_quietly();
  return status;
}

}  // namespace

GroupCheck check_group(const std::string& file, const text::GroupDescription& group) {
  GroupCheck result;
  std::int64_t lines = 0;
  int open_status = 0;
  // Each store, in order: the variable, the line its value ends on, and the
  // variable's content after it.
  struct Store {
    std::size_t variable;
    std::int64_t line;
    std::string content;
  };
  std::vector<Store> stores;
  text::ScanWatch watch;
  watch.stored = [&](std::size_t variable, std::int64_t line) {
    stores.push_back({variable, line, content_of(group.variables[variable])});
  };
  result.status = scan_lines(file, group, -1, lines, open_status, watch);
  if (open_status != 0) return result;
  result.present = true;
  result.read = result.status == 0;
  result.lines = lines;
  result.fault_line = lines;
  if (result.status != 0 && result.status != 24) {
    // The shortest start of the file that fails alike. The reader was at
    // watch.line when it failed, so no shorter start than that line can
    // (but for a look beyond it at the next line, which a start of
    // watch.line lines leaves out).
    text::ScanWatch quiet;
    std::int64_t shorter = 0;
    if (watch.line >= 1 && watch.line < result.fault_line &&
        scan_lines(file, group, watch.line, shorter, open_status, quiet) == result.status) {
      result.fault_line = watch.line;
    }
    while (result.fault_line > 1 &&
           scan_lines(file, group, result.fault_line - 1, shorter, open_status, quiet) == result.status) {
      --result.fault_line;
    }
  }
  // A variable is set when the file stored a value into it. The line of its
  // (last) assignment is the shortest start of the file after which it holds
  // its final content to the end: a start of L lines leaves it as the last
  // store on a line up to L did, so the stores are walked back, line by
  // line (the last store on each line decides it), while they leave the
  // final content.
  const std::size_t count = group.variables.size();
  result.is_set.assign(count, false);
  result.set_line.assign(count, 0);
  std::vector<const std::string*> final_content(count, nullptr);
  std::vector<bool> settled(count, false);
  for (std::size_t k = stores.size(); k-- > 0;) {
    const Store& store = stores[k];
    const std::size_t i = store.variable;
    if (settled[i] || (result.is_set[i] && store.line == result.set_line[i])) continue;
    if (!result.is_set[i]) {
      result.is_set[i] = true;
      final_content[i] = &store.content;
    }
    if (store.content == *final_content[i]) {
      result.set_line[i] = store.line;
    } else {
      settled[i] = true;
    }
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
