// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <string>

#include "forcing/load.h"
#include "run/endings.h"

namespace input_csv {

void ini(const kelvara_read_nml::Configuration& config, Forcing& forcing) {
  std::int32_t n = 0;
  data(config, forcing.relema, forcing.sheader, n, forcing.ttime);
}

void data(const kelvara_read_nml::Configuration& config, Table<double>& relema1, TextPairTable& sidehead,
          std::int32_t& n1, std::int32_t& ttime) {
  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks where it is shown.
  const std::string ifpath =
      kelvara_read_nml::shown_path(kelvara_read_nml::data_path(config, config.infile, "_i.csv"));
  forcing::load(ifpath, relema1, sidehead, n1);
  ttime = n1 - 2;
}

std::int32_t row(std::int32_t step, const forcing::RowMapping& mapping, const Forcing& forcing) {
  // Settings that would divide by zero, overflow, or select a row the
  // forcing file does not have end the run at this step.
  const auto refuse = [step](const std::string& why) {
    run::stop_with_text("Error! step " + std::to_string(step) + ": " + why);
  };
  if (!mapping.refusal().empty()) refuse(mapping.refusal());
  const std::int32_t r = mapping.row(step);
  if (r < 1 || r > forcing.ttime) refuse(forcing::row_refusal(r, forcing.ttime));
  return r;
}

kelvara_global::StepForcing main(std::int32_t step, const forcing::RowMapping& mapping,
                                 const Forcing& forcing) {
  const std::int32_t r = row(step, mapping, forcing);
  kelvara_global::StepForcing f;
  static_assert(decltype(f.date)::length == 40 && decltype(f.ymd)::length == 10 &&
                decltype(f.time)::length == 8);
  forcing.sheader.step_texts(r, f.date.data(), f.ymd.data(), f.time.data());
  f.swe = forcing.relema.at(r, 1);
  f.sst = forcing.relema.at(r, 2);
  f.swdown = forcing.relema.at(r, 3);
  f.snfall = forcing.relema.at(r, 4);
  return f;
}

}  // namespace input_csv
