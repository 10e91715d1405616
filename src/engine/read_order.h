// The order of a run's input reads, stated once: the run driver, the
// engine's load and the checker's reading stages all go through it.
#pragma once

#include <cstdint>

#include "input_csv.h"
#include "kelvara_read_nml.h"

namespace kelvara::read_order {

// The reading stages of a run, in order. The last, the rows of the forcing
// one per step through `row_mapping`, is read by each caller in its own
// loop (the run between the models' steps).
enum Stage : int { stage_fpath = 0, stage_mpara = 1, stage_forcing = 2, stage_steps = 3 };

// Reads the inputs of a run in the run's order: file_path.nml into `config`,
// then model_param.nml, then the forcing file it names into `forcing`.
// `after(stage)` is called when each of the first three stages has been
// read; where it returns false, reading stops there and the result is false.
// Every fault of a read is raised as the run's ending, as the reader raises it.
template <class After>
bool read_inputs(kelvara_read_nml::Configuration& config, input_csv::Forcing& forcing, After&& after) {
  kelvara_read_nml::fpath(config);
  if (!after(stage_fpath)) return false;
  kelvara_read_nml::mpara(config);
  if (!after(stage_mpara)) return false;
  input_csv::ini(config, forcing);
  return after(stage_forcing);
}

// The mapping of steps to forcing rows that the last stage reads through.
inline forcing::RowMapping row_mapping(const kelvara_read_nml::Configuration& config) {
  return forcing::RowMapping(config.dtype, config.cal_step);
}

}  // namespace kelvara::read_order
