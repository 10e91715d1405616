// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <string>

#include "forcing/load.h"
#include "forcing/step_row.h"
#include "kelvara_global.h"
#include "kelvara_read_nml.h"
#include "run/endings.h"

namespace input_csv {

TextPairTable sheader;
Table<double> relema;

void ini() {
  std::int32_t n = 0;
  data(relema, sheader, n, kelvara_global::ttime);
}

void data(Table<double>& relema1, TextPairTable& sidehead, std::int32_t& n1, std::int32_t& ttime) {
  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks where it is shown.
  const std::string ifpath =
      kelvara_read_nml::shown_path(kelvara_read_nml::data_path(kelvara_read_nml::infile, "_i.csv"));
  forcing::load(ifpath, relema1, sidehead, n1);
  ttime = n1 - 2;
}

void main(const std::int32_t& step) {
  using kelvara_read_nml::cal_step;
  using kelvara_read_nml::dtype;

  // Settings that would divide by zero, overflow, or select a row the
  // forcing file does not have end the run at this step.
  const auto refuse = [&](const std::string& why) {
    run::stop_with_text("Error! step " + std::to_string(step) + ": " + why);
  };
  // The mapping of steps to rows follows from dtype and cal_step alone: it is
  // checked and worked out once for each pair of settings met.
  static forcing::RowMapping mapping(dtype, cal_step);
  if (mapping.dtype() != dtype || mapping.cal_step() != cal_step) mapping = forcing::RowMapping(dtype, cal_step);
  if (!mapping.refusal().empty()) refuse(mapping.refusal());
  const std::int32_t step_temp = mapping.row(step);
  if (step_temp < 1 || step_temp > kelvara_global::ttime) refuse(forcing::row_refusal(step_temp, kelvara_global::ttime));

  static_assert(decltype(kelvara_global::date)::length == 40);
  static_assert(decltype(kelvara_global::ymd)::length == 10);
  static_assert(decltype(kelvara_global::time)::length == 8);
  sheader.step_texts(step_temp, kelvara_global::date.data(), kelvara_global::ymd.data(),
                     kelvara_global::time.data());
  kelvara_global::swe = relema.at(step_temp, 1);
  kelvara_global::sst = relema.at(step_temp, 2);
  kelvara_global::swdown = relema.at(step_temp, 3);
  kelvara_global::snfall = relema.at(step_temp, 4);
}

}  // namespace input_csv
