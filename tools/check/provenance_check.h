// What kelvara-forcing says it made up: the provenance file beside a forcing file.
#pragma once

#include <cstdint>
#include <string>

#include "report.h"

namespace check {

// The provenance file of a forcing file: the same name with ".json" for ".csv"; empty for a forcing
// file whose name does not end in ".csv".
std::string provenance_path(const std::string& forcing_path);

// Warns, at its line, of each column of which the provenance file beside `forcing_path` (shown as
// `forcing_shown` names it) counts more than filled_share of the values as made up by kelvara-forcing's
// --fill (see filled_share); notes a provenance file that describes another forcing file (another size). A
// missing file, one that is not a regular file or is larger than a provenance file can be is passed over: it
// is not an input of a run.
//
// Each run of values it names as made up ("filled_runs") is listed as a note at its first forcing record,
// with its dates and, where `steps` gives the run's settings, the results steps that read those records.
struct RunSteps {
  std::int32_t ttime = 0;  // steps of the run; 0: not known
  std::int32_t dtype = 0, cal_step = 0;
};
void check_provenance(const std::string& forcing_path, const std::string& forcing_shown, Report& report,
                      const RunSteps& steps = {});

// Where the provenance file gives the position and the clock of the forcing file, also warns of records with
// swdown above night_swdown while the sun stays below the horizon there all through their interval (a record
// holds the interval that ends at its stamp), on days where those hold more than night_share of the day's
// energy; its words tell a clock that is wrong (the short-wave's day lies clock_hours or more from the sun's)
// from noise. kelvara-forcing's plausible.py warns by the same figures.
inline constexpr double night_swdown = 5.0;
inline constexpr double night_share = 0.01;
inline constexpr double clock_hours = 0.5;

// More than this share of a column's values made up, and at least this many (a day of hourly records), is
// warned about.
inline constexpr double filled_share = 0.05;
inline constexpr double filled_count = 24;

}  // namespace check
