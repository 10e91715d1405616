// Summary of one results file: one pass over its lines, numbers read in place.
#include "results_summary.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace sweep {
namespace {

// The places of each model's columns in a results line.
struct ModelColumns {
  std::size_t grtime, cell, biomass;
};
// Worked out at compile time. The assertion below keeps each index under all_columns, which is
// what lets summarize() index a Line without checks.
constexpr std::array<ModelColumns, models> model_columns = [] {
  std::array<ModelColumns, models> out{};
  for (std::size_t m = 0; m < models; ++m) {
    out[m] = {output_csv::column_of(model_names[m], "grtime"), output_csv::column_of(model_names[m], "cell"),
              output_csv::column_of(model_names[m], "biomass")};
  }
  return out;
}();
static_assert(std::all_of(model_columns.begin(), model_columns.end(),
                          [](const ModelColumns& c) {
                            return c.grtime < output_csv::all_columns && c.cell < output_csv::all_columns &&
                                   c.biomass < output_csv::all_columns;
                          }),
              "every model has its growth time, cells and biomass in the results file");
// Melt-out is told by mal's columns: bare ground gives mal growth time and cells 0.
constexpr std::size_t mal_grtime = output_csv::column_of("mal", "grtime"),
                      mal_cell = output_csv::column_of("mal", "cell");
static_assert(mal_grtime < output_csv::all_columns && mal_cell < output_csv::all_columns);
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Line = std::array<std::string_view, results_fields>;

// Whether `s` is the header line: the names of the stated columns joined by commas.
bool is_header(std::string_view s) {
  // Eats the line name by name. A longer name fails at the comma test, and after the last name
  // nothing may remain, so a trailing comma or carriage return is refused.
  for (std::size_t i = 0; i < output_csv::all_columns; ++i) {
    const std::string_view name = output_csv::results_columns[i].name;
    if (s.substr(0, name.size()) != name) return false;
    s.remove_prefix(name.size());
    if (i + 1 == output_csv::all_columns) return s.empty();
    if (s.empty() || s.front() != ',') return false;
    s.remove_prefix(1);
  }
  return false;
}

double number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0.0;
  const auto r = fast_float::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12" is 12, but "12x" stops early and counts as NaN, as does
  // an empty text.
  return (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty()) ? v : nan;
}

// Largest number of one column so far, the first line that holds it.
struct Peak {
  double value = nan;
  Line line{};
  bool seen = false;
  void offer(const Line& l, double v) {
    // NaN is unequal to itself and so never becomes a peak. `seen` lets the first number in, since
    // no comparison with the initial NaN is true. The strict comparison keeps the earliest line:
    // of 3, 5, 5 the second line stays.
    if (v == v && (!seen || v > value)) {
      value = v;
      line = l;
      seen = true;
    }
  }
};

// Splits one line at its commas; false when it has not results_fields fields (`count` says how many).
bool split(std::string_view s, Line& l, int& count) {
  count = 1;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ',') continue;
    // Counting goes on past the last place for the error text, but nothing is stored there. The
    // final field has no comma after it and is stored once the count is known to be right.
    if (count < results_fields) l[count - 1] = s.substr(start, i - start);
    ++count;
    start = i + 1;
  }
  if (count != results_fields) return false;
  l[results_fields - 1] = s.substr(start);
  return true;
}

}  // namespace

// The lines kept along the way are views into `text`; what goes into `out` is copied. `out` is
// written only after the last line has been accepted, so a false return leaves it as it was.
bool summarize(std::string_view text, bool melt_out_visible, Summary& out, std::string& problem) {
  std::array<Peak, models> cl, bio, gt;
  Line last{};
  long rows = 0, spell_start = -1, best_spell = 0;
  std::string_view melt_ymd, melt_time;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view s = text.substr(pos, end - pos);
    // Steps over the newline. One at the end of the text adds no further line, and a last line
    // without one still counts.
    pos = end + 1;
    if (first) {
      first = false;
      if (!is_header(s)) {
        problem = "its header line is not the results header";
        return false;
      }
      continue;
    }
    Line l;
    int count = 0;
    if (!split(s, l, count)) {
      problem = "line " + std::to_string(rows + 2) + " has " + std::to_string(count) + " fields, not " +
                std::to_string(results_fields);
      return false;
    }
    for (std::size_t m = 0; m < models; ++m) {
      gt[m].offer(l, number(l[model_columns[m].grtime]));
      cl[m].offer(l, number(l[model_columns[m].cell]));
      bio[m].offer(l, number(l[model_columns[m].biomass]));
    }
    // A text that is not a number gives NaN, which is not 0, so such a line counts as snow.
    const bool bare = number(l[mal_grtime]) == 0.0 && number(l[mal_cell]) == 0.0;
    if (!bare && spell_start < 0) {
      spell_start = rows;
    } else if (bare && spell_start >= 0) {
      // A spell is measured when bare ground ends it: with snow on rows 1 to 3 and row 4 bare, 4 -
      // 1 = 3 and row 4 gives the melt-out. A later spell of equal length does not replace it.
      if (rows - spell_start > best_spell) {
        best_spell = rows - spell_start;
        melt_ymd = l[0];
        melt_time = l[1];
      }
      spell_start = -1;
    }
    last = l;
    ++rows;
  }
  // Still set only when the text is empty and the loop never ran.
  if (first) {
    problem = "its header line is not the results header";
    return false;
  }
  out.rows = rows;
  out.fields.clear();
  for (std::size_t m = 0; m < models; ++m) {
    // A file with a header alone is valid and still yields the full number of texts, all empty.
    if (rows == 0) {
      out.fields.insert(out.fields.end(), kinds_per_model, "");
      continue;
    }
    const std::size_t g = model_columns[m].grtime, c = model_columns[m].cell, b = model_columns[m].biomass;
    // Copies the text as it stands in the file instead of formatting the parsed number, so its
    // digits are kept.
    const auto text_of = [](const Peak& p, std::size_t column) {
      return p.seen ? std::string(p.line[column]) : "NaN";
    };
    out.fields.push_back(text_of(cl[m], c));
    out.fields.push_back(cl[m].seen ? std::string(cl[m].line[0]) : "");
    out.fields.push_back(cl[m].seen ? std::string(cl[m].line[1]) : "");
    out.fields.push_back(text_of(bio[m], b));
    out.fields.push_back(std::string(last[g]));
    out.fields.push_back(text_of(gt[m], g));
  }
  // The loop never measures a spell still open at the end. After a closed spell of 3 lines, an
  // open one of 5 clears the melt-out, while an open one of 3 leaves it.
  const bool snow_to_end = spell_start >= 0 && rows - spell_start > best_spell;
  if (!melt_out_visible || snow_to_end) melt_ymd = melt_time = {};
  out.fields.emplace_back(melt_ymd);
  out.fields.emplace_back(melt_time);
  return true;
}

}  // namespace sweep
