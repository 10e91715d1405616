// The results output: the results table and the lines of the results file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelvara_global.h"
#include "results_columns_text.h"

namespace run {
class Unit;
}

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

// The model values of one step: the columns after ymd and time.
inline constexpr std::size_t columns = all_columns - 2;
static_assert(columns == 12, "the results table holds twelve model values a step");

// The model values of one step in the order of the results columns: growth
// time, cell concentration and biomass of each model.
using ResultsRow = std::array<double, columns>;

// Unit 36, the results file of the calling thread's run; opened and closed
// by the run driver.
run::Unit& results_unit();

// The results table and the lines that the results file receives on unit 36.
class Results {
 public:
  // Allocates the results table with max(ttime, 0) rows and 12 columns, for
  // the results file of the calling thread's run; throws std::bad_alloc when
  // the memory cannot be had.
  void ini(std::int32_t ttime);
  // Writes the header line to unit 36.
  void header();
  // Stores `row` as row `istep` (1 to the table's rows) of the results table,
  // each value rounded to a 32-bit real, and writes its line to unit 36:
  // `ymd`, `time` and the twelve 32-bit reals as free-form items with every
  // blank removed, joined by commas.
  void write(std::int32_t istep, std::string_view ymd, std::string_view time, const ResultsRow& row);

  const kelvara_global::ResultsTable& table() const { return rout_; }

 private:
  void write_line(std::string_view ymd_text, std::string_view time_text,
                  const std::array<float, columns>& values);

  // Unit 36 of the run that allocated the table.
  run::Unit* unit_ = nullptr;
  // The results table. Nothing reads its rows once their line is written;
  // it stays because its allocation is part of the run: memory for it that
  // cannot be had ends the run with error 41 after record 26 of the run log,
  // and a run's peak memory includes its ttime * 48 bytes.
  kelvara_global::ResultsTable rout_;
  // The text of one column's last value: a column whose 32-bit real keeps its
  // bits from one step to the next (growth times, bare-ground zeros) takes the
  // same text again. The text is a function of the bits alone.
  struct ColumnText {
    std::uint32_t bits = 0;
    bool valid = false;
    std::uint8_t length = 0;
    char text[16];
  };
  std::array<ColumnText, columns> last_texts_{};
  // The twelve values of the last line and the text they gave after its time
  // field: commas, numbers and line feed. A step whose twelve values keep all
  // their bits takes that text whole.
  struct LineTail {
    bool valid = false;
    std::array<std::uint32_t, columns> bits{};
    std::size_t length = 0;
    char text[columns * (1 + 16) + 1];
  };
  LineTail last_tail_{};
};

// Removes every blank (character 32) from `s` in place, padding with blanks.
void delspace(std::span<char> s);

}  // namespace output_csv
