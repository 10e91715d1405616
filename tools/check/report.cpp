// The findings of a check, with a limit on how many of one kind are shown.
#include "report.h"

namespace check {

// Collects findings in the order they are added, counts errors and warnings, and writes all out at
// the end. Findings of a named kind beyond shown_per_kind are only tallied in `kinds_`, yet still
// raise the counts. The index that add returns stays valid for demote because `all_` is only
// appended to.
long Report::add(Severity severity, const std::string& kind, std::string file, std::int64_t line,
                 std::int64_t column, std::string message) {
  if (severity == Severity::error) ++errors_;
  if (severity == Severity::warning) ++warnings_;
  Kind& k = kinds_[kind];
  if (!kind.empty() && k.shown >= shown_per_kind) {
    ++k.hidden;
    // A hidden error sets the severity for good and a later warning does not lower it, so write
    // calls a mix of both "errors".
    if (k.hidden_severity == Severity::note || severity == Severity::error) {
      k.hidden_severity = severity;
    }
    k.file = file;
    return -1;
  }
  ++k.shown;
  all_.push_back({severity, std::move(file), line, column, std::move(message)});
  return static_cast<long>(all_.size()) - 1;
}

void Report::demote(long index) {
  // An index of -1, from a finding that was only counted, changes nothing.
  if (index < 0 || all_[static_cast<std::size_t>(index)].severity != Severity::error) return;
  all_[static_cast<std::size_t>(index)].severity = Severity::warning;
  --errors_;
  ++warnings_;
}

void Report::write(std::ostream& out, bool errors_only) const {
  for (const Diagnostic& d : all_) {
    if (!errors_only || d.severity == Severity::error) out << format(d) << '\n';
  }
  for (const auto& [name, k] : kinds_) {
    if (k.hidden == 0 || (errors_only && k.hidden_severity != Severity::error)) continue;
    const char* what = k.hidden_severity == Severity::error ? "errors" : "warnings";
    out << format({Severity::note, k.file, 0, 0,
                   std::to_string(k.hidden) + " more " + what + " of this kind (" + name + ") not shown"})
        << '\n';
  }
}

}  // namespace check
