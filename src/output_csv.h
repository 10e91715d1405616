// The results output: the results table and the lines of the results file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelvara_global.h"

namespace run {
class Unit;
}

namespace output_csv {

inline constexpr std::size_t columns = 12;

// The twelve model values of one step in the order of the results columns:
// growth time, cell concentration and biomass of mal, XM, XMD and XMDF.
using ResultsRow = std::array<double, columns>;
ResultsRow row_of(const kelvara_global::ModelState& mal, const kelvara_global::ModelState& xm,
                  const kelvara_global::ModelState& xmd, const kelvara_global::ModelState& xmdf);

// Unit 36, the results file; opened and closed by the run driver.
run::Unit& results_unit();

// The results table and the lines that the results file receives on unit 36.
class Results {
 public:
  // Allocates the results table with max(ttime, 0) rows and 12 columns;
  // throws std::bad_alloc when the memory cannot be had.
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
