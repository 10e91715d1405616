// The forcing data: the whole forcing file loaded into memory, and the
// selection of each step's forcing record.
#pragma once

#include <cstdint>
#include <vector>

#include "text/fixed_text.h"

namespace input_csv {

// A table of `rows` x `columns` cells, both indices from 1.
template <typename Cell>
struct Table {
  std::vector<Cell> cells;
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  Cell& at(std::int32_t row, std::int32_t column) {
    return cells[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns) +
                 static_cast<std::size_t>(column - 1)];
  }
};

// Date (column 1) and time (column 2) texts of every data record.
extern Table<text::FixedText<30>> sheader;
// Values 3 to 6 of every data record: swe, sst, swdown, snfall.
extern Table<double> relema;

// Loads the forcing file and sets kelvara_global::ttime.
void ini();

// Reads the forcing file named by infile and fname: allocates `relema1` and
// `sidehead` with `n1` rows (the records counted), sets `ttime` = n1 - 2.
// Returns only when the whole file was read and converted.
void data(Table<double>& relema1, Table<text::FixedText<30>>& sidehead, std::int32_t& n1,
          std::int32_t& ttime);

// Copies the forcing record of step `step` into the model state.
void main(const std::int32_t& step);

}  // namespace input_csv
