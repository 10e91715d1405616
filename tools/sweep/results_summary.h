// Summary of one results file of kelvara for kelvara-sweep: peaks, growth times and melt-out, as texts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "results_columns.h"

namespace sweep {

// The summary of a results file: the number of data lines and, per model in the order of the
// statement of the results columns (mal, XM, XMD, XMDF), peak cell concentration with its date
// and time, peak biomass, final and longest growth time, then the date and time of melt-out.
// Every field is a text of the results file as kelvara wrote it, or "NaN" for a peak that no
// number reaches, or empty.
struct Summary {
  long rows = 0;
  std::vector<std::string> fields;  // models x kinds_per_model + 2 texts
};

namespace detail {
// The distinct models of the statement's columns in their order; the count alone when `out` is
// null.
constexpr std::size_t stated_models(std::string_view* out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < output_csv::all_columns; ++i) {
    const std::string_view model = output_csv::results_columns[i].model;
    bool seen = model == "-";
    for (std::size_t j = 0; j < i && !seen; ++j) seen = output_csv::results_columns[j].model == model;
    if (seen) continue;
    if (out != nullptr) out[count] = model;
    ++count;
  }
  return count;
}
}  // namespace detail

// The models of the results file, in the order of their columns, as the statement gives them.
inline constexpr std::size_t models = detail::stated_models(nullptr);
inline constexpr std::array<std::string_view, models> model_names = [] {
  std::array<std::string_view, models> out{};
  detail::stated_models(out.data());
  return out;
}();

// Fields per model, and the fields of a results line.
inline constexpr int kinds_per_model = 6;
inline constexpr int results_fields = static_cast<int>(output_csv::all_columns);

// Summarizes the whole text of a results file.  Returns false with `problem` set ("its header
// line is not the results header", "line N has K fields, not RESULTS_FIELDS") when the text is
// not one.
// With `melt_out_visible` false (an initial concentration that is 0 as a 32-bit real, where bare
// ground and snow cannot be told apart) melt-out stays empty.
//
// Numbers are read as a decimal number, optionally signed, or NaN, Infinity, -Infinity (any
// letter case); any other text counts as NaN.  A peak is the first line holding the largest
// number; melt-out is the first line on bare ground (mal's growth time and concentration both
// 0) after the longest spell of lines with snow, empty when there is none or it lasts to the end.
bool summarize(std::string_view text, bool melt_out_visible, Summary& out, std::string& problem);

}  // namespace sweep
