// The columns of the results file as the statement of the results columns (results_columns.tsv,
// built in as its text) gives them, at compile time: the one statement that the results file, the
// engine, the checker and the sweep's summary helper take the header line and the columns of each
// model from.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "results_columns_text.h"

namespace output_csv {

// One column of the results file, as the statement of the results columns
// (results_columns.tsv, built in) gives it.
struct ResultsColumn {
  std::string_view name;      // in the header line
  std::string_view model;     // "-" for the date and time columns
  std::string_view quantity;  // date, time, grtime, cell or biomass
  std::string_view unit;
};

namespace detail {
// The fields of the statement's column lines: the lines that are neither
// comments ("#") nor the line of field names that comes first.
constexpr std::size_t stated_columns(std::string_view text, ResultsColumn* out) {
  std::size_t count = 0;
  bool names_seen = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (!names_seen) {
      names_seen = true;
      continue;
    }
    std::string_view fields[4];
    for (std::string_view& field : fields) {
      const std::size_t tab = line.find('\t');
      field = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    }
    if (out != nullptr) out[count] = {fields[0], fields[1], fields[2], fields[3]};
    ++count;
  }
  return count;
}
}  // namespace detail

// Every column of the results file in order: ymd, time, then three for each
// model.
inline constexpr std::size_t all_columns = detail::stated_columns(results_columns_text, nullptr);
inline constexpr std::array<ResultsColumn, all_columns> results_columns = [] {
  std::array<ResultsColumn, all_columns> out{};
  detail::stated_columns(results_columns_text, out.data());
  return out;
}();

// The place in a results line of `model`'s `quantity` (grtime, cell or biomass); all_columns for
// none.
constexpr std::size_t column_of(std::string_view model, std::string_view quantity) {
  for (std::size_t i = 0; i < all_columns; ++i) {
    if (results_columns[i].model == model && results_columns[i].quantity == quantity) return i;
  }
  return all_columns;
}

}  // namespace output_csv
