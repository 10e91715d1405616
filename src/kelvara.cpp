// The main program: the run driver, and the run log records it writes.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "input_csv.h"
#include "kelvara_global.h"
#include "kelvara_growth.h"
#include "kelvara_read_nml.h"
#include "output_csv.h"
#include "run/endings.h"
#include "run/fatal.h"
#include "run/start_up.h"
#include "run/unit.h"
#include "kelvara_log.h"
#include "text/free_write.h"

namespace {

using kelvara_log::log;
using kelvara_log::log_unit;

const std::string equals44(44, '=');
const std::string equals23(23, '=');
const std::string blanks44(44, ' ');

// Before the record of a creation that failed: the record that says why,
// when the file was refused because it is another file of the run or in use
// by another run.
void explain_refusal(run::Unit& to, const run::Unit& refused, int status) {
  if (status == run::Unit::same_file) {
    run::write_same_file_record(to, refused.number(), refused.clash());
  } else if (status == run::Unit::in_use) {
    text::FreeWrite w;
    text::free_write_begin(w, to);
    text::free_write_text(w, "another run is using this directory: log.txt is locked");
    text::free_write_end(w);
  }
}

void run_model() {
  using kelvara_global::StepForcing;
  namespace growth = kelvara_growth;

  // Stage 0: the run log, never over a group file and never while another
  // run holds it.
  kelvara_read_nml::note_files();
  const int created = log_unit().create_run_log("log.txt");
  if (created != 0) {
    explain_refusal(run::standard_output(), log_unit(), created);
    text::FreeWrite w;
    text::free_write_begin(w, run::standard_output());
    text::free_write_text(w, "Could not create a file : log.txt");
    text::free_write_end(w);
    run::quiet_stop();
  }
  log(equals44);
  log("*");
  log("* Welcome to");
  log("*");
  log("* Kelvara Model");
  log("* Kelvara.v1");
  log("*");
  log("* Kelvara developers, 2026");
  log("*");
  log(equals44);
  log(blanks44);
  log(equals44);
  log("1. read namelist");

  // Stage 1: configuration, read into the value that the forcing reader
  // reaches too.
  kelvara_read_nml::Configuration& config = kelvara_read_nml::run_configuration;
  kelvara_read_nml::fpath(config);
  kelvara_read_nml::mpara(config);
  const kelvara_read_nml::ModelParameters& parameters = config.parameters;
  log("input file path = ", config.infile.trimmed());
  log("output file path (snow) = ", config.outfile.trimmed());
  log("=== algal paramater ===");
  log("initial cell conc. of snow algae", parameters.inalg_s);
  log("growth rate of snow algae", parameters.gralg_s);
  log("carrying capacity of snow algae", parameters.capalg_s);
  log("cell volume of snow algae", parameters.volalg_s);
  log(equals23);
  log(equals44);
  log("2. read forcing data");

  // Stage 2: forcing data. Every input is known from here: a run log held
  // because it might have been one of them is written from now on.
  input_csv::ini();
  log_unit().release();
  const std::int32_t ttime = kelvara_global::ttime;
  log("total time step = ", ttime);
  log(equals44);
  log("3. set output file");

  // Stage 3: the results file. The joined path is never cut.
  const std::string ofpath = kelvara_read_nml::shown_path(kelvara_read_nml::data_path(config, config.outfile, "_o.csv"));
  run::Unit& results_file = output_csv::results_unit();
  if (const int status = results_file.create_replace(ofpath); status != 0) {
    explain_refusal(log_unit(), results_file, status);
    log("Could noe create a file : ", ofpath);
    run::quiet_stop();
  }
  output_csv::Results results;
  results.ini(ttime);
  results.header();
  log(equals44);
  log("4. time integration start");

  // Stage 4: the time loop.
  growth::Mal mal(parameters);
  growth::Xm xm(parameters);
  growth::Xmd xmd(parameters);
  growth::Xmdf xmdf(parameters);
  kelvara_log::StepBlock block;
  const std::int32_t passes = ttime;
  for (std::int32_t i = 1; i <= passes; ++i) {
    const std::int32_t step = i;
    block.top();
    input_csv::main(step);
    const StepForcing forcing = kelvara_global::selected_forcing();
    block.after_selection(step, forcing.date.full());
    mal.step(forcing);
    xm.step(forcing);
    xmd.step(forcing);
    xmdf.step(forcing);
    block.after_models();
    results.write(step, forcing.ymd.full(), forcing.time.full(),
                  output_csv::row_of(mal.state(), xm.state(), xmd.state(), xmdf.state()));
    block.after_results(step, forcing.date.full());
  }

  // Closing.
  results_file.close();
  log(equals44);
  log("*. nomal end, thank you for waiting.");
  log("check log.txt, and ./ directory.");
  log_unit().close();
}

}  // namespace

int main() {
  run::open_closed_standard_descriptors();
  run::ignore_write_signals();
  try {
    run_model();
  } catch (const std::bad_alloc&) {
    run::fatal(41);
  } catch (const std::length_error&) {
    run::fatal(41);
  }
  return run::normal_end();
}
