// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <string>

#include "forcing/load.h"
#include "forcing/step_row.h"
#include "run/endings.h"

namespace input_csv {

TextPairTable sheader;
Table<double> relema;

void ini(const kelvara_read_nml::Configuration& config) {
  std::int32_t n = 0;
  data(config, relema, sheader, n, kelvara_global::ttime);
}

void ini() { ini(kelvara_read_nml::run_configuration); }

void data(const kelvara_read_nml::Configuration& config, Table<double>& relema1, TextPairTable& sidehead,
          std::int32_t& n1, std::int32_t& ttime) {
  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks where it is shown.
  const std::string ifpath =
      kelvara_read_nml::shown_path(kelvara_read_nml::data_path(config, config.infile, "_i.csv"));
  forcing::load(ifpath, relema1, sidehead, n1);
  ttime = n1 - 2;
}

kelvara_global::StepForcing main(std::int32_t step, const kelvara_read_nml::Configuration& config) {
  // Settings that would divide by zero, overflow, or select a row the
  // forcing file does not have end the run at this step.
  const auto refuse = [step](const std::string& why) {
    run::stop_with_text("Error! step " + std::to_string(step) + ": " + why);
  };
  // The mapping of steps to rows follows from dtype and cal_step alone: it is
  // checked and worked out once for each pair of settings met.
  static forcing::RowMapping mapping(config.dtype, config.cal_step);
  if (mapping.dtype() != config.dtype || mapping.cal_step() != config.cal_step) {
    mapping = forcing::RowMapping(config.dtype, config.cal_step);
  }
  if (!mapping.refusal().empty()) refuse(mapping.refusal());
  const std::int32_t row = mapping.row(step);
  if (row < 1 || row > kelvara_global::ttime) refuse(forcing::row_refusal(row, kelvara_global::ttime));

  kelvara_global::StepForcing f;
  static_assert(decltype(f.date)::length == 40 && decltype(f.ymd)::length == 10 &&
                decltype(f.time)::length == 8);
  sheader.step_texts(row, f.date.data(), f.ymd.data(), f.time.data());
  f.swe = relema.at(row, 1);
  f.sst = relema.at(row, 2);
  f.swdown = relema.at(row, 3);
  f.snfall = relema.at(row, 4);
  return f;
}

void main(const std::int32_t& step) { main(step, kelvara_read_nml::run_configuration); }

}  // namespace input_csv
