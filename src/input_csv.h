// The forcing data: the whole forcing file loaded into memory, and the
// selection of each step's forcing record.
#pragma once

#include <cstdint>

#include "forcing/step_row.h"
#include "forcing/tables.h"
#include "kelvara_global.h"
#include "kelvara_read_nml.h"

namespace input_csv {

using forcing::Table;
using forcing::TextPairTable;

// The forcing of one run, as the load of its forcing file leaves it; read
// only from then on, so that several runs may select from one at once.
struct Forcing {
  // Date and time texts of every data record.
  TextPairTable sheader;
  // Values 3 to 6 of every data record: swe, sst, swdown, snfall.
  Table<double> relema;
  // The step count: the records counted less the two header records.
  std::int32_t ttime = 0;
};

// Loads the forcing file that `config` names into forcing.sheader and
// forcing.relema and sets forcing.ttime.
void ini(const kelvara_read_nml::Configuration& config, Forcing& forcing);

// Reads the forcing file that infile and fname of `config` name: allocates
// `relema1` and `sidehead` with `n1` rows (the records counted), sets
// `ttime` = n1 - 2. Returns only when the whole file was read and converted.
void data(const kelvara_read_nml::Configuration& config, Table<double>& relema1, TextPairTable& sidehead,
          std::int32_t& n1, std::int32_t& ttime);

// The row of `step` that `mapping` (the mapping of dtype and cal_step of the
// run's configuration) selects among the forcing.ttime rows loaded. Settings
// that select no row end the run with "Error! step <step>: <why>" and never
// return.
std::int32_t row(std::int32_t step, const forcing::RowMapping& mapping, const Forcing& forcing);

// The forcing of step `step`: the texts and values of its row (row()).
kelvara_global::StepForcing main(std::int32_t step, const forcing::RowMapping& mapping,
                                 const Forcing& forcing);

}  // namespace input_csv
