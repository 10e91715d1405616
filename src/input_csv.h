// The forcing data: the whole forcing file loaded into memory, and the
// selection of each step's forcing record.
#pragma once

#include <cstdint>

#include "forcing/tables.h"

namespace input_csv {

using forcing::Table;
using forcing::TextPairTable;

// Date and time texts of every data record.
extern TextPairTable sheader;
// Values 3 to 6 of every data record: swe, sst, swdown, snfall.
extern Table<double> relema;

// Loads the forcing file and sets kelvara_global::ttime.
void ini();

// Reads the forcing file named by infile and fname: allocates `relema1` and
// `sidehead` with `n1` rows (the records counted), sets `ttime` = n1 - 2.
// Returns only when the whole file was read and converted.
void data(Table<double>& relema1, TextPairTable& sidehead, std::int32_t& n1,
          std::int32_t& ttime);

// Copies the forcing record of step `step` into the model state.
void main(const std::int32_t& step);

}  // namespace input_csv
