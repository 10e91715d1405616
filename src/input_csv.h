// The forcing data: the whole forcing file loaded into memory, and the
// selection of each step's forcing record.
#pragma once

#include <cstdint>

#include "forcing/tables.h"
#include "kelvara_global.h"
#include "kelvara_read_nml.h"

namespace input_csv {

using forcing::Table;
using forcing::TextPairTable;

// Date and time texts of every data record.
extern TextPairTable sheader;
// Values 3 to 6 of every data record: swe, sst, swdown, snfall.
extern Table<double> relema;

// Loads the forcing file that `config` names into sheader and relema and
// sets kelvara_global::ttime.
void ini(const kelvara_read_nml::Configuration& config);
// The same for the configuration of this process's run.
void ini();

// Reads the forcing file that infile and fname of `config` name: allocates
// `relema1` and `sidehead` with `n1` rows (the records counted), sets
// `ttime` = n1 - 2. Returns only when the whole file was read and converted.
void data(const kelvara_read_nml::Configuration& config, Table<double>& relema1, TextPairTable& sidehead,
          std::int32_t& n1, std::int32_t& ttime);

// The forcing of step `step`: the row of sheader and relema that dtype and
// cal_step of `config` select for it, among the kelvara_global::ttime rows
// loaded. Settings that select no row end the run with
// "Error! step <step>: <why>" and never return.
kelvara_global::StepForcing main(std::int32_t step, const kelvara_read_nml::Configuration& config);
// The selection of step `step` for the configuration of this process's run,
// with the same ending when it selects no row; the forcing is not kept.
void main(const std::int32_t& step);

}  // namespace input_csv
