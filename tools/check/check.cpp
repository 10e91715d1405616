// The check of a working directory: the run's reading stages in a child for its own ending, then located
// causes.
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "checker.h"
#include "kelvara_growth.h"
#include "kelvara_read_nml.h"
#include "parameter_rule_text.h"
#include "results_columns.h"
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
    case Severity::error:
      line += "error: ";
      break;
    case Severity::warning:
      line += "warning: ";
      break;
    case Severity::note:
      line += "note: ";
      break;
  }
  line += d.message;
  // Escaping comes last, over the whole text, so a line break inside a file name or a message
  // cannot split one finding over two lines of the report.
  return escaped(line);
}

// Makes control bytes visible and copies the rest. Bytes from 0x80 up pass unchanged, so UTF-8
// names stay readable. A backslash of the input is copied as it is: the result is meant for
// reading, not for turning back into the input.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where plain char is signed, a byte from 0x80 up would be negative: it would fall below 0x20
    // here and give a negative index into the digits below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // Two digits per byte, high half first: 0x1b gives digits[1] and digits[11], so \x1b.
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
      }
    }
  }
  return out;
}

// Puts quotes around the text and nothing more: a quote inside it stays as it is, and control
// bytes are left to escaped().
std::string quoted(std::string_view s) {
  std::string text;
  text.reserve(s.size() + 2);
  text.push_back('"');
  text.append(s);
  text.push_back('"');
  return text;
}

// NaN and the infinities are spelled here because std::to_chars would write nan and inf. The
// buffer needs no check for room: the shortest form of a double takes far fewer than 64
// characters.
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

// The comparison is exact, so -999.5 is no marker, and neither is NaN, which equals nothing. The
// list is not symmetric: -999 is in it, 999 is not.
bool is_missing_marker(double v) {
  static constexpr std::array<double, 7> markers{-999.0, -9999.0, -99999.0, -999999.0,
                                                 9999.0, 99999.0, 999999.0};
  return std::find(markers.begin(), markers.end(), v) != markers.end();
}

// Whole minutes are given as minutes, anything else stays in seconds so that nothing is rounded:
// 3600 gives "60 minutes", 90 gives "90 seconds", and 0 gives "0 minutes".
std::string minutes_text(std::int64_t seconds) {
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

// `missing` is the caller's wording for a name that is not there. ENOTDIR counts as that too: a
// part of the path that should be a directory is something else, so nothing can exist below it.
std::string unreachable(const std::string& what, int error, const char* missing) {
  if (error == ENOENT || error == ENOTDIR) return what + " " + missing;
  if (error == ELOOP) return what + " cannot be resolved: its symbolic links form a loop";
  return what + " cannot be reached (" + std::strerror(error) + ")";
}

// Finds out without opening or creating anything whether a file of this name could be written, and
// returns the rest of a sentence about it, or an empty text when nothing was found against it. For
// a name that does not exist the parent directory is not looked at: check_log_file and
// check_results_path test it themselves.
std::string creation_refused(const std::string& full_name) {
  struct stat st {};
  if (::stat(full_name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    return ::access(full_name.c_str(), W_OK) != 0 ? "cannot be replaced" : "";
  }
  // Kept at once, since the calls that follow may change errno.
  const int error = errno;
  // With an empty subject the sentence begins with a blank, which substr(1) drops; EACCES leaves
  // "cannot be reached (...)", ready to follow the caller's own subject.
  if (error != ENOENT) return unreachable("", error, "").substr(1);
  // A link to nothing is created where it leads, when that can be.
  if (::lstat(full_name.c_str(), &st) == 0) {
    std::string target(4096, '\0');
    const ssize_t size = ::readlink(full_name.c_str(), target.data(), target.size());
    if (size <= 0) return "cannot be created";
    target.resize(static_cast<std::size_t>(size));
    // A relative target counts from the directory of the link, not from the working directory:
    // /data/log.txt leading to logs/a.txt becomes /data/logs/a.txt.
    if (target[0] != '/') target = full_name.substr(0, full_name.rfind('/') + 1) + target;
    // The lower bound of 1 keeps the root: for /a.txt the last slash is at 0, and the directory
    // must be "/" and not an empty name.
    const std::string dir = target.substr(0, std::max<std::size_t>(target.rfind('/'), 1));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "leads to " + target + ", which cannot be created";
  }
  return "";
}

// Warns about the file and remembers the first such stage, which predicted_ending turns into an
// unknown ending. Later files are still warned about but do not replace it, so the callers must
// come in the order of the run's stages, as check_files has them.
void Checker::report_read_once(const std::string& shown_name, const std::string& kind, int stage) {
  if (unread_stage_ < 0) {
    unread_stage_ = stage;
    unread_name_ = shown_name;
  }
  report_.add(Severity::warning, "", shown_name, 0, 0,
              "the file is " + kind +
                  ": a run reads what comes from it once, so the check does not read it "
                  "and leaves it for the run");
}

// Tries the causes one after another and stops at the first, so log.txt gets at most one error
// here. log_fault_ makes predicted_ending answer with log_ending_ before it looks at any later
// stage; the first two causes put their own record in front of the text that log_ending_ already
// holds.
void Checker::check_log_file() {
  // The run creates log.txt first; nothing else happens when that fails.
  const std::string stops = "and stops with exit status 1 before reading anything";
  const Identity log = identity_of("log.txt");
  for (const char* input : {"file_path.nml", "model_param.nml"}) {
    // Compared by identity and not by name, since a link can make log.txt and an input one file.
    if (!log.same(identity_of(input))) continue;
    log_fault_ = true;
    log_ending_ = std::string("log.txt is the same file as ") + input + " " + log_ending_;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                std::string("log.txt leads to the same file as ") + input +
                    ": a run leaves both as they are, prints \"" + log_ending_ + "\" " + stops);
    return;
  }
  if (locked_elsewhere(log)) {
    log_fault_ = true;
    log_ending_ = "another run is using this directory: log.txt is locked " + log_ending_;
    report_.add(
        Severity::error, "", shown("log.txt"), 0, 0,
        "another process holds the lock of log.txt (a run in this directory): a second run prints \"" +
            log_ending_ + "\" " + stops);
    return;
  }
  std::string refused = creation_refused(full("log.txt"));
  // Write access to the directory matters just when log.txt is not there yet: an existing file can
  // be rewritten in a directory that takes no new ones.
  if (refused.empty() && ::access(".", W_OK | X_OK) != 0 && ::access("log.txt", F_OK) != 0) {
    refused = "cannot be created in this directory";
  }
  if (refused.empty()) return;
  log_fault_ = true;
  // These three texts get one general sentence. The others, such as "leads to ..." or "cannot be
  // reached ...", carry details and are written so that they can follow the name log.txt.
  const bool plain = refused == "is a directory" || refused == "cannot be replaced" ||
                     refused == "cannot be created in this directory";
  report_.add(Severity::error, "", shown("log.txt"), 0, 0,
              (plain ? std::string("a run cannot create log.txt in this directory") : "log.txt " + refused) +
                  ": it prints \"Could not create a file : log.txt\" " + stops);
}

// Gives true when the group was read without a fault; each other way out has put a finding into
// the report. The tests go from the name to the contents, and the first that fails ends them.
// `missing` is set for a file that does not exist and is not cleared here, so a caller that uses
// one variable twice resets it between the calls.
bool Checker::check_group_file(const char* file, int unit, const text::GroupDescription& group,
                               GroupCheck& result, bool& missing) {
  const std::string full_name = full(file);
  // Must come before anything opens the file: reading it here would take away what the run is to
  // read.
  if (const std::string kind = read_once_kind(file); !kind.empty()) {
    report_read_once(shown(file), kind, unit == run::unit_file_path ? stage_fpath : stage_mpara);
    return false;
  }
  struct stat st {};
  // Handles refusals other than a missing file, such as a directory on the way that may not be
  // searched. ENOENT goes on to the branch below, where what a run does depends on whether it can
  // create the file.
  if (::stat(file, &st) != 0 && errno != ENOENT) {
    // The run's opening meets the same refusal.
    const int error = errno;
    report_.add(Severity::error, "", shown(file), 0, 0,
                unreachable("the file", error, "does not exist") +
                    "; a run ends with: " + run_report(error == EACCES ? 9 : 30, unit, full_name));
    return false;
  }
  if (::stat(file, &st) != 0) {
    missing = true;
    // A run creates the missing file empty and then meets its end; where it
    // cannot create the file, the opening fails.
    const bool creatable = ::access(".", W_OK | X_OK) == 0;
    // A file that can be created is then empty, so the run meets its end (24); otherwise the
    // opening itself fails (9). The text is kept for predicted_ending, which finds the status
    // again by looking for "(24)" in it.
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
    // Status 24 is the end of the file. For a file with no lines the line is set to 0, so that
    // format() names the file without pointing at a line it does not have.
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

namespace {

// One line of the rule of the parameters' values: what the parameter must
// be, and the parameter it should exceed (empty for none).
struct ParameterRule {
  std::string name;
  bool positive = false;
  std::string above;
};

// The rule built in (python/kelvara/parameter_rule.tsv), parsed once.
const std::vector<ParameterRule>& parameter_rule() {
  // A static local: the table is parsed at the first call, and later calls return a reference to
  // the same vector.
  static const std::vector<ParameterRule> rule = [] {
    std::vector<ParameterRule> out;
    std::string_view text = parameter_rule_text;
    bool header = true;
    while (!text.empty()) {
      // The last line may lack its line break; then `end` is npos, substr takes the rest and the
      // whole text is removed, which ends the loop.
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string_view> fields;
      // Cuts the line at its tabs, and what remains after the last tab is pushed below: "A", tab,
      // "positive", tab, "-" gives three fields. An empty field between two tabs is kept, so the
      // positions of the others hold.
      for (std::size_t at; (at = line.find('\t')) != std::string_view::npos; line.remove_prefix(at + 1)) {
        fields.push_back(line.substr(0, at));
      }
      fields.push_back(line);
      // The first line that is neither empty nor a # comment holds the headings and gives no rule.
      if (header) {
        header = false;
        continue;
      }
      if (fields.size() < 3) throw std::runtime_error("parameter rule: a line with too few fields");
      // Any second field but "positive" asks for no sign, and "-" in the third means that there is
      // nothing to exceed. Fields after the third are ignored.
      out.push_back(
          {std::string(fields[0]), fields[1] == "positive", fields[2] == "-" ? "" : std::string(fields[2])});
    }
    return out;
  }();
  return rule;
}

}  // namespace

// Everything found here is a warning, so values alone do not turn the check's result into an
// error. Call it after group &MPARA has been read: it uses the values in config_ together with
// mpara_, which knows which names were set.
void Checker::check_parameters() {
  const kelvara_read_nml::ModelParameters& p = config_.parameters;
  const double inalg_s = p.inalg_s, gralg_s = p.gralg_s, capalg_s = p.capalg_s;
  const std::string file = shown("model_param.nml");
  // DELT_T is read and kept but used by nothing: leaving it out changes nothing.
  for (std::size_t i = 0; i < mpara_vars_.size(); ++i) {
    if (i != v_delt_t && !mpara_.is_set[i]) {
      report_.add(Severity::warning, "", file, 0, 0,
                  mpara_name(i) + " is not set in group &MPARA; it stays 0");
    }
  }
  // Asked just for a rate that the file sets. One left out is 0 as well, but the loop above has
  // already warned about it.
  if (mpara_.is_set[v_gralg_s] && gralg_s == 0.0) {
    report_.add(Severity::warning, "", file, mpara_line(v_gralg_s), 0,
                "GRALG_S = 0: the growth rate is zero, so no model grows");
  }
  const auto value_of = [this](std::size_t i) { return *mpara_vars_[i].real; };
  // The parameters' rule: finite values, more than 0 where it says so; the
  // Python interface and kelvara-sweep refuse a set that breaks it.
  const auto taken = [&](std::size_t i) {
    const double v = value_of(i);
    for (const ParameterRule& r : parameter_rule()) {
      if (place_of(mpara_vars_, r.name) == i) return std::isfinite(v) && (!r.positive || v > 0);
    }
    return std::isfinite(v);
  };
  for (const ParameterRule& r : parameter_rule()) {
    const std::size_t i = place_of(mpara_vars_, r.name);
    const double v = value_of(i);
    // Values that are not finite are left to the last loop of this method, so that NaN or
    // -Infinity gets one warning and not two.
    if (r.positive && std::isfinite(v) && !(v > 0)) {
      report_.add(Severity::warning, "", file, mpara_line(i), 0,
                  r.name + " = " + number_text(v) +
                      " is not more than 0: the models give no count of cells for it (kelvara-sweep and the "
                      "Python interface refuse it)");
    }
  }
  // Equal values are reported too: 5 is not above 5.
  if (taken(v_capalg_s) && taken(v_inalg_s) && !(capalg_s > inalg_s)) {
    // Points at CAPALG_S if the file sets it; otherwise its 0 has no line, and INALG_S is the
    // value to show.
    const std::size_t at = mpara_.is_set[v_capalg_s] ? v_capalg_s : v_inalg_s;
    report_.add(Severity::warning, "", file, mpara_line(at), 0,
                "CAPALG_S = " + number_text(capalg_s) + " is not above INALG_S = " + number_text(inalg_s) +
                    ": the carrying capacity must exceed the initial cell concentration for "
                    "logistic growth (XM, XMD, XMDF)");
  }
  for (std::size_t i = 0; i < mpara_vars_.size(); ++i) {
    // The kind is asked before the value is read, since `real` is the member to use for variables
    // of that kind.
    if (mpara_vars_[i].kind != text::GroupVariable::Kind::real) continue;
    const double v = *mpara_vars_[i].real;
    if (!std::isfinite(v)) {
      report_.add(Severity::warning, "", file, mpara_line(i), 0,
                  mpara_name(i) + " = " + number_text(v) + " is not a finite number");
    }
  }
  check_result_columns();
}

namespace {

// The columns of the results file as the first steps with snow give them
// (32-bit reals, as the file holds them): at growth time 0 (a step that does
// not grow) and after one growth step, by the models themselves.
struct FirstResults {
  // Indexed by model, then by step: [m][0] before growth, [m][1] after one growth step. The
  // narrowing to 32 bits is part of the test: 1e39 is finite as a double but infinite as a float,
  // and 1e-50 becomes 0.
  std::array<std::array<float, 2>, kelvara_growth::Models::count> cell{}, biomass{};
};

FirstResults first_results(const kelvara_read_nml::ModelParameters& p) {
  FirstResults r;
  // One object goes through both steps, so the second continues from the state the first left; the
  // order of the loop over g must stay.
  kelvara_growth::Models models(p);
  kelvara_global::StepForcing f;
  f.swe = 1.0;
  f.swdown = 1.0;
  f.snfall = 0.0;
  for (std::size_t g = 0; g < 2; ++g) {
    // A temperature that is NaN neither counts nor resets the growth time;
    // then one at the threshold counts one growth step.
    f.sst = g == 0 ? std::numeric_limits<double>::quiet_NaN() : p.abstmp;
    models.step(f);
    for (std::size_t m = 0; m < kelvara_growth::Models::count; ++m) {
      const kelvara_global::ModelState* const state = &models.state(m);
      r.cell[m][g] = static_cast<float>(state->cell);
      r.biomass[m][g] = static_cast<float>(state->biomass);
    }
  }
  return r;
}

// The name of `model`'s results column of `quantity` as the statement of the results columns
// gives it, without its unit: cl-mal for cl-mal[cells*m-2].
std::string column_name(std::string_view model, std::string_view quantity) {
  const std::size_t at = output_csv::column_of(model, quantity);
  // all_columns is the answer for "not found" and no index into the table, so it must not reach
  // the next line.
  if (at == output_csv::all_columns) throw std::logic_error("no results column of " + std::string(model));
  const std::string_view name = output_csv::results_columns[at].name;
  // Without a bracket find gives npos, and the whole name is returned.
  return std::string(name.substr(0, name.find('[')));
}

}  // namespace

// Runs the first two steps with the parameters as read, sorts the columns into infinite, zero and
// negative, and gives at most one warning for each kind, naming all its columns and the parameter
// most likely behind them. The exact wording of the column list is used again below to choose that
// parameter.
void Checker::check_result_columns() {
  const kelvara_read_nml::ModelParameters& p = config_.parameters;
  const auto& models = kelvara_growth::Models::names;
  const FirstResults r = first_results(p);
  enum { infinite, zero, negative };
  std::array<std::string, 3> columns;
  std::array<int, 3> count{};
  std::array<bool, 3> cells{};   // a cell column is among them
  bool infinite_at_once = true;  // every infinite column is so before any growth
  // A column is infinite by its value after growth alone, but zero or negative only if both steps
  // are. So {3e38, infinity} is infinite and clears infinite_at_once, {0, 5} belongs to no kind,
  // and NaN passes every test without a match.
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
  for (std::size_t m = 0; m < models.size(); ++m) {
    sort(r.cell[m], column_name(models[m], "cell"), true);
    sort(r.biomass[m], column_name(models[m], "biomass"), false);
  }
  const std::string file = shown("model_param.nml");
  // `at` must be the index of a real variable. `from` completes "from the first ... on", and the
  // count of the kind chooses singular or plural.
  const auto warn = [&](int kind, std::size_t at, const char* state, const char* from) {
    const double value = *mpara_vars_[at].real;
    report_.add(Severity::warning, "", file, mpara_line(at), 0,
                mpara_name(at) + " = " + number_text(value) +
                    (count[kind] == 1 ? ": the results column " : ": the results columns ") + columns[kind] +
                    (count[kind] == 1 ? " is " : " are ") + state + " from the first " + from + " on");
  };
  if (count[infinite] > 0) {
    // Cells of mal alone pass the range by the growth rate; biomass alone by
    // the cell volume; anything else by the concentrations themselves.
    const bool by_rate = !infinite_at_once && columns[infinite] == "cl-mal, bio-mal";
    warn(infinite,
         by_rate           ? v_gralg_s
         : cells[infinite] ? v_inalg_s
                           : v_volalg_s,
         "infinite", infinite_at_once ? "step with snow" : "growth step");
  }
  // If a cell column is affected, the concentration is named, as biomass follows from it; if just
  // biomass is, the cell volume is.
  if (count[zero] > 0) warn(zero, cells[zero] ? v_inalg_s : v_volalg_s, "zero", "step with snow");
  if (count[negative] > 0)
    warn(negative, cells[negative] ? v_inalg_s : v_volalg_s, "negative", "step with snow");
}

// Tells which file of the run an identity belongs to, or null for none of them. The forcing file's
// name is built from config_, so group &FPATH must have been read before. The names returned are
// literals and need no freeing.
const char* Checker::input_at(const Identity& id) const {
  if (!id.file) return nullptr;
  if (id.same(identity_of("file_path.nml"))) return "file_path.nml";
  if (id.same(identity_of("model_param.nml"))) return "model_param.nml";
  if (id.same(identity_of(kelvara_read_nml::data_path(config_, config_.infile, "_i.csv"))))
    return "the forcing file";
  if (id.same(identity_of("log.txt"))) return "log.txt";
  return nullptr;
}

// Goes down a chain of causes in which the first that holds sets `why`; `at` is the variable whose
// line the error points to. A path with nothing against it leaves by the return inside the chain,
// so the lines at the end are reached with a cause in hand. Nothing is opened or created.
void Checker::check_results_path() {
  const std::string ofpath = kelvara_read_nml::data_path(config_, config_.outfile, "_o.csv");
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
    // For /out/a_o.csv this is /out; for a file directly below the root the slash is at 0, and the
    // directory is "/".
    const std::string dir = slash == 0 ? "/" : full_name.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      why = unreachable("the results directory " + dir + " (OUTFILE)", errno, "does not exist");
    } else if (!S_ISDIR(st.st_mode)) {
      why = "the results directory " + dir + " (OUTFILE) is not a directory";
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      why = "the results directory " + dir + " (OUTFILE) is not writable";
    } else if (const std::string refused = creation_refused(full_name); !refused.empty()) {
      why = "the results file " + full_name + " " + refused;
    } else if (const char* input = input_at(identity_of(ofpath)); input != nullptr) {
      // The run refuses it with a record that says why, before its usual one.
      results_record_ = std::string("the results file is the same file as ") + input + " " + results_record_;
      why = "the results file " + full_name + " leads to the same file as " + input +
            ", which a run leaves as it is";
    } else if (locked_elsewhere(identity_of(ofpath))) {
      results_record_ = "another run is writing the results file: it is locked " + results_record_;
      why = "another process holds the lock of the results file " + full_name +
            " (a run writing it), so a run leaves it as it is";
    } else {
      struct stat results {};
      // stat looks at the pipe without opening it, so the check itself does not wait. This is a
      // warning and sets no fault, as a run can still succeed once there is a reader.
      if (::stat(full_name.c_str(), &results) == 0 && S_ISFIFO(results.st_mode)) {
        report_.add(
            Severity::warning, "", shown("file_path.nml"), fpath_line(v_outfile), 0,
            "the results file " + full_name +
                " is a named pipe: a run waits until something reads from it, for ever if nothing does");
      }
      return;
    }
  }
  results_fault_ = true;
  report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(at), 0,
              why + "; a run ends its log.txt with \"" + results_record_ + "\" and stops with exit status 1");
}

// Joins what the checks found with what the child met. The order of the tests is the result: the
// first that holds is the ending, so a fault in a late stage is hidden by one in an earlier stage.
// Where a file was left unread and nothing before it fails, the answer is unknown.
Checker::Ending Checker::predicted_ending(const ChildOutcome& child) const {
  // The earliest stage that fails, in the run's order.
  const auto fails = [](int status, std::string text) {
    return Ending{true, false, status, std::move(text)};
  };
  const Ending unknown{false, true, 0, {}};
  const auto child_fault = [&](int stage) {
    // True if the child ended badly before it had finished `stage`. The earlier stages have been
    // asked by then, so the fault belongs to this one. A child that was not started shows no
    // fault.
    return child.started && child.stages_done <= stage && (!child.exited || child.status != 0);
  };
  const auto from_child = [&] {
    // A child ended by a signal has no exit status; -1 stands in its place.
    if (!child.exited) return fails(-1, "the run is ended by signal " + std::to_string(child.signal));
    return fails(child.status, shown_ending(child));
  };
  const auto missing_file = [&](const std::string& report) {
    // The stored report carries no separate status, so it is taken from the text: check_group_file
    // writes 24 or 9 for a missing file.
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
  // Nothing failed and nothing is unknown; finish() then says that a run would succeed.
  return {};
}

// Must be called once the checks are done and before the errors are counted for the exit status,
// because it may add one itself.
void Checker::finish(const ChildOutcome& child) {
  const Ending ending = predicted_ending(child);
  // A failure that the child met but no check explained must not pass as a clean directory. With
  // an error already in the report, the ending appears just in the summary line.
  if (ending.fails && report_.errors() == 0) {
    report_.add(Severity::error, "", "", 0, 0, "a run fails, and its cause was not located: " + ending.text);
  }
  report_.write(out_, quiet_);
  if (quiet_) return;
  out_ << "kelvara-check: " << report_.errors() << (report_.errors() == 1 ? " error, " : " errors, ")
       << report_.warnings() << (report_.warnings() == 1 ? " warning" : " warnings");
  if (ending.unknown) {
    out_ << "; how a run ends depends on what it reads from " << escaped(unread_name_)
         << ", which the check does not read\n";
  } else if (ending.fails) {
    // A half converted directory is asked about after this: it is an error of the check, but does
    // not by itself make a run fail.
    out_ << "; a run would end with exit status " << ending.status << ": " << escaped(ending.text) << '\n';
  } else if (half_converted_) {
    out_ << "; a run would succeed, on a directory half converted\n";
  } else {
    out_ << "; a run would succeed\n";
  }
}

// Tests what a run needs before it can read anything. True means that the checks end here and
// run() goes straight to finish(). A fault found by check_log_file gives false: the other files
// are still checked, while predicted_ending names the log fault as the ending.
bool Checker::check_reach() {
  std::string full_name;
  if (!run::full_file_name("log.txt", full_name)) {
    log_fault_ = true;
    // A refused name has two causes, told apart by the length that full_file_name left in
    // full_name.
    report_.add(
        Severity::error, "", shown("log.txt"), 0, 0,
        std::string(full_name.size() > run::max_full_name
                        ? "the full name of log.txt has more than 4096 characters"
                        : "the working directory cannot be named") +
            ", so a run cannot create log.txt: it prints \"Could not create a file : log.txt\" and stops "
            "with exit status 1 before reading anything");
    return true;
  }
  const std::string limit = "the limit of " + std::to_string(descriptors_.run_limit) + " open files";
  // Counted in descriptors free to a run: with 0 it cannot open log.txt, with 1 it opens log.txt
  // and has none left for file_path.nml, which is the case further down.
  if (descriptors_.run_free() <= 0) {
    log_fault_ = true;
    report_.add(Severity::error, "", shown("log.txt"), 0, 0,
                limit +
                    " leaves a run no descriptor for log.txt: it prints \"Could not create a file : "
                    "log.txt\" and stops with exit status 1 before reading anything");
    return true;
  }
  check_log_file();
  // With a log fault the run ends before it opens file_path.nml, so this ending would not be met.
  if (!log_fault_ && descriptors_.run_free() == 1) {
    descriptor_ending_ = run_report(30, run::unit_file_path, full("file_path.nml"));
    report_.add(Severity::error, "", shown("file_path.nml"), 0, 0,
                limit + " leaves a run no descriptor for this file beside log.txt; a run ends with: " +
                    descriptor_ending_);
    return true;
  }
  return false;
}

// False means just that the stages could not be started. True without a child is normal when
// file_path.nml is missing or can be read once only; `stages` then stays as the caller made it.
// The two flags set here are what predicted_ending asks about missing files.
bool Checker::start_child(RunningStages& stages) {
  struct stat st {};
  fpath_missing_ = ::stat("file_path.nml", &st) != 0 && errno == ENOENT;
  mpara_missing_ = ::stat("model_param.nml", &st) != 0 && errno == ENOENT;
  if (fpath_missing_ || !read_once_kind("file_path.nml").empty()) return true;
  stages =
      start_stages({.mpara = !mpara_missing_ && read_once_kind("model_param.nml").empty()}, descriptors_);
  if (stages.pid >= 0) return true;
  std::cerr << "kelvara-check: the check could not be made: the reading stages cannot be started ("
            << std::strerror(errno) << ")\n";
  return false;
}

// Checks just model_param.nml, in this process: no child is started, log.txt and the other files
// are not looked at, and no ending of a run is predicted. A group that does not read is an error;
// odd values give warnings.
int Checker::run_parameters() {
  // Each directory is read into a configuration of its own, as a run starts it.
  config_ = kelvara_read_nml::Configuration{};
  bool missing = false;
  if (check_group_file("model_param.nml", run::unit_model_param, {kelvara_read_nml::mpara_group, mpara_vars_},
                       mpara_, missing)) {
    check_parameters();
  }
  report_.write(out_, quiet_);
  if (!quiet_) {
    out_ << "kelvara-check: " << report_.errors() << (report_.errors() == 1 ? " error, " : " errors, ")
         << report_.warnings() << (report_.warnings() == 1 ? " warning" : " warnings")
         << " in the parameters of model_param.nml\n";
  }
  if (report_.errors() > 0) return status_fails;
  if (report_.warnings() > 0) return status_warnings;
  return status_clean;
}

namespace {

// The journal kelvara-forcing keeps in the working directory while it
// converts (its name and layout are kelvara-forcing's own: JOURNAL in
// python/kelvara/forcing/write.py, a JSON object with "state").
constexpr const char* conversion_journal = ".kelvara-forcing.journal";

// Whether the JSON text `text` gives its key "state" the value "done".
bool marked_done(std::string_view text) {
  const std::size_t key = text.find("\"state\"");
  if (key == std::string_view::npos) return false;
  // Seven characters: the five letters and their two quotes.
  std::size_t at = key + 7;
  const auto blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
      ++at;
  };
  blanks();
  if (at >= text.size() || text[at] != ':') return false;
  ++at;
  blanks();
  // `at` is at most the length of the text, so substr does not throw; a text cut short inside the
  // value compares unequal and counts as not done.
  return text.substr(at, 6) == "\"done\"";
}

}  // namespace

// No journal means that nothing is to be reported. lstat does not follow links, so a symbolic link
// of this name is not a regular file and cannot count as done.
void Checker::check_conversion_journal() {
  struct stat st {};
  if (::lstat(conversion_journal, &st) != 0) return;
  // A journal marked done is one whose new files count: only its clean-up
  // is left. Any other (pending, unreadable, not a regular file) is a
  // conversion stopped between its renames. A journal is small: a bounded
  // start of it holds the mark.
  bool done = false;
  if (S_ISREG(st.st_mode)) {
    // O_NONBLOCK keeps the check from waiting if the name has become a pipe since lstat looked at
    // it.
    const int fd = ::open(conversion_journal, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      std::string start(4096, '\0');
      const ssize_t got = ::read(fd, start.data(), start.size());
      ::close(fd);
      // A failed read gives -1 and is treated like an empty journal, so it is not marked done.
      start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      done = marked_done(start);
    }
  }
  // A kelvara-forcing that holds the directory's lock is converting it now
  // (and checks it before it marks its journal done): nothing is stopped.
  if (done || directory_locked(".")) return;
  half_converted_ = true;
  report_.add(
      Severity::error, "", shown(conversion_journal), 0, 0,
      "an interrupted kelvara-forcing left this directory half converted: run it again or with --recover");
}

// Keeps to the order of the run's stages, which report_read_once relies on. The forcing and
// results paths come from group &FPATH, so both wait for it; check_selection needs the forcing
// data and the parameters together.
void Checker::check_files() {
  check_conversion_journal();
  // The groups as the run reads them.
  bool missing = false;
  const bool fpath_ok = check_group_file("file_path.nml", run::unit_file_path,
                                         {kelvara_read_nml::fpath_group, fpath_vars_}, fpath_, missing);
  missing = false;
  const bool mpara_ok = check_group_file("model_param.nml", run::unit_model_param,
                                         {kelvara_read_nml::mpara_group, mpara_vars_}, mpara_, missing);
  if (fpath_ok) {
    for (std::size_t i = 0; i < fpath_vars_.size(); ++i) {
      if (!fpath_.is_set[i]) {
        report_.add(Severity::warning, "", shown("file_path.nml"), 0, 0,
                    std::string(fpath_vars_[i].name) + " is not set in group &FPATH");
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

// First what a run can reach, then the check's own needs, then the child and the checks. The exit
// status comes from the report: errors go before warnings, and status_unusable is for a check that
// could not be made.
int Checker::run() {
  descriptors_ = take_descriptors();
  if (check_reach()) {
    // The empty outcome stands for a child that was not started, so the ending comes from the
    // faults found so far.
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
  // The child is collected once, either here, before the checks, or after check_files, when it ran
  // beside them. finish() needs its outcome in both cases.
  if (stages.in_memory) child = collect_stages(stages);
  check_files();
  finish(stages.in_memory ? child : collect_stages(stages));
  if (report_.errors() > 0) return status_fails;
  if (report_.warnings() > 0) return status_warnings;
  return status_clean;
}

// Turns lack of memory into a message and status_unusable. Both handlers are empty on purpose:
// they fall through to the lines after the try block. Exceptions of other types go on to the
// caller.
int check_parameters_only(const std::string& shown_prefix, std::ostream& out, bool quiet) {
  try {
    Checker checker(shown_prefix, out, quiet);
    return checker.run_parameters();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::cerr << "kelvara-check: the check could not be made: not enough memory\n";
  return status_unusable;
}

// The same frame around the full check. Text may already have gone to `out` when memory runs out,
// so the status and not the output tells whether the check was completed.
int check_directory(const std::string& shown_prefix, std::ostream& out, bool quiet) {
  try {
    Checker checker(shown_prefix, out, quiet);
    return checker.run();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::cerr << "kelvara-check: the check could not be made: not enough memory\n";
  return status_unusable;
}

}  // namespace check
