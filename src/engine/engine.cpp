// The engine: whole runs within sessions of their own, and the models over a
// loaded forcing.
#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "engine/read_order.h"
#include "engine/run_driver.h"
#include "forcing/step_row.h"
#include "kelvara_growth.h"
#include "run/endings.h"
#include "run/session.h"
#include "run/start_up.h"
#include "run/unit.h"

namespace kelvara {
namespace {

// The directory as the system names it (what getcwd() would give there);
// empty, with errno set, when it cannot be resolved.
std::string resolved(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) {
    errno = EINVAL;  // a NUL byte would cut the name short
    return {};
  }
  std::unique_ptr<char, decltype(&std::free)> path(::realpath(directory.c_str(), nullptr), &std::free);
  return path ? std::string(path.get()) : std::string();
}

// The text of a step's forcing text as the results file shows it: without
// its blanks (and the zero bytes of a text never assigned stay).
std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The bits of the models that `columns` need (1 << index in the model list).
unsigned models_of(std::span<const std::size_t> columns) {
  unsigned which = 0;
  for (const std::size_t c : columns) {
    // The check comes before the shift, so an index past the table never sets a bit for a model
    // that does not exist.
    if (c >= output_csv::columns)
      throw std::out_of_range("results column " + std::to_string(c) + " does not exist");
    // Columns come in threes, one group a model: columns 4 and 11 give 4 / 3 = 1 and 11 / 3 = 3,
    // hence the mask 0b1010. Columns of the same model set the same bit.
    which |= 1u << (c / 3);
  }
  return which;
}

// The line of a directory that cannot be resolved, as the program would
// name it; a NUL byte in the name is named as such.
std::string unresolved_line(const std::string& directory, int error) {
  const std::size_t nul = directory.find('\0');
  if (nul != std::string::npos) {
    return "kelvara: " + directory.substr(0, nul) + "\\0...: a directory name holds no NUL byte\n";
  }
  return "kelvara: " + directory + ": " + std::strerror(error) + "\n";
}

}  // namespace

// what() is the first line of the report, or the whole of it when it has no line feed. The base
// class is initialized before the members, so the report is read here before it is moved into
// report_.
RunError::RunError(int status, std::string report, std::string output)
    : std::runtime_error(report.empty() ? "the run stopped (exit status " + std::to_string(status) + ")"
                                        : report.substr(0, report.find('\n'))),
      status_(status),
      report_(std::move(report)),
      output_(std::move(output)) {}

RunOutcome run_directory(const std::string& directory) {
  run::ignore_write_signals();
  RunOutcome outcome;
  const std::string where = resolved(directory);
  if (where.empty()) {
    outcome.status = run::failed_run_status;
    outcome.standard_error = unresolved_line(directory, errno);
    return outcome;
  }
  run::Session session(where, run::home_of_environment(), run::Session::Output::captured);
  {
    const run::Session::Scope scope(session);
    const auto keep = [&outcome](std::string_view text) { outcome.standard_error.append(text); };
    outcome.status = run::run_ending(detail::run_model, keep);
  }
  outcome.standard_output = session.captured_output();
  return outcome;
}

int run_program() {
  run::Session session;
  const run::Session::Scope scope(session);
  return run::run_ending(detail::run_model, run::write_standard_error);
}

Simulation Simulation::load(const std::string& directory) {
  const std::string where = resolved(directory);
  if (where.empty()) {
    throw RunError(run::failed_run_status, unresolved_line(directory, errno), {});
  }
  // A run creates a missing group file empty and then ends on it; a load
  // names it instead and leaves the directory as it is.
  for (const char* name : {"file_path.nml", "model_param.nml"}) {
    const std::string file = (where == "/" ? where : where + "/") + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      throw RunError(
          missing_group_file_status,
          "kelvara: " + file + ": no such group file (a run would create it empty and end there)\n", {});
    }
  }
  Simulation simulation;
  run::Session session(where, run::home_of_environment(), run::Session::Output::captured);
  std::string report;
  int status = 0;
  {
    const run::Session::Scope scope(session);
    const auto keep = [&report](std::string_view text) { report.append(text); };
    status = run::run_ending(
        [&simulation] {
          Configuration& config = simulation.config_;
          read_order::read_inputs(config, simulation.forcing_, [](read_order::Stage) { return true; });
          const forcing::RowMapping mapping = read_order::row_mapping(config);
          const std::int32_t steps = std::max(simulation.forcing_.ttime, 0);
          simulation.rows_.resize(static_cast<std::size_t>(steps));
          for (std::int32_t step = 1; step <= steps; ++step) {
            simulation.rows_[static_cast<std::size_t>(step - 1)] =
                input_csv::row(step, mapping, simulation.forcing_);
          }
        },
        keep);
  }
  if (status != 0) throw RunError(status, std::move(report), session.captured_output());
  return simulation;
}

kelvara_global::StepForcing Simulation::texts_of(std::int32_t step) const {
  kelvara_global::StepForcing f;
  // A step outside 1 ... steps() throws std::out_of_range from at(): step 0 becomes -1, which
  // converts to the largest index.
  forcing_.sheader.step_texts(rows_.at(static_cast<std::size_t>(step - 1)), f.date.data(), f.ymd.data(),
                              f.time.data());
  return f;
}

std::string Simulation::date(std::int32_t step) const { return without_blanks(texts_of(step).ymd.full()); }

std::string Simulation::time(std::int32_t step) const { return without_blanks(texts_of(step).time.full()); }

std::array<double, 4> Simulation::step_values(std::int32_t step) const {
  const double* const values = &forcing_.relema.at(rows_.at(static_cast<std::size_t>(step - 1)), 1);
  return {values[0], values[1], values[2], values[3]};
}

Results Simulation::run(const Parameters& parameters) const {
  Results results(steps(), output_csv::columns);
  std::array<std::size_t, output_csv::columns> all{};
  std::array<float*, output_csv::columns> out{};
  for (std::size_t c = 0; c < all.size(); ++c) {
    all[c] = c;
    // The pointers lead into the storage of `results`, whose size is fixed at construction, so
    // they hold throughout the run.
    out[c] = results.column(c).data();
  }
  run_columns(parameters, all, out);
  return results;
}

void Simulation::run_columns(const Parameters& parameters, std::span<const std::size_t> columns,
                             std::span<float* const> out) const {
  if (out.size() != columns.size()) throw std::invalid_argument("one output a column");
  // This also validates the columns, and so has to come before they are used as indices below.
  const unsigned which = models_of(columns);
  // Each call builds its own models from the parameters, so no state passes between runs or
  // between threads.
  kelvara_growth::Models models(parameters);
  // Where each column's value is read after a step, and where it goes.
  struct Source {
    const kelvara_global::ModelState* state;
    double kelvara_global::ModelState::*member;
    float* out;
  };
  std::vector<Source> sources;
  sources.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // The order of this table fixes the meaning of a column's remainder by 3: column 7 is 7 / 3 =
    // 2 and 7 % 3 = 1, the `cell` value of model 2.
    constexpr double kelvara_global::ModelState::*members[] = {&kelvara_global::ModelState::grtime,
                                                               &kelvara_global::ModelState::cell,
                                                               &kelvara_global::ModelState::biomass};
    sources.push_back({&models.state(columns[k] / 3), members[columns[k] % 3], out[k]});
  }
  kelvara_global::StepForcing f;
  const std::size_t count = rows_.size();
  for (std::size_t s = 0; s < count; ++s) {
    // Four values are read through one pointer, which relies on elements 1 to 4 of a row lying
    // next to each other in memory. Only these numbers of `f` are set; its date and time texts are
    // not filled in.
    const double* const values = &forcing_.relema.at(rows_[s], 1);
    f.swe = values[0];
    f.sst = values[1];
    f.swdown = values[2];
    f.snfall = values[3];
    models.step(f, which);
    // Rounds to nearest, ties to even, as the results table does.
    for (const Source& source : sources) source.out[s] = static_cast<float>(source.state->*source.member);
  }
}

bool Simulation::run_many(std::span<const Parameters> sets, std::span<const std::size_t> columns, float* out,
                          unsigned threads, const std::function<bool()>& between_sets) const {
  models_of(columns);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(sets.size(), 1)));
  const std::size_t steps = rows_.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  const auto work = [&](bool calling_thread) {
    std::vector<float*> outs(columns.size());
    for (;;) {
      if (calling_thread && between_sets && !between_sets()) stopped = true;
      if (stopped.load(std::memory_order_relaxed)) return;
      const std::size_t m = next++;
      if (m >= sets.size()) return;
      for (std::size_t k = 0; k < columns.size(); ++k) outs[k] = out + (k * sets.size() + m) * steps;
      run_columns(sets[m], columns, outs);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, false);
    work(true);
  }
  return !stopped;
}

}  // namespace kelvara
