// The check of a working directory: the run's reading stages in a child for its own ending, then located causes.
#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "forcing_lines.h"
#include "group_check.h"
#include "input_files.h"
#include "kelvara_growth.h"
#include "kelvara_read_nml.h"
#include "run/fatal.h"
#include "run/unit.h"
#include "run_stages.h"
#include "text/fixed_text.h"
#include "text/free_read.h"
#include "text/group_read.h"

namespace check {

std::string format(const Diagnostic& d) {
  std::string line;
  if (!d.file.empty()) {
    line = d.file;
    if (d.line > 0) {
      line += ':' + std::to_string(d.line);
      if (d.column > 0) line += ':' + std::to_string(d.column);
    }
    line += ": ";
  }
  switch (d.severity) {
    case Severity::error: line += "error: "; break;
    case Severity::warning: line += "warning: "; break;
    case Severity::note: line += "note: "; break;
  }
  line += d.message;
  return escaped(line);
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
      }
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// Findings, with a limit on how many of one kind are shown.

constexpr std::size_t shown_per_kind = 10;

class Report {
 public:
  // Adds a finding; `kind` names a family of findings, of which only the
  // first few are shown (the rest are counted). Returns its index, or -1
  // when it was only counted.
  long add(Severity severity, const std::string& kind, std::string file, std::int64_t line,
           std::int64_t column, std::string message) {
    if (severity == Severity::error) ++errors_;
    if (severity == Severity::warning) ++warnings_;
    Kind& k = kinds_[kind];
    if (!kind.empty() && k.shown >= shown_per_kind) {
      ++k.hidden;
      if (k.hidden_severity == Severity::note || severity == Severity::error) {
        k.hidden_severity = severity;
      }
      k.file = file;
      return -1;
    }
    ++k.shown;
    all_.push_back({severity, std::move(file), line, column, std::move(message)});
    return static_cast<long>(all_.size()) - 1;
  }
  // Whether a finding of `kind` would be shown; one that would not is only
  // counted by add(), so its message need not be made.
  bool shows(const std::string& kind) const {
    const auto k = kinds_.find(kind);
    return kind.empty() || k == kinds_.end() || k->second.shown < shown_per_kind;
  }
  void note(std::string file, std::int64_t line, std::int64_t column, std::string message) {
    add(Severity::note, "", std::move(file), line, column, std::move(message));
  }
  // Turns an error already added into a warning.
  void demote(long index) {
    if (index < 0 || all_[static_cast<std::size_t>(index)].severity != Severity::error) return;
    all_[static_cast<std::size_t>(index)].severity = Severity::warning;
    --errors_;
    ++warnings_;
  }
  long errors() const { return errors_; }
  long warnings() const { return warnings_; }

  void write(std::ostream& out) const {
    for (const Diagnostic& d : all_) out << format(d) << '\n';
    for (const auto& [name, k] : kinds_) {
      if (k.hidden == 0) continue;
      const char* what = k.hidden_severity == Severity::error ? "errors" : "warnings";
      out << format({Severity::note, k.file, 0, 0,
                     std::to_string(k.hidden) + " more " + what + " of this kind (" + name +
                         ") not shown"})
          << '\n';
    }
  }

 private:
  struct Kind {
    std::size_t shown = 0;
    std::size_t hidden = 0;
    Severity hidden_severity = Severity::note;
    std::string file;
  };
  std::vector<Diagnostic> all_;
  std::map<std::string, Kind> kinds_;
  long errors_ = 0;
  long warnings_ = 0;
};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  // The shortest text that reads back to the value.
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  return std::string(buffer.data(), result.ptr);
}

// The report line that a fatal error report starts with, without its heading.
std::string run_report(int number, int unit, std::string_view file) {
  return run::fatal_message(number, unit, file);
}

// ---------------------------------------------------------------------------
// The whole check.

const std::array<const char*, 4> value_names{"swe", "sst", "swdown", "snfall"};

bool is_missing_marker(double v) {
  static constexpr std::array<double, 7> markers{-999.0, -9999.0, -99999.0, -999999.0,
                                                 9999.0, 99999.0, 999999.0};
  return std::find(markers.begin(), markers.end(), v) != markers.end();
}

std::string minutes_text(std::int64_t seconds) {
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

// Why a path that stat() refused cannot be reached, after `what` names it.
std::string unreachable(const std::string& what, int error, const char* missing) {
  if (error == ENOENT || error == ENOTDIR) return what + " " + missing;
  if (error == ELOOP) return what + " cannot be resolved: its symbolic links form a loop";
  return what + " cannot be reached (" + std::strerror(error) + ")";
}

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
  bool all_alike = true;  // every wrong interval is first_wrong
  std::vector<Interval> kept;  // the first wrong ones, as many as are shown
};
// What the reading pass carries from one statement to the next.
struct Reading {
  long cause = -1;  // the finding of a record that takes values from the next line
  bool fault_after_cause = false;
  std::int64_t cause_line = 0;
  Intervals intervals;
};

class Statement;

class Checker {
 public:
  Checker(std::string prefix, std::ostream& out) : prefix_(std::move(prefix)), out_(out) {}
  int run();

 private:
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
  void check_log_file();
  // An input that can be read only once (a pipe, a device): reported, and
  // the first of them in the run's order ends what can be predicted.
  void report_read_once(const std::string& shown_name, const std::string& kind, int stage);
  bool check_group_file(const char* file, int unit, const text::GroupDescription& group,
                        GroupCheck& result, bool& missing);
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
  void report_count_fault(run::Unit& unit, int ios, std::int64_t before);
  // The reading pass, statement by statement; sets forcing_read_.
  void read_forcing(const std::string& ifpath);
  void check_statement(const Statement& st);
  // A statement that takes values from the lines after its own.
  void check_shift(const Statement& st);
  void check_numbers(const Statement& st);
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
  Report report_;

  Descriptors descriptors_;
  bool log_fault_ = false;
  std::string log_ending_ = "Could not create a file : log.txt";  // what a run prints when it cannot create it
  std::string descriptor_ending_;  // a run cannot open file_path.nml for want of a descriptor
  int unread_stage_ = -1;          // the stage of the first input read only once, -1 for none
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
  std::string results_record_;
  long forcing_errors_ = 0;
};

void Checker::report_read_once(const std::string& shown_name, const std::string& kind, int stage) {
  if (unread_stage_ < 0) {
    unread_stage_ = stage;
    unread_name_ = shown_name;
  }
  report_.add(Severity::warning, "", shown_name, 0, 0,
              "the file is " + kind + ": a run reads what comes from it once, so the check does not read it "
                                      "and leaves it for the run");
}

void Checker::check_log_file() {
  // The run creates log.txt first; nothing else happens when that fails.
  const std::string stops = "and stops with exit status 1 before reading anything";
  const Identity log = identity_of("log.txt");
  for (const char* input : {"file_path.nml", "model_param.nml"}) {
    if (!log.same(identity_of(input))) continue;
    log_fault_ = true;
    log_ending_ = std::string("log.txt is the same file as ") + input + " " + log_ending_;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                std::string("log.txt leads to the same file as ") + input + ": a run leaves both as they are, prints \"" +
                    log_ending_ + "\" " + stops);
    return;
  }
  if (locked_elsewhere(log)) {
    log_fault_ = true;
    log_ending_ = "another run is using this directory: log.txt is locked " + log_ending_;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                "another process holds the lock of log.txt (a run in this directory): a second run prints \"" +
                    log_ending_ + "\" " + stops);
    return;
  }
  struct stat st {};
  const bool exists = ::stat("log.txt", &st) == 0;
  const bool fails = exists ? (S_ISDIR(st.st_mode) || ::access("log.txt", W_OK) != 0)
                            : ::access(".", W_OK | X_OK) != 0;
  if (!fails) return;
  log_fault_ = true;
  report_.add(Severity::error, "", shown("log.txt"), 0, 0,
              "a run cannot create log.txt in this directory: it prints \"Could not create a file : "
              "log.txt\" " + stops);
}

bool Checker::check_group_file(const char* file, int unit, const text::GroupDescription& group,
                               GroupCheck& result, bool& missing) {
  const std::string full_name = full(file);
  if (const std::string kind = read_once_kind(file); !kind.empty()) {
    report_read_once(shown(file), kind, unit == run::unit_file_path ? stage_fpath : stage_mpara);
    return false;
  }
  struct stat st {};
  if (::stat(file, &st) != 0 && errno != ENOENT) {
    // The run's opening meets the same refusal.
    const int error = errno;
    report_.add(Severity::error, "", shown(file), 0, 0,
                unreachable("the file", error, "does not exist") + "; a run ends with: " +
                    run_report(error == EACCES ? 9 : 30, unit, full_name));
    return false;
  }
  if (::stat(file, &st) != 0) {
    missing = true;
    // A run creates the missing file empty and then meets its end; where it
    // cannot create the file, the opening fails.
    const bool creatable = ::access(".", W_OK | X_OK) == 0;
    const std::string ending = run_report(creatable ? 24 : 9, unit, full_name);
    (unit == run::unit_file_path ? fpath_missing_report_ : mpara_missing_report_) = ending;
    report_.add(Severity::error, "", shown(file), 0, 0,
                std::string("the file is missing; a run ") +
                    (creatable ? "creates it empty and ends with: " : "ends with: ") + ending);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    report_.add(Severity::error, "", shown(file), 0, 0,
                "the name is a directory; a run ends with: " + run_report(30, unit, full_name));
    return false;
  }
  result = check_group(file, group);
  if (!result.present) {
    report_.add(Severity::error, "", shown(file), 0, 0,
                "the file cannot be read; a run ends with: " + run_report(9, unit, full_name));
    return false;
  }
  if (!result.read) {
    std::int64_t line = result.fault_line;
    std::string where;
    if (result.status == 24) {
      where = result.lines == 0 ? " (the file is empty)" : " (at the end of the file)";
      if (result.lines == 0) line = 0;
    }
    report_.add(Severity::error, "", shown(file), line, 0,
                group_fault_text(result.status, group.name) + where +
                    "; a run ends with: " + run_report(result.status, unit, full_name));
    return false;
  }
  return true;
}

// Variable indices of the two groups, in their order.
enum { v_fname, v_infile, v_outfile };
enum { v_delt_t, v_dtype, v_cal_step, v_inalg_s, v_gralg_s, v_capalg_s, v_volalg_s, v_abstmp };
const std::array<const char*, 8> mpara_names{"DELT_T", "DTYPE", "CAL_STEP", "INALG_S",
                                             "GRALG_S", "CAPALG_S", "VOLALG_S", "ABSTMP"};
const std::array<const char*, 3> fpath_names{"FNAME", "INFILE", "OUTFILE"};

void Checker::check_parameters() {
  using namespace kelvara_read_nml;
  const std::string file = shown("model_param.nml");
  // DELT_T is read and kept but used by nothing: leaving it out changes nothing.
  for (std::size_t i = v_dtype; i < mpara_names.size(); ++i) {
    if (!mpara_.is_set[i]) {
      report_.add(Severity::warning, "", file, 0, 0,
                  std::string(mpara_names[i]) + " is not set in group &MPARA; it stays 0");
    }
  }
  if (mpara_.is_set[v_gralg_s] && gralg_s == 0.0) {
    report_.add(Severity::warning, "", file, mpara_line(v_gralg_s), 0,
                "GRALG_S = 0: the growth rate is zero, so no model grows");
  }
  if (!(capalg_s > inalg_s)) {
    const std::size_t at = mpara_.is_set[v_capalg_s] ? v_capalg_s : v_inalg_s;
    report_.add(Severity::warning, "", file, mpara_line(at), 0,
                "CAPALG_S = " + number_text(capalg_s) +
                    " is not above INALG_S = " + number_text(inalg_s) +
                    ": the carrying capacity must exceed the initial cell concentration for "
                    "logistic growth (XM, XMD, XMDF)");
  }
  for (std::size_t i = v_inalg_s; i <= v_abstmp; ++i) {
    const double v = i == v_inalg_s ? inalg_s : i == v_gralg_s ? gralg_s : i == v_capalg_s ? capalg_s
                     : i == v_volalg_s ? volalg_s : abstmp;
    if (!std::isfinite(v)) {
      report_.add(Severity::warning, "", file, mpara_line(i), 0,
                  std::string(mpara_names[i]) + " = " + number_text(v) + " is not a finite number");
    }
  }
  check_result_columns();
}

// ---------------------------------------------------------------------------
// The forcing file, stage by stage: its path and opening, the counting pass,
// the reading pass with each fault located, the intervals of the dates.

std::string Checker::forcing_path() {
  using kelvara_read_nml::infile;
  const std::string ifpath = kelvara_read_nml::data_path(infile, "_i.csv");
  std::string shown_path = trim_both(ifpath);
  if (shown_path.empty() || shown_path.find('\0') != std::string::npos) shown_path = full(ifpath);
  forcing_shown_ = (!shown_path.empty() && shown_path[0] == '~') ? full(ifpath) : shown(shown_path);
  return ifpath;
}

void Checker::report_forcing_open_failure(const std::string& ifpath) {
  std::string padded = ifpath;
  if (padded.size() < 100) padded.resize(100, ' ');
  const std::string shown_message = "Could not open file: " + trim_both(padded);
  std::string why;
  const std::string full_name = full(ifpath);
  std::string dir_name;
  if (!fpath_.is_set[v_infile]) {
    why = "INFILE is not set in group &FPATH, so the forcing path is empty";
  } else if (!fpath_.is_set[v_fname]) {
    why = "FNAME is not set in group &FPATH, so the forcing path names no file";
  } else {
    const std::size_t slash = full_name.rfind('/');
    dir_name = slash == 0 ? "/" : full_name.substr(0, slash);
    struct stat st {};
    if (::stat(dir_name.c_str(), &st) != 0) {
      why = unreachable("the directory " + dir_name + " (INFILE)", errno, "does not exist");
    } else if (!S_ISDIR(st.st_mode)) {
      why = "the directory " + dir_name + " (INFILE) does not exist";
    } else if (::stat(full_name.c_str(), &st) != 0) {
      why = unreachable("the forcing file " + full_name, errno, "does not exist");
    } else if (S_ISDIR(st.st_mode)) {
      why = "the forcing path " + full_name + " is a directory";
    } else {
      why = "the forcing file " + full_name + " cannot be read";
    }
  }
  const std::size_t at = !fpath_.is_set[v_infile] || !dir_name.empty() ? v_infile : v_fname;
  report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(at), 0,
              why + "; a run prints \"" + shown_message + "\" and stops with exit status 1");
}

// The columns of the results file as the first steps with snow give them
// (32-bit reals, as the file holds them): at growth time 0 (a step that does
// not grow) and after one growth step, by the models themselves.
struct FirstResults {
  std::array<std::array<float, 2>, 4> cell{}, biomass{};
};

FirstResults first_results() {
  FirstResults r;
  const double swe = 1.0, swdown = 1.0, snfall = 0.0;
  for (std::size_t g = 0; g < 2; ++g) {
    // A temperature that is NaN neither counts nor resets the growth time.
    const double sst = g == 0 ? std::numeric_limits<double>::quiet_NaN() : kelvara_read_nml::abstmp;
    std::array<double, 4> grtime{}, cell{}, biomass{};
    kelvara_growth::mal(swe, sst, grtime[0], cell[0], biomass[0]);
    kelvara_growth::xm(swe, sst, grtime[1], cell[1], biomass[1]);
    kelvara_growth::xmd(swe, sst, swdown, grtime[2], cell[2], biomass[2]);
    kelvara_growth::xmdf(swe, sst, swdown, snfall, grtime[3], cell[3], biomass[3]);
    for (std::size_t m = 0; m < 4; ++m) {
      r.cell[m][g] = static_cast<float>(cell[m]);
      r.biomass[m][g] = static_cast<float>(biomass[m]);
    }
  }
  return r;
}

void Checker::check_result_columns() {
  using namespace kelvara_read_nml;
  static constexpr std::array<const char*, 4> models{"mal", "XM", "XMD", "XMDF"};
  const FirstResults r = first_results();
  enum { infinite, zero, negative };
  std::array<std::string, 3> columns;
  std::array<int, 3> count{};
  std::array<bool, 3> cells{};  // a cell column is among them
  bool infinite_at_once = true;  // every infinite column is so before any growth
  const auto sort = [&](const std::array<float, 2>& v, const std::string& name, bool cell) {
    int kind = -1;
    if (std::isinf(v[1])) {
      kind = infinite;
      infinite_at_once = infinite_at_once && std::isinf(v[0]);
    } else if (v[0] == 0 && v[1] == 0) {
      kind = zero;
    } else if (v[0] < 0 && v[1] < 0) {
      kind = negative;
    }
    if (kind < 0) return;
    columns[kind] += (columns[kind].empty() ? "" : ", ") + name;
    ++count[kind];
    cells[kind] = cells[kind] || cell;
  };
  for (std::size_t m = 0; m < 4; ++m) {
    sort(r.cell[m], std::string("cl-") + models[m], true);
    sort(r.biomass[m], std::string("bio-") + models[m], false);
  }
  const std::string file = shown("model_param.nml");
  const auto warn = [&](int kind, std::size_t at, const char* state, const char* from) {
    const double value = at == v_gralg_s ? gralg_s : at == v_inalg_s ? inalg_s : volalg_s;
    report_.add(Severity::warning, "", file, mpara_line(at), 0,
                std::string(mpara_names[at]) + " = " + number_text(value) +
                    (count[kind] == 1 ? ": the results column " : ": the results columns ") + columns[kind] +
                    (count[kind] == 1 ? " is " : " are ") + state + " from the first " + from + " on");
  };
  if (count[infinite] > 0) {
    // Cells of mal alone pass the range by the growth rate; biomass alone by
    // the cell volume; anything else by the concentrations themselves.
    const bool by_rate = !infinite_at_once && columns[infinite] == "cl-mal, bio-mal";
    warn(infinite, by_rate ? v_gralg_s : cells[infinite] ? v_inalg_s : v_volalg_s, "infinite",
         infinite_at_once ? "step with snow" : "growth step");
  }
  if (count[zero] > 0) warn(zero, cells[zero] ? v_inalg_s : v_volalg_s, "zero", "step with snow");
  if (count[negative] > 0) warn(negative, cells[negative] ? v_inalg_s : v_volalg_s, "negative", "step with snow");
}

void Checker::check_forcing() {
  const std::string ifpath = forcing_path();
  if (const std::string kind = read_once_kind(ifpath); !kind.empty()) {
    report_read_once(forcing_shown_, kind, stage_forcing);
    return;
  }
  if (identity_of(ifpath).same(identity_of("log.txt"))) {
    // The run log, created before, is held uncut: the forcing file is
    // refused as one that cannot be opened, after a record that says why.
    std::string padded = ifpath;
    if (padded.size() < 100) padded.resize(100, ' ');
    forcing_refusal_ = "the forcing file is the same file as log.txt Could not open file: " + trim_both(padded);
    report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(v_infile), 0,
                "the forcing file " + full(ifpath) + " leads to the same file as log.txt: a run leaves both as they "
                "are, prints \"" + forcing_refusal_ + "\" and stops with exit status 1");
    return;
  }
  {
    run::Unit probe(run::unit_forcing);
    if (probe.open_existing(ifpath) != 0) {
      report_forcing_open_failure(ifpath);
      return;
    }
  }
  if (!count_forcing(ifpath)) return;
  if (mpara_.read) selection_ = plan_selection(ttime_, kelvara_read_nml::dtype, kelvara_read_nml::cal_step);
  read_forcing(ifpath);
  report_intervals();
  if (ttime_ <= 0) {
    report_.add(Severity::warning, "", forcing_shown_, 0, 0,
                ttime_ == 0 ? "the file holds the two header records and no data record: the run has no steps"
                            : "the file holds fewer than two records: the run has no steps (total time step = " +
                                  std::to_string(ttime_) + ")");
  }
}

bool Checker::count_forcing(const std::string& ifpath) {
  run::Unit unit(run::unit_forcing);
  if (unit.open_existing(ifpath) != 0) return false;
  text::FixedText<20> buf;
  std::int32_t n1 = 0;
  for (;;) {
    const std::int64_t before = unit.records_read();
    const int ios = text::free_read_texts(unit, {buf.span()});
    if (ios < 0) break;
    if (ios > 0) {
      report_count_fault(unit, ios, before);
      return false;
    }
    if (n1 == std::numeric_limits<std::int32_t>::max()) return false;
    ++n1;
  }
  n1_ = n1;
  ttime_ = n1 - 2;
  return true;
}

void Checker::report_count_fault(run::Unit& unit, int ios, std::int64_t before) {
  // The statement that failed begins at the first line after `before` that
  // holds more than blanks; only its first value is read while counting.
  std::int64_t at = 0;
  RecordPlaces cut;
  ForcingLines lines;
  if (lines.open(unit.name())) {
    lines.take(before);
    const auto kept = lines.take(unit.records_read());
    if (!kept.empty()) {
      at = kept.front().number;
      cut = cut_record(kept.front().text);
    }
  }
  std::string why;
  std::int64_t column = 0;
  std::string_view probe;
  if (ios == text::error_syntax && cut.open_quote && unit.read_record(probe) < 0) {
    why = "a value in quotation marks is not closed before the end of the file";
  } else if (ios == text::error_syntax && cut.zero_count_column != 0) {
    why = "the repeat count 0 gives no value, which breaks the reading rules";
    column = static_cast<std::int64_t>(cut.zero_count_column);
  } else if (ios == text::error_syntax) {
    why = "a value longer than 2049 characters";
    column = static_cast<std::int64_t>(cut.long_value_column);
  } else {
    why = "the system refuses to read the file";
  }
  report_.add(Severity::error, "", forcing_shown_, at, column,
              why + "; a run stops while counting the records, printing \"Error!\" (exit status 1)");
  ++forcing_errors_;
}

// One statement of the reading pass: the six texts as the read assigned
// them and the lines it touched.
class Statement {
 public:
  struct Place {
    std::int64_t line;
    ValuePlace place;
  };

  std::int32_t index = 0;  // 1 ... n1; 1 and 2 are the header records
  int ios = 0;
  std::int64_t first = 0;  // the first line that holds a value; 0 when none was left
  std::int64_t last = 0;   // the last line the read touched
  std::array<text::FixedText<30>, 6> e;
  std::span<const ForcingLines::Line> lines;  // the first lines from `first` on that are not blank

  // Reads the next statement of six texts from `unit`, and its lines.
  void read(run::Unit& unit, ForcingLines& forcing_lines) {
    for (auto& item : e) item = "===";
    ios = text::free_read_texts(unit, {e[0].span(), e[1].span(), e[2].span(), e[3].span(),
                                       e[4].span(), e[5].span()});
    last = unit.records_read();
    lines = forcing_lines.take(last);
    first = lines.empty() ? 0 : lines.front().number;
    places_made_ = false;
    quoted_ = std::any_of(lines.begin(), lines.end(), [](const ForcingLines::Line& l) {
      return std::memchr(l.text.data(), '\'', l.text.size()) != nullptr ||
             std::memchr(l.text.data(), '"', l.text.size()) != nullptr;
    });
  }

  bool header() const { return index <= 2; }
  std::string what() const {
    return header() ? "header record " + std::to_string(index) : "data record " + std::to_string(index - 2);
  }
  // The record named with its date and time.
  std::string when() const {
    return what() + " (" + std::string(e[0].trimmed()) + " " + std::string(e[1].trimmed()) + ")";
  }
  // The second line of the statement that holds a value, 0 when none.
  std::int64_t second_line() const { return lines.size() > 1 ? lines[1].number : 0; }
  // Whether value `j` may be longer than the 30 characters it keeps.
  // Only a value in quotation marks keeps trailing blanks of its own.
  bool may_be_long(std::size_t j) const { return quoted_ || e[j].trimmed().size() == e[j].length; }

  // The places of the values over the lines the statement touched.
  const std::vector<Place>& places() const {
    if (places_made_) return places_;
    places_made_ = true;
    places_.clear();
    stop_column_ = 0;
    stop_line_ = 0;
    for (const ForcingLines::Line& l : lines) {
      if (places_.size() >= 6 || stop_column_ != 0) break;
      const RecordPlaces cut = cut_record(l.text);
      for (const ValuePlace& p : cut.values) places_.push_back({l.number, p});
      stop_line_ = l.number;
      if (cut.slash_column != 0) {
        stop_column_ = cut.slash_column;
        stop_what_ = "the slash";
      } else if (cut.zero_count_column != 0) {
        stop_column_ = cut.zero_count_column;
        stop_what_ = "the repeat count 0";
      } else if (cut.long_value_column != 0) {
        stop_column_ = cut.long_value_column;
        stop_what_ = "a value longer than 2049 characters";
      }
    }
    return places_;
  }
  // Where the read stopped before the end of its values: a slash, a repeat
  // count of zero or a value longer than the read takes; column 0 for none.
  std::size_t stop_column() const { return places(), stop_column_; }
  std::int64_t stop_line() const { return places(), stop_line_; }
  const char* stop_what() const { return places(), stop_what_; }

  // The place of value j, when the cut agrees with what the read assigned.
  const Place* place_of(std::size_t j) const {
    if (j >= places().size()) return nullptr;
    const Place& p = places_[j];
    if (p.place.null_value) return e[j].trimmed() == "===" ? &p : nullptr;
    const text::FixedText<30> cut(p.place.text);
    return cut == e[j] ? &p : nullptr;
  }
  std::int64_t line_of(std::size_t j) const {
    const Place* p = place_of(j);
    return p != nullptr ? p->line : first;
  }
  std::int64_t column_of(std::size_t j) const {
    const Place* p = place_of(j);
    return p != nullptr ? static_cast<std::int64_t>(p->place.column) : 0;
  }

 private:
  bool quoted_ = false;  // a line of the statement holds a quotation mark
  mutable bool places_made_ = false;
  mutable std::vector<Place> places_;
  mutable std::size_t stop_column_ = 0;
  mutable std::int64_t stop_line_ = 0;
  mutable const char* stop_what_ = "";
};

void Checker::read_forcing(const std::string& ifpath) {
  run::Unit unit(run::unit_forcing);
  ForcingLines lines;
  if (unit.open_existing(ifpath) != 0 || !lines.open(unit.name())) return;
  reading_ = {};
  Statement st;
  for (st.index = 1; st.index <= n1_; ++st.index) {
    st.read(unit, lines);
    check_statement(st);
  }
  unit.close_quietly();
  if (reading_.cause >= 0 && !reading_.fault_after_cause) report_.demote(reading_.cause);
  forcing_read_ = forcing_errors_ == 0;
}

void Checker::check_statement(const Statement& st) {
  if (st.first == 0) {
    // Nothing was left for this statement: a record above took values from
    // the lines after it.
    if (!st.header()) {
      ++forcing_errors_;
      reading_.fault_after_cause = reading_.fault_after_cause || reading_.cause >= 0;
      report_.add(Severity::error, "eof-record", forcing_shown_, st.last, 0,
                  st.what() + " finds no values: the file ends" +
                      (reading_.cause >= 0 ? " (line " + std::to_string(reading_.cause_line) +
                                                 " took values from the lines after it)"
                                           : std::string()) +
                      "; a run ends with: " +
                      run_report(text::error_syntax, run::unit_internal, run::internal_read_name));
    }
    return;
  }
  if (!st.header() && st.index - 2 == selection_.first_unused) unused_line_ = st.first;
  check_shift(st);
  if (st.header()) return;
  check_numbers(st);
  check_texts(st);
  check_extra_values(st);
  check_interval(st);
}

void Checker::check_extra_values(const Statement& st) {
  if (st.last != st.first || st.ios != 0) return;
  const ForcingLines::Line& line = st.lines.front();
  // Six values take five separators: a line with fewer commas and no blank
  // between two values holds no seventh.
  const std::string_view text = line.text;
  std::size_t commas = 0;
  bool value_seen = false, blank_after_value = false;
  bool blank_inside = false;  // a blank between two characters that are not blanks
  for (const char c : text) {
    if (is_record_blank(c)) {
      blank_after_value = value_seen;
      continue;
    }
    if (c == ',') ++commas;
    blank_inside = blank_inside || blank_after_value;
    value_seen = true;
  }
  if (commas <= 5 && !blank_inside) return;
  const RecordPlaces cut = cut_record(text);
  if (cut.values.size() <= 6) return;
  if (!report_.shows("extra-values")) {
    report_.add(Severity::warning, "extra-values", forcing_shown_, 0, 0, {});
    return;
  }
  const std::string count = cut.values.size() < max_places ? std::to_string(cut.values.size())
                                                            : std::to_string(max_places) + " or more";
  report_.add(Severity::warning, "extra-values", forcing_shown_, line.number,
              static_cast<std::int64_t>(cut.values[6].column),
              st.when() + " has " + count +
                  " values: a run takes the first six and ignores the rest, so a column may be shifted");
}

void Checker::check_shift(const Statement& st) {
  if (st.ios == text::error_syntax) {
    const RecordPlaces cut = cut_record(st.lines.front().text);
    std::int64_t column = 0;
    std::string message;
    if (cut.open_quote) {
      if (!cut.values.empty()) column = static_cast<std::int64_t>(cut.values.back().column);
      message = st.what() + ": a value in quotation marks is not closed before the end of the file, so the "
                            "values after it stay empty";
    } else {
      // A repeat count of zero or a value too long: the values cut off are
      // reported with the place where the read stopped.
      return;
    }
    const long index = report_.add(Severity::error, "", forcing_shown_, st.first, column, message);
    if (reading_.cause < 0) {
      reading_.cause = index;
      reading_.cause_line = st.first;
    }
  } else if (st.last > st.first && reading_.cause < 0) {
    const RecordPlaces cut = cut_record(st.lines.front().text);
    std::string message;
    if (cut.open_quote) {
      message = st.what() + ": a value in quotation marks runs on over the end of the line (to line " +
                std::to_string(st.last) + ")";
    } else {
      message = st.what() + " has " + std::to_string(cut.values.size()) +
                " values and no slash: the read takes the missing ones from line " +
                std::to_string(st.second_line()) +
                ", whose own record is then lost, and the run's last row finds no values";
    }
    reading_.cause = report_.add(Severity::error, "", forcing_shown_, st.first, 0, message);
    reading_.cause_line = st.first;
  }
}

void Checker::check_numbers(const Statement& st) {
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t item = j + 2;
    double v = 0.0;
    const int status = text::free_read_real_status(st.e[item].full(), v);
    const auto name = [&] { return "value " + std::to_string(item + 1) + " (" + value_names[j] + ")"; };
    if (status != 0) {
      if (!report_number_fault(st, j, status)) break;
      continue;
    }
    // A warning of a kind no longer shown is only counted.
    const auto warn = [&](const char* kind, const auto& message) {
      if (!report_.shows(kind)) {
        report_.add(Severity::warning, kind, forcing_shown_, 0, 0, {});
      } else {
        report_.add(Severity::warning, kind, forcing_shown_, st.line_of(item), st.column_of(item),
                    st.when() + ": " + name() + message());
      }
    };
    if (std::isnan(v)) {
      warn("not-a-number", [] { return std::string(" is NaN"); });
    } else if (std::isinf(v)) {
      warn("infinite", [] { return std::string(" is infinite"); });
    } else if (is_missing_marker(v)) {
      warn("missing-marker", [&] {
        return " = " + number_text(v) + " looks like a missing-value marker; the run takes it as a number";
      });
    } else if (v < 0 && (j == 0 || j == 3)) {
      warn("negative", [&] { return " = " + number_text(v) + " is negative"; });
    }
    if (st.may_be_long(item)) {
      const Statement::Place* p = st.place_of(item);
      if (p != nullptr && p->place.text.size() > 30) {
        warn("long-value", [&] {
          return " has " + std::to_string(p->place.text.size()) + " characters; only its first 30 are converted";
        });
      }
    }
  }
}

bool Checker::report_number_fault(const Statement& st, std::size_t j, int status) {
  const std::size_t item = j + 2;
  const std::string name = "value " + std::to_string(item + 1) + " (" + value_names[j] + ")";
  ++forcing_errors_;
  if (reading_.cause >= 0) reading_.fault_after_cause = true;
  const int number = status == text::status_eof ? text::error_eof : status;
  const Statement::Place* p = st.place_of(item);
  bool cut_by_slash = false;
  std::string why;
  if (st.e[item].trimmed() == "===") {
    if (p != nullptr && p->place.null_value) {
      why = name + " is empty";
    } else if (st.stop_column() != 0 && item >= st.places().size()) {
      // Every later value is cut off at the same place: one finding.
      std::string names = value_names[j];
      for (std::size_t later = j + 1; later < 4; ++later) names += std::string(", ") + value_names[later];
      why = (j == 3 ? name + " is" : "values " + std::to_string(item + 1) + " to 6 (" + names + ") are") +
            " cut off by " + st.stop_what() + " at line " + std::to_string(st.stop_line()) + ", column " +
            std::to_string(st.stop_column());
      cut_by_slash = true;
    } else {
      why = name + " is missing";
    }
  } else if (number == text::error_eof) {
    why = name + " holds nothing but blanks";
  } else {
    why = name + " " + quoted(st.e[item].trimmed()) + " is not a number";
  }
  report_.add(Severity::error, "conversion", forcing_shown_, st.line_of(item), st.column_of(item),
              st.when() + ": " + why + "; a run ends with: " +
                  run_report(number, run::unit_internal, run::internal_read_name));
  return !cut_by_slash;
}

void Checker::check_texts(const Statement& st) {
  for (std::size_t j = 0; j < 2; ++j) {
    if (st.e[j].trimmed() != "===") continue;
    if (!report_.shows("empty-date")) {
      report_.add(Severity::warning, "empty-date", forcing_shown_, 0, 0, {});
      continue;
    }
    report_.add(Severity::warning, "empty-date", forcing_shown_, st.first, st.column_of(j),
                st.what() + ": the " + (j == 0 ? "date" : "time") +
                    " text is empty or cut off; the step shows \"===\"");
  }
}

void Checker::check_interval(const Statement& st) {
  Intervals& in = reading_.intervals;
  std::int64_t seconds = 0;
  if (!parse_date_time(st.e[0].trimmed(), st.e[1].trimmed(), seconds)) {
    in.have_previous = false;
    return;
  }
  if (in.have_previous && mpara_.read) {
    ++in.count;
    const std::int64_t apart = seconds - in.previous_time;
    if (apart != static_cast<std::int64_t>(kelvara_read_nml::dtype) * 60) {
      if (in.wrong == 0) in.first_wrong = apart;
      in.all_alike = in.all_alike && apart == in.first_wrong;
      if (in.kept.size() < shown_per_kind) in.kept.push_back({st.first, in.previous_line, apart});
      ++in.wrong;
    }
  }
  in.have_previous = true;
  in.previous_time = seconds;
  in.previous_line = st.first;
}

void Checker::report_intervals() {
  // One finding when every interval is the same wrong one.
  const Intervals& in = reading_.intervals;
  if (in.wrong == 0) return;
  const std::string dtype_text = "DTYPE = " + std::to_string(kelvara_read_nml::dtype) + " minutes" +
                                 (mpara_.is_set[v_dtype] ? "" : " (not set)");
  if (in.wrong == in.count && in.all_alike && in.first_wrong > 0) {
    report_.add(Severity::warning, "", shown("model_param.nml"), mpara_line(v_dtype), 0,
                dtype_text + ", but the records of " + forcing_shown_ + " are " + minutes_text(in.first_wrong) +
                    " apart");
    return;
  }
  for (const Interval& w : in.kept) {
    report_.add(Severity::warning, "interval", forcing_shown_, w.line, 0,
                "the date and time are " + minutes_text(w.seconds) + " after those of line " +
                    std::to_string(w.previous_line) + ", not " + dtype_text);
  }
  for (std::int64_t more = static_cast<std::int64_t>(in.kept.size()); more < in.wrong; ++more) {
    report_.add(Severity::warning, "interval", forcing_shown_, 0, 0, {});
  }
}

// ---------------------------------------------------------------------------
// The selection of each step's forcing row.

// The row that step `step` selects, by the run's arithmetic: with
// `conv_step` = dtype / (cal_step / 60) and `per_record` =
// (dtype * 60) / cal_step, both nonzero.
std::int32_t select_row(std::int32_t step, std::int32_t conv_step, std::int32_t per_record) {
  if (step % conv_step == 1) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(step) + 1) / per_record);
  }
  return step / per_record;
}

SelectionPlan plan_selection(std::int32_t ttime, std::int32_t dtype, std::int32_t cal_step) {
  SelectionPlan plan;
  if (ttime < 1) return plan;  // no step selects a row
  const std::int32_t step_minutes = cal_step / 60;
  if (step_minutes == 0) {
    plan.fault = SelectionPlan::Fault::step_of_no_minutes;
    return plan;
  }
  const std::int64_t dtype_seconds = static_cast<std::int64_t>(dtype) * 60;
  if (dtype_seconds > std::numeric_limits<std::int32_t>::max() ||
      dtype_seconds < std::numeric_limits<std::int32_t>::min()) {
    plan.fault = SelectionPlan::Fault::dtype_overflow;
    return plan;
  }
  plan.conv_step = dtype / step_minutes;
  plan.per_record = static_cast<std::int32_t>(dtype_seconds) / cal_step;
  if (plan.conv_step == 0 || plan.per_record == 0) {
    plan.fault = SelectionPlan::Fault::no_steps_per_record;
    return plan;
  }
  // The rows selected never decrease from one step to the next (either form
  // of the row is at most the next step's), so the rows never used are the
  // gaps between them and the rows after the last.
  std::int32_t highest = 0;
  for (std::int32_t step = 1; step <= ttime; ++step) {
    const std::int32_t row = select_row(step, plan.conv_step, plan.per_record);
    if (row < 1 || row > ttime) {
      if (plan.bad_steps++ == 0) {
        plan.first_bad_step = step;
        plan.first_bad_row = row;
      }
      continue;
    }
    if (row > highest + 1) {
      if (plan.unused == 0) plan.first_unused = highest + 1;
      plan.unused += row - highest - 1;
    }
    highest = std::max(highest, row);
  }
  if (plan.bad_steps > 0) {
    plan.fault = SelectionPlan::Fault::row_outside;
    plan.unused = 0;
    plan.first_unused = 0;
    return plan;
  }
  if (highest < ttime) {
    if (plan.unused == 0) plan.first_unused = highest + 1;
    plan.unused += ttime - highest;
  }
  return plan;
}

void Checker::check_selection() {
  using kelvara_read_nml::cal_step;
  using kelvara_read_nml::dtype;
  if (ttime_ < 1) return;  // no step selects a row
  const SelectionPlan& plan = selection_;
  const std::string file = shown("model_param.nml");
  const std::string cal = "CAL_STEP = " + std::to_string(cal_step) + (mpara_.is_set[v_cal_step] ? "" : " (not set)");
  const std::string dt = "DTYPE = " + std::to_string(dtype) + (mpara_.is_set[v_dtype] ? "" : " (not set)");
  const auto fault = [&](std::size_t at, const std::string& message) {
    selection_fault_ = true;
    report_.add(Severity::error, "", file, mpara_line(at), 0,
                message + "; a run stops at step 1 with \"Error! step 1: ...\" (exit status 1)");
  };
  switch (plan.fault) {
    case SelectionPlan::Fault::step_of_no_minutes:
      return fault(v_cal_step, cal + " gives a model step of 0 minutes (it must be 60 seconds or more)");
    case SelectionPlan::Fault::dtype_overflow: return fault(v_dtype, dt + " is too large (DTYPE * 60 overflows)");
    case SelectionPlan::Fault::no_steps_per_record:
      return fault(v_dtype, dt + " and " + cal + " give 0 model steps per forcing record");
    case SelectionPlan::Fault::row_outside:
      selection_fault_ = true;
      report_.add(Severity::error, "", file, mpara_line(v_dtype), 0,
                  dt + " and " + cal + " make step " + std::to_string(plan.first_bad_step) + " select row " +
                      std::to_string(plan.first_bad_row) + ", which the forcing file does not have (rows 1 ... " +
                      std::to_string(ttime_) + "; " + std::to_string(plan.bad_steps) +
                      " steps affected); a run stops with \"Error! step " + std::to_string(plan.first_bad_step) +
                      ": ...\" (exit status 1)");
      return;
    case SelectionPlan::Fault::none: break;
  }
  if (cal_step % 60 != 0 && plan.conv_step != plan.per_record) {
    report_.add(Severity::warning, "", file, mpara_line(v_cal_step), 0,
                cal + " is not a whole number of minutes: the selection counts " +
                    std::to_string(plan.conv_step) + " steps per record in one place and " +
                    std::to_string(plan.per_record) + " in the other");
  }
  if (plan.unused > 0) {
    report_.add(Severity::warning, "", file, mpara_line(v_dtype), 0,
                dt + " and " + cal + " give " + std::to_string(plan.per_record) +
                    " model steps per forcing record, but the run has one step per record (" +
                    std::to_string(ttime_) + " steps): " +
                    (plan.unused == 1 ? std::string("1 row of the forcing file is never used, at line ")
                                      : std::to_string(plan.unused) +
                                            " rows of the forcing file are never used, the first at line ") +
                    std::to_string(unused_line_) + " of " + forcing_shown_);
  }
}

const char* Checker::input_at(const Identity& id) const {
  if (!id.regular) return nullptr;
  if (id.same(identity_of("file_path.nml"))) return "file_path.nml";
  if (id.same(identity_of("model_param.nml"))) return "model_param.nml";
  if (id.same(identity_of(kelvara_read_nml::data_path(kelvara_read_nml::infile, "_i.csv")))) return "the forcing file";
  if (id.same(identity_of("log.txt"))) return "log.txt";
  return nullptr;
}

void Checker::check_results_path() {
  using kelvara_read_nml::outfile;
  const std::string ofpath = kelvara_read_nml::data_path(outfile, "_o.csv");
  std::string padded = ofpath;
  if (padded.size() < 100) padded.resize(100, ' ');
  results_record_ = "Could noe create a file : " + trim_both(padded);

  std::string full_name;
  std::string why;
  std::size_t at = v_outfile;
  if (!fpath_.is_set[v_outfile]) {
    why = "OUTFILE is not set in group &FPATH, so the results path is no file name";
  } else if (!run::full_file_name(ofpath, full_name) || full_name.find('\0') != std::string::npos) {
    why = "the results path is no valid file name";
    if (!fpath_.is_set[v_fname]) at = v_fname;
  } else {
    const std::size_t slash = full_name.rfind('/');
    const std::string dir = slash == 0 ? "/" : full_name.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      why = "the results directory " + dir + " (OUTFILE) does not exist";
    } else if (!S_ISDIR(st.st_mode)) {
      why = "the results directory " + dir + " (OUTFILE) is not a directory";
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      why = "the results directory " + dir + " (OUTFILE) is not writable";
    } else if (::stat(full_name.c_str(), &st) == 0 &&
               (S_ISDIR(st.st_mode) || ::access(full_name.c_str(), W_OK) != 0)) {
      why = "the results file " + full_name + " cannot be replaced";
    } else if (const char* input = input_at(identity_of(ofpath)); input != nullptr) {
      // The run refuses it with a record that says why, before its usual one.
      results_record_ = std::string("the results file is the same file as ") + input + " " + results_record_;
      why = "the results file " + full_name + " leads to the same file as " + input +
            ", which a run leaves as it is";
    } else {
      return;
    }
  }
  results_fault_ = true;
  report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(at), 0,
              why + "; a run ends its log.txt with \"" + results_record_ +
                  "\" and stops with exit status 1");
}

Checker::Ending Checker::predicted_ending(const ChildOutcome& child) const {
  // The earliest stage that fails, in the run's order.
  const auto fails = [](int status, std::string text) { return Ending{true, false, status, std::move(text)}; };
  const Ending unknown{false, true, 0, {}};
  const auto child_fault = [&](int stage) {
    return child.started && child.stages_done <= stage && (!child.exited || child.status != 0);
  };
  const auto from_child = [&] {
    if (!child.exited) return fails(-1, "the run is ended by signal " + std::to_string(child.signal));
    return fails(child.status, shown_ending(child));
  };
  const auto missing_file = [&](const std::string& report) {
    return fails(report.find("(24)") != std::string::npos ? 24 : 9, report);
  };
  if (log_fault_) return fails(1, log_ending_);
  if (!descriptor_ending_.empty()) return fails(30, descriptor_ending_);
  if (unread_stage_ == stage_fpath) return unknown;
  if (fpath_missing_) return missing_file(fpath_missing_report_);
  if (child_fault(stage_fpath)) return from_child();
  if (mpara_missing_) return missing_file(mpara_missing_report_);
  if (unread_stage_ == stage_mpara) return unknown;
  if (child_fault(stage_mpara)) return from_child();
  if (!forcing_refusal_.empty()) return fails(1, forcing_refusal_);
  if (child_fault(stage_forcing)) return from_child();
  if (unread_stage_ == stage_forcing) return unknown;
  if (results_fault_) return fails(1, results_record_ + " (in log.txt)");
  if (child_fault(stage_steps)) return from_child();
  return {};
}

void Checker::finish(const ChildOutcome& child) {
  const Ending ending = predicted_ending(child);
  if (ending.fails && report_.errors() == 0) {
    report_.add(Severity::error, "", "", 0, 0, "a run fails, and its cause was not located: " + ending.text);
  }
  report_.write(out_);
  out_ << "kelvara-check: " << report_.errors() << (report_.errors() == 1 ? " error, " : " errors, ")
       << report_.warnings() << (report_.warnings() == 1 ? " warning" : " warnings");
  if (ending.unknown) {
    out_ << "; how a run ends depends on what it reads from " << escaped(unread_name_)
         << ", which the check does not read\n";
  } else if (ending.fails) {
    out_ << "; a run would end with exit status " << ending.status << ": " << escaped(ending.text) << '\n';
  } else {
    out_ << "; a run would succeed\n";
  }
}

bool Checker::check_reach() {
  std::string full_name;
  if (!run::full_file_name("log.txt", full_name)) {
    log_fault_ = true;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                std::string(full_name.size() > run::max_full_name
                                ? "the full name of log.txt has more than 4096 characters"
                                : "the working directory cannot be named") +
                    ", so a run cannot create log.txt: it prints \"Could not create a file : log.txt\" and stops "
                    "with exit status 1 before reading anything");
    return true;
  }
  const std::string limit = "the limit of " + std::to_string(descriptors_.run_limit) + " open files";
  if (descriptors_.run_free() <= 0) {
    log_fault_ = true;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                limit + " leaves a run no descriptor for log.txt: it prints \"Could not create a file : "
                        "log.txt\" and stops with exit status 1 before reading anything");
    return true;
  }
  check_log_file();
  if (!log_fault_ && descriptors_.run_free() == 1) {
    descriptor_ending_ = run_report(30, run::unit_file_path, full("file_path.nml"));
    report_.add(Severity::error, "", shown("file_path.nml"), 0, 0,
                limit + " leaves a run no descriptor for this file beside log.txt; a run ends with: " +
                    descriptor_ending_);
    return true;
  }
  return false;
}

bool Checker::start_child(RunningStages& stages) {
  struct stat st {};
  fpath_missing_ = ::stat("file_path.nml", &st) != 0 && errno == ENOENT;
  mpara_missing_ = ::stat("model_param.nml", &st) != 0 && errno == ENOENT;
  if (fpath_missing_ || !read_once_kind("file_path.nml").empty()) return true;
  stages = start_stages({.mpara = !mpara_missing_ && read_once_kind("model_param.nml").empty()}, descriptors_);
  if (stages.pid >= 0) return true;
  std::cerr << "kelvara-check: the check could not be made: the reading stages cannot be started ("
            << std::strerror(errno) << ")\n";
  return false;
}

void Checker::check_files() {
  using namespace kelvara_read_nml;
  // The groups as kelvara_read_nml reads them (its reads keep their
  // descriptions to themselves).
  const std::array<text::GroupVariable, 3> fpath_vars{{
      {"FNAME", text::GroupVariable::Kind::text, fname.span()},
      {"INFILE", text::GroupVariable::Kind::text, infile.span()},
      {"OUTFILE", text::GroupVariable::Kind::text, outfile.span()},
  }};
  const std::array<text::GroupVariable, 8> mpara_vars{{
      {"DELT_T", text::GroupVariable::Kind::integer, {}, &delt_t},
      {"DTYPE", text::GroupVariable::Kind::integer, {}, &dtype},
      {"CAL_STEP", text::GroupVariable::Kind::integer, {}, &cal_step},
      {"INALG_S", text::GroupVariable::Kind::real, {}, nullptr, &inalg_s},
      {"GRALG_S", text::GroupVariable::Kind::real, {}, nullptr, &gralg_s},
      {"CAPALG_S", text::GroupVariable::Kind::real, {}, nullptr, &capalg_s},
      {"VOLALG_S", text::GroupVariable::Kind::real, {}, nullptr, &volalg_s},
      {"ABSTMP", text::GroupVariable::Kind::real, {}, nullptr, &abstmp},
  }};
  bool missing = false;
  const bool fpath_ok = check_group_file("file_path.nml", run::unit_file_path, {"FPATH", fpath_vars},
                                         fpath_, missing);
  missing = false;
  const bool mpara_ok = check_group_file("model_param.nml", run::unit_model_param,
                                         {"MPARA", mpara_vars}, mpara_, missing);
  if (fpath_ok) {
    for (std::size_t i = 0; i < fpath_names.size(); ++i) {
      if (!fpath_.is_set[i]) {
        report_.add(Severity::warning, "", shown("file_path.nml"), 0, 0,
                    std::string(fpath_names[i]) + " is not set in group &FPATH");
      }
    }
  }
  if (mpara_ok) check_parameters();
  if (fpath_ok) {
    check_forcing();
    if (forcing_read_ && mpara_ok) check_selection();
    check_results_path();
  } else {
    report_.note(shown("file_path.nml"), 0, 0,
                 "the forcing file and the results directory are not checked until group &FPATH reads");
  }
}

int Checker::run() {
  descriptors_ = take_descriptors();
  if (check_reach()) {
    finish({});
    return status_fails;
  }
  if (descriptors_.own_free() < needed_descriptors) {
    std::cerr << "kelvara-check: the check could not be made: the limit of " << descriptors_.own_limit
              << " open files leaves it too few descriptors (it needs " << needed_descriptors
              << " beside the standard ones)\n";
    return status_unusable;
  }
  // The child starts first, while the configuration holds its initial
  // contents, and runs beside the checks below; without descriptors for
  // both, it ends before the checker reads.
  RunningStages stages;
  if (!start_child(stages)) return status_unusable;
  ChildOutcome child;
  if (stages.in_memory) child = collect_stages(stages);
  check_files();
  finish(stages.in_memory ? child : collect_stages(stages));
  if (report_.errors() > 0) return status_fails;
  if (report_.warnings() > 0) return status_warnings;
  return status_clean;
}

}  // namespace

int check_directory(const std::string& shown_prefix, std::ostream& out) {
  try {
    Checker checker(shown_prefix, out);
    return checker.run();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::cerr << "kelvara-check: the check could not be made: not enough memory\n";
  return status_unusable;
}

}  // namespace check
