// The model state: the shapes of what a run carries from stage to stage (the
// step's forcing, a growth model's three variables, the results table).
#pragma once

#include <cstdint>

#include "run/table_memory.h"

#include "text/fixed_text.h"

namespace kelvara_global {

// The forcing of one step, as the selection of its row gives it: the date
// and time texts joined by one blank (cut or padded to 40 characters), the
// date cut or padded to 10, the time to 8, and the row's four values. Texts
// never assigned hold zero bytes.
struct StepForcing {
  text::FixedText<40> date;
  text::FixedText<10> ymd;
  text::FixedText<8> time;
  double swe = 0.0;
  double sst = 0.0;
  double swdown = 0.0;
  double snfall = 0.0;
};

// The three variables of one growth model: growth time, cell concentration
// and biomass. Before the first step the growth time is 0.0 and the other two
// -9999.0, a value that never reaches a file.
struct ModelState {
  double grtime = 0.0;
  double cell = -9999.0;
  double biomass = -9999.0;
};

// The results table: `ttime` rows and 12 columns of 32-bit reals, stored
// column by column (element (i, j), both from 1, at (i - 1) + (j - 1) * rows).
struct ResultsTable {
  run::TableMemory<float> values;
  std::int32_t rows = 0;
  float& at(std::int32_t i, std::int32_t j) {
    return values[static_cast<std::size_t>(i - 1) +
                  static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(rows)];
  }
};

}  // namespace kelvara_global
