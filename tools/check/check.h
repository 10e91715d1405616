// The check of a working directory: every fault that would end a run and every warning, with file, line and column.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// Cuts one record of the forcing file into the places of its values, by the
// same cutting rules as the free-form read: blanks, commas, null values,
// quoted values, repeat counts and the slash. Used only to show columns.
struct ValuePlace {
  std::size_t column = 0;  // from 1: first character of the value (or the comma of a null value)
  std::string text;        // the value, without its delimiters
  std::size_t length = 0;  // characters of the value in the record, delimiters included
  bool null_value = false;
};
struct RecordPlaces {
  std::vector<ValuePlace> values;
  std::size_t slash_column = 0;  // from 1, 0 when no slash ended the record
  bool open_quote = false;       // a quoted value runs on past the end of the record
  // From 1, 0 when there is none: a repeat count of zero ("0*5", "0*"),
  // which gives no value and ends the read with a syntax error; a value
  // longer than the read takes, which ends it too. The cut ends there.
  std::size_t zero_count_column = 0;
  std::size_t long_value_column = 0;
};
RecordPlaces cut_record(std::string_view record);

// Parses a date text "YYYY-MM-DD" (or with "/" or "."; a time may follow
// after "T" or a blank) and a time text "HH:MM" or "HH:MM:SS" into seconds
// since 1970-01-01 00:00. Returns false when the forms are not a date and a
// time.
bool parse_date_time(std::string_view date, std::string_view time, std::int64_t& seconds);

// Checks the working directory of the process (file names are shown behind
// `shown_prefix`, empty or a directory followed by "/"). Writes every finding
// and a closing summary to `out` and returns the exit status. When memory
// runs out, nothing is written to `out`: a line on standard error says so
// and status_unusable is returned.
int check_directory(const std::string& shown_prefix, std::ostream& out);

}  // namespace check
