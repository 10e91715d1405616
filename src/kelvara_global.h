// The model state: step count, the current step's date, time and forcing, the
// three variables of each growth model, and the results table.
#pragma once

#include <cstdint>

#include "run/table_memory.h"

#include "text/fixed_text.h"

namespace kelvara_global {

extern std::int32_t ttime;

extern text::FixedText<40> date;
extern text::FixedText<10> ymd;
extern text::FixedText<8> time;

extern double swe;
extern double sst;
extern double swdown;
extern double snfall;

extern double grtime_mal, cell_mal, biomass_mal;
extern double grtime_xm, cell_xm, biomass_xm;
extern double grtime_xmd, cell_xmd, biomass_xmd;
extern double grtime_xmdf, cell_xmdf, biomass_xmdf;

// The results table: `ttime` rows and 12 columns of 32-bit reals, stored
// column by column (element (i, j), both from 1, at (i - 1) + (j - 1) * rows).
struct ResultsTable {
  run::TableMemory<float> values;
  std::int32_t rows = 0;
  bool allocated = false;
  float& at(std::int32_t i, std::int32_t j) {
    return values[static_cast<std::size_t>(i - 1) +
                  static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(rows)];
  }
};
extern ResultsTable rout;

}  // namespace kelvara_global
