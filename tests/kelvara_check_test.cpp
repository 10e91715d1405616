// The checker end to end on small working directories: its findings, exit status and agreement with a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "checker.h"
#include "column_statement.h"
#include "forcing_lines.h"
#include "group_check.h"
#include "kelvara_read_nml.h"
#include "run_fixture.h"

namespace {

namespace fs = std::filesystem;
using kelvara_test::lines_of;
using kelvara_test::read_file;
using kelvara_test::RunResult;
using kelvara_test::WorkDir;

// Runs the checker with `args` from `cwd`.
RunResult run_check(const fs::path& cwd, const std::string& args = "") {
  // The arguments are joined to the command as plain shell text, not passed as a list. A caller
  // must therefore quote a name that has to stay one argument: "a b" arrives as two arguments, and
  // a quoted "$(printf ...)" is expanded by the shell first. The program's path is itself in
  // single quotes, and the macro must be a string literal for the adjacent literals to join.
  return kelvara_test::run_in(cwd, "'" KELVARA_CHECK_BIN "' " + args);
}

// Every path below the directory, to show that the check creates nothing.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  // The iterator gives entries in no fixed order; the set sorts them, so listings taken before and
  // after a check can be compared directly. Only names are collected, so a file whose content
  // changed under the same name would not show here.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

const std::string file_path_nml =
    "&FPATH\n FNAME = 'site'\n INFILE = './forcing'\n OUTFILE = './output'\n/\n";

// model_param.nml with DTYPE on line 2, CAL_STEP on line 3, the algal
// parameters on lines 4 and 5.
std::string model_param(const std::string& dtype = "60", const std::string& cal_step = "3600",
                        const std::string& inalg = "1000.0", const std::string& gralg = "0.01",
                        const std::string& capalg = "1000000.0") {
  // Values are pasted in as text, so a test can pass forms such as "1e308" and have them reach the
  // reader unchanged. The defaults agree with good_rows: DTYPE = 60 minutes is the spacing of the
  // records, and CAL_STEP = 3600 seconds is the same hour, so there is one model step for one
  // record and no finding arises from the parameters.
  return "&MPARA\n DELT_T = 3600, DTYPE = " + dtype + "\n CAL_STEP = " + cal_step + "\n INALG_S = " + inalg +
         ", GRALG_S = " + gralg + ", CAPALG_S = " + capalg + "\n VOLALG_S = 0.000001, ABSTMP = 0.0\n/\n";
}

// The header records the tools write, with the units the models assume.
const std::string header = "date,time,swe,sst,swdown,snfall\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n";

// Three hourly records on lines 3 to 5, all sound.
const std::string good_rows =
    "2019-06-01,00:00,100.0,0.0,200.0,0.0\n"
    "2019-06-01,01:00,100.0,0.0,200.0,0.0\n"
    "2019-06-01,02:00,100.0,0.0,200.0,0.0\n";

void prepare(WorkDir& dir, const std::string& rows = good_rows, const std::string& params = model_param()) {
  dir.write("file_path.nml", file_path_nml);
  dir.write("model_param.nml", params);
  dir.write("forcing/site_i.csv", header + rows);
  fs::create_directories(dir.path() / "output");
}

// Builds the message a run ends with, for example "forrtl: severe (59): list-directed I/O syntax
// error, ...". The number in it is also the exit status expected of the run. Tests compare the
// text literally with the check's findings and summary and, for faults in the group files, with
// the first line of the run's error output.
std::string report(int number, const std::string& text) {
  return "forrtl: severe (" + std::to_string(number) + "): " + text;
}
// Added to the message for faults in forcing values. Those endings name no file, so they are the
// same in every temporary directory, while endings for the group files carry unit 26 or 27 and the
// full path and have to be put together in the test.
const std::string internal = ", unit -5, file Internal List-Directed Read";

// The last line of output when errors were found. The singular is used for exactly 1, so zero
// gives "0 errors": summary_fails(1, 0, 24, e) yields "kelvara-check: 1 error, 0 warnings; a run
// would end with exit status 24: " followed by e. The counts include findings that the list itself
// leaves out.
std::string summary_fails(int errors, int warnings, int status, const std::string& ending) {
  return "kelvara-check: " + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
         std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings") +
         "; a run would end with exit status " + std::to_string(status) + ": " + ending;
}

// For findings whose end is not pinned by the test. Searching backwards from position 0 can match
// only at the start of the line, so text further along does not count. `start` has to lie within
// one line, and an empty `start` would match whatever line comes first.
bool has_line_starting(const std::string& out, const std::string& start) {
  for (const auto& line : lines_of(out)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

std::string with_lines(const std::string& out) { return "checker output:\n" + out; }

// The full silent case: exit status 0, one summary line and nothing on the error output. Across
// these tests the status is 1 for warnings alone, 2 once there is an error, and 3 when the check
// could not begin because of its arguments. The listing is taken after prepare, so a log.txt or
// results file left behind by the check would make the two sets differ.
TEST(CheckEndToEnd, SoundDirectoryPassesAndNothingIsCreated) {
  WorkDir dir;
  prepare(dir);
  const auto before = listing(dir.path());
  const RunResult r = run_check(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelvara-check: 0 errors, 0 warnings; a run would succeed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(dir.path()), before);
}

TEST(CheckEndToEnd, OptionsAndADirectoryArgument) {
  WorkDir dir;
  prepare(dir, "2019-06-01,00:00,1,1.2.3,3,4\n");
  const RunResult help = run_check(dir.path(), "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kelvara-check [DIRECTORY]"), std::string::npos);
  const RunResult version = run_check(dir.path(), "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kelvara-check ", 0), 0u);
  EXPECT_EQ(run_check(dir.path(), "--frobnicate").status, 3);
  // --cores as every tool takes it: a whole number of 1 or more, checked and otherwise unused.
  for (const std::string cores : {"--cores 1 --quiet", "--cores=64 --quiet", "--quiet --cores 007"}) {
    EXPECT_EQ(run_check(dir.path(), cores).status, 2) << cores;  // the forcing's fault still found
  }
  for (const std::string cores :
       {"--cores 0", "--cores=-2", "--cores x", "--cores", "--cores=", "--cores 1.5", "--cores 9999999999"}) {
    const RunResult bad = run_check(dir.path(), cores);
    EXPECT_EQ(bad.status, 3) << cores;
    EXPECT_EQ(bad.out, "") << cores;
    EXPECT_EQ(bad.err.rfind("kelvara-check: --cores needs a ", 0), 0u) << cores << ": " << bad.err;
  }
  EXPECT_EQ(run_check(dir.path(), "a b").status, 3);
  EXPECT_EQ(run_check(dir.path(), "no-such-directory").status, 2);  // refused input, as in every tool

  // Given as an argument, the directory prefixes every relative file name.
  const std::string name = dir.path().filename().string();
  const RunResult r = run_check(dir.path().parent_path(), "'" + name + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_line_starting(r.out, name + "/./forcing/site_i.csv:3:20: error: ")) << with_lines(r.out);
}

// In the empty directory both group files are absent, so two errors are counted, but the predicted
// ending is that of file_path.nml on unit 26, because a run ends there before it gets to
// model_param.nml. With only model_param.nml removed, there is one error and the ending names unit
// 27. The summary thus carries the first fault a run meets, not the last one found.
TEST(CheckEndToEnd, MissingGroupFilesAreReportedAndNotCreated) {
  {
    WorkDir dir;
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2);
    const std::string ending =
        report(24, "end-of-file during read, unit 26, file " + dir.path().string() + "/file_path.nml");
    EXPECT_TRUE(has_line_starting(
        r.out, "file_path.nml: error: the file is missing; a run creates it empty and ends with: " + ending))
        << with_lines(r.out);
    EXPECT_EQ(lines_of(r.out).back(), summary_fails(2, 0, 24, ending));
    // A run would create this file empty, so its absence afterwards shows that the check predicted
    // that ending without carrying it out.
    EXPECT_FALSE(dir.exists("file_path.nml"));
    EXPECT_FALSE(dir.exists("model_param.nml"));
  }
  {
    WorkDir dir;
    prepare(dir);
    fs::remove(dir.path() / "model_param.nml");
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2);
    const std::string ending =
        report(24, "end-of-file during read, unit 27, file " + dir.path().string() + "/model_param.nml");
    EXPECT_EQ(lines_of(r.out).back(), summary_fails(1, 0, 24, ending)) << with_lines(r.out);
    EXPECT_FALSE(dir.exists("model_param.nml"));
    EXPECT_FALSE(dir.exists("log.txt"));
  }
}

// Each case replaces one of the two sound group files, so the fault comes from that file alone.
// The same ending is then looked for in the finding, in the summary and in the error output of a
// real run, which ties the predicted text to what the program prints.
TEST(CheckEndToEnd, GroupFileFaultsNameTheLineAndTheRunsReport) {
  struct Case {
    const char* file;
    std::string content;
    std::string location;  // "file:line"
    int number;
    const char* message;
  };
  const Case cases[] = {
      {"file_path.nml", "&FPATH\n FNAMES = 'x'\n/\n", "file_path.nml:2", 19,
       "invalid reference to variable in NAMELIST input"},
      {"file_path.nml", "&FPATH\n FNAME = 'x' 'y'\n/\n", "file_path.nml:2", 18,
       "too many values for NAMELIST variable"},
      {"model_param.nml", "&MPARA\n\n DTYPE = 30.0\n/\n", "model_param.nml:3", 17,
       "syntax error in NAMELIST input"},
      {"model_param.nml", "&MPARA\n DTYPE = '30'\n/\n", "model_param.nml:2", 64, "input conversion error"},
      {"model_param.nml", "&MPARA\n DTYPE = 30\n", "model_param.nml:2", 24, "end-of-file during read"},
      {"model_param.nml", "", "model_param.nml", 24, "end-of-file during read"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir);
    dir.write(c.file, c.content);
    const int unit = std::string(c.file) == "file_path.nml" ? 26 : 27;
    const std::string ending = report(c.number, std::string(c.message) + ", unit " + std::to_string(unit) +
                                                    ", file " + dir.path().string() + "/" + c.file);
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2) << c.content;
    EXPECT_TRUE(has_line_starting(r.out, c.location + ": error: ")) << with_lines(r.out);
    EXPECT_NE(r.out.find("a run ends with: " + ending + "\n"), std::string::npos) << with_lines(r.out);
    EXPECT_NE(lines_of(r.out).back().find("exit status " + std::to_string(c.number) + ": " + ending),
              std::string::npos)
        << with_lines(r.out);
    // The run comes after the check because a run writes into the directory, log.txt for one. In
    // the other order the check would see what the run left instead of the prepared files.
    const RunResult run = dir.run();
    EXPECT_EQ(run.status, c.number);
    EXPECT_EQ(kelvara_test::first_line(run.err), ending);
  }
}

// There is a single data record in each case, so exactly one error is expected and the predicted
// ending can come only from it. The finding is compared from its start through the ending, the
// summary as a whole line, and the exit status with that of a run.
TEST(CheckEndToEnd, ForcingValuesThatEndARunAreNamedWithRecordDateAndColumn) {
  struct Case {
    std::string row;  // the one data record, line 3
    std::string located;
    int number;
    const char* message;
  };
  // Columns count from 1 over the raw record, quotation marks included. In
  // "2019-06-01,00:00,1,2,3,'  '" the single digits stand at 18, 20 and 22, so the quoted blanks
  // start at 24. Values that a slash or a zero repeat count cuts off have no place of their own:
  // the finding then gives the line alone and names the column of what stopped the read.
  const Case cases[] = {
      {"2019-06-01,00:00,1,1.2.3,3,0",
       "3:20: error: data record 1 (2019-06-01 00:00): value 4 (sst) \"1.2.3\" is not a number", 59,
       "list-directed I/O syntax error"},
      {"2019-06-01,00:00,1,2,2019-01-01,0",
       "3:22: error: data record 1 (2019-06-01 00:00): value 5 (swdown) \"2019-01-01\" is not a number", 64,
       "input conversion error"},
      {"2019-06-01,00:00,1,,3,0", "3:20: error: data record 1 (2019-06-01 00:00): value 4 (sst) is empty", 59,
       "list-directed I/O syntax error"},
      {"2019-06-01,00:00,1,2,3,'  '",
       "3:24: error: data record 1 (2019-06-01 00:00): value 6 (snfall) holds nothing but blanks", 24,
       "end-of-file during read"},
      {"2019-06-01,00:00,1,2,3 / 4",
       "3: error: data record 1 (2019-06-01 00:00): value 6 (snfall) is cut off by the slash at line 3, "
       "column 24",
       59, "list-directed I/O syntax error"},
      // A sign before NaN is no number form; a zero repeat count gives no
      // value and ends the read, so the later values stay empty.
      {"2019-06-01,00:00,-NaN,2,3,0",
       "3:18: error: data record 1 (2019-06-01 00:00): value 3 (swe) \"-NaN\" is not a number", 64,
       "input conversion error"},
      {"2019-06-01,00:00,1,+nan(x),3,0",
       "3:20: error: data record 1 (2019-06-01 00:00): value 4 (sst) \"+nan(x)\" is not a number", 64,
       "input conversion error"},
      {"2019-03-01,00:00,900.0,0*5,100.0,0.0,7.0",
       "3: error: data record 1 (2019-03-01 00:00): values 4 to 6 (sst, swdown, snfall) are cut off by the "
       "repeat count 0 at line 3, column 24",
       59, "list-directed I/O syntax error"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, c.row + "\n");
    const std::string ending = report(c.number, c.message + internal);
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2) << c.row;
    EXPECT_TRUE(
        has_line_starting(r.out, "./forcing/site_i.csv:" + c.located + "; a run ends with: " + ending))
        << with_lines(r.out);
    EXPECT_EQ(lines_of(r.out).back(), summary_fails(1, 0, c.number, ending)) << with_lines(r.out);
    EXPECT_EQ(dir.run().status, c.number) << c.row;
  }
  // A date with slashes cuts off the time and all four numbers: one fault.
  WorkDir dir;
  // The first slash, at column 5, ends the read after "2019", so everything later in the record
  // keeps its initial mark. That is why the record is shown as (2019 ===). The four numbers that
  // did not arrive make one error together, and the time that did not arrive makes a warning,
  // hence one of each in the summary.
  prepare(dir, "2019/06/01,00:00,1,2,3,4\n");
  const RunResult r = run_check(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "./forcing/site_i.csv:3: error: data record 1 (2019 ===): values 3 to 6 (swe, sst, swdown, "
                "snfall) are cut off by the slash at line 3, column 5; a run ends with: " +
                    report(59, "list-directed I/O syntax error" + internal),
                "./forcing/site_i.csv:3: warning: data record 1: the time text is empty or cut off; the step "
                "shows \"===\"",
                summary_fails(1, 1, 59, report(59, "list-directed I/O syntax error" + internal))}));
}

// Of 15 equal faults 10 are listed, one note stands for the other 5, and the summary still counts
// 15. All rows have the same date and time, which is 0 minutes apart and so agrees with DTYPE = 0;
// the expected summary has no warning.
TEST(CheckEndToEnd, EveryFaultyValueIsListedAndLongListsAreCut) {
  WorkDir dir;
  std::string rows;
  for (int i = 0; i < 15; ++i) rows += "2019-06-01,00:00,x,0,0,0\n";
  prepare(dir, rows, model_param("0"));
  const RunResult r = run_check(dir.path());
  EXPECT_EQ(r.status, 2);
  const auto lines = lines_of(r.out);
  int shown = 0;
  for (const auto& line : lines)
    shown += line.find(": value 3 (swe) \"x\" is not a number") != std::string::npos;
  EXPECT_EQ(shown, 10);
  EXPECT_TRUE(has_line_starting(
      r.out, "./forcing/site_i.csv: note: 5 more errors of this kind (conversion) not shown"))
      << with_lines(r.out);
  EXPECT_EQ(lines.back(), summary_fails(15, 0, 59, report(59, "list-directed I/O syntax error" + internal)));
}

// -q: the errors alone, without warnings, notes or the summary; the same
// exit status, for the whole check and for --parameters.
TEST(CheckEndToEnd, QuietReportsTheErrorsAlone) {
  // The GRALG_S = 0 passed here is what causes the warning. It has to be in the full output and
  // gone from the quiet one, otherwise the test would not show that -q leaves warnings out.
  WorkDir failing;  // 15 errors (10 shown, a note of the rest) and a warning
  std::string rows;
  for (int i = 0; i < 15; ++i) rows += "2019-06-01,00:00,x,0,0,0\n";
  prepare(failing, rows, model_param("0", "3600", "1000.0", "0"));
  const RunResult full = run_check(failing.path());
  const RunResult quiet = run_check(failing.path(), "-q");
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(full.status, 2);
  std::vector<std::string> errors;
  // The expected quiet output is filtered from the full one, so the wording is not repeated here.
  // The note that says how many errors were not listed is kept under -q, since without it the list
  // would look complete. That makes 10 errors and 1 note, 11 lines in all.
  for (const auto& line : lines_of(full.out)) {
    if (line.find(": error: ") != std::string::npos ||
        line.find("more errors of this kind") != std::string::npos) {
      errors.push_back(line);
    }
  }
  EXPECT_EQ(errors.size(), 11u) << with_lines(full.out);
  EXPECT_EQ(lines_of(quiet.out), errors) << with_lines(quiet.out);

  WorkDir warned;  // a warning alone
  prepare(warned, good_rows, model_param("60", "3600", "1000.0", "0"));
  // The warning is not printed but still sets the exit status to 1, so a script that uses -q can
  // tell this directory from a sound one. The same holds when only the parameters are checked.
  for (const std::string args : {"-q", "--quiet", "--parameters -q"}) {
    const RunResult r = run_check(warned.path(), args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}

TEST(CheckEndToEnd, ARecordWithFiveValuesIsTheCauseOfTheShift) {
  WorkDir dir;
  // Line 4 lacks its snowfall: its read takes the date of line 5 as snowfall.
  prepare(dir,
          "2019-06-01,00:00,1,0,0,0\n2019-06-01,01:00,1,0,0\n2019-06-01,02:00,1,0,0,0\n"
          "2019-06-01,03:00,1,0,0,0\n");
  const RunResult r = run_check(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_line_starting(r.out,
                                "./forcing/site_i.csv:4: error: data record 2 has 5 values and no slash: "
                                "the read takes the missing ones from line 5"))
      << with_lines(r.out);
  EXPECT_TRUE(has_line_starting(r.out,
                                "./forcing/site_i.csv:5:1: error: data record 2 (2019-06-01 01:00): "
                                "value 6 (snfall) \"2019-06-01\" is not a number"))
      << with_lines(r.out);
  EXPECT_TRUE(has_line_starting(r.out, "./forcing/site_i.csv:6: error: data record 4 finds no values"))
      << with_lines(r.out);
  const std::string ending = report(64, "input conversion error" + internal);
  // Only the part from the semicolon on is compared, since this test does not fix how many errors
  // and warnings are counted. The predicted ending is that of the date taken as a number, 64,
  // which is the first thing to stop a run.
  EXPECT_EQ(lines_of(r.out).back().substr(lines_of(r.out).back().find(';')),
            "; a run would end with exit status 64: " + ending);
  EXPECT_EQ(dir.run().status, 64);
}

// Faults that a run finds itself and answers with exit status 1 and a message of its own, without
// a severe-error number. `located` needs to match only the start of the finding, while `ending` is
// compared through the whole summary line.
TEST(CheckEndToEnd, FaultsThatStopARunWithStatusOne) {
  struct Case {
    std::string rows;
    std::string params;
    bool make_output;
    std::string located;  // start of the finding
    std::string ending;   // what the run shows
  };
  // A CAL_STEP of 30 seconds is less than a minute and gives a step of 0 minutes. One of 600
  // seconds is 10 minutes, and with records 60 minutes apart step 1 then selects row 0, outside 1
  // to 3. An open quotation mark and a repeat count of 0 in first place stop a run earlier, while
  // it counts the records, so the ending is the bare "Error!".
  const Case cases[] = {
      {"'2019-06-01,00:00,1,0,0,0\n", model_param(), true,
       "./forcing/site_i.csv:3: error: a value in quotation marks is not closed before the end of the file",
       "Error!"},
      {"0*,00:00,1,0,0,0\n", model_param(), true,
       "./forcing/site_i.csv:3:1: error: the repeat count 0 gives no value, which breaks the reading rules; "
       "a run "
       "stops while counting the records",
       "Error!"},
      {good_rows, model_param("60", "30"), true,
       "model_param.nml:3: error: CAL_STEP = 30 gives a model step of 0 minutes",
       "Error! step 1: cal_step = 30 in model_param.nml gives a model step of 0 minutes (it must be 60 "
       "seconds or more)"},
      {good_rows, model_param("60", "600"), true,
       "model_param.nml:2: error: DTYPE = 60 and CAL_STEP = 600 make step 1 select row 0",
       "Error! step 1: forcing row 0 is outside 1 ... 3; check dtype and cal_step in model_param.nml"},
      {good_rows, model_param(), false, "file_path.nml:4: error: the results directory ",
       "Could noe create a file : ./output/site_o.csv (in log.txt)"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, c.rows, c.params);
    if (!c.make_output) fs::remove(dir.path() / "output");
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2) << c.located;
    EXPECT_TRUE(has_line_starting(r.out, c.located)) << with_lines(r.out);
    EXPECT_EQ(lines_of(r.out).back(), summary_fails(1, 0, 1, c.ending)) << with_lines(r.out);
    EXPECT_EQ(dir.run().status, 1) << c.located;
  }
  // A forcing file that is not there: the run's own message, at INFILE.
  WorkDir dir;
  // The finding shows the full path, while the predicted ending has the name as INFILE gives it,
  // because that is what a run prints. The location is the INFILE entry, as there is no forcing
  // file to point into.
  prepare(dir);
  fs::remove(dir.path() / "forcing/site_i.csv");
  const RunResult r = run_check(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_line_starting(r.out, "file_path.nml:3: error: the forcing file " + dir.path().string() +
                                           "/./forcing/site_i.csv does not exist"))
      << with_lines(r.out);
  EXPECT_EQ(lines_of(r.out).back(), summary_fails(1, 0, 1, "Could not open file: ./forcing/site_i.csv"));
  // log.txt that cannot be created ends a run before anything is read.
  WorkDir blocked;
  prepare(blocked);
  // A directory called log.txt makes creating the file fail whatever the permissions are, so the
  // test gives the same result for a privileged user.
  fs::create_directories(blocked.path() / "log.txt");
  const RunResult b = run_check(blocked.path());
  EXPECT_EQ(b.status, 2);
  EXPECT_EQ(lines_of(b.out).back(), summary_fails(1, 0, 1, "Could not create a file : log.txt"));
}

TEST(CheckEndToEnd, WarningsForWhatRunsButIsProbablyWrong) {
  struct Case {
    std::string rows;
    std::string params;
    std::string expected;  // the one warning line
  };
  const std::string at3 = "./forcing/site_i.csv:3:";
  const std::string rec = "data record 1 (2019-06-01 00:00): ";
  const Case cases[] = {
      {"2019-06-01,00:00,NaN,0,0,0\n", model_param(), at3 + "18: warning: " + rec + "value 3 (swe) is NaN"},
      {"2019-06-01,00:00,1,-Infinity,0,0\n", model_param(),
       at3 + "20: warning: " + rec + "value 4 (sst) is infinite"},
      {"2019-06-01,00:00,-0.5,0,0,0\n", model_param(),
       at3 + "18: warning: " + rec + "value 3 (swe) = -0.5 is negative"},
      {"2019-06-01,00:00,1,0,0,-1e-3\n", model_param(),
       at3 + "24: warning: " + rec + "value 6 (snfall) = -0.001 is negative"},
      {"2019-06-01,00:00,1,0,-9999,0\n", model_param(),
       at3 + "22: warning: " + rec +
           "value 5 (swdown) = -9999 looks like a missing-value marker; the run takes it as a number"},
      {"2019-06-01,00:00,1,0,0,0\n2019-06-01,02:00,1,0,0,0\n2019-06-01,03:00,1,0,0,0\n", model_param(),
       "./forcing/site_i.csv:4: warning: the date and time are 120 minutes after those of line 3, not DTYPE "
       "= 60 minutes"},
      {"2019-02-28,23:30,1,0,0,0\n2019-03-01,00:00:00,1,0,0,0\n", model_param(),
       "model_param.nml:2: warning: DTYPE = 60 minutes, but the records of ./forcing/site_i.csv are 30 "
       "minutes apart"},
      {good_rows, model_param("60", "3600", "1000.0", "0.01", "1000.0"),
       "model_param.nml:4: warning: CAPALG_S = 1000 is not above INALG_S = 1000: the carrying capacity must "
       "exceed "
       "the initial cell concentration for logistic growth (XM, XMD, XMDF)"},
      {good_rows, model_param("60", "3600", "1000.0", "0"),
       "model_param.nml:4: warning: GRALG_S = 0: the growth rate is zero, so no model grows"},
      {good_rows,
       "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1, GRALG_S = 1, CAPALG_S = 9, VOLALG_S = 1 /\n",
       "model_param.nml: warning: ABSTMP is not set in group &MPARA; it stays 0"},
      {good_rows, model_param("60", "1800"),
       "model_param.nml:2: warning: DTYPE = 60 and CAL_STEP = 1800 give 2 model steps per forcing record, "
       "but the run "
       "has one step per record (3 steps): 1 row of the forcing file is never used, at line 5 of "
       "./forcing/site_i.csv"},
      {",00:00,1,0,0,0\n", model_param(),
       "./forcing/site_i.csv:3:1: warning: data record 1: the date text is empty or cut off; the step shows "
       "\"===\""},
      {"", model_param(),
       "./forcing/site_i.csv: warning: the file holds the two header records and no data record: the run has "
       "no steps"},
      // Whole results columns that the parameters alone make infinite, zero
      // or negative: mal's cells pass the 32-bit range after one growth
      // step (exp(1e308)); every biomass is over it at once (1000 * 1e-6 *
      // 1e308 * 1000); no cells at all from INALG_S = 0 (the logistic
      // K / (inf * e + 1) = 0 too); and negative ones from INALG_S < 0 (mal
      // -1000 * exp(0.01 g); the logistic's q = -1001 gives -1000 at g = 0
      // and 1e6 / (-1001 * 0.99 + 1) = -1010 at g = 1).
      {good_rows, model_param("60", "3600", "1000.0", "1e308"),
       "model_param.nml:4: warning: GRALG_S = 1e+308: the results columns cl-mal, bio-mal are infinite from "
       "the "
       "first growth step on"},
      {good_rows,
       "&MPARA\n DELT_T = 3600, DTYPE = 60\n CAL_STEP = 3600\n INALG_S = 1000.0, GRALG_S = 0.01, CAPALG_S = "
       "1e6\n"
       " VOLALG_S = 1e308, ABSTMP = 0.0\n/\n",
       "model_param.nml:5: warning: VOLALG_S = 1e+308: the results columns bio-mal, bio-XM, bio-XMD, "
       "bio-XMDF are "
       "infinite from the first step with snow on"},
      // CAPALG_S at or below 0 breaks the parameters' rule (and is then not
      // also said to be below INALG_S).
      {good_rows, model_param("60", "3600", "1000.0", "0.01", "0"),
       "model_param.nml:4: warning: CAPALG_S = 0 is not more than 0: the models give no count of cells for "
       "it "
       "(kelvara-sweep and the Python interface refuse it)"},
      // A seventh value is ignored: the columns may be shifted. A comma after
      // the sixth value alone gives none.
      {"2019-06-01,00:00,1,0,0,0,\n2019-06-01,01:00,1,0,0,0,7\n", model_param(),
       "./forcing/site_i.csv:4:26: warning: data record 2 (2019-06-01 01:00) has 7 values: a run takes the "
       "first "
       "six and ignores the rest, so a column may be shifted"},
      {"2019-06-01 00:00 1 0 0 0 7 8\n", model_param(),
       "./forcing/site_i.csv:3:26: warning: data record 1 (2019-06-01 00:00) has 8 values: a run takes the "
       "first "
       "six and ignores the rest, so a column may be shifted"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, c.rows, c.params);
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 1) << c.expected;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   c.expected, "kelvara-check: 0 errors, 1 warning; a run would succeed"}));
    EXPECT_EQ(dir.run().status, 0) << c.expected;
  }
  // INALG_S at or below 0: the rule's warning, then what it does to the results columns.
  const std::string rule =
      " is not more than 0: the models give no count of cells for it (kelvara-sweep and the "
      "Python interface refuse it)";
  const std::string columns =
      "the results columns cl-mal, bio-mal, cl-XM, bio-XM, cl-XMD, bio-XMD, cl-XMDF, bio-XMDF";
  for (const auto& [value, state] :
       {std::pair<std::string, std::string>{"0", "zero"}, {"-1000", "negative"}}) {
    WorkDir dir;
    prepare(dir, good_rows, model_param("60", "3600", value));
    EXPECT_EQ(lines_of(run_check(dir.path()).out),
              (std::vector<std::string>{"model_param.nml:4: warning: INALG_S = " + value + rule,
                                        "model_param.nml:4: warning: INALG_S = " + value + ": " + columns +
                                            " are " + state + " from the first step with snow on",
                                        "kelvara-check: 0 errors, 2 warnings; a run would succeed"}));
  }
}

// The units and plausible ranges are those the forcing tools write and convert to: a header record of other
// units, and each column with values outside its range, give one warning each.
TEST(CheckEndToEnd, UnitsAndRangesAreCheckedAsTheToolsStateThem) {
  // The texts in `warnings` are complete lines in the order of output. An empty list means that
  // the directory must pass with status 0, so the table also fixes what must not be warned about.
  struct Case {
    const char* what;
    std::string units;  // header record 2
    std::string rows;
    std::vector<std::string> warnings;
  };
  const std::string tools_units = "yyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h";
  // `warm` hourly records with snow at sst 0.5 degC, then `cold` at -1 degC.
  const auto warm_rows = [](int warm, int cold) {
    // Record i falls on hour i % 24 of day 1 + i / 24 % 28 in month 1 + i / 672, since 28 days
    // have 672 hours. The longest series used has 480 records and ends on 2019-01-20 at 23:00, so
    // the spacing stays one hour. Past 672 records the dates would jump from 28 January to 1
    // February and set off the warning about spacing as well.
    std::string rows;
    for (int i = 0; i < warm + cold; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "2019-%02d-%02d,%02d:00,10,%s,0,0\n", 1 + i / 672, 1 + i / 24 % 28,
                    i % 24, i < warm ? "0.5" : "-1");
      rows += line;
    }
    return rows;
  };
  const std::string at = "./forcing/site_i.csv:";
  // Both conditions for warm snow are tested at their edges. 23 records of 123 are well over 5 %
  // but fewer than 24; 24 of 480 are exactly 5 % and not over it; 24 of 100 meet both and are
  // warned about. In the range cases the finding points to the first value outside, and the number
  // in brackets counts the whole column, so 2.5 and 1 as snowfall give one warning for 2 records.
  const Case cases[] = {
      {"the tools' header and values within the ranges, bounds included",
       tools_units,
       "2019-06-01,00:00,100000,60,1500,0.1\n2019-06-01,01:00,0,-100,-50,0\n",
       {}},
      // sst above 0 degC under snow: warned from 24 such records (a day) that are over 5 % of those with
      // snow.
      {"sst above 0 under snow on 23 records", tools_units, warm_rows(23, 100), {}},
      {"sst above 0 under snow on 24 records of 480", tools_units, warm_rows(24, 456), {}},
      {"sst above 0 under snow on 24 records of 100",
       tools_units,
       warm_rows(24, 76),
       {at +
        "3: warning: sst is above 0 degC on 24 of the 100 records with snow, which it cannot be while snow "
        "lies (is it an air temperature?); the first is on this line"}},
      {"no snow on any record",
       tools_units,
       "2019-06-01,00:00,0,0,0,0\n2019-06-01,01:00,0,0,0,0\n",
       {"./forcing/site_i.csv: warning: no data record has snow (swe above 0): every model gives zeros for "
        "the "
        "whole run"}},
      {"units spelled in other cases and with blanks around them",
       "-,-, MM W.E. ,DEGC,w/m2 ,M w.e./H",
       good_rows,
       {}},
      {"a header record 2 of numbers is no units record", "2019-06-01,00:00,1,2,3,0", good_rows, {}},
      {"temperatures in kelvin",
       tools_units,
       "2019-06-01,00:00,100.0,273.15,200.0,0.0\n2019-06-01,01:00,100.0,272.0,200.0,0.0\n"
       "2019-06-01,02:00,100.0,0.0,200.0,0.0\n",
       {at +
        "3:24: warning: data record 1 (2019-06-01 00:00): value 4 (sst) = 273.15 is outside the plausible "
        "range -100 to 60 degC (2 records outside it); values between 173 and 333 look like kelvin"}},
      {"snowfall in mm",
       tools_units,
       "2019-06-01,00:00,100.0,0.0,200.0,0.0\n2019-06-01,01:00,100.0,0.0,200.0,2.5\n"
       "2019-06-01,02:00,100.0,0.0,200.0,1\n",
       {at +
        "4:34: warning: data record 2 (2019-06-01 01:00): value 6 (snfall) = 2.5 is outside the plausible "
        "range 0 to 0.1 m w.e./h (2 records outside it); values above 0.1 look like kg m-2 or mm written as "
        "m"}},
      {"a column without a hint, and each column on its own",
       tools_units,
       "2019-06-01,00:00,250000,0,-60,0\n2019-06-01,01:00,1,0,1600,0\n",
       {at + "3:18: warning: data record 1 (2019-06-01 00:00): value 3 (swe) = 250000 is outside the "
             "plausible "
             "range 0 to 100000 mm w.e. (1 record outside it)",
        at + "3:27: warning: data record 1 (2019-06-01 00:00): value 5 (swdown) = -60 is outside the "
             "plausible "
             "range -50 to 1500 W/m2 (2 records outside it)"}},
      // Units that mean the column's unit are not warned about: kg m-2 and mm are mm w.e., m/h is m w.e./h;
      // those of another dimension or scale are.
      {"units that mean the same", "-,-,mm,degC,W m-2,m/h", good_rows, {}},
      {"units that mean the same, other spellings", "-,-,kg/m2,degC,W/m2,m w.e. h-1", good_rows, {}},
      {"a header in kelvin and cm",
       "yyyy-mm-dd,hh:mm,cm,K,W/m2,mm/h",
       good_rows,
       {at + "2:18: warning: header record 2 gives value 3 (swe) as cm; the models assume mm w.e.",
        at + "2:21: warning: header record 2 gives value 4 (sst) as K; the models assume degC",
        at + "2:28: warning: header record 2 gives value 6 (snfall) as mm/h; the models assume m w.e./h"}},
      {"a header in kelvin and kg m-2",
       "yyyy-mm-dd,hh:mm,kg m-2,K,W/m2,",
       good_rows,
       {at + "2:25: warning: header record 2 gives value 4 (sst) as K; the models assume degC",
        at + "2:32: warning: header record 2 gives value 6 (snfall) as an empty text; the models assume m "
             "w.e./h"}},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, c.rows);
    // Overwrites the forcing file that prepare has just written with the standard header, because
    // here header record 2 changes from case to case.
    dir.write("forcing/site_i.csv", "date,time,swe,sst,swdown,snfall\n" + c.units + "\n" + c.rows);
    const RunResult r = run_check(dir.path());
    std::vector<std::string> expected = c.warnings;
    const std::size_t n = c.warnings.size();
    expected.push_back("kelvara-check: 0 errors, " + std::to_string(n) + (n == 1 ? " warning" : " warnings") +
                       "; a run would succeed");
    EXPECT_EQ(lines_of(r.out), expected) << c.what;
    EXPECT_EQ(r.status, n == 0 ? 0 : 1) << c.what;
    EXPECT_EQ(dir.run().status, 0) << c.what;
  }
}

TEST(CheckEndToEnd, MessagesNameTheRealCauseAndStayOnTheirLines) {
  struct Case {
    const char* what;
    std::string rows;                      // data records, from line 3
    std::function<void(WorkDir&)> set_up;  // changes after the directory is prepared
    std::string expected;                  // the first line
    int run_status;                        // what a run ends with, and the summary says
    std::string ending;
  };
  const auto loop = [](const std::string& name) {
    return [name](WorkDir& dir) {
      fs::remove(dir.path() / name);
      fs::create_symlink(fs::path(name).filename(), dir.path() / name);
    };
  };
  const std::string long_value(2100, '7');
  const Case cases[] = {
      {"a long value in the last record, no quotation mark anywhere",
       long_value + ",00:00,1,0,0,0\n",
       {},
       "./forcing/site_i.csv:3:1: error: a value longer than 2049 characters; a run stops while counting the "
       "records, printing \"Error!\" (exit status 1)",
       1,
       "Error!"},
      {"a forcing file that is a loop of links", good_rows, loop("forcing/site_i.csv"),
       "file_path.nml:3: error: the forcing file @/./forcing/site_i.csv cannot be resolved: its symbolic "
       "links "
       "form a loop; a run prints \"Could not open file: ./forcing/site_i.csv\" and stops with exit status 1",
       1, "Could not open file: ./forcing/site_i.csv"},
      {"a group file that is a loop of links", good_rows, loop("file_path.nml"),
       "file_path.nml: error: the file cannot be resolved: its symbolic links form a loop; a run ends "
       "with: " +
           report(30, "open failure, unit 26, file @/file_path.nml"),
       30, report(30, "open failure, unit 26, file @/file_path.nml")},
      {"log.txt that is a loop of links", good_rows, loop("log.txt"),
       "log.txt: error: log.txt cannot be resolved: its symbolic links form a loop: it prints \"Could not "
       "create "
       "a file : log.txt\" and stops with exit status 1 before reading anything",
       1, "Could not create a file : log.txt"},
      {"a results file that is a loop of links", good_rows, loop("output/site_o.csv"),
       "file_path.nml:4: error: the results file @/./output/site_o.csv cannot be resolved: its symbolic "
       "links form "
       "a loop; a run ends its log.txt with \"Could noe create a file : ./output/site_o.csv\" and stops with "
       "exit "
       "status 1",
       1, "Could noe create a file : ./output/site_o.csv (in log.txt)"},
      {"a NUL byte and an escape character in the texts",
       std::string("'day\0one','a\x1b b',x,0,0,0\n", 25),
       {},
       "./forcing/site_i.csv:3:18: error: data record 1 (day\\0one a\\x1b b): value 3 (swe) \"x\" is not a "
       "number; "
       "a run ends with: " +
           report(59, "list-directed I/O syntax error" + internal),
       59,
       report(59, "list-directed I/O syntax error" + internal)},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, c.rows);
    if (c.set_up) c.set_up(dir);
    const auto named = [&](std::string text) {
      const std::size_t at = text.find('@');
      if (at != std::string::npos) text.replace(at, 1, dir.path().string());
      return text;
    };
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 2) << c.what;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.front(), named(c.expected)) << with_lines(r.out);
    EXPECT_EQ(lines.back(), summary_fails(1, 0, c.run_status, named(c.ending))) << with_lines(r.out);
    EXPECT_EQ(dir.run().status, c.run_status) << c.what;
  }

  // A directory name with a line feed: every finding stays on its line.
  WorkDir dir, faulty;
  prepare(faulty, "2019-06-01,00:00,x,0,0,0\n");
  fs::copy(faulty.path(), dir.path() / "line\nfeed", fs::copy_options::recursive);
  const RunResult r = run_check(dir.path(), "\"$(printf 'line\\nfeed')\"");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "line\\nfeed/./forcing/site_i.csv:3:18: error: data record 1 (2019-06-01 00:00): value 3 "
                "(swe) \"x\" "
                "is not a number; a run ends with: " +
                    report(59, "list-directed I/O syntax error" + internal),
                summary_fails(1, 0, 59, report(59, "list-directed I/O syntax error" + internal))}));
  const RunResult missing = run_check(dir.path(), "\"$(printf 'no\\nsuch')\"");
  EXPECT_EQ(missing.status, 2);  // refused input, as a missing directory is in every tool
  EXPECT_EQ(missing.err, "kelvara-check: cannot enter no\\nsuch: No such file or directory\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Limits on memory and descriptors do not go with the sanitizer's own needs.

// Runs the checker in `cwd` under a limit: a shell's ("ulimit -v 40000 &&")
// or a wrapper's ("prlimit --nofile=5").
RunResult run_check_limited(const fs::path& cwd, const std::string& limit) {
  return kelvara_test::run_in(cwd, limit + " '" KELVARA_CHECK_BIN "'");
}

TEST(CheckEndToEnd, HostileForcingFilesAreReadInBoundedMemoryAndNeverAbort) {
  {
    // Two million blank lines after the records: none of them is kept.
    WorkDir dir;
    // ulimit -v counts in units of 1024 bytes, so 40000 is about 39 MiB of address space for the
    // whole program. The blank lines are only 2 MB of input, but keeping even 32 bytes for each of
    // the 2,000,000 lines would need 64 MB and go over the limit.
    prepare(dir, good_rows + std::string(2000000, '\n'));
    const RunResult r = run_check_limited(dir.path(), "ulimit -v 40000 &&");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kelvara-check: 0 errors, 0 warnings; a run would succeed\n");
  }
  {
    // 256 MiB of zero bytes without a line feed after the records: one
    // value far over the longest a read takes, found in bounded memory, as
    // a run finds it.
    WorkDir dir;
    prepare(dir);
    fs::resize_file(dir.path() / "forcing/site_i.csv", std::uintmax_t{1} << 28);
    const RunResult r = run_check_limited(dir.path(), "ulimit -v 200000 &&");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"./forcing/site_i.csv:6:1: error: a value longer "
                                                         "than 2049 characters; a run stops while counting "
                                                         "the records, printing \"Error!\" (exit status 1)",
                                                         summary_fails(1, 0, 1, "Error!")}));
    const RunResult run = dir.run("ulimit -v 200000 &&");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error!\n");
  }
}

TEST(CheckEndToEnd, LimitsOutsideTheFilesArePredictedAsARunMeetsThem) {
  // Under a limit on open files, a run has one descriptor beside the
  // standard ones for log.txt and needs one more for each file it reads.
  struct Case {
    int limit;
    std::vector<std::string> expected;  // @ for the directory
    int run_status;
  };
  const std::string no_descriptor = report(30, "open failure, unit 26, file @/file_path.nml");
  // With a limit of 4 the usable descriptors are 0 to 3: the three standard ones and log.txt,
  // leaving none for file_path.nml. With 5 there is one to spare, and that is enough for the whole
  // run because the input files are not held open together. 7 checks that more room changes
  // nothing.
  const Case cases[] = {
      {4,
       {"file_path.nml: error: the limit of 4 open files leaves a run no descriptor for this file beside "
        "log.txt; "
        "a run ends with: " +
            no_descriptor,
        summary_fails(1, 0, 30, no_descriptor)},
       30},
      {5, {"kelvara-check: 0 errors, 0 warnings; a run would succeed"}, 0},
      {7, {"kelvara-check: 0 errors, 0 warnings; a run would succeed"}, 0},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir);
    // Descriptors that the test inherited are closed first: a run then has
    // the standard ones alone.
    const std::string limit =
        "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && prlimit --nofile=" + std::to_string(c.limit);
    // The same limit text goes before the check here and before the run below, so the prediction
    // and the real ending are made under equal conditions.
    const RunResult r = run_check_limited(dir.path(), limit);
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      const std::size_t at = line.find('@');
      if (at != std::string::npos) line.replace(at, 1, dir.path().string());
      expected.push_back(line);
    }
    EXPECT_EQ(lines_of(r.out), expected) << c.limit << "\n" << r.err;
    EXPECT_EQ(r.status, c.run_status == 0 ? 0 : 2) << c.limit;
    EXPECT_EQ(dir.run(limit).status, c.run_status) << c.limit;
  }
}

#endif

TEST(CheckEndToEnd, AWorkingDirectoryWithTooLongANameIsPredictedAsARunMeetsIt) {
  // 17 levels of 250 characters: the full name of log.txt is over 4096.
  WorkDir dir;
  // 17 levels of 250 characters with their separators come to 17 * 251 = 4267, over the 4096 of a
  // full name. A single level stays below the usual 255 for one file name, so creating and
  // entering it step by step still works.
  prepare(dir);
  const std::string level(250, 'd');
  // bash, whose cd goes down by relative steps past any length of name.
  dir.write("down.sh", "top=$(pwd)\nfor i in $(seq 17); do mkdir -p " + level + " && cd " + level +
                           " || exit 99; done\ncp \"$top\"/*.nml .\nexec \"$@\"\n");
  // The script goes down, copies the group files there and replaces itself with the command it was
  // given, so that command starts in the deep directory. The copied files keep absent group files
  // from adding errors to the one expected. Because of mkdir -p, the second call, for the run,
  // passes through the levels that the first one made.
  const std::string down = "bash ./down.sh";
  const RunResult r = kelvara_test::run_in(dir.path(), down + " '" KELVARA_CHECK_BIN "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      lines_of(r.out),
      (std::vector<std::string>{
          "log.txt: error: the full name of log.txt has more than 4096 characters, so a run cannot create "
          "log.txt: it prints \"Could not create a file : log.txt\" and stops with exit status 1 before "
          "reading anything",
          summary_fails(1, 0, 1, "Could not create a file : log.txt")}));
  const RunResult run = kelvara_test::run_in(dir.path(), down + " '" KELVARA_BIN "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, " Could not create a file : log.txt\n");
  // Taken away by the shell's rm from above, with the short relative name of the first level. The
  // deepest full names are longer than the system accepts in one call, so they could not be
  // removed by naming them whole.
  kelvara_test::run_in(dir.path(), "rm -rf " + level);
}

TEST(CheckEndToEnd, InputsReadOnlyOnceAreLeftForTheRun) {
  // A named pipe keeps what its writer sent (the check never opens it, nor
  // waits for a writer); a device is not read either.
  struct Case {
    std::string file;  // replaced by the pipe or the link
    bool pipe;
    std::string shown;
    std::vector<std::string> between;  // lines after the warning, before the summary
  };
  const std::string pipe_warning =
      "the file is a named pipe: a run reads what comes from it once, so the check does not read it and "
      "leaves "
      "it for the run";
  const Case cases[] = {
      {"forcing/site_i.csv", true, "./forcing/site_i.csv", {}},
      {"file_path.nml",
       true,
       "file_path.nml",
       {"file_path.nml: note: the forcing file and the results directory are not checked until group &FPATH "
        "reads"}},
      {"model_param.nml", true, "model_param.nml", {}},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir);
    fs::remove(dir.path() / c.file);
    ASSERT_EQ(::mkfifo((dir.path() / c.file).c_str(), 0644), 0);
    // The writer waits for a reader; once the check has ended, cat takes
    // what it sent.
    const std::string fifo = "'" + c.file + "'";
    const RunResult r = kelvara_test::run_in(
        dir.path(), "{ (printf sent >" + fifo +
                        " 2>/dev/null </dev/null &); timeout 20 '" KELVARA_CHECK_BIN "'; s=$?; cat " + fifo +
                        " >sent.txt; exit $s; }");
    EXPECT_EQ(r.status, 1) << c.file;
    std::vector<std::string> expected{c.shown + ": warning: " + pipe_warning};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.push_back("kelvara-check: 0 errors, 1 warning; how a run ends depends on what it reads from " +
                       c.shown + ", which the check does not read");
    EXPECT_EQ(lines_of(r.out), expected);
    EXPECT_EQ(dir.read("sent.txt"), "sent") << c.file;
  }
  WorkDir dir;
  prepare(dir);
  fs::remove(dir.path() / "forcing/site_i.csv");
  fs::create_symlink("/dev/zero", dir.path() / "forcing/site_i.csv");
  const RunResult r = kelvara_test::run_in(dir.path(), "timeout 20 '" KELVARA_CHECK_BIN "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      lines_of(r.out),
      (std::vector<std::string>{
          "./forcing/site_i.csv: warning: the file is a device: a run reads what comes from it once, so the "
          "check does not read it and leaves it for the run",
          "kelvara-check: 0 errors, 1 warning; how a run ends depends on what it reads from "
          "./forcing/site_i.csv, which the check does not read"}));
  // A results file that is a named pipe: a run would wait for a reader at
  // its creation, so the check warns, and never opens it (nor waits).
  WorkDir pipe_out;
  prepare(pipe_out);
  ASSERT_EQ(::mkfifo((pipe_out.path() / "output/site_o.csv").c_str(), 0644), 0);
  const RunResult warned = kelvara_test::run_in(pipe_out.path(), "timeout 20 '" KELVARA_CHECK_BIN "'");
  EXPECT_EQ(warned.status, 1);
  EXPECT_EQ(
      lines_of(warned.out),
      (std::vector<std::string>{"file_path.nml:4: warning: the results file " + pipe_out.path().string() +
                                    "/./output/site_o.csv is a named pipe: a run waits until something "
                                    "reads from it, for ever if nothing does",
                                "kelvara-check: 0 errors, 1 warning; a run would succeed"}));
}

TEST(CheckEndToEnd, OutputsThatLeadToInputsAndALockedRunLogStopARun) {
  // A run leaves an input and an output that lead to the same file as they
  // are, and ends as when the output cannot be created, after a record that
  // says why; a link elsewhere (to /dev/null) is no fault.
  struct Case {
    std::string link, target;  // a symbolic link, or a hard one when target begins with "="
    std::string expected;      // the finding, "@" for the directory
    std::string ending;
  };
  const std::string results = "Could noe create a file : ./output/site_o.csv";
  const Case cases[] = {
      {"log.txt", "file_path.nml",
       "log.txt: error: log.txt leads to the same file as file_path.nml: a run leaves both as they are, "
       "prints "
       "\"log.txt is the same file as file_path.nml Could not create a file : log.txt\" and stops with exit "
       "status 1 before reading anything",
       "log.txt is the same file as file_path.nml Could not create a file : log.txt"},
      {"log.txt", "=model_param.nml",
       "log.txt: error: log.txt leads to the same file as model_param.nml: a run leaves both as they are, "
       "prints "
       "\"log.txt is the same file as model_param.nml Could not create a file : log.txt\" and stops with "
       "exit "
       "status 1 before reading anything",
       "log.txt is the same file as model_param.nml Could not create a file : log.txt"},
      {"log.txt", "forcing/site_i.csv",
       "file_path.nml:3: error: the forcing file @/./forcing/site_i.csv leads to the same file as log.txt: a "
       "run "
       "leaves both as they are, prints \"the forcing file is the same file as log.txt Could not open file: "
       "./forcing/site_i.csv\" and stops with exit status 1",
       "the forcing file is the same file as log.txt Could not open file: ./forcing/site_i.csv"},
      {"output/site_o.csv", "../forcing/site_i.csv",
       "file_path.nml:4: error: the results file @/./output/site_o.csv leads to the same file as the forcing "
       "file, "
       "which a run leaves as it is; a run ends its log.txt with \"the results file is the same file as the "
       "forcing file " +
           results + "\" and stops with exit status 1",
       "the results file is the same file as the forcing file " + results + " (in log.txt)"},
      {"output/site_o.csv", "../model_param.nml",
       "file_path.nml:4: error: the results file @/./output/site_o.csv leads to the same file as "
       "model_param.nml, "
       "which a run leaves as it is; a run ends its log.txt with \"the results file is the same file as "
       "model_param.nml " +
           results + "\" and stops with exit status 1",
       "the results file is the same file as model_param.nml " + results + " (in log.txt)"},
      {"log.txt", "/dev/null", "", ""},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir);
    if (c.target[0] == '=') {
      fs::create_hard_link(dir.path() / c.target.substr(1), dir.path() / c.link);
    } else {
      fs::create_symlink(c.target, dir.path() / c.link);
    }
    std::string expected = c.expected;
    if (const std::size_t at = expected.find('@'); at != std::string::npos) {
      expected.replace(at, 1, dir.path().string());
    }
    const std::string before =
        dir.read("forcing/site_i.csv") + dir.read("file_path.nml") + dir.read("model_param.nml");
    const RunResult r = run_check(dir.path());
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 0) << c.link;
      EXPECT_EQ(r.out, "kelvara-check: 0 errors, 0 warnings; a run would succeed\n");
    } else {
      EXPECT_EQ(r.status, 2) << c.link << " " << c.target;
      EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{expected, summary_fails(1, 0, 1, c.ending)}));
    }
    EXPECT_EQ(dir.read("forcing/site_i.csv") + dir.read("file_path.nml") + dir.read("model_param.nml"),
              before);
    // And so it is.
    EXPECT_EQ(dir.run().status, c.expected.empty() ? 0 : 1) << c.link << " " << c.target;
    EXPECT_EQ(dir.read("forcing/site_i.csv") + dir.read("file_path.nml") + dir.read("model_param.nml"),
              before);
  }
  // A run in the directory holds the lock of its log.txt: a second one
  // would stop at once. The check only looks at the lock.
  WorkDir dir;
  prepare(dir);
  dir.write("log.txt", "");
  const RunResult r = kelvara_test::run_in(dir.path(), "flock log.txt '" KELVARA_CHECK_BIN "'");
  const std::string locked =
      "another run is using this directory: log.txt is locked Could not create a file : log.txt";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "log.txt: error: another process holds the lock of log.txt (a run in this "
                                 "directory): a second run prints \"" +
                                     locked + "\" and stops with exit status 1 before reading anything",
                                 summary_fails(1, 0, 1, locked)}));
  const RunResult run = kelvara_test::run_in(dir.path(), "flock log.txt '" KELVARA_BIN "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            " another run is using this directory: log.txt is locked\n Could not create a file : log.txt\n");
  EXPECT_EQ(run_check(dir.path()).status, 0);  // the lock is gone with its holder, and the check took none
  // A results file that another run is writing: the run would leave it.
  dir.write("output/site_o.csv", "");
  const RunResult writing =
      kelvara_test::run_in(dir.path(), "flock output/site_o.csv '" KELVARA_CHECK_BIN "'");
  const std::string shown = dir.path().string() + "/./output/site_o.csv";
  const std::string record =
      "another run is writing the results file: it is locked Could noe create a file : ./output/site_o.csv";
  EXPECT_EQ(writing.status, 2);
  ASSERT_FALSE(lines_of(writing.out).empty());
  EXPECT_EQ(lines_of(writing.out)[0],
            "file_path.nml:4: error: another process holds the lock of the results file " + shown +
                " (a run writing it), so a run leaves it as it is; a run ends its log.txt with \"" + record +
                "\" and stops with exit status 1");
  const RunResult refused = kelvara_test::run_in(dir.path(), "flock output/site_o.csv '" KELVARA_BIN "'");
  EXPECT_EQ(refused.status, 1);
  const auto log = lines_of(dir.read("log.txt"));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 4], " another run is writing the results file: it is locked");
  // A run on a file system without flock locks its log.txt by fcntl: the
  // check sees that lock as well (held here by this process).
  const int held = ::open((dir.path() / "log.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  const RunResult by_fcntl = run_check(dir.path());
  ::close(held);
  EXPECT_EQ(by_fcntl.status, 2);
  ASSERT_FALSE(lines_of(by_fcntl.out).empty());
  EXPECT_EQ(lines_of(by_fcntl.out)[0].rfind("log.txt: error: another process holds the lock of log.txt", 0),
            0u)
      << by_fcntl.out;
}

// The provenance file beside the forcing file is read line by line against
// the layout kelvara-forcing writes: a line of any length or content costs
// one pass and is passed over when it is no such line, and the lines that
// are still count.
TEST(CheckEndToEnd, HostileProvenanceFilesAreReadInOnePassAndNeverCrash) {
  const std::string filled =
      "  \"sst\": {\"values\": 35, \"of\": 72, \"share\": 0.486111, \"longest_minutes\": 60}\n";
  const std::string warning =
      "./forcing/site_i.json:5: warning: sst: 35 of 72 values (48.6 %) were made up by kelvara-forcing "
      "--fill, "
      "the longest gap filled 60 minutes: results over those records rest on invented forcing";
  const std::string long_word(50000, 'x');
  struct Case {
    std::string label, line;  // the line before the filled sst line
  };
  const Case cases[] = {
      {"a column name of 50,000 characters",
       "  \"" + long_word + "\": {\"values\": 35, \"of\": 72, \"share\": 0.5, \"longest_minutes\": 60},"},
      {"a value of 50,000 digits", "  \"swe\": {\"values\": " + std::string(50000, '9') +
                                       ", \"of\": 72, \"share\": 0.5, \"longest_minutes\": 1},"},
      {"a share of 50,000 characters", "  \"swe\": {\"values\": 35, \"of\": 72, \"share\": " +
                                           std::string(50000, '5') + ", \"longest_minutes\": 1},"},
      {"a text of 50,000 characters", " \"source\": \"" + long_word + "\","},
      {"a position of 50,000 characters", " \"position\": [" + std::string(50000, '1') + ", 2],"},
      {"nested brackets", " \"x\": " + std::string(50000, '[') + std::string(50000, ']') + ","},
      {"bytes that are no text", std::string("\0\xff\x01{\"\\", 6) + std::string(50000, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    prepare(dir);
    const std::string bytes = std::to_string(fs::file_size(dir.path() / "forcing/site_i.csv"));
    dir.write("forcing/site_i.json",
              "{\n \"forcing_bytes\": " + bytes + ",\n \"filled\": {\n" + c.line + "\n" + filled + " }\n}\n");
    // The hostile line is line 4, the sst line 5.
    const RunResult r = run_check(dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{warning, "kelvara-check: 0 errors, 1 warning; a run would succeed"}));
    EXPECT_EQ(r.err, "");
  }
}

// The line of a group file's fault and of each assignment, as the checker
// names them, are by their meaning the shortest starts of the file that
// give the same outcome: found here by reading every start of the file, and
// compared with what the checker finds in its one read.
TEST(CheckPieces, GroupLinesAreTheShortestStartsThatGiveTheSameOutcome) {
  const std::string fpath_cases[] = {
      "&FPATH\n FNAME = 'a'\n INFILE = './f'\n OUTFILE = './o'\n/\n",
      "&FPATH FNAME = 'a'\nINFILE='b'\n/\n",  // a closing mark at a line end
      "&FPATH FNAME = 'a'\n\n\nINFILE='b' /\n",
      "&FPATH FNAME = 'ab\ncd'\nOUTFILE = o\n/\n",    // a text over two lines
      "&FPATH FNAME\n=\n'a'\n/\n",                    // an assignment over three lines
      "&FPATH FNAME\n\n\n\n= 'x'\n/\n",               // blank lines between the name and "="
      "&FPATH FNAME='a'\nFNAME='b'\nFNAME='a'\n/\n",  // assigned again, back to the first value
      "&FPATH FNAME='a'\nFNAME='b' FNAME='a'\n/\n",   // the same within one line
      "&FPATH FNAME='abc'\nFNAME(2:2)='x'\n/\n",      // a substring
      "&FPATH FNAME = site\n! a comment\n! another\nINFILE = in /\n",
      "&FPATH FNAME = 'ab'\n'cd' /\n",        // 17: a doubled mark split by a line end
      "&FPATH\nFNAME\n\n\nINFILE = 'x' /\n",  // 17: two names in a row
      "&FPATH FNAME='a'\n\n\nOOPS='x' /\n",   // 19
      "&FPATH FNAME='x'\n'y'\n/\n",           // 18
      "&FPATH FNAME='x'\n,\n,\n/\n",          // 18: two separators over lines
      "&FPATH FNAME='x'\nINFILE='y'\n",       // 24: never closed
      "! only comments\n! and more\n",        // 24: no group
  };
  const std::string mpara_cases[] = {
      "&MPARA DTYPE = 0\n/\n",  // a value equal to the initial one
      "&MPARA DTYPE = 30, CAL_STEP\n=\n3600 /\n",
      "&MPARA\nABSTMP = 1.5\nABSTMP = 1.5\n/\n",
      "&MPARA\nDTYPE = 1\nGRALG_S = 1.2.3\n/\n",  // 17
      "&MPARA DTYPE = 1 DTYPE = 2\n\n2\n/\n",     // 18
  };
  WorkDir dir;
  const auto compare = [&](const std::string& content, bool fpath) {
    SCOPED_TRACE(content);
    dir.write("g.nml", content);
    const std::string path = (dir.path() / "g.nml").string();
    // Variables as a run holds them, filled with marks no file stores.
    const auto variables = [&](kelvara_read_nml::Configuration& c) {
      std::vector<text::GroupVariable> v;
      if (fpath) {
        for (const auto& x : kelvara_read_nml::fpath_variables(c)) v.push_back(x);
      } else {
        for (const auto& x : kelvara_read_nml::mpara_variables(c)) v.push_back(x);
      }
      for (auto& x : v) {
        if (x.kind == text::GroupVariable::Kind::text) std::fill(x.text.begin(), x.text.end(), '\x01');
        if (x.integer != nullptr) *x.integer = -123456789;
        if (x.real != nullptr) *x.real = -1.25e300;
      }
      return v;
    };
    const auto contents = [](const std::vector<text::GroupVariable>& v) {
      std::vector<std::string> out;
      for (const auto& x : v) {
        if (x.kind == text::GroupVariable::Kind::text) out.emplace_back(x.text.data(), x.text.size());
        if (x.integer != nullptr) out.push_back(std::to_string(*x.integer));
        if (x.real != nullptr) out.push_back(std::to_string(*x.real));
      }
      return out;
    };
    const std::string_view name = fpath ? kelvara_read_nml::fpath_group : kelvara_read_nml::mpara_group;
    const std::vector<std::string> lines = lines_of(content);
    // The outcome of a read of the first `limit` lines.
    const auto start_of = [&](std::size_t limit, std::vector<std::string>& held) {
      kelvara_read_nml::Configuration c;
      const std::vector<text::GroupVariable> v = variables(c);
      std::size_t next = 0;
      const text::RecordSource source = [&](std::string_view& record) {
        if (next >= limit || next >= lines.size()) return -1;
        record = lines[next++];
        return 0;
      };
      const int status = text::scan_group(source, {}, {name, v});
      held = contents(v);
      return status;
    };
    kelvara_read_nml::Configuration config;
    std::vector<text::GroupVariable> real_variables;
    if (fpath) {
      for (const auto& x : kelvara_read_nml::fpath_variables(config)) real_variables.push_back(x);
    } else {
      for (const auto& x : kelvara_read_nml::mpara_variables(config)) real_variables.push_back(x);
    }
    const check::GroupCheck g = check::check_group(path, {name, real_variables});
    std::vector<std::string> last;
    const int status = start_of(lines.size(), last);
    ASSERT_EQ(g.status, status);
    std::vector<std::vector<std::string>> held(lines.size() + 1);
    std::vector<int> statuses(lines.size() + 1);
    for (std::size_t l = 1; l <= lines.size(); ++l) statuses[l] = start_of(l, held[l]);
    if (status != 0 && status != 24) {
      std::int64_t fault = g.lines;
      while (fault > 1 && statuses[static_cast<std::size_t>(fault - 1)] == status) --fault;
      EXPECT_EQ(g.fault_line, fault);
    }
    for (std::size_t i = 0; i < last.size(); ++i) {
      // Set: a mark no longer there; its line: the shortest start from which on it is final.
      kelvara_read_nml::Configuration fresh;
      const bool set = last[i] != contents(variables(fresh))[i];
      EXPECT_EQ(g.is_set[i], set) << i;
      std::size_t from = lines.size() + 1;
      while (from > 1 && held[from - 1][i] == last[i]) --from;
      EXPECT_EQ(g.set_line[i], set ? static_cast<std::int64_t>(from) : 0) << i;
    }
  };
  for (const std::string& c : fpath_cases) compare(c, true);
  for (const std::string& c : mpara_cases) compare(c, false);
}

// The result is in seconds from the start of 1970, as 86400 for 2 January shows. Differences are
// checked across 29 February 2020 and across a change of year, and both must be one hour. When the
// date text itself holds the time after a "T", the time may still be the "===" that marks a text
// the read did not fill.
TEST(CheckPieces, DatesAndTimesAreReadLooselyAndOnlyAsDates) {
  std::int64_t a = 0, b = 0;
  ASSERT_TRUE(check::parse_date_time("1970-01-02", "00:00", a));
  EXPECT_EQ(a, 86400);
  ASSERT_TRUE(check::parse_date_time("2020-02-28", "23:00", a));
  ASSERT_TRUE(check::parse_date_time("2020-02-29", "0:00:00", b));
  EXPECT_EQ(b - a, 3600);
  ASSERT_TRUE(check::parse_date_time("2019-12-31T23:00", "===", a));
  ASSERT_TRUE(check::parse_date_time("2020/1/1", "00:00", b));
  EXPECT_EQ(b - a, 3600);
  // Texts that must not pass as dates: a 29 February in a year that is not a leap year, a month
  // 13, an hour 25, and digits without separators. One digit is enough for the hour, as in
  // "0:00:00" above, but not for the minutes, so "12:5" is refused.
  for (const auto& [date, time] : std::vector<std::pair<const char*, const char*>>{{"2019-02-29", "00:00"},
                                                                                   {"2019-13-01", "00:00"},
                                                                                   {"===", "00:00"},
                                                                                   {"20190101", "00:00"},
                                                                                   {"2019-01-01", "25:00"},
                                                                                   {"2019-01-01", "12h"},
                                                                                   {"2019-01-01", "12:5"}}) {
    EXPECT_FALSE(check::parse_date_time(date, time, a)) << date << " " << time;
  }
}

TEST(CheckEndToEnd, PredictedEndingAgreesWithARunOnMutatedForcingFiles) {
  // Sound records with a few characters replaced, inserted or dropped, from
  // pieces that reach the reader's rules: the exit status the summary
  // predicts is the one a run ends with, and the check itself never fails.
  const std::vector<std::string> pieces = {",",  " ",  "/",   "'",     "\"", "*",   "0",  "7",
                                           ".",  "e",  "-",   "+",     "N",  "\r",  "\t", "\n",
                                           "0*", "2*", "NaN", "1e400", "x",  "\n\n"};
  // The seed is fixed, and both the generator's sequence and the plain remainder below are the
  // same with every standard library, which the standard distributions do not promise. A failing
  // text thus comes up again on the next run. `below` needs n above 0, and this holds for the text
  // too: the six records alone are 222 characters and at most four are taken out.
  std::mt19937 random(20261220);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::string sound = header;
  for (int hour = 0; hour < 6; ++hour) {
    sound += "2019-06-01,0" + std::to_string(hour) + ":00,100.0,0.0,200.0,0.0\n";
  }
  for (int n = 0; n < 60; ++n) {
    std::string text = sound;
    for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
      const std::size_t at = below(text.size());
      const std::string& piece = pieces[below(pieces.size())];
      switch (below(3)) {
        case 0:
          text.replace(at, 1, piece);
          break;
        case 1:
          text.insert(at, piece);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    WorkDir dir;
    prepare(dir);
    dir.write("forcing/site_i.csv", text);
    const RunResult r = run_check(dir.path());
    // A status of 3 or a crash fails at once and prints the mutated text, before the last line of
    // the output is used below.
    ASSERT_TRUE(r.status >= 0 && r.status <= 2) << text << "\n" << r.out << r.err;
    const std::string summary = lines_of(r.out).back();
    // "exit status " has 12 characters, so the conversion starts at the digits and stops at the
    // colon: "exit status 59: forrtl..." gives 59. Only the summary line is searched, because
    // findings can hold the same words. When the words are absent, the summary predicts success,
    // which is 0.
    const std::size_t at = summary.find("exit status ");
    const int predicted = at == std::string::npos ? 0 : std::atoi(summary.c_str() + at + 12);
    EXPECT_EQ(dir.run().status, predicted) << text << "\n" << r.out;
  }
}

TEST(CheckPieces, ForcingLinesKeepTheFirstLinesWithValuesOfEachStretch) {
  WorkDir dir;
  const std::string wide = std::string(70000, ' ') + "x";  // blanks past one read of the file
  dir.write("f.csv", "a\r\n \t\r\n\nb c\r\r\n" + wide + "\n" + std::string(5000, 'y') + "\nlast");
  check::ForcingLines lines;
  ASSERT_TRUE(lines.open((dir.path() / "f.csv").string()));
  struct Taken {
    std::int64_t number;
    std::string text;
    bool cut;
  };
  // Each call goes on where the one before stopped and covers the lines up to number `last`, so
  // the calls below must be made with rising numbers. Asking beyond the end is allowed and gives
  // what is left.
  const auto take = [&](std::int64_t last) {
    std::vector<Taken> out;
    for (const auto& l : lines.take(last)) out.push_back({l.number, l.text, l.cut});
    return out;
  };
  const auto expect = [](const std::vector<Taken>& got, const std::vector<Taken>& want) {
    // Inside a lambda a failed ASSERT leaves only the lambda, not the test. Here that is enough:
    // it keeps the loop from indexing past the end of a list that is too short.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].number, want[i].number);
      EXPECT_EQ(got[i].text, want[i].text) << want[i].number;
      EXPECT_EQ(got[i].cut, want[i].cut) << want[i].number;
    }
  };
  // One carriage return before the line feed is not part of the line;
  // lines of blanks only are passed over.
  expect(take(4), {{1, "a", false}, {4, "b c\r", false}});
  expect(take(6), {{5, std::string(check::ForcingLines::kept_length, ' '), true},
                   {6, std::string(check::ForcingLines::kept_length, 'y'), true}});
  expect(take(100), {{7, "last", false}});
  EXPECT_EQ(lines.lines_read(), 7);
  expect(take(200), {});
}

// The statement built in is the tools' file: its columns are the run's, in the run's order, and a statement
// that does not give all four with every field is refused rather than read short.
TEST(CheckPieces, TheColumnStatementNamesTheRunsColumnsInOrder) {
  const auto& columns = check::value_columns();
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(columns[j].name, check::value_names[j]);
  EXPECT_EQ(columns[3].unit, "m w.e./h");
  EXPECT_EQ(columns[3].high_text, "0.1");
  EXPECT_TRUE(columns[0].hint.empty());

  const std::string fields = "# a comment\nname\theader\tunit\tlow\thigh\thint\r\n";
  const std::string row = "a\tb\tkg\t-1.5\t2e3\t-\n";
  const auto parsed = check::parse_column_statement(fields + row + row + row + row);
  // The row has "a" under the field name and "b" under header, so what the program calls name is
  // taken from the header field. The statement parsed here also shows that a comment line and a
  // carriage return at the end of the field line are accepted.
  EXPECT_EQ(parsed[2].name, "b");
  EXPECT_EQ(parsed[2].low, -1.5);
  EXPECT_EQ(parsed[2].high, 2000.0);
  const std::string refused[] = {
      fields + row + row + row,                                   // three columns
      fields + row + row + row + row + row,                       // five
      fields + row + row + row + "a\tb\tkg\t-1.5\t2e3\n",         // a field short
      fields + row + row + row + "a\tb\tkg\tlow\t2e3\t-\n",       // a bound that is no number
      "name\theader\tunit\tlow\thint\n" + row + row + row + row,  // no field high
  };
  for (const std::string& text : refused)
    EXPECT_THROW(check::parse_column_statement(text), std::runtime_error) << text;
  // Case and blanks around the unit do not matter, but a blank inside does. This function compares
  // spellings only: it does not tell whether two different units mean the same thing.
  EXPECT_TRUE(check::same_unit(" degC ", "DEGC"));
  EXPECT_FALSE(check::same_unit("degC", "deg C"));
  EXPECT_FALSE(check::same_unit("m", "m w.e./h"));
}

TEST(CheckPieces, ValuePlacesFollowTheCuttingRules) {
  // The values are a, "b,c", an empty one, x twice from 2*x, and d. A quoted value is placed at
  // its opening mark, 6. The empty one is placed at the comma that ends it, 13. Repeated values
  // are placed where the repeat count begins, 14. The slash at 19 ends the record, so the e behind
  // it is not a value.
  const check::RecordPlaces p = check::cut_record(" a , 'b,c' ,,2*x d/e");
  ASSERT_EQ(p.values.size(), 6u);
  EXPECT_EQ(p.values[0].column, 2u);
  EXPECT_EQ(p.values[1].text, "b,c");
  EXPECT_EQ(p.values[1].column, 6u);
  EXPECT_TRUE(p.values[2].null_value);
  EXPECT_EQ(p.values[2].column, 13u);
  EXPECT_EQ(p.values[3].text, "x");
  EXPECT_EQ(p.values[4].column, 14u);
  EXPECT_EQ(p.values[5].text, "d");
  EXPECT_EQ(p.slash_column, 19u);
  EXPECT_TRUE(check::cut_record("1,'open").open_quote);
  // Where the read stops: a repeat count of zero, a value too long.
  const check::RecordPlaces zero = check::cut_record("a, 0*5, b");
  EXPECT_EQ(zero.values.size(), 1u);
  EXPECT_EQ(zero.zero_count_column, 4u);
  const check::RecordPlaces long_value = check::cut_record("a," + std::string(2050, '1') + ",b");
  // Columns count from 1, so 0 can mean that there is no such place. 2050 characters are one too
  // many and are reported at column 3, just after "a,"; 2049 are still accepted and leave the
  // field at 0.
  EXPECT_EQ(long_value.values.size(), 1u);
  EXPECT_EQ(long_value.long_value_column, 3u);
  EXPECT_EQ(check::cut_record("a," + std::string(2049, '1')).long_value_column, 0u);
}

}  // namespace
