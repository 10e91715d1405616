// The results output: the results table and the lines of the results file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelvara_global.h"
#include "results_columns.h"

namespace run {
class Unit;
}

namespace output_csv {

// The model values of one step: the columns after ymd and time.
inline constexpr std::size_t columns = all_columns - 2;
static_assert(columns % 3 == 0, "each model has three columns in the results table");

// The model values of one step in the order of the results columns: growth
// time, cell concentration and biomass of each model.
using ResultsRow = std::array<double, columns>;

// Unit 36, the results file of the calling thread's run; opened and closed
// by the run driver.
run::Unit& results_unit();

// The results table and the lines that the results file receives on unit 36.
class Results {
 public:
  // Allocates the results table with max(ttime, 0) rows and `columns` columns, for
  // the results file of the calling thread's run; throws std::bad_alloc when
  // the memory cannot be had.
  void ini(std::int32_t ttime);
  // Writes the header line to unit 36.
  void header();
  // Stores `row` as row `istep` (1 to the table's rows) of the results table,
  // each value rounded to a 32-bit real, and writes its line to unit 36:
  // `ymd`, `time` and the model values as 32-bit reals as free-form items with every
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
  // and a run's peak memory includes its ttime * columns * 4 bytes.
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
  // The model values of the last line and the text they gave after its time
  // field: commas, numbers and line feed. A step whose model values keep all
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
