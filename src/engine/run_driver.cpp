// The run driver: the stages of a run in order, and the run log records it
// writes around them.
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/run_driver.h"

#include "engine/read_order.h"
#include "input_csv.h"
#include "kelvara_global.h"
#include "kelvara_growth.h"
#include "kelvara_log.h"
#include "kelvara_read_nml.h"
#include "output_csv.h"
#include "run/endings.h"
#include "run/fatal.h"
#include "run/output_texts.h"
#include "run/unit.h"
#include "text/free_write.h"
#include "text/same_file_record.h"

namespace kelvara::detail {
namespace {

using kelvara_log::log;
using kelvara_log::log_unit;

namespace texts = run::texts;

// Before the record of a creation that failed: the record that says why,
// when the file was refused because it is another file of the run, in use
// by another run, or on a file system that takes no lock.
void explain_refusal(run::Unit& to, const run::Unit& refused, int status) {
  const bool log_file = refused.number() == run::unit_run_log;
  std::string_view why;
  if (status == run::Unit::same_file) {
    text::write_same_file_record(to, refused.number(), refused.clash());
    return;
  } else if (status == run::Unit::in_use) {
    why = log_file ? texts::log_in_use : texts::results_in_use;
  } else if (status == run::Unit::no_lock) {
    why = log_file ? texts::log_no_lock : texts::results_no_lock;
  } else {
    return;
  }
  text::FreeWrite w;
  text::free_write_begin(w, to);
  text::free_write_text(w, why);
  text::free_write_end(w);
}

// After the creation of a locked output: where it is not locked by flock, a
// record of the run log that says how it is (by fcntl, or not at all).
void log_lock_kind(const run::Unit& created) {
  const std::optional<run::LockKind> kind = created.lock_kind();
  if (!kind || *kind == run::LockKind::flock) return;
  const bool log_file = created.number() == run::unit_run_log;
  if (*kind == run::LockKind::fcntl) {
    log(log_file ? texts::log_locked_by_fcntl : texts::results_locked_by_fcntl);
  } else {
    log(log_file ? texts::log_unlocked : texts::results_unlocked);
  }
}

// Stage 0: creates the run log, never over a group file and never while
// another run holds it; when it cannot be created, says so on standard
// output and makes a quiet stop. Then the banner and the heading of stage 1.
void open_run_log() {
  kelvara_read_nml::note_files();
  const int created = log_unit().create_run_log(texts::role_run_log);
  if (created != 0) {
    explain_refusal(run::standard_output(), log_unit(), created);
    text::FreeWrite w;
    text::free_write_begin(w, run::standard_output());
    text::free_write_text(w, texts::log_not_created);
    text::free_write_end(w);
    run::quiet_stop();
  }
  log_lock_kind(log_unit());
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
}

// The records of the configuration read, and the heading of stage 2.
void log_configuration(const kelvara_read_nml::Configuration& config) {
  const kelvara_read_nml::ModelParameters& p = config.parameters;
  log(texts::input_file_path, config.infile.trimmed());
  log(texts::output_file_path, config.outfile.trimmed());
  log(texts::algal_parameters);
  log(texts::initial_cells, p.inalg_s);
  log(texts::growth_rate, p.gralg_s);
  log(texts::carrying_capacity, p.capalg_s);
  log(texts::cell_volume, p.volalg_s);
  log(texts::equals23);
  log(texts::equals44);
  log(texts::read_forcing);
}

// Stage 3: creates the results file (its joined path never cut), never over
// another file of the run and never while another run writes it; or records
// the failure in the run log and makes a quiet stop.
void create_results_file(const kelvara_read_nml::Configuration& config) {
  const std::string ofpath =
      kelvara_read_nml::shown_path(kelvara_read_nml::data_path(config, config.outfile, "_o.csv"));
  run::Unit& file = output_csv::results_unit();
  if (const int status = file.create_locked(ofpath); status != 0) {
    explain_refusal(log_unit(), file, status);
    log(texts::results_not_created, ofpath);
    run::quiet_stop();
  }
  log_lock_kind(file);
}

// Stage 4: `passes` steps of the models, each step's forcing selected from
// the forcing data, its records in the run log and its results line.
void run_steps(std::int32_t passes, const kelvara_read_nml::Configuration& config,
               const input_csv::Forcing& forcing_data, output_csv::Results& results) {
  kelvara_growth::Models models(config.parameters);
  static_assert(decltype(models.values())().size() == output_csv::columns);
  const forcing::RowMapping mapping = read_order::row_mapping(config);
  kelvara_log::StepBlock block;
  for (std::int32_t i = 1; i <= passes; ++i) {
    const std::int32_t step = i;
    block.top();
    const kelvara_global::StepForcing forcing = input_csv::main(step, mapping, forcing_data);
    block.after_selection(step, forcing.date.full());
    models.step(forcing);
    block.after_models();
    results.write(step, forcing.ymd.full(), forcing.time.full(), models.values());
    block.after_results(step, forcing.date.full());
  }
}

}  // namespace

void run_model() {
  open_run_log();

  // Stages 1 and 2: the configuration, read into the run's value of it, and
  // the forcing data, in the run's order (engine/read_order.h). Every input
  // is known after the forcing: a run log held because it might have been
  // one of them is written from then on.
  kelvara_read_nml::Configuration config;
  input_csv::Forcing forcing_data;
  read_order::read_inputs(config, forcing_data, [&config](read_order::Stage stage) {
    if (stage == read_order::stage_mpara) log_configuration(config);
    if (stage == read_order::stage_forcing) log_unit().release();
    return true;
  });
  const std::int32_t ttime = forcing_data.ttime;
  log(texts::total_time_step, ttime);
  log(texts::equals44);
  log(texts::set_output_file);

  create_results_file(config);
  output_csv::Results results;
  results.ini(ttime);
  results.header();
  log(texts::equals44);
  log(texts::integration_start);

  run_steps(ttime, config, forcing_data, results);

  // Closing.
  output_csv::results_unit().close();
  log(texts::equals44);
  log(texts::normal_end);
  log(texts::check_log);
  log_unit().close();
}

}  // namespace kelvara::detail
