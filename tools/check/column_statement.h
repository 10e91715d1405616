// The four value columns of the forcing file as the tools state them: name, unit, plausible range and
// what values outside most likely are. The statement is the tools' data file, built into the checker.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace check {

struct ValueColumn {
  std::string name;                 // as in header record 1
  std::string unit;                 // as in header record 2
  double low = 0.0, high = 0.0;     // the plausible values, bounds included
  std::string low_text, high_text;  // the bounds as the statement writes them
  std::string hint;                 // what values outside most likely are; empty for no hint
  std::vector<std::string> same;    // other spellings of the unit that mean the same
  bool has_snow_max = false;        // whether the column has a highest value while snow lies
  double snow_max = 0.0;            // that value
  std::string snow_max_text;
};

// A column above its snow_max on more than this share of the records with
// snow, and on at least this many (a day of hourly records), is warned about
// (the tools' columns.py states the same).
inline constexpr double snow_max_share = 0.05;
inline constexpr long snow_max_count = 24;

// The columns of a statement text (tab-separated, a line of field names, # comments), in its order.
// Throws std::runtime_error when it does not state exactly four columns with all their fields.
std::array<ValueColumn, 4> parse_column_statement(std::string_view text);

// The columns of the statement built in, parsed once.
const std::array<ValueColumn, 4>& value_columns();

// Whether two unit texts name the same unit: equal once trimmed of blanks (as a record has them), ignoring
// case.
bool same_unit(std::string_view a, std::string_view b);

// Whether a unit text means the column's unit: its unit or one of the spellings the statement gives as the
// same (compared as same_unit does).
bool means_unit(const ValueColumn& column, std::string_view unit);

}  // namespace check
