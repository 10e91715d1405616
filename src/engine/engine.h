// The engine as a library: the program's run of a working directory, and the
// models over a loaded forcing for given parameters, in the calling process.
//
// Every call below runs within a session of its own (run/session.h): calls
// on several threads at once are safe as long as no two runs write the same
// files (two runs in one working directory meet as two programs would: the
// second finds log.txt locked). Nothing here changes the process's working
// directory or ends the process. Results are the program's, bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input_csv.h"
#include "kelvara_read_nml.h"
#include "output_csv.h"

namespace kelvara {

using Configuration = kelvara_read_nml::Configuration;
using Parameters = kelvara_read_nml::ModelParameters;

// An ending of a run other than the normal end, as the program reaches it:
// the exit status it would end with and the text it would write to standard
// error (the fatal error report with its traceback, or the line of a stop
// with text; empty for a quiet stop) and to standard output.
class RunError : public std::runtime_error {
 public:
  RunError(int status, std::string report, std::string output);
  int status() const { return status_; }
  const std::string& report() const { return report_; }
  const std::string& output() const { return output_; }

 private:
  int status_;
  std::string report_;
  std::string output_;
};

// What a whole run left besides its files.
struct RunOutcome {
  int status = 0;               // the program's exit status
  std::string standard_output;  // what it writes to standard output
  std::string standard_error;   // what it writes to standard error
};

// Runs the working directory `directory` exactly as the program `kelvara`
// started there does: every file it reads, creates or writes, byte for byte,
// relative names taken from `directory` (as the system names it, links
// resolved, as the program's working directory would be) and "~/" names
// from HOME as it is now. Returns the exit status and the texts of the
// standard streams; never throws for an ending of the run. A `directory`
// that cannot be resolved gives status 1 and a line on standard error.
// The signals SIGPIPE and SIGXFSZ are ignored from the first call on (as in
// the program), so that a refused write is reported rather than ending the
// process.
RunOutcome run_directory(const std::string& directory);

// The program itself: the run in the process's working directory, its texts
// on descriptors 1 and 2. Returns the exit status for main().
int run_program();

// The results of one run of the models: ttime rows of the model
// values as 32-bit reals (the numbers the results file prints), stored
// column by column.
class Results {
 public:
  Results(std::int32_t steps, std::size_t columns)
      : steps_(steps), values_(static_cast<std::size_t>(steps) * columns) {}
  std::int32_t steps() const { return steps_; }
  // The values of model column `column` (0: gt-mal ... 11: bio-XMDF, as
  // output_csv::results_columns from its third entry), one per step.
  std::span<const float> column(std::size_t column) const {
    return {values_.data() + column * static_cast<std::size_t>(steps_), static_cast<std::size_t>(steps_)};
  }
  std::span<float> column(std::size_t column) {
    return {values_.data() + column * static_cast<std::size_t>(steps_), static_cast<std::size_t>(steps_)};
  }

 private:
  std::int32_t steps_;
  std::vector<float> values_;
};

// A working directory loaded once: its configuration and its forcing, with
// the forcing row of every step; then the models for any parameters, as
// often as wanted, from any number of threads at once (a Simulation is
// never changed after load()).
class Simulation {
 public:
  // Reads "file_path.nml", "model_param.nml" and the forcing file of
  // `directory` as a run does, without the run log and the results file,
  // and writes nothing there. Every ending that a run would reach on them,
  // and a step that the settings give no forcing row, raise RunError with
  // the run's status and text; a missing group file (which a run would
  // create empty) raises RunError with missing_group_file_status and one
  // line naming the file, and is not created.
  static Simulation load(const std::string& directory);
  // The status of a run on the empty group file it creates (end of file).
  static constexpr int missing_group_file_status = 24;

  const Configuration& configuration() const { return config_; }
  // The steps of a run: ttime, or 0 when the forcing file has no data.
  std::int32_t steps() const { return static_cast<std::int32_t>(rows_.size()); }
  // The date and time texts of step `step` (1 ... steps()) as the results
  // file shows them: every blank removed.
  std::string date(std::int32_t step) const;
  std::string time(std::int32_t step) const;

  // The results of the models on the forcing for `parameters` (the
  // configuration's own: configuration().parameters).
  Results run(const Parameters& parameters) const;
  // The same for the model columns in `columns` only (indices as in
  // Results::column, each below output_csv::columns): the values of
  // columns[k] at step s go to out[k][s - 1]; only the models that the
  // columns need are run. Throws std::out_of_range for a column beyond them.
  void run_columns(const Parameters& parameters, std::span<const std::size_t> columns,
                   std::span<float* const> out) const;

  // Many parameter sets on up to `threads` threads (0: one per core), each
  // set as run_columns() runs it: the values of columns[k] for sets[m] at
  // step s go to out[(k * sets.size() + m) * steps() + s - 1], so that each
  // column is one block of sets x steps values. The calling thread runs
  // sets beside the others; with `between_sets`, it calls it before each
  // set it begins, and once it returns false no set is begun any more (the
  // sets going on are finished; the values of the sets left undone are
  // unspecified). Returns whether every set was run.
  bool run_many(std::span<const Parameters> sets, std::span<const std::size_t> columns, float* out,
                unsigned threads, const std::function<bool()>& between_sets = {}) const;

  // The four forcing values (swe, sst, swdown, snfall) of step `step` (1 ...
  // steps()), as the selection of its row gives them to the models.
  std::array<double, 4> step_values(std::int32_t step) const;

 private:
  Simulation() = default;
  // The date and time texts of step `step`, as the selection of its row gives them.
  kelvara_global::StepForcing texts_of(std::int32_t step) const;
  Configuration config_;
  input_csv::Forcing forcing_;
  std::vector<std::int32_t> rows_;  // the forcing row of each step
};

}  // namespace kelvara
