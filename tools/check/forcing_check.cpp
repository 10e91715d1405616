// The forcing file as a run reads it, stage by stage, with each fault located; the selection of its rows.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "checker.h"
#include "column_statement.h"
#include "forcing/input_file.h"
#include "forcing/step_row.h"
#include "forcing_lines.h"
#include "kelvara_read_nml.h"
#include "text/fixed_text.h"
#include "text/free_read.h"

namespace check {

// ---------------------------------------------------------------------------
// The forcing file, stage by stage: its path and opening, the counting pass,
// the reading pass with each fault located, the intervals of the dates.

std::string Checker::forcing_path() {
  // The joined path is returned untouched, because the later opens and identity tests work on it
  // as it stands. Only the copy kept for findings is trimmed.
  const std::string ifpath = kelvara_read_nml::data_path(config_, config_.infile, "_i.csv");
  std::string shown_path = trim_both(ifpath);
  // A path that is empty once trimmed, or that holds a NUL, has no usable short form, so the
  // findings show its full name instead. A path with a leading "~" is shown in full as well, since
  // the prefix of the working directory does not belong in front of it.
  if (shown_path.empty() || shown_path.find('\0') != std::string::npos) shown_path = full(ifpath);
  forcing_shown_ = (!shown_path.empty() && shown_path[0] == '~') ? full(ifpath) : shown(shown_path);
  return ifpath;
}

// Finds the reason for a refused open by going through the causes in order: INFILE not set, FNAME
// not set, the directory, then the file itself. The first one that applies is reported, so a later
// test may rely on the earlier ones having passed.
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
    // The directory is what stands before the last slash: "/d/a_i.csv" gives "/d". For "/a_i.csv"
    // the slash is at 0 and the cut would be empty, so the root is named explicitly.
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
      // Reached when stat finds something there that is not a directory, so the name is right and
      // the refusal lies in the reading itself.
      why = "the forcing file " + full_name + " cannot be read";
    }
  }
  // dir_name is filled only when both variables are set. The finding therefore goes to the line of
  // INFILE when INFILE is unset or the directory and file were looked at, and to the line of FNAME
  // only when FNAME alone is unset.
  const std::size_t at = !fpath_.is_set[v_infile] || !dir_name.empty() ? v_infile : v_fname;
  report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(at), 0,
              why + "; a run prints \"" + shown_message + "\" and stops with exit status 1");
}

// Runs the stages in the order of a run and returns at the first that ends it, so forcing_read_
// stays false unless the reading pass was reached and found no error.
void Checker::check_forcing() {
  const std::string ifpath = forcing_path();
  // This has to come before any open: the check goes through the file several times (probe, count,
  // read and the line cutter), and a pipe would have been used up by the first of them.
  if (const std::string kind = read_once_kind(ifpath); !kind.empty()) {
    report_read_once(forcing_shown_, kind, stage_forcing);
    return;
  }
  if (identity_of(ifpath).same(identity_of("log.txt"))) {
    // The run log, created before, is held uncut: the forcing file is
    // refused as one that cannot be opened, after a record that says why.
    std::string padded = ifpath;
    if (padded.size() < 100) padded.resize(100, ' ');
    forcing_refusal_ =
        "the forcing file is the same file as log.txt Could not open file: " + trim_both(padded);
    report_.add(Severity::error, "", shown("file_path.nml"), fpath_line(v_infile), 0,
                "the forcing file " + full(ifpath) +
                    " leads to the same file as log.txt: a run leaves both as they "
                    "are, prints \"" +
                    forcing_refusal_ + "\" and stops with exit status 1");
    return;
  }
  {
    // The probe lives in its own block so that it is gone before the counting pass makes another
    // InputFile for the same unit.
    forcing::InputFile probe(run::unit_forcing);
    if (probe.open(ifpath) != 0) {
      report_forcing_open_failure(ifpath);
      return;
    }
  }
  if (!count_forcing(ifpath)) return;
  // The plan has to be made between the two passes: it needs ttime_ from the count, and the
  // reading pass compares each record with selection_.first_unused to note the line of that row.
  // When the parameters were not read, first_unused stays 0, which matches no data record.
  if (mpara_.read) selection_ = plan_selection(ttime_, config_.dtype, config_.cal_step);
  read_forcing(ifpath);
  report_intervals();
  // ttime_ is the statement count less the two headers, so a file with only the headers gives 0, a
  // single record gives -1 and an empty file gives -2. The message prints the negative number as
  // the total time step.
  if (ttime_ <= 0) {
    report_.add(Severity::warning, "", forcing_shown_, 0, 0,
                ttime_ == 0
                    ? "the file holds the two header records and no data record: the run has no steps"
                    : "the file holds fewer than two records: the run has no steps (total time step = " +
                          std::to_string(ttime_) + ")");
  }
}

// Counts statements by reading one text from each until the read reports the end of the file with
// a negative status. A file of 26 statements gives n1_ = 26 and ttime_ = 24. Both members are set
// only when the count reaches the end, so after a false return they keep their earlier values.
bool Checker::count_forcing(const std::string& ifpath) {
  forcing::InputFile unit(run::unit_forcing);
  if (unit.open(ifpath) != 0) return false;
  text::FixedText<20> buf;
  std::int32_t n1 = 0;
  for (;;) {
    // The number of lines consumed before the statement is kept so that a fault in it can be
    // located afterwards.
    const std::int64_t before = unit.records_read();
    const int ios = text::free_read_texts(unit, {buf.span()});
    if (ios < 0) break;
    if (ios > 0) {
      report_count_fault(unit, ios, before);
      return false;
    }
    // One more increment would overflow the signed counter, so counting ends here.
    if (n1 == std::numeric_limits<std::int32_t>::max()) return false;
    ++n1;
  }
  n1_ = n1;
  ttime_ = n1 - 2;
  return true;
}

// Locates the fault by reopening the file through ForcingLines: the lines up to `before` are
// passed over, and the first one kept from the rest is where the failing statement begins. When no
// line can be had, line and column stay 0 and the finding names the file alone.
void Checker::report_count_fault(forcing::InputFile& unit, int ios, std::int64_t before) {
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
  // An open quotation mark explains the failure only if nothing is left to read, hence the extra
  // read_record. It moves the unit on, so it must stay behind the use of records_read() above.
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
  // A statement may spread over several lines, so a column means nothing without the line it
  // belongs to.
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
  void read(forcing::InputFile& unit, ForcingLines& forcing_lines) {
    // The marker is set before each read because the read leaves an item alone when its value is
    // null or cut off. The later checks recognise such an item by finding "===" still in it.
    for (auto& item : e) item = "===";
    ios = text::free_read_texts(
        unit, {e[0].span(), e[1].span(), e[2].span(), e[3].span(), e[4].span(), e[5].span()});
    last = unit.records_read();
    // Takes the lines up to the one the read has just reached, so the cutter has to be called once
    // after each read to stay in step with the unit.
    lines = forcing_lines.take(last);
    first = lines.empty() ? 0 : lines.front().number;
    // The same Statement object is reused for the whole pass, so the cached places of the previous
    // record must be dropped here, or findings would point at old lines.
    places_made_ = false;
    // Noted once for each statement, so that may_be_long can dismiss ordinary short values without
    // cutting the line.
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
    // The places are worked out on first demand and then cached, which is why the fields are
    // mutable. Most of the work for a record without findings is thus avoided.
    if (places_made_) return places_;
    places_made_ = true;
    places_.clear();
    stop_column_ = 0;
    stop_line_ = 0;
    for (const ForcingLines::Line& l : lines) {
      // Cutting ends once six values are placed or the read would have stopped. A line is cut
      // whole, so the result can hold more than six: a line of four values followed by one of six
      // gives ten places, of which the first six belong to this statement.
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
  // The comma operator runs places() first, because the stop fields are valid only after the lines
  // have been cut.
  std::int64_t stop_line() const { return places(), stop_line_; }
  const char* stop_what() const { return places(), stop_what_; }

  // The place of value j, when the cut agrees with what the read assigned.
  const Place* place_of(std::size_t j) const {
    // The cut of the line and the actual read are separate pieces of work, so a place is handed
    // out only when both agree on the value. Otherwise callers get null and fall back to the first
    // line and column 0 rather than point at a wrong spot.
    if (j >= places().size()) return nullptr;
    const Place& p = places_[j];
    if (p.place.null_value) return e[j].trimmed() == "===" ? &p : nullptr;
    // The item holds 30 characters, so the cut text goes through the same type before the
    // comparison; a longer value then still matches what the read kept.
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

// Replays the file with two readers side by side, one giving the values as a run gets them and one
// the lines they came from. It asks for exactly n1_ statements, as counted by single values. When
// a record borrows values from the next line, the later statements run out of lines, which is how
// a lost record shows up.
void Checker::read_forcing(const std::string& ifpath) {
  forcing::InputFile unit(run::unit_forcing);
  ForcingLines lines;
  if (unit.open(ifpath) != 0 || !lines.open(unit.name())) return;
  reading_ = {};
  Statement st;
  for (st.index = 1; st.index <= n1_; ++st.index) {
    st.read(unit, lines);
    check_statement(st);
  }
  unit.close();
  // The summaries by column need totals over all records, so they wait for the end of the pass.
  report_out_of_range();
  report_snow();
  check_provenance(ifpath, forcing_shown_, report_,
                   mpara_.read ? RunSteps{ttime_, config_.dtype, config_.cal_step} : RunSteps{});
  // A record that ran on into the next line was reported as an error when it was met. If no later
  // record failed because of it, it does not end a run by itself, and the finding is demoted.
  if (reading_.cause >= 0 && !reading_.fault_after_cause) report_.demote(reading_.cause);
  forcing_read_ = forcing_errors_ == 0;
}

// The order matters: check_shift must come before check_numbers, because a number fault looks at
// reading_.cause to tell whether a shift preceded it. Header records get only the shift check and,
// for the second, the check of units.
void Checker::check_statement(const Statement& st) {
  if (st.first == 0) {
    // Nothing was left for this statement: a record above took values from
    // the lines after it.
    if (!st.header()) {
      ++forcing_errors_;
      // Marks that the earlier shift did lead to a failure, which keeps its finding an error at
      // the end of the pass.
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
  // Statement index 3 is forcing row 1, so with first_unused = 13 the line is taken from statement
  // 15.
  if (!st.header() && st.index - 2 == selection_.first_unused) unused_line_ = st.first;
  check_shift(st);
  if (st.index == 2) check_header_units(st);
  if (st.header()) return;
  check_numbers(st);
  check_texts(st);
  check_extra_values(st);
  check_interval(st);
}

// Looks only at statements that were read without fault from a single line; one that went on to
// another line was short of values, not over.
void Checker::check_extra_values(const Statement& st) {
  if (st.last != st.first || st.ios != 0) return;
  const ForcingLines::Line& line = st.lines.front();
  // Six values take five separators: a line with fewer commas and no blank
  // between two values holds no seventh.
  const std::string_view text = line.text;
  // A quick scan decides whether the line needs the full cut. "a,b,1,2,3,4" has five commas and no
  // inner blank and is passed over; a sixth comma or a blank between characters, as in "a b",
  // sends it on. Leading and trailing blanks do not count as inner ones.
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
  // Once a kind has been shown often enough, an empty finding is added just to keep its count,
  // which saves building the message. The same pattern is used for the other kinds below.
  if (!report_.shows("extra-values")) {
    report_.add(Severity::warning, "extra-values", forcing_shown_, 0, 0, {});
    return;
  }
  // A count that reaches max_places may have been cut short there, so it is given as a lower
  // bound.
  const std::string count = cut.values.size() < max_places ? std::to_string(cut.values.size())
                                                           : std::to_string(max_places) + " or more";
  report_.add(Severity::warning, "extra-values", forcing_shown_, line.number,
              static_cast<std::int64_t>(cut.values[6].column),
              st.when() + " has " + count +
                  " values: a run takes the first six and ignores the rest, so a column may be shifted");
}

// Needs a statement with at least one line, which check_statement ensures by returning early when
// first is 0. The first shift found is remembered in reading_.cause so that later failures can be
// traced back to it.
void Checker::check_shift(const Statement& st) {
  if (st.ios == text::error_syntax) {
    const RecordPlaces cut = cut_record(st.lines.front().text);
    std::int64_t column = 0;
    std::string message;
    if (cut.open_quote) {
      if (!cut.values.empty()) column = static_cast<std::int64_t>(cut.values.back().column);
      message = st.what() +
                ": a value in quotation marks is not closed before the end of the file, so the "
                "values after it stay empty";
    } else {
      // A repeat count of zero or a value too long: the values cut off are
      // reported with the place where the read stopped.
      return;
    }
    const long index = report_.add(Severity::error, "", forcing_shown_, st.first, column, message);
    // The earliest cause is kept, since the faults that follow are attributed to it.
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

// Items 2 to 5 of the statement are the numbers, shown to the user as values 3 to 6. Each is
// converted from its full 30 characters, and a value gets at most one of the warnings about its
// size; the one about its length is separate.
void Checker::check_numbers(const Statement& st) {
  std::array<double, 4> values{};
  std::size_t read = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t item = j + 2;
    double v = 0.0;
    const int status = text::free_read_real_status(st.e[item].full(), v);
    // Converted values are packed together, so a position in the array matches its column only
    // when all four succeeded. That is why count_snow is called for read == 4 alone.
    if (status == 0) values[read++] = v;
    const auto name = [&] { return "value " + std::to_string(item + 1) + " (" + value_names[j] + ")"; };
    if (status != 0) {
      if (!report_number_fault(st, j, status)) break;
      continue;
    }
    // A warning of a kind no longer shown is only counted.
    const auto warn = [&](const char* kind, const auto& message) {
      // The message comes as a callable, so its text is built only when the finding will be shown.
      if (!report_.shows(kind)) {
        report_.add(Severity::warning, kind, forcing_shown_, 0, 0, {});
      } else {
        report_.add(Severity::warning, kind, forcing_shown_, st.line_of(item), st.column_of(item),
                    st.when() + ": " + name() + message());
      }
    };
    // NaN is tested first because it fails every comparison and would slip through the range test.
    // Infinities and missing-value markers come next, since they would otherwise be reported as
    // merely negative or out of range.
    if (std::isnan(v)) {
      warn("not-a-number", [] { return std::string(" is NaN"); });
    } else if (std::isinf(v)) {
      warn("infinite", [] { return std::string(" is infinite"); });
    } else if (is_missing_marker(v)) {
      warn("missing-marker", [&] {
        return " = " + number_text(v) + " looks like a missing-value marker; the run takes it as a number";
      });
    } else if (v < 0 && value_columns()[j].low == 0) {
      // A column that cannot be negative has each negative value shown.
      warn("negative", [&] { return " = " + number_text(v) + " is negative"; });
    } else if (const ValueColumn& c = value_columns()[j]; v < c.low || v > c.high) {
      // Only the first value outside the range is located and described; the others just raise the
      // count, and report_out_of_range turns them into one finding for the column.
      OutOfRange& out = reading_.out_of_range[j];
      if (out.count++ == 0) {
        out.line = st.line_of(item);
        out.column = st.column_of(item);
        out.message = st.when() + ": " + name() + " = " + number_text(v) +
                      " is outside the plausible range " + c.low_text + " to " + c.high_text + " " + c.unit;
      }
    }
    if (st.may_be_long(item)) {
      const Statement::Place* p = st.place_of(item);
      // The place is needed here because the item itself holds no more than 30 characters and
      // cannot tell how long the value was.
      if (p != nullptr && p->place.text.size() > 30) {
        warn("long-value", [&] {
          return " has " + std::to_string(p->place.text.size()) +
                 " characters; only its first 30 are converted";
        });
      }
    }
  }
  if (read == 4) count_snow(st, values);
}

void Checker::count_snow(const Statement& st, const std::array<double, 4>& values) {
  SnowCount& snow = reading_.snow;
  ++snow.records;
  if (values[0] == 0) ++snow.bare;
  // Written as a negation so that a NaN returns here too. A negative or NaN swe therefore counts
  // as a record, but neither as bare nor as with snow.
  if (!(values[0] > 0)) return;
  ++snow.with_snow;
  for (std::size_t j = 0; j < 4; ++j) {
    const ValueColumn& c = value_columns()[j];
    // The increment is last in the chain, so it happens only for a value above the limit, and the
    // old count of 0 picks out the first such line.
    if (c.has_snow_max && values[j] > c.snow_max && snow.above[j]++ == 0) snow.first_line[j] = st.first;
  }
}

void Checker::report_snow() {
  const SnowCount& snow = reading_.snow;
  if (snow.records == 0) return;
  // At least one swe of exactly 0 is required, so that a column of only negative or NaN values is
  // not described as a forcing without snow.
  if (snow.with_snow == 0 && snow.bare > 0) {
    report_.add(Severity::warning, "", forcing_shown_, 0, 0,
                "no data record has snow (" + value_columns()[0].name +
                    " above 0): every model gives zeros for the whole run");
    return;
  }
  for (std::size_t j = 0; j < 4; ++j) {
    const ValueColumn& c = value_columns()[j];
    // Both limits must be met. With 400 records with snow the share allows 20, so 24 records above
    // the maximum are warned about; with 500 it allows 25, and 24 are not. Fewer than 24 stay
    // unreported whatever the share.
    if (!c.has_snow_max || snow.above[j] < snow_max_count ||
        static_cast<double>(snow.above[j]) <= snow_max_share * static_cast<double>(snow.with_snow)) {
      continue;
    }
    report_.add(Severity::warning, "", forcing_shown_, snow.first_line[j], 0,
                c.name + " is above " + c.snow_max_text + " " + c.unit + " on " +
                    std::to_string(snow.above[j]) + " of the " + std::to_string(snow.with_snow) +
                    " records with snow, which it cannot be "
                    "while snow lies (is it an air temperature?); the first is on this line");
  }
}

void Checker::check_header_units(const Statement& st) {
  if (st.first == 0) return;
  const std::string_view text = st.lines.front().text;
  // The values of the record's first line, by its commas, with the column each starts at.
  std::vector<std::pair<std::string_view, std::size_t>> values;
  // Splits at commas alone instead of using cut_record, for which a slash ends the record: a unit
  // such as W/m2 would be cut there. In "a, b" the second value is "b" at column 4, counted from 1
  // after its blanks are skipped.
  for (std::size_t from = 0;;) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    std::size_t begin = from, end = comma;
    while (begin < end && is_record_blank(text[begin])) ++begin;
    while (end > begin && is_record_blank(text[end - 1])) --end;
    values.emplace_back(text.substr(begin, end - begin), begin + 1);
    if (comma == text.size() || values.size() == 6) break;
    from = comma + 1;
  }
  if (values.size() < 6) return;
  // A single convertible number among the four is enough to treat the record as something other
  // than units, and nothing is then reported.
  for (std::size_t item = 2; item < 6; ++item) {
    double v = 0.0;
    if (text::free_read_real_status(values[item].first, v) == 0) return;  // a record of numbers, not of units
  }
  for (std::size_t j = 0; j < 4; ++j) {
    const ValueColumn& c = value_columns()[j];
    const auto& [unit, column] = values[j + 2];
    if (means_unit(c, unit)) continue;
    report_.add(Severity::warning, "", forcing_shown_, st.first, static_cast<std::int64_t>(column),
                "header record 2 gives value " + std::to_string(j + 3) + " (" + c.name + ") as " +
                    (unit.empty() ? std::string("an empty text") : std::string(unit)) +
                    "; the models assume " + c.unit);
  }
}

void Checker::report_out_of_range() {
  for (std::size_t j = 0; j < 4; ++j) {
    const OutOfRange& out = reading_.out_of_range[j];
    if (out.count == 0) continue;
    const std::string& hint = value_columns()[j].hint;
    report_.add(Severity::warning, "", forcing_shown_, out.line, out.column,
                out.message + " (" + std::to_string(out.count) + (out.count == 1 ? " record" : " records") +
                    " outside it)" + (hint.empty() ? std::string() : "; " + hint));
  }
}

// Tells apart a value that was not assigned (null, cut off or missing), one of nothing but blanks,
// and one that does not convert. The return value tells check_numbers whether to go on with the
// next column.
bool Checker::report_number_fault(const Statement& st, std::size_t j, int status) {
  const std::size_t item = j + 2;
  const std::string name = "value " + std::to_string(item + 1) + " (" + value_names[j] + ")";
  ++forcing_errors_;
  if (reading_.cause >= 0) reading_.fault_after_cause = true;
  // The end-of-data status of the conversion is not the number a run reports for it, so it is
  // translated before it goes into the report text.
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
      // For j = 2 the text becomes "values 5 to 6 (swdown, snfall) are cut off by ...", and for j
      // = 3 it names value 6 alone. The false returned at the end then keeps the later columns
      // from being reported again.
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
              st.when() + ": " + why +
                  "; a run ends with: " + run_report(number, run::unit_internal, run::internal_read_name));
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

// Measures the distance from the previous dated record. DTYPE is in minutes and is widened before
// the multiplication, so DTYPE = 60 is compared as 3600 seconds and a large value does not
// overflow.
void Checker::check_interval(const Statement& st) {
  Intervals& in = reading_.intervals;
  std::int64_t seconds = 0;
  if (!parse_date_time(st.e[0].trimmed(), st.e[1].trimmed(), seconds)) {
    // An unreadable date breaks the chain: neither the interval up to it nor the one after it is
    // measured, so two records around it are not reported as being too far apart.
    in.have_previous = false;
    return;
  }
  if (in.have_previous && mpara_.read) {
    ++in.count;
    const std::int64_t apart = seconds - in.previous_time;
    if (apart != static_cast<std::int64_t>(config_.dtype) * 60) {
      // first_wrong has to be set before all_alike is compared with it, and `wrong` is raised only
      // at the end, because its being 0 marks the first wrong interval.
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
  const std::string dtype_text =
      "DTYPE = " + std::to_string(config_.dtype) + " minutes" + (mpara_.is_set[v_dtype] ? "" : " (not set)");
  // When all measured intervals are wrong by the same positive amount, DTYPE is the likelier
  // culprit: half-hourly records with DTYPE = 60 give one finding of 30 minutes at the parameter.
  // Zero or backward steps are excluded and go to their own lines below.
  if (in.wrong == in.count && in.all_alike && in.first_wrong > 0) {
    report_.add(Severity::warning, "", shown("model_param.nml"), mpara_line(v_dtype), 0,
                dtype_text + ", but the records of " + forcing_shown_ + " are " +
                    minutes_text(in.first_wrong) + " apart");
    return;
  }
  for (const Interval& w : in.kept) {
    report_.add(Severity::warning, "interval", forcing_shown_, w.line, 0,
                "the date and time are " + minutes_text(w.seconds) + " after those of line " +
                    std::to_string(w.previous_line) + ", not " + dtype_text);
  }
  // Wrong intervals beyond those kept are added as empty findings, so that the total for this kind
  // is still right.
  for (std::int64_t more = static_cast<std::int64_t>(in.kept.size()); more < in.wrong; ++more) {
    report_.add(Severity::warning, "interval", forcing_shown_, 0, 0, {});
  }
}

// ---------------------------------------------------------------------------
// The selection of each step's forcing row.

SelectionPlan plan_selection(std::int32_t ttime, std::int32_t dtype, std::int32_t cal_step) {
  SelectionPlan plan;
  if (ttime < 1) return plan;  // no step selects a row
  // The rows come from the run's own mapping; the two counts it divides by
  // are named in the findings, so they are worked out here too.
  const forcing::RowMapping mapping(dtype, cal_step);
  // Integer division drops the seconds, so a CAL_STEP of 59 gives 0 minutes. DTYPE overflows from
  // 35791395 on, as 60 times that exceeds 2147483647.
  const std::int32_t step_minutes = cal_step / 60;
  const std::int64_t dtype_seconds = static_cast<std::int64_t>(dtype) * 60;
  const bool overflows = dtype_seconds > std::numeric_limits<std::int32_t>::max() ||
                         dtype_seconds < std::numeric_limits<std::int32_t>::min();
  if (!mapping.refusal().empty()) {
    // The mapping says only that it refuses; the kind of fault is worked out here, with the step
    // of no minutes taking precedence. What remains is a record shorter than a step, such as DTYPE
    // = 30 with CAL_STEP = 3600.
    plan.fault = step_minutes == 0 ? SelectionPlan::Fault::step_of_no_minutes
                 : overflows       ? SelectionPlan::Fault::dtype_overflow
                                   : SelectionPlan::Fault::no_steps_per_record;
    return plan;
  }
  // These divisions and the cast rely on the return above for a zero step and an overflowing
  // DTYPE. The two counts can differ: DTYPE = 60 with CAL_STEP = 90 gives 60 / 1 = 60 here and
  // 3600 / 90 = 40 below.
  plan.conv_step = dtype / step_minutes;
  plan.per_record = static_cast<std::int32_t>(dtype_seconds) / cal_step;
  // The rows selected never decrease from one step to the next (either form
  // of the row is at most the next step's), so the rows never used are the
  // gaps between them and the rows after the last.
  std::int32_t highest = 0;
  // count_forcing keeps n1_ within 32 bits and ttime is two less, so the step counter cannot
  // overflow at the end of the loop.
  for (std::int32_t step = 1; step <= ttime; ++step) {
    const std::int32_t row = mapping.row(step);
    if (!forcing::row_refusal(row, ttime).empty()) {
      if (plan.bad_steps++ == 0) {
        plan.first_bad_step = step;
        plan.first_bad_row = row;
      }
      continue;
    }
    // A jump leaves a gap: with highest = 1 and row = 4, rows 2 and 3 are unused, which adds 4 - 1
    // - 1 = 2 and sets first_unused to 2.
    if (row > highest + 1) {
      if (plan.unused == 0) plan.first_unused = highest + 1;
      plan.unused += row - highest - 1;
    }
    highest = std::max(highest, row);
  }
  // A run that stops on a bad row is reported for that alone, so the figures on unused rows are
  // cleared.
  if (plan.bad_steps > 0) {
    plan.fault = SelectionPlan::Fault::row_outside;
    plan.unused = 0;
    plan.first_unused = 0;
    return plan;
  }
  // Rows after the last one selected are unused too: with ttime = 24 and highest = 12 that is 12
  // rows, from row 13 on if there was no earlier gap.
  if (highest < ttime) {
    if (plan.unused == 0) plan.first_unused = highest + 1;
    plan.unused += ttime - highest;
  }
  return plan;
}

// Turns the plan into findings. It has to run after the reading pass, because the warning about
// unused rows quotes unused_line_, which is filled in there.
void Checker::check_selection() {
  const std::int32_t cal_step = config_.cal_step;
  const std::int32_t dtype = config_.dtype;
  if (ttime_ < 1) return;  // no step selects a row
  const SelectionPlan& plan = selection_;
  const std::string file = shown("model_param.nml");
  const std::string cal =
      "CAL_STEP = " + std::to_string(cal_step) + (mpara_.is_set[v_cal_step] ? "" : " (not set)");
  const std::string dt = "DTYPE = " + std::to_string(dtype) + (mpara_.is_set[v_dtype] ? "" : " (not set)");
  // Shared by the faults that stop a run at its first step, whatever the forcing file holds. A row
  // outside the file is reported separately, since a run gets as far as the first step that
  // selects one.
  const auto fault = [&](std::size_t at, const std::string& message) {
    selection_fault_ = true;
    report_.add(Severity::error, "", file, mpara_line(at), 0,
                message + "; a run stops at step 1 with \"Error! step 1: ...\" (exit status 1)");
  };
  switch (plan.fault) {
    case SelectionPlan::Fault::step_of_no_minutes:
      return fault(v_cal_step, cal + " gives a model step of 0 minutes (it must be 60 seconds or more)");
    case SelectionPlan::Fault::dtype_overflow:
      return fault(v_dtype, dt + " is too large (DTYPE * 60 overflows)");
    case SelectionPlan::Fault::no_steps_per_record:
      return fault(v_dtype, dt + " and " + cal + " give 0 model steps per forcing record");
    case SelectionPlan::Fault::row_outside:
      selection_fault_ = true;
      report_.add(Severity::error, "", file, mpara_line(v_dtype), 0,
                  dt + " and " + cal + " make step " + std::to_string(plan.first_bad_step) + " select row " +
                      std::to_string(plan.first_bad_row) +
                      ", which the forcing file does not have (rows 1 ... " + std::to_string(ttime_) + "; " +
                      std::to_string(plan.bad_steps) + " steps affected); a run stops with \"Error! step " +
                      std::to_string(plan.first_bad_step) + ": ...\" (exit status 1)");
      return;
    case SelectionPlan::Fault::none:
      break;
  }
  // Reported only when the dropped seconds change the result, as with 60 against 40 steps for
  // DTYPE = 60 and CAL_STEP = 90. If both counts agree, the odd seconds are passed over.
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

}  // namespace check
