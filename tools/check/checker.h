// The check of a working directory as one object: what it has found and predicted so far, and its stages.
// Its parts are defined in check.cpp (the group files, the parameters, the results path, the ending) and
// forcing_check.cpp (the forcing file and the selection of its rows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "forcing/input_file.h"
#include "group_check.h"
#include "input_files.h"
#include "kelvara_read_nml.h"
#include "provenance_check.h"
#include "report.h"
#include "run/unit.h"
#include "run_stages.h"
#include "text/group_read.h"

namespace check {

// A value in quotation marks.
std::string quoted(std::string_view s);
// The shortest text that reads back to the value; NaN and the infinities by name.
std::string number_text(double v);
// The line that a run's fatal error report starts with.
std::string run_report(int number, int unit, std::string_view file);

// The place of the variable `name` in a run's table of a group (kelvara_read_nml::fpath_variables,
// mpara_variables), the one statement of the variables of a group file and their order;
// std::logic_error for a name that the table does not hold.
template <std::size_t N>
std::size_t place_of(const std::array<text::GroupVariable, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return i;
  }
  throw std::logic_error("the run reads no group variable " + std::string(name));
}

// The names of the four numbers of a forcing record.
inline constexpr std::array<const char*, 4> value_names{"swe", "sst", "swdown", "snfall"};

// Whether a number is one of the usual markers of a missing value (-9999 ...).
bool is_missing_marker(double v);

// "N minutes" for whole minutes, else "N seconds".
std::string minutes_text(std::int64_t seconds);

// Why a path that stat() refused cannot be reached, after `what` names it.
std::string unreachable(const std::string& what, int error, const char* missing);

// Why a run cannot create or replace the file of this full name ("is a
// directory", "cannot be resolved: ..."), empty when it can as far as the
// file itself goes (its directory is not looked at, but where a link that
// leads nowhere would have it created).
std::string creation_refused(const std::string& full_name);

// What the selection of a run makes of the steps 1 ... ttime.
struct SelectionPlan {
  enum class Fault { none, step_of_no_minutes, dtype_overflow, no_steps_per_record, row_outside };
  Fault fault = Fault::none;
  std::int32_t conv_step = 0, per_record = 0;
  std::int32_t first_bad_step = 0, first_bad_row = 0;  // row_outside: the first step outside
  std::int64_t bad_steps = 0;
  std::int32_t unused = 0, first_unused = 0;  // rows that no step selects
};
SelectionPlan plan_selection(std::int32_t ttime, std::int32_t dtype, std::int32_t cal_step);

struct Interval {
  std::int64_t line, previous_line, seconds;
};
// The intervals between the dates of consecutive records.
struct Intervals {
  bool have_previous = false;
  std::int64_t previous_time = 0, previous_line = 0;
  std::int64_t count = 0;  // intervals measured
  std::int64_t wrong = 0;  // of them not DTYPE
  std::int64_t first_wrong = 0;
  bool all_alike = true;       // every wrong interval is first_wrong
  std::vector<Interval> kept;  // the first wrong ones, as many as are shown
};
// The data records whose value of one column lies outside its plausible range.
struct OutOfRange {
  std::int64_t count = 0;
  std::int64_t line = 0, column = 0;  // where the first of them is
  std::string message;                // the first of them, named with its value
};
// What the reading pass carries from one statement to the next.
// Records with snow, and those of them where a column is above its snow_max.
struct SnowCount {
  std::int64_t records = 0, with_snow = 0, bare = 0;  // bare: swe exactly 0
  std::array<std::int64_t, 4> above{};
  std::array<std::int64_t, 4> first_line{};
};

struct Reading {
  long cause = -1;  // the finding of a record that takes values from the next line
  bool fault_after_cause = false;
  std::int64_t cause_line = 0;
  Intervals intervals;
  std::array<OutOfRange, 4> out_of_range;  // by value column
  SnowCount snow;
};

class Statement;  // one read statement of the forcing file (forcing_check.cpp)

// The check of the process's working directory: run() makes it, writes the
// findings and the summary to the stream, and returns the exit status.
class Checker {
 public:
  // `quiet`: the errors alone are written, without warnings, notes or the
  // summary; the exit status is the same.
  Checker(std::string prefix, std::ostream& out, bool quiet = false)
      : prefix_(std::move(prefix)), out_(out), quiet_(quiet) {}
  // The run's tables of the groups are bound to this checker's own configuration.
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  int run();
  // model_param.nml alone: its group and the checks of its parameters.
  int run_parameters();

 private:
  // The configuration as the checker reads it itself.
  kelvara_read_nml::Configuration config_;
  // The run's tables of the two groups, bound to config_, and the places in them of the variables
  // that the checks name.
  const std::array<text::GroupVariable, kelvara_read_nml::fpath_count> fpath_vars_ =
      kelvara_read_nml::fpath_variables(config_);
  const std::array<text::GroupVariable, kelvara_read_nml::mpara_count> mpara_vars_ =
      kelvara_read_nml::mpara_variables(config_);
  const std::size_t v_fname = place_of(fpath_vars_, "FNAME"), v_infile = place_of(fpath_vars_, "INFILE"),
                    v_outfile = place_of(fpath_vars_, "OUTFILE");
  const std::size_t v_delt_t = place_of(mpara_vars_, "DELT_T"), v_dtype = place_of(mpara_vars_, "DTYPE"),
                    v_cal_step = place_of(mpara_vars_, "CAL_STEP"),
                    v_inalg_s = place_of(mpara_vars_, "INALG_S"),
                    v_gralg_s = place_of(mpara_vars_, "GRALG_S"),
                    v_capalg_s = place_of(mpara_vars_, "CAPALG_S"),
                    v_volalg_s = place_of(mpara_vars_, "VOLALG_S");
  std::string mpara_name(std::size_t index) const { return std::string(mpara_vars_[index].name); }
  std::string shown(std::string_view name) const {
    if (!name.empty() && name[0] == '/') return std::string(name);
    return prefix_ + std::string(name);
  }
  std::string full(std::string_view name) const {
    std::string f;
    run::full_file_name(name, f);
    return f;
  }
  std::int64_t mpara_line(std::size_t index) const {
    return mpara_.present && index < mpara_.set_line.size() ? mpara_.set_line[index] : 0;
  }
  std::int64_t fpath_line(std::size_t index) const {
    return fpath_.present && index < fpath_.set_line.size() ? fpath_.set_line[index] : 0;
  }

  // A run that cannot name log.txt, or has no descriptor for it or for the
  // first group file, reads nothing: true when nothing else is to be checked.
  bool check_reach();
  // Starts the reading stages where a run gets to them; false (said on
  // standard error) when the child cannot be started.
  bool start_child(RunningStages& stages);
  // Everything the checker reads itself, in the run's order.
  void check_files();
  // The journal that kelvara-forcing keeps while it converts a directory:
  // one that is not marked done tells of a conversion stopped half way.
  void check_conversion_journal();
  void check_log_file();
  // An input that can be read only once (a pipe, a device): reported, and
  // the first of them in the run's order ends what can be predicted.
  void report_read_once(const std::string& shown_name, const std::string& kind, int stage);
  bool check_group_file(const char* file, int unit, const text::GroupDescription& group, GroupCheck& result,
                        bool& missing);
  void check_parameters();
  // Parameters that make whole columns of the results infinite, zero or
  // negative.
  void check_result_columns();

  // The forcing file, in the stages of the reader.
  void check_forcing();
  // The path as the reader joins it; sets forcing_shown_.
  std::string forcing_path();
  void report_forcing_open_failure(const std::string& ifpath);
  // The counting pass: sets n1_ and ttime_; false (reported) when a run
  // stops while counting, or the count cannot be made.
  bool count_forcing(const std::string& ifpath);
  void report_count_fault(forcing::InputFile& unit, int ios, std::int64_t before);
  // The reading pass, statement by statement; sets forcing_read_.
  void read_forcing(const std::string& ifpath);
  void check_statement(const Statement& st);
  // A statement that takes values from the lines after its own.
  void check_shift(const Statement& st);
  void check_numbers(const Statement& st);
  // Header record 2, when it is a record of units: each unit other than the one the models assume.
  void check_header_units(const Statement& st);
  // One warning for each column with values outside its plausible range.
  void report_out_of_range();
  // Counts the records with snow and the values above a column's snow_max (a record of four numbers).
  void count_snow(const Statement& st, const std::array<double, 4>& values);
  // Warns of a forcing without snow, and of a column above its snow_max on many records with snow.
  void report_snow();
  // Reports number j of a statement that is no number; false when the
  // values after it are reported with it.
  bool report_number_fault(const Statement& st, std::size_t j, int status);
  void check_texts(const Statement& st);
  // A record with values beyond the sixth, which a run ignores.
  void check_extra_values(const Statement& st);
  void check_interval(const Statement& st);
  void report_intervals();

  void check_selection();
  // The input that a file is, by its role in a run's records ("file_path.nml",
  // "the forcing file", ...); null for none.
  const char* input_at(const Identity& id) const;
  void check_results_path();
  // How a run would end, as far as the check can tell.
  struct Ending {
    bool fails = false;
    bool unknown = false;  // it depends on an input that the check does not read
    int status = 0;
    std::string text;  // what the run shows
  };
  Ending predicted_ending(const ChildOutcome& child) const;
  // Writes the findings and the summary.
  void finish(const ChildOutcome& child);

  std::string prefix_;
  std::ostream& out_;
  bool quiet_ = false;
  Report report_;

  Descriptors descriptors_;
  bool log_fault_ = false;
  std::string log_ending_ =
      "Could not create a file : log.txt";  // what a run prints when it cannot create it
  std::string descriptor_ending_;           // a run cannot open file_path.nml for want of a descriptor
  int unread_stage_ = -1;                   // the stage of the first input read only once, -1 for none
  std::string unread_name_;
  bool fpath_missing_ = false, mpara_missing_ = false;
  std::string fpath_missing_report_, mpara_missing_report_;
  GroupCheck fpath_, mpara_;
  // The forcing file as the run reads it.
  bool forcing_read_ = false;  // loaded without a fault that stops the run
  std::int32_t n1_ = 0;        // statements counted
  std::int32_t ttime_ = 0;
  SelectionPlan selection_;
  std::int64_t unused_line_ = 0;  // line of the first row that no step selects
  Reading reading_;
  std::string forcing_shown_;
  std::string forcing_refusal_;  // what a run prints when the forcing file is its log
  bool selection_fault_ = false;
  bool results_fault_ = false;
  bool half_converted_ = false;  // a pending journal of kelvara-forcing
  std::string results_record_;
  long forcing_errors_ = 0;
};

}  // namespace check
