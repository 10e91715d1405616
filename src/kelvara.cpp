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
#include "run/output_texts.h"
#include "run/start_up.h"
#include "run/unit.h"
#include "kelvara_log.h"
#include "text/free_write.h"

namespace {

using kelvara_log::log;
using kelvara_log::log_unit;

namespace texts = run::texts;

// Before the record of a creation that failed: the record that says why,
// when the file was refused because it is another file of the run or in use
// by another run.
void explain_refusal(run::Unit& to, const run::Unit& refused, int status) {
  if (status == run::Unit::same_file) {
    run::write_same_file_record(to, refused.number(), refused.clash());
  } else if (status == run::Unit::in_use) {
    text::FreeWrite w;
    text::free_write_begin(w, to);
    text::free_write_text(w, texts::log_in_use);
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
    text::free_write_text(w, texts::log_not_created);
    text::free_write_end(w);
    run::quiet_stop();
  }
  log(texts::equals44);
  log(texts::star);
  log(texts::welcome);
  log(texts::star);
  log(texts::model_name);
  log(texts::model_version);
  log(texts::star);
  log(texts::credit);
  log(texts::star);
  log(texts::equals44);
  log(texts::blanks44);
  log(texts::equals44);
  log(texts::read_namelist);

  // Stage 1: configuration, read into the value that the forcing reader
  // reaches too.
  kelvara_read_nml::Configuration& config = kelvara_read_nml::run_configuration;
  kelvara_read_nml::fpath(config);
  kelvara_read_nml::mpara(config);
  const kelvara_read_nml::ModelParameters& parameters = config.parameters;
  log(texts::input_file_path, config.infile.trimmed());
  log(texts::output_file_path, config.outfile.trimmed());
  log(texts::algal_parameters);
  log(texts::initial_cells, parameters.inalg_s);
  log(texts::growth_rate, parameters.gralg_s);
  log(texts::carrying_capacity, parameters.capalg_s);
  log(texts::cell_volume, parameters.volalg_s);
  log(texts::equals23);
  log(texts::equals44);
  log(texts::read_forcing);

  // Stage 2: forcing data. Every input is known from here: a run log held
  // because it might have been one of them is written from now on.
  input_csv::ini();
  log_unit().release();
  const std::int32_t ttime = kelvara_global::ttime;
  log(texts::total_time_step, ttime);
  log(texts::equals44);
  log(texts::set_output_file);

  // Stage 3: the results file. The joined path is never cut.
  const std::string ofpath = kelvara_read_nml::shown_path(kelvara_read_nml::data_path(config, config.outfile, "_o.csv"));
  run::Unit& results_file = output_csv::results_unit();
  if (const int status = results_file.create_replace(ofpath); status != 0) {
    explain_refusal(log_unit(), results_file, status);
    log(texts::results_not_created, ofpath);
    run::quiet_stop();
  }
  output_csv::Results results;
  results.ini(ttime);
  results.header();
  log(texts::equals44);
  log(texts::integration_start);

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
  log(texts::equals44);
  log(texts::normal_end);
  log(texts::check_log);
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
