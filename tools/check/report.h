// The findings of a check, with a limit on how many of one kind are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "check.h"

namespace check {

// Findings of one kind beyond these are counted, not shown.
inline constexpr std::size_t shown_per_kind = 10;

class Report {
 public:
  // Adds a finding; `kind` names a family of findings, of which only the
  // first few are shown (the rest are counted). Returns its index, or -1
  // when it was only counted.
  long add(Severity severity, const std::string& kind, std::string file, std::int64_t line,
           std::int64_t column, std::string message);
  // Whether a finding of `kind` would be shown; one that would not is only
  // counted by add(), so its message need not be made.
  bool shows(const std::string& kind) const {
    const auto k = kinds_.find(kind);
    return kind.empty() || k == kinds_.end() || k->second.shown < shown_per_kind;
  }
  void note(std::string file, std::int64_t line, std::int64_t column, std::string message) {
    add(Severity::note, "", std::move(file), line, column, std::move(message));
  }
  // Turns an error already added (by its index) into a warning.
  void demote(long index);
  long errors() const { return errors_; }
  long warnings() const { return warnings_; }
  // Writes the findings shown, one a line, then a note for each kind with
  // findings not shown; when `errors_only`, the errors and the notes of
  // errors not shown alone.
  void write(std::ostream& out, bool errors_only = false) const;

 private:
  struct Kind {
    std::size_t shown = 0;
    std::size_t hidden = 0;
    Severity hidden_severity = Severity::note;
    std::string file;
  };
  std::vector<Diagnostic> all_;
  std::map<std::string, Kind> kinds_;
  long errors_ = 0;
  long warnings_ = 0;
};

}  // namespace check
