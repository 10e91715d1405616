// Summary of one results file of kelvara for kelvara-sweep: peaks, growth times and melt-out, as texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sweep {

// The summary of a results file: the number of data lines and, per model (mal, XM, XMD, XMDF),
// peak cell concentration with its date and time, peak biomass, final and longest growth time,
// then the date and time of melt-out.  Every field is a text of the results file as kelvara
// wrote it, or "NaN" for a peak that no number reaches, or empty.
struct Summary {
  long rows = 0;
  std::vector<std::string> fields;  // 4 x 6 + 2 texts
};

// Fields per model, and the fields of a results line.
inline constexpr int kinds_per_model = 6;
inline constexpr int results_fields = 14;

// Summarizes the whole text of a results file.  Returns false with `problem` set ("its header
// line is not the results header", "line N has K fields, not 14") when the text is not one.
// With `melt_out_visible` false (an initial concentration that is 0 as a 32-bit real, where bare
// ground and snow cannot be told apart) melt-out stays empty.
//
// Numbers are read as a decimal number, optionally signed, or NaN, Infinity, -Infinity (any
// letter case); any other text counts as NaN.  A peak is the first line holding the largest
// number; melt-out is the first line on bare ground (mal's growth time and concentration both
// 0) after the longest spell of lines with snow, empty when there is none or it lasts to the end.
bool summarize(std::string_view text, bool melt_out_visible, Summary& out, std::string& problem);

}  // namespace sweep
