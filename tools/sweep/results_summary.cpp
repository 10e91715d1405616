// Summary of one results file: one pass over its lines, numbers read in place.
#include "results_summary.h"

#include <fast_float/fast_float.h>

#include <array>
#include <cmath>
#include <limits>

namespace sweep {
namespace {

// Checks the header, then walks the data lines once, keeping the peaks and the spells of snow as
// it goes. split() cuts a line into views, number() reads them for comparison only, and Peak
// remembers the line that won, so the output repeats the file's own text. The views point into the
// caller's text, which must stay alive until summarize() has copied them into the summary.
constexpr std::string_view header =
    "ymd,time,gt-mal[hour-1],cl-mal[cells*m-2],bio-mal[uL*m-2],gt-XM[hour-1],cl-XM[cells*m-2],"
    "bio-XM[uL*m-2],gt-XMD[hour-1],cl-XMD[cells*m-2],bio-XMD[uL*m-2],gt-XMDF[hour-1],"
    "cl-XMDF[cells*m-2],bio-XMDF[uL*m-2]";
constexpr int models = 4;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Line = std::array<std::string_view, results_fields>;

double number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0.0;
  // The whole field must be consumed: "1.5x" becomes NaN instead of 1.5. The plus sign is removed
  // above because from_chars does not accept one.
  const auto r = fast_float::from_chars(t.data(), t.data() + t.size(), v);
  return (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty()) ? v : nan;
}

// Largest number of one column so far, the first line that holds it.
struct Peak {
  double value = nan;
  Line line{};
  bool seen = false;
  void offer(const Line& l, double v) {
    // v == v is false only for NaN, which therefore never becomes a peak. The strict comparison
    // keeps the earliest of equal values.
    if (v == v && (!seen || v > value)) {
      value = v;
      line = l;
      seen = true;
    }
  }
};

// Splits one line at its commas; false when it has not 14 fields (`count` says how many).
bool split(std::string_view s, Line& l, int& count) {
  count = 1;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ',') continue;
    // Surplus fields are counted but not stored, which keeps the index inside the array while the
    // message can still give the true count.
    if (count < results_fields) l[count - 1] = s.substr(start, i - start);
    ++count;
    start = i + 1;
  }
  if (count != results_fields) return false;
  l[results_fields - 1] = s.substr(start);
  return true;
}

}  // namespace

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
    pos = end + 1;
    if (first) {
      first = false;
      if (s != header) {
        problem = "its header line is not the results header";
        return false;
      }
      continue;
    }
    Line l;
    int count = 0;
    if (!split(s, l, count)) {
      problem = "line " + std::to_string(rows + 2) + " has " + std::to_string(count) + " fields, not 14";
      return false;
    }
    double mal_gt = 0.0, mal_cl = 0.0;
    for (int m = 0; m < models; ++m) {
      const double g = number(l[2 + 3 * m]), c = number(l[3 + 3 * m]);
      gt[m].offer(l, g);
      cl[m].offer(l, c);
      bio[m].offer(l, number(l[4 + 3 * m]));
      if (m == 0) mal_gt = g, mal_cl = c;
    }
    // A NaN compares unequal to 0, so a line with an unreadable value counts as snow.
    const bool bare = mal_gt == 0.0 && mal_cl == 0.0;
    if (!bare && spell_start < 0) {
      spell_start = rows;
    } else if (bare && spell_start >= 0) {
      // Snow on rows 3 to 7 and bare ground at row 8 give a spell of 8 - 3 = 5. An equally long
      // later spell does not replace the first.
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
  if (first) {
    problem = "its header line is not the results header";
    return false;
  }
  out.rows = rows;
  out.fields.clear();
  for (int m = 0; m < models; ++m) {
    if (rows == 0) {
      out.fields.insert(out.fields.end(), kinds_per_model, "");
      continue;
    }
    const int g = 2 + 3 * m, c = 3 + 3 * m, b = 4 + 3 * m;
    const auto text_of = [](const Peak& p, int column) {
      return p.seen ? std::string(p.line[column]) : "NaN";
    };
    out.fields.push_back(text_of(cl[m], c));
    out.fields.push_back(cl[m].seen ? std::string(cl[m].line[0]) : "");
    out.fields.push_back(cl[m].seen ? std::string(cl[m].line[1]) : "");
    out.fields.push_back(text_of(bio[m], b));
    out.fields.push_back(std::string(last[g]));
    out.fields.push_back(text_of(gt[m], g));
  }
  // A spell still open at the end has no melt-out. With a best of 5 and a start at row 20, 26 rows
  // clear the date, while 25 rows only tie and keep it.
  const bool snow_to_end = spell_start >= 0 && rows - spell_start > best_spell;
  if (!melt_out_visible || snow_to_end) melt_ymd = melt_time = {};
  out.fields.emplace_back(melt_ymd);
  out.fields.emplace_back(melt_time);
  return true;
}

}  // namespace sweep
