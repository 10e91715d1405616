// The check of a working directory: every fault that would end a run and every warning, with file, line and
// column.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "record_places.h"

namespace check {

// Exit statuses of the checker.
inline constexpr int status_clean = 0;     // a run would succeed, nothing to warn about
inline constexpr int status_warnings = 1;  // a run would succeed, with warnings
inline constexpr int status_fails = 2;     // a run would fail
inline constexpr int status_unusable = 3;  // the check itself could not be made

enum class Severity { error, warning, note };

// One finding: file as shown to the user (empty for none), line and column
// from 1 (0 where there is none), and the message.
struct Diagnostic {
  Severity severity;
  std::string file;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string message;
};

// Renders a finding as one line in the form editors understand:
// "file:line:column: error: message", the parts that do not exist left out.
std::string format(const Diagnostic& d);

// The text with every control character (and DEL) written as editors and C
// write it: \n, \t, \r, \0, else \xNN; other bytes stay as they are, so
// that a finding stays on its one line whatever the names and texts hold.
std::string escaped(std::string_view text);

// Checks the working directory of the process (file names are shown behind
// `shown_prefix`, empty or a directory followed by "/"). Writes every finding
// and a closing summary to `out` and returns the exit status. When memory
// runs out, nothing is written to `out`: a line on standard error says so
// and status_unusable is returned. When `quiet`, only the errors are
// written (no warnings, notes or summary); the status is the same.
int check_directory(const std::string& shown_prefix, std::ostream& out, bool quiet = false);

// Checks model_param.nml of the working directory alone, as a run reads it:
// its group and the checks of its parameters (the results columns they give
// included), without file_path.nml, the forcing file or the reading stages.
// Writes the findings and a closing summary to `out`; statuses and memory as
// for check_directory, and so is `quiet`.
int check_parameters_only(const std::string& shown_prefix, std::ostream& out, bool quiet = false);

}  // namespace check
