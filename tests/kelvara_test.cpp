// End-to-end runs of the program in fresh working directories: every byte of
// log.txt, the results file, the console and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

using kelvara_test::first_line;
using kelvara_test::lines_of;
using kelvara_test::RunResult;
using kelvara_test::WorkDir;

const std::string eq44 = " " + std::string(44, '=');

// Records 1 to 13: the banner and the heading of stage 1.
const std::vector<std::string> banner = {eq44,
                                         " *",
                                         " * Welcome to",
                                         " *",
                                         " * Kelvara Model",
                                         " * Kelvara.v1",
                                         " *",
                                         " * Kelvara developers, 2026",
                                         " *",
                                         eq44,
                                         std::string(45, ' '),
                                         eq44,
                                         " 1. read namelist"};

// Records 14 to 23 for the standard configuration below.
const std::vector<std::string> configuration = {" input file path = ./forcing",
                                                " output file path (snow) = ./output",
                                                " === algal paramater ===",
                                                " initial cell conc. of snow algae   1000.00000000000     ",
                                                " growth rate of snow algae  1.000000000000000E-002",
                                                " carrying capacity of snow algae   1000000.00000000     ",
                                                " cell volume of snow algae  1.000000000000000E-006",
                                                " " + std::string(23, '='),
                                                eq44,
                                                " 2. read forcing data"};

const std::string file_path_nml =
    "&FPATH\n FNAME = 'site'\n INFILE = './forcing'\n OUTFILE = './output'\n/\n";

std::string model_param(const std::string& dtype, const std::string& cal_step) {
  return "&MPARA\n DELT_T = 3600, DTYPE = " + dtype + ", CAL_STEP = " + cal_step +
         ",\n INALG_S = 1000.0, GRALG_S = 0.01, CAPALG_S = 1000000.0,\n"
         " VOLALG_S = 0.000001, ABSTMP = 0.0\n/\n";
}

const std::string forcing_header = "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m\n";
const std::string results_header =
    "ymd,time,gt-mal[hour-1],cl-mal[cells*m-2],bio-mal[uL*m-2],gt-XM[hour-1],cl-XM[cells*m-2],"
    "bio-XM[uL*m-2],gt-XMD[hour-1],cl-XMD[cells*m-2],bio-XMD[uL*m-2],gt-XMDF[hour-1],"
    "cl-XMDF[cells*m-2],bio-XMDF[uL*m-2]\n";

// A working directory with the standard group files and a forcing file.
void prepare(WorkDir& dir, const std::string& forcing_rows, const std::string& dtype = "60",
             const std::string& cal_step = "3600") {
  dir.write("file_path.nml", file_path_nml);
  dir.write("model_param.nml", model_param(dtype, cal_step));
  dir.write("forcing/site_i.csv", forcing_header + forcing_rows);
  std::filesystem::create_directories(dir.path() / "output");
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Records 24 to 28 for a given record 24.
std::vector<std::string> stage2_to_4(const std::string& record24) {
  return {record24, eq44, " 3. set output file", eq44, " 4. time integration start"};
}

std::vector<std::string> step_block(const std::string& number12, const std::string& date40) {
  return {" " + std::string(43, '-'),
          " start step = " + number12,
          " time = " + date40,
          eq44,
          " 6.1 algal abundance calculation (snow)",
          eq44,
          " 7. wirte output data",
          " end step = " + number12,
          " time = " + date40};
}

const std::vector<std::string> closing = {eq44, " *. nomal end, thank you for waiting.",
                                          " check log.txt, and ./ directory."};

std::string pad(const std::string& s, std::size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(Run, TwoStepsAsInTheWorkedExample) {
  WorkDir dir;
  prepare(dir, "2019-06-01,12:00,100.0,0.0,200.0,0.0\n2019-06-01,13:00,0.0,0.0,200.0,0.0001\n");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto expected = concat({banner, configuration, stage2_to_4(" total time step =            2"),
                                step_block("           1", pad("2019-06-01 12:00", 40)),
                                step_block("           2", pad("2019-06-01 13:00", 40)), closing});
  EXPECT_EQ(lines_of(dir.read("log.txt")), expected);
  EXPECT_EQ(dir.read("output/site_o.csv"),
            results_header +
                "2019-06-01,12:00,1.000000,1010.050,1.010050,1.000000,1010.040,1.010040,1.000000,"
                "1010.040,1.010040,1.000000,1010.040,1.010040\n"
                "2019-06-01,13:00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,"
                "0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,"
                "0.0000000E+00,1000.000,1.000000\n");
}

TEST(Run, ThreeStepsGive58RecordsAndASecondRunReplacesTheFiles) {
  WorkDir dir;
  prepare(dir, "2019-06-01,00:00,1,-1,0,0\n2019-06-01,01:00,1,-1,0,0\n2019-06-01,02:00,1,-1,0,0\n");
  dir.write("log.txt", std::string(100000, 'x'));
  ASSERT_EQ(dir.run().status, 0);
  const std::string log = dir.read("log.txt");
  const std::string results = dir.read("output/site_o.csv");
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 58u);
  EXPECT_EQ(lines[23], " total time step =            3");
  EXPECT_EQ(lines[28 + 9 + 1], " start step =            2");
  EXPECT_EQ(lines[28 + 18 + 7], " end step =            3");
  EXPECT_EQ(lines_of(results).size(), 4u);
  ASSERT_EQ(dir.run().status, 0);
  EXPECT_EQ(dir.read("log.txt"), log);
  EXPECT_EQ(dir.read("output/site_o.csv"), results);
}

struct ShortCase {
  std::string forcing;
  std::string record24;
};

TEST(Run, NoStepsForZeroAndNegativeStepCounts) {
  const ShortCase cases[] = {
      {forcing_header, " total time step =            0"},
      {"date,time,swe,sst,swdown,snfall\n", " total time step =           -1"},
      {"", " total time step =           -2"},
      {"\n  \t \r\n", " total time step =           -2"},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    dir.write("file_path.nml", file_path_nml);
    dir.write("model_param.nml", model_param("60", "3600"));
    dir.write("forcing/site_i.csv", c.forcing);
    std::filesystem::create_directories(dir.path() / "output");
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(lines_of(dir.read("log.txt")),
              concat({banner, configuration, stage2_to_4(c.record24), closing}));
    EXPECT_EQ(dir.read("output/site_o.csv"), results_header);
  }
}

// The time of each step's results line shows which forcing row it used.
std::vector<std::string> times_used(const WorkDir& dir) {
  std::vector<std::string> times;
  const auto lines = lines_of(dir.read("output/site_o.csv"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t a = lines[i].find(',');
    times.push_back(lines[i].substr(a + 1, lines[i].find(',', a + 1) - a - 1));
  }
  return times;
}

TEST(Run, ForcingRowsPerStep) {
  const std::string rows =
      "2019-06-01,00:00,1,0,1,0\n2019-06-01,01:00,1,0,1,0\n2019-06-01,02:00,1,0,1,0\n"
      "2019-06-01,03:00,1,0,1,0\n";
  struct Case {
    const char* dtype;
    const char* cal_step;
    std::vector<std::string> times;
  };
  const Case cases[] = {
      {"60", "3600", {"00:00", "01:00", "02:00", "03:00"}},
      {"30", "1800", {"00:00", "01:00", "02:00", "03:00"}},
      {"1440", "86400", {"00:00", "01:00", "02:00", "03:00"}},
      {"60", "1800", {"00:00", "00:00", "01:00", "01:00"}},
      {"120", "3600", {"00:00", "00:00", "01:00", "01:00"}},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    prepare(dir, rows, c.dtype, c.cal_step);
    ASSERT_EQ(dir.run().status, 0) << c.dtype << " " << c.cal_step;
    EXPECT_EQ(times_used(dir), c.times) << c.dtype << " " << c.cal_step;
  }
}

TEST(Run, SettingsThatSelectNoRowEndTheRunAtThatStep) {
  struct Case {
    const char* dtype;
    const char* cal_step;
    int steps_done;      // complete step blocks before the failing one
    const char* needle;  // part of the message
  };
  const Case cases[] = {
      {"60", "0", 0, "cal_step"},       {"60", "59", 0, "cal_step"}, {"0", "3600", 0, "dtype"},
      {"60", "7200", 0, "dtype"},       {"60", "600", 0, "row 0"},   {"2", "100", 2, "row 4"},
      {"50000000", "3600", 0, "dtype"},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    prepare(dir, "2019-06-01,00:00,1,0,1,0\n2019-06-01,01:00,1,0,1,0\n2019-06-01,02:00,1,0,1,0\n", c.dtype,
            c.cal_step);
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 1) << c.dtype << " " << c.cal_step;
    EXPECT_EQ(r.out, "");
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("Error!", 0), 0u) << err[0];
    EXPECT_NE(err[0].find("step " + std::to_string(c.steps_done + 1)), std::string::npos) << err[0];
    EXPECT_NE(err[0].find(c.needle), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("model_param.nml"), std::string::npos) << err[0];
    const auto log = lines_of(dir.read("log.txt"));
    ASSERT_EQ(log.size(), 28u + 9u * static_cast<unsigned>(c.steps_done) + 1u);
    EXPECT_EQ(log.back(), " " + std::string(43, '-'));
    EXPECT_EQ(lines_of(dir.read("output/site_o.csv")).size(), 1u + static_cast<unsigned>(c.steps_done));
  }
}

TEST(Run, RunLogThatCannotBeCreated) {
  WorkDir dir;
  std::filesystem::create_directories(dir.path() / "log.txt");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, " Could not create a file : log.txt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(dir.exists("file_path.nml"));
  EXPECT_FALSE(dir.exists("model_param.nml"));
}

TEST(Run, ResultsFileThatCannotBeCreated) {
  WorkDir dir;
  prepare(dir, "2019-06-01,00:00,1,0,1,0\n");
  dir.write("file_path.nml", "&FPATH\n FNAME = 'site'\n INFILE = './forcing'\n OUTFILE = './missing'\n/\n");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  const std::string ofpath = pad("./missing/site_o.csv", 100);
  auto expected =
      concat({banner, configuration, {" total time step =            1", eq44, " 3. set output file"}});
  expected[14] = " output file path (snow) = ./missing";
  expected.push_back(" Could noe create a file : ");
  expected.push_back(" " + ofpath.substr(0, 79));
  expected.push_back(" " + ofpath.substr(79));
  EXPECT_EQ(lines_of(dir.read("log.txt")), expected);
  EXPECT_FALSE(dir.exists("missing"));
}

TEST(Run, ForcingFileThatCannotBeOpened) {
  WorkDir dir;
  prepare(dir, "");
  std::filesystem::remove(dir.path() / "forcing/site_i.csv");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 1);
  const std::string ifpath = pad("./forcing/site_i.csv", 100);
  EXPECT_EQ(r.out, " ==============================\n Could not open file:\n " + ifpath.substr(0, 79) +
                       "\n " + ifpath.substr(79) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(dir.read("log.txt")), concat({banner, configuration}));
  EXPECT_FALSE(dir.exists("output/site_o.csv"));
}

TEST(Run, UnreadableForcingWhileCountingSaysError) {
  WorkDir dir;
  prepare(dir, "2019-06-01,00:00,1,0,1,0\n'unclosed,1,2\n");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error!\n");
  EXPECT_EQ(lines_of(dir.read("log.txt")), concat({banner, configuration}));
}

TEST(Run, MissingGroupFilesAreCreatedAndReported) {
  WorkDir dir;
  RunResult r = dir.run();
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(first_line(r.err), "forrtl: severe (24): end-of-file during read, unit 26, file " +
                                   dir.path().string() + "/file_path.nml");
  EXPECT_EQ(lines_of(r.err).at(1),
            "Image              PC                Routine            Line        Source             ");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(dir.read("log.txt")), banner);
  EXPECT_TRUE(dir.exists("file_path.nml"));
  EXPECT_EQ(dir.read("file_path.nml"), "");
  EXPECT_FALSE(dir.exists("model_param.nml"));

  dir.write("file_path.nml", file_path_nml);
  r = dir.run();
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(first_line(r.err), "forrtl: severe (24): end-of-file during read, unit 27, file " +
                                   dir.path().string() + "/model_param.nml");
  EXPECT_TRUE(dir.exists("model_param.nml"));
}

TEST(Run, ForcingConversionFailuresEndTheRunWithTheirReport) {
  struct Case {
    std::string rows;
    int number;
  };
  const Case cases[] = {
      {"2019-06-01,00:00,1,abc,1,0\n", 59},
      {"2019-06-01,00:00,1,,1,0\n", 59},
      {"2019-06-01,00:00,1,2019-01-01,1,0\n", 64},
      {"2019-06-01,00:00,1,'   ',1,0\n", 24},
      {"2019/06/01,00:00,1,0,1,0\n", 59},
      // The short record takes its sixth value from the next record, whose date
      // is then the first text in file order that fails.
      {"2019-06-01,00:00,1,0,1\n2019-06-01,01:00,1,0,1,0\n", 64},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    prepare(dir, c.rows);
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, c.number) << c.rows;
    const std::string what = c.number == 59   ? "list-directed I/O syntax error"
                             : c.number == 64 ? "input conversion error"
                                              : "end-of-file during read";
    EXPECT_EQ(first_line(r.err), "forrtl: severe (" + std::to_string(c.number) + "): " + what +
                                     ", unit -5, file Internal List-Directed Read")
        << c.rows;
    EXPECT_EQ(lines_of(dir.read("log.txt")), concat({banner, configuration})) << c.rows;
    EXPECT_FALSE(dir.exists("output/site_o.csv"));
  }
}

TEST(Run, ForcingRecordForms) {
  // Blank lines do not count, CRLF reads like LF, values after the sixth are
  // ignored, quoted dates keep their slashes and blanks, an empty date gives
  // "===", and -9999 is an ordinary number.
  WorkDir dir;
  prepare(dir,
          "\n   \n'2019/06/01',00:00,1,0,1,0,extra,values\r\n"
          "\t\r\n\"2019 06 02\",01:00,1,0,1,0,\n"
          ",02:00,1,-9999,1,0\n\n\n");
  const RunResult r = dir.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto log = lines_of(dir.read("log.txt"));
  EXPECT_EQ(log[23], " total time step =            3");
  EXPECT_EQ(log[30], " time = " + pad("2019/06/01 00:00", 40));
  EXPECT_EQ(log[39], " time = " + pad("2019 06 02 01:00", 40));
  EXPECT_EQ(log[48], " time = " + pad("=== 02:00", 40));
  const auto results = lines_of(dir.read("output/site_o.csv"));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].substr(0, 17), "2019/06/01,00:00,");
  EXPECT_EQ(results[2].substr(0, 15), "20190602,01:00,");
  EXPECT_EQ(results[3].substr(0, 10), "===,02:00,");
}

TEST(Run, ResultsNumberForms) {
  // With no growth rate the models sit at simple values: mal at N0, the
  // logistic models at K / ((K - N0) / N0 + 1).
  WorkDir dir;
  prepare(dir, "2019-06-01,12:00,1,0,1,0\n");
  dir.write("model_param.nml",
            "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1.0E7, GRALG_S = 0.0,"
            " CAPALG_S = 2.0E7, VOLALG_S = 1.0E-40, ABSTMP = 0.0 /\n");
  ASSERT_EQ(dir.run().status, 0);
  // Biomass 1e7 * 1e-40 * 1000 = 1e-30 in 32-bit real: 1.0000000E-30.
  EXPECT_EQ(lines_of(dir.read("output/site_o.csv")).at(1),
            "2019-06-01,12:00,1.000000,1.0000000E+07,1.0000000E-30,1.000000,1.0000000E+07,"
            "1.0000000E-30,1.000000,1.0000000E+07,1.0000000E-30,1.000000,1.0000000E+07,"
            "1.0000000E-30");

  // Beyond the 32-bit range: Infinity; no capacity and no initial cells: NaN
  // for the logistic models and 0 for mal.
  dir.write("model_param.nml",
            "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1.0E30, GRALG_S = 100.0,"
            " CAPALG_S = 1.0E30, VOLALG_S = 1.0, ABSTMP = 0.0 /\n");
  ASSERT_EQ(dir.run().status, 0);
  const std::string line = lines_of(dir.read("output/site_o.csv")).at(1);
  EXPECT_EQ(line.substr(0, 42), "2019-06-01,12:00,1.000000,Infinity,Infinit");
  dir.write("model_param.nml",
            "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 0, GRALG_S = 1,"
            " CAPALG_S = 0, VOLALG_S = 1.0, ABSTMP = 0.0 /\n");
  ASSERT_EQ(dir.run().status, 0);
  EXPECT_EQ(lines_of(dir.read("output/site_o.csv")).at(1),
            "2019-06-01,12:00,1.000000,0.0000000E+00,0.0000000E+00,1.000000,NaN,NaN,1.000000,NaN,"
            "NaN,1.000000,NaN,NaN");
}

TEST(Run, RefusedWritesAreError38AndKeepWhatWasWritten) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    std::string linked;  // the file that refuses every write
    int unit;
    std::string shown;             // its name in the report, after the working directory
    std::vector<std::string> log;  // the run log left behind
  };
  const Case cases[] = {
      // The header line is the first write refused: the run log ends with
      // the heading of stage 3.
      {"output/site_o.csv", 36, "/./output/site_o.csv",
       concat({banner, configuration, {" total time step =            2", eq44, " 3. set output file"}})},
      // The run log's first record is refused, so nothing reaches it.
      {"log.txt", 16, "/log.txt", {}},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    prepare(dir, "2019-06-01,00:00,1,0,1,0\n2019-06-01,01:00,1,0,1,0\n");
    std::filesystem::create_symlink("/dev/full", dir.path() / c.linked);
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 38) << c.linked;
    EXPECT_EQ(first_line(r.err), "forrtl: severe (38): error during write, unit " + std::to_string(c.unit) +
                                     ", file " + dir.path().string() + c.shown);
    if (c.unit == 36) {
      EXPECT_EQ(lines_of(dir.read("log.txt")), c.log);
    } else {
      EXPECT_FALSE(dir.exists("output/site_o.csv"));
    }
  }
}

// A file that takes the first bytes written to it and then refuses the
// rest, as a disk that fills up (ENOSPC) or fails (EIO) part way does. The
// results file is handed to the system as its header line alone (its first
// write), then in pieces of whole lines: each piece goes out at the line
// that brings it to 1 MiB (2^20 bytes) or more. So with lines of L bytes a
// refusal within the first piece after the header ends the run at step
// ceil(2^20 / L), one within the second at twice that: the results file
// holds the bytes taken, the first bytes of a whole run's file, and the run
// log every record up to that step's record 7, the heading of the results
// line that failed.
TEST(Run, WriteRefusedPartWayKeepsWhatTheSystemTook) {
  constexpr long long piece = 1 << 20;
  // Bare ground without snowfall: the same line, of one length, every step.
  std::string rows;
  const int steps = 12000;
  for (int i = 0; i < steps; ++i) rows += "2019-06-01,13:00,0,0,0,0\n";
  WorkDir whole;
  prepare(whole, rows);
  ASSERT_EQ(whole.run().status, 0);
  const std::string results = whole.read("output/site_o.csv");
  const std::vector<std::string> lines = lines_of(results);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(steps) + 1);
  const long long header = static_cast<long long>(results_header.size());
  const long long line = static_cast<long long>(lines[1].size()) + 1;
  ASSERT_EQ(static_cast<long long>(results.size()), header + steps * line);
  const int first = static_cast<int>((piece + line - 1) / line);
  ASSERT_LT(2 * first, steps);

  struct Case {
    long long taken;  // bytes the results file takes
    int error;        // the error number of the refusals
    int last_step;    // the step whose results line the report ends
  };
  const Case cases[] = {
      {header, ENOSPC, first},                     // nothing past the header line
      {header + 1000, EIO, first},                 // a part of a line of the first piece
      {header + first * line, ENOSPC, 2 * first},  // the whole first piece
      {header + first * line + 7, EIO, 2 * first},
  };
  const std::string date = pad("2019-06-01 13:00", 40);
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, rows);
    const RunResult r = dir.run("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" WRITE_LIMIT_SHIM
                                "' WRITE_LIMIT_NAME=/output/site_o.csv WRITE_LIMIT_BYTES=" +
                                std::to_string(c.taken) + " WRITE_LIMIT_ERRNO=" + std::to_string(c.error));
    EXPECT_EQ(r.status, 38) << c.taken;
    EXPECT_EQ(first_line(r.err), "forrtl: severe (38): error during write, unit 36, file " +
                                     dir.path().string() + "/./output/site_o.csv");
    EXPECT_EQ(dir.read("output/site_o.csv"), results.substr(0, static_cast<std::size_t>(c.taken))) << c.taken;
    std::vector<std::string> log =
        concat({banner, configuration, stage2_to_4(" total time step =        12000")});
    for (int step = 1; step <= c.last_step; ++step) {
      std::string number = std::to_string(step);
      number.insert(0, 12 - number.size(), ' ');
      const std::vector<std::string> block = step_block(number, date);
      log.insert(log.end(), block.begin(), block.begin() + (step < c.last_step ? 9 : 7));
    }
    EXPECT_EQ(lines_of(dir.read("log.txt")), log) << c.taken;
  }
}

// The same for the run log. Its first record goes to the system alone; the
// records after it are gathered as they are written (records 2 to 28 one by
// one, then each step block in four pieces: S1; S2 to S5; S6 and S7; S8 and
// S9), and go out at the piece that brings them to 1 MiB or more. A refusal
// ends the run at that piece: the run log holds the bytes taken, and the
// results file every line written before, up to the step's own line when the
// piece is S8 and S9.
TEST(Run, RunLogWriteRefusedPartWayKeepsWhatTheSystemTook) {
  constexpr long long piece = 1 << 20;
  const int steps = 12000;
  std::string rows;
  for (int i = 0; i < steps; ++i) rows += "2019-06-01,13:00,0,0,0,0\n";
  const std::string date = pad("2019-06-01 13:00", 40);
  const auto bytes_of = [](auto begin, auto end) {
    long long n = 0;
    for (auto at = begin; at != end; ++at) n += static_cast<long long>(at->size()) + 1;
    return n;
  };
  std::vector<std::string> whole_log =
      concat({banner, configuration, stage2_to_4(" total time step =        12000")});
  const long long first_record = bytes_of(whole_log.begin(), whole_log.begin() + 1);
  const long long before_steps = bytes_of(whole_log.begin() + 1, whole_log.end());
  for (int step = 1; step <= steps; ++step) {
    std::string number = std::to_string(step);
    number.insert(0, 12 - number.size(), ' ');
    const std::vector<std::string> block = step_block(number, date);
    whole_log.insert(whole_log.end(), block.begin(), block.end());
  }
  whole_log.insert(whole_log.end(), closing.begin(), closing.end());
  // The four pieces of a step block: the same bytes in every step here.
  const std::vector<std::string> block = step_block(std::string(12, ' '), date);
  const long long pieces[4] = {
      bytes_of(block.begin(), block.begin() + 1), bytes_of(block.begin() + 1, block.begin() + 5),
      bytes_of(block.begin() + 5, block.begin() + 7), bytes_of(block.begin() + 7, block.end())};
  // The step and the piece at which a log that takes `taken` bytes (at least
  // its first record) refuses a write.
  const auto refused_at = [&](long long taken) {
    long long handed = first_record, pending = before_steps;
    for (int step = 1; step <= steps; ++step) {
      for (int p = 0; p < 4; ++p) {
        pending += pieces[p];
        if (pending < piece) continue;
        if (handed + pending > taken) return std::make_pair(step, p);
        handed += pending;
        pending = 0;
      }
    }
    return std::make_pair(0, 0);
  };

  WorkDir whole;
  prepare(whole, rows);
  ASSERT_EQ(whole.run().status, 0);
  const std::string log_text = whole.read("log.txt");
  ASSERT_EQ(lines_of(log_text), whole_log);
  const std::string results = whole.read("output/site_o.csv");
  const std::vector<std::string> lines = lines_of(results);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(steps) + 1);
  const long long line = static_cast<long long>(lines[1].size()) + 1;
  // The bytes handed to the system once the first piece after record 1 is.
  long long first_piece = first_record + before_steps;
  for (int p = 0; first_piece - first_record < piece; p = (p + 1) % 4) first_piece += pieces[p];

  struct Case {
    long long taken;  // bytes the run log takes
    int error;
  };
  const Case cases[] = {
      {first_record, ENOSPC},        // nothing past record 1
      {first_record + 500000, EIO},  // within the first piece after it
      {first_piece - 1, ENOSPC},     // all of that piece but one byte
      {first_piece + 30, EIO},       // within the second piece
  };
  for (const Case& c : cases) {
    const auto [step, at] = refused_at(c.taken);
    ASSERT_GT(step, 0) << c.taken;
    WorkDir dir;
    prepare(dir, rows);
    const RunResult r = dir.run("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" WRITE_LIMIT_SHIM
                                "' WRITE_LIMIT_NAME=/log.txt WRITE_LIMIT_BYTES=" +
                                std::to_string(c.taken) + " WRITE_LIMIT_ERRNO=" + std::to_string(c.error));
    EXPECT_EQ(r.status, 38) << c.taken;
    EXPECT_EQ(first_line(r.err),
              "forrtl: severe (38): error during write, unit 16, file " + dir.path().string() + "/log.txt");
    EXPECT_EQ(dir.read("log.txt"), log_text.substr(0, static_cast<std::size_t>(c.taken))) << c.taken;
    const long long kept_lines = at == 3 ? step : step - 1;
    EXPECT_EQ(dir.read("output/site_o.csv"),
              results.substr(0, results_header.size() + static_cast<std::size_t>(kept_lines * line)))
        << c.taken;
  }
}

// An output whose name leads to a file that the run reads (or writes) is
// refused before anything is cut: both files stay as they were, and the run
// ends as the output's failed creation (or, for the forcing file, its failed
// opening) ends, after a record that says which files are one.
TEST(Run, OutputsThatAreInputsAreRefusedAndBothLeftAsTheyWere) {
  namespace fs = std::filesystem;
  const std::string forcing = forcing_header + "2019-06-01,00:00,1,0,1,0\n";
  const std::string log_failure = " Could not create a file : log.txt\n";
  const std::string ifpath = pad("./forcing/site_i.csv", 100);
  const std::string open_failure = " ==============================\n Could not open file:\n " +
                                   ifpath.substr(0, 79) + "\n " + ifpath.substr(79) + "\n";
  const std::string ofpath = pad("./output/site_o.csv", 100);
  const std::vector<std::string> results_failure = {" Could noe create a file : ", " " + ofpath.substr(0, 79),
                                                    " " + ofpath.substr(79)};
  const auto results_refused = [&](const std::string& why) {
    return concat({banner,
                   configuration,
                   {" total time step =            1", eq44, " 3. set output file", why},
                   results_failure});
  };
  struct Case {
    std::string link;    // the name made a link
    std::string target;  // to this file (relative to the working directory)
    bool hard;
    std::string out;               // standard output
    std::vector<std::string> log;  // the run log left, when it is no input
  };
  const Case cases[] = {
      {"log.txt", "file_path.nml", false, " log.txt is the same file as file_path.nml\n" + log_failure, {}},
      {"log.txt",
       "model_param.nml",
       true,
       " log.txt is the same file as model_param.nml\n" + log_failure,
       {}},
      {"log.txt",
       "forcing/site_i.csv",
       false,
       " the forcing file is the same file as log.txt\n" + open_failure,
       {}},
      {"log.txt",
       "forcing/site_i.csv",
       true,
       " the forcing file is the same file as log.txt\n" + open_failure,
       {}},
      {"forcing/site_i.csv", "log.txt", false,
       " the forcing file is the same file as log.txt\n" + open_failure, concat({banner, configuration})},
      {"output/site_o.csv", "model_param.nml", false, "",
       results_refused(" the results file is the same file as model_param.nml")},
      {"output/site_o.csv", "file_path.nml", true, "",
       results_refused(" the results file is the same file as file_path.nml")},
      {"output/site_o.csv", "forcing/site_i.csv", false, "",
       results_refused(" the results file is the same file as the forcing file")},
      {"output/site_o.csv", "log.txt", false, "",
       results_refused(" the results file is the same file as log.txt")},
  };
  for (const Case& c : cases) {
    const std::string name = c.link + (c.hard ? " = " : " -> ") + c.target;
    WorkDir dir;
    prepare(dir, "2019-06-01,00:00,1,0,1,0\n");
    dir.write("log.txt", "the log of an earlier run\n");
    fs::remove(dir.path() / c.link);
    if (c.hard) {
      fs::create_hard_link(dir.path() / c.target, dir.path() / c.link);
    } else {
      fs::create_symlink(fs::relative(dir.path() / c.target, (dir.path() / c.link).parent_path()),
                         dir.path() / c.link);
    }
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(dir.read("file_path.nml"), file_path_nml) << name;
    EXPECT_EQ(dir.read("model_param.nml"), model_param("60", "3600")) << name;
    if (c.target == "log.txt") {
      if (!c.log.empty()) {
        EXPECT_EQ(lines_of(dir.read("log.txt")), c.log) << name;
      }
    } else {
      EXPECT_EQ(dir.read("forcing/site_i.csv"), forcing) << name;
      if (!c.log.empty()) {
        EXPECT_EQ(lines_of(dir.read("log.txt")), c.log) << name;
      } else if (c.link == "log.txt") {
        EXPECT_EQ(dir.read(c.target), dir.read("log.txt")) << name;  // still one file
      }
    }
  }
}

// A run log or results file linked to a file the run does not read is
// written through the link: to a device, or to a regular file elsewhere,
// which receives what a plain run log would hold at every ending.
TEST(Run, LinksToOtherFilesKeepWorking) {
  namespace fs = std::filesystem;
  WorkDir elsewhere;
  struct Case {
    std::string log_target, results_target;
    bool forcing_present;
    std::string group;  // file_path.nml
    int status;
    std::vector<std::string> log;  // what the linked regular run log holds
  };
  const std::string whole_group = file_path_nml;
  const auto whole = concat({banner, configuration, stage2_to_4(" total time step =            1"),
                             step_block("           1", pad("2019-06-01 12:00", 40)), closing});
  const Case cases[] = {
      {"/dev/null", "/dev/null", true, whole_group, 0, {}},
      {(elsewhere.path() / "log").string(), (elsewhere.path() / "results").string(), true, whole_group, 0,
       whole},
      {(elsewhere.path() / "log").string(), "", true, "&FPATH\n FNAME = 'site',\n", 24, banner},
      {(elsewhere.path() / "log").string(), "", false, whole_group, 1, concat({banner, configuration})},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, "2019-06-01,12:00,100.0,0.0,200.0,0.0\n");
    dir.write("file_path.nml", c.group);
    if (!c.forcing_present) fs::remove(dir.path() / "forcing/site_i.csv");
    elsewhere.write("log", "an earlier log, longer than the one of this run\n" + std::string(5000, 'x'));
    fs::create_symlink(c.log_target, dir.path() / "log.txt");
    if (!c.results_target.empty()) fs::create_symlink(c.results_target, dir.path() / "output/site_o.csv");
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, c.status) << c.log_target << " " << c.status;
    if (!c.log.empty()) {
      EXPECT_EQ(lines_of(elsewhere.read("log")), c.log) << c.status;
    }
    if (c.results_target.rfind(elsewhere.path().string(), 0) == 0) {
      EXPECT_EQ(lines_of(elsewhere.read("results")).size(), 2u);
    }
  }
}

// A run holds an exclusive lock on its run log for its whole life: a run in
// a directory whose run log another run holds ends at once, as when the run
// log cannot be created, and cuts nothing. Only regular files are locked,
// so that runs whose logs go to the same device never meet.
TEST(Run, RunLogLockedByAnotherRunEndsTheSecondRunAtOnce) {
  namespace fs = std::filesystem;
  struct Case {
    std::string log_target;  // log.txt a link to this, or a file of its own
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"", 1,
       " another run is using this directory: log.txt is locked\n Could not create a file : log.txt\n"},
      {"/dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    prepare(dir, "2019-06-01,00:00,1,0,1,0\n");
    const std::string earlier = "the log of the run still going\n";
    if (c.log_target.empty()) {
      dir.write("log.txt", earlier);
    } else {
      fs::create_symlink(c.log_target, dir.path() / "log.txt");
    }
    // The other run: this process, holding the lock as a run does.
    const int held = ::open((dir.path() / "log.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, c.status) << c.log_target;
    EXPECT_EQ(r.out, c.out) << c.log_target;
    EXPECT_EQ(r.err, "") << c.log_target;
    if (c.log_target.empty()) {
      EXPECT_EQ(dir.read("log.txt"), earlier);
      EXPECT_FALSE(dir.exists("output/site_o.csv"));
      // A run in another directory meanwhile is not affected.
      WorkDir other;
      prepare(other, "2019-06-01,00:00,1,0,1,0\n");
      EXPECT_EQ(other.run().status, 0);
    }
    ::close(held);
    // Once the lock is given up, the directory can be used again.
    EXPECT_EQ(dir.run().status, 0) << c.log_target;
  }
}

// A run holds an exclusive lock on its results file too, taken before the
// file is cut: a run whose results file another run is writing ends as a
// results file that cannot be created, after a record saying why, and the
// file stays the other run's.
TEST(Run, ResultsFileLockedByAnotherRunIsLeftToIt) {
  namespace fs = std::filesystem;
  WorkDir shared;
  const std::string results = (shared.path() / "site_o.csv").string();
  const std::string fpath =
      "&FPATH FNAME = 'site', INFILE = './forcing', OUTFILE = '" + shared.path().string() + "' /\n";
  {
    WorkDir dir;
    prepare(dir, "2019-06-01,00:00,1,0,1,0\n");
    dir.write("file_path.nml", fpath);
    shared.write("site_o.csv", "the results of the run still going\n");
    const int held = ::open(results.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const RunResult r = dir.run();
    ::close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    // The record of the refusal, then the failure record (its path on a
    // line of its own).
    const auto log = lines_of(dir.read("log.txt"));
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[log.size() - 5], " 3. set output file");
    EXPECT_EQ(log[log.size() - 4], " another run is writing the results file: it is locked");
    EXPECT_EQ(log[log.size() - 3], " Could noe create a file : ");
    EXPECT_EQ(shared.read("site_o.csv"), "the results of the run still going\n");
  }
  // Two runs started together on one results file: whichever gets it writes
  // it whole, the other leaves it alone; the file is never a mix.
  std::string rows;
  for (int i = 0; i < 60000; ++i) rows += "2019-06-01,00:00," + std::to_string(i % 7) + ",0,1,0\n";
  // The two runs differ in their growth rate, so that their results differ.
  std::string faster = model_param("60", "3600");
  faster.replace(faster.find("GRALG_S = 0.01"), 14, "GRALG_S = 0.02");
  WorkDir a, b;
  std::string whole[2];
  for (int i = 0; i < 2; ++i) {
    WorkDir& dir = i == 0 ? a : b;
    prepare(dir, rows);
    if (i == 1) dir.write("model_param.nml", faster);
    ASSERT_EQ(dir.run().status, 0);
    whole[i] = dir.read("output/site_o.csv");
    dir.write("file_path.nml", fpath);
  }
  ASSERT_NE(whole[0], whole[1]);
  for (int trial = 0; trial < 6; ++trial) {
    fs::remove(results);
    // One in each directory, started together.
    kelvara_test::run_in(
        a.path(), "{ '" KELVARA_BIN "' & cd '" + b.path().string() + "' && '" KELVARA_BIN "'; wait; }");
    const std::string left = shared.read("site_o.csv");
    EXPECT_TRUE(left == whole[0] || left == whole[1]) << "trial " << trial << ": a mix of both runs";
  }
}

// Where the file system refuses flock (the preloaded shim answers ENOSYS,
// as a cluster file system mounted without flock support does), the run's
// outputs are locked by fcntl and the run log says so; where it refuses
// fcntl's locks too, the run is refused in one record naming
// KELVARA_NO_LOCK=1, which lets it run unlocked and say so. Where flock
// works, nothing of the run changes, KELVARA_NO_LOCK=1 or not.
TEST(Run, FileSystemsWithoutFlockLockByFcntlOrRefuse) {
  // In a sanitizer build the preloaded library comes before the sanitizers' runtime, which they are told
  // to accept.
  const std::string shim = "LD_PRELOAD='" KELVARA_NO_LOCK_SHIM
                           "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
  const std::string no_fcntl = "NO_LOCK_SHIM_FCNTL=1 ";
  const std::string by_fcntl_log = " log.txt is locked by fcntl: this file system refuses flock";
  const std::string by_fcntl_results = " the results file is locked by fcntl: this file system refuses flock";
  const std::string unlocked_log = " log.txt is not locked (KELVARA_NO_LOCK=1): other runs are not kept out";
  const std::string unlocked_results =
      " the results file is not locked (KELVARA_NO_LOCK=1): no other run is kept out";
  const std::string refused =
      " log.txt cannot be locked on this file system: KELVARA_NO_LOCK=1 runs unlocked\n"
      " Could not create a file : log.txt\n";
  const std::string rows = "2019-06-01,00:00,1,0,1,0\n2019-06-01,01:00,2,0,1,0\n";
  WorkDir plain;
  prepare(plain, rows);
  ASSERT_EQ(plain.run().status, 0);
  const std::vector<std::string> plain_log = lines_of(plain.read("log.txt"));
  const std::string plain_results = plain.read("output/site_o.csv");
  const auto set_output = std::find(plain_log.begin(), plain_log.end(), " 3. set output file");
  ASSERT_NE(set_output, plain_log.end());
  // The plain log with a first record and a record after " 3. set output file".
  const auto noted = [&](const std::string& first, const std::string& after_set_output) {
    std::vector<std::string> log{first};
    log.insert(log.end(), plain_log.begin(), set_output + 1);
    log.push_back(after_set_output);
    log.insert(log.end(), set_output + 1, plain_log.end());
    return log;
  };
  struct Case {
    std::string label, prefix;
    int status;
    std::string out;
    std::vector<std::string> log;  // empty: log.txt as it was before the run
  };
  const Case cases[] = {
      {"flock refused", shim, 0, "", noted(by_fcntl_log, by_fcntl_results)},
      {"both refused", shim + no_fcntl, 1, refused, {}},
      {"both refused, KELVARA_NO_LOCK=1", shim + no_fcntl + "KELVARA_NO_LOCK=1 ", 0, "",
       noted(unlocked_log, unlocked_results)},
      {"KELVARA_NO_LOCK=0 is no permission", shim + no_fcntl + "KELVARA_NO_LOCK=0 ", 1, refused, {}},
      {"flock works, KELVARA_NO_LOCK=1", "KELVARA_NO_LOCK=1 ", 0, "", plain_log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    prepare(dir, rows);
    dir.write("log.txt", "an earlier log\n");
    const RunResult r = dir.run(c.prefix);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (c.log.empty()) {
      EXPECT_EQ(dir.read("log.txt"), "an earlier log\n");
      EXPECT_FALSE(dir.exists("output/site_o.csv"));
    } else {
      EXPECT_EQ(lines_of(dir.read("log.txt")), c.log);
      EXPECT_EQ(dir.read("output/site_o.csv"), plain_results);
    }
  }
  {
    // A run log that is no regular file is never locked: the results file is
    // refused then, and left alone.
    WorkDir dir;
    prepare(dir, rows);
    std::filesystem::create_symlink("/dev/null", dir.path() / "log.txt");
    dir.write("output/site_o.csv", "earlier results\n");
    const RunResult r = dir.run(shim + no_fcntl);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(dir.read("output/site_o.csv"), "earlier results\n");
  }
  // The fcntl locks keep a second run out: one held on log.txt, and one held
  // on the results file, by this process as a run on such a file system does.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  for (const std::string held : {"log.txt", "output/site_o.csv"}) {
    SCOPED_TRACE(held);
    WorkDir dir;
    prepare(dir, rows);
    dir.write(held, "the other run's\n");
    const int fd = ::open((dir.path() / held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0);
    const RunResult r = dir.run(shim);
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read(held), "the other run's\n");
    if (held == "log.txt") {
      EXPECT_EQ(
          r.out,
          " another run is using this directory: log.txt is locked\n Could not create a file : log.txt\n");
    } else {
      const auto log = lines_of(dir.read("log.txt"));
      ASSERT_GE(log.size(), 4u);
      EXPECT_EQ(log.front(), by_fcntl_log);
      EXPECT_EQ(log[log.size() - 4], " another run is writing the results file: it is locked");
    }
    // Once the other run has ended, the directory is free again.
    EXPECT_EQ(dir.run(shim).status, 0);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Run, MemoryThatCannotBeHadIsError41) {
  WorkDir dir;
  std::string rows;
  for (int i = 0; i < 800000; ++i) rows += "d,t,1,0,1,0\n";
  prepare(dir, rows);
  const RunResult r = dir.run("ulimit -v 40000 &&");
  EXPECT_EQ(r.status, 41);
  EXPECT_EQ(first_line(r.err), "forrtl: severe (41): insufficient virtual memory");
  EXPECT_EQ(lines_of(dir.read("log.txt")), concat({banner, configuration}));
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// A line of any length is read in pieces: a 32 MiB comment line before the
// group costs no more memory than a short one (whole, it took four times its
// length and ended with 41 under this limit).
TEST(Run, LongGroupFileLineIsReadInBoundedMemory) {
  WorkDir dir;
  prepare(dir, "d,t,1,0,1,0\n");
  dir.write("file_path.nml", "! " + std::string(std::size_t{32} << 20, 'x') + "\n" + file_path_nml);
  const RunResult r = dir.run("ulimit -v 60000 &&");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(dir.read("log.txt")).at(13), configuration[0]);
}
#endif

// An endless line ends the read as memory that cannot be had, at once.
TEST(Run, EndlessGroupFileLineIsError41) {
  WorkDir dir;
  prepare(dir, "d,t,1,0,1,0\n");
  std::filesystem::remove(dir.path() / "file_path.nml");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "file_path.nml");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 41);
  EXPECT_EQ(first_line(r.err), "forrtl: severe (41): insufficient virtual memory");
  EXPECT_EQ(lines_of(dir.read("log.txt")), banner);
}

TEST(Run, RemovedWorkingDirectoryCreatesNothingElsewhere) {
  // A run started in a directory that no longer exists cannot name its files;
  // it must not fall back to the root of the file system.
  WorkDir dir;
  const std::string gone = (dir.path() / "gone").string();
  const std::string command = "mkdir '" + gone + "' && cd '" + gone + "' && rmdir '" + gone +
                              "' && '" KELVARA_BIN "' > '" + (dir.path() / "out").string() + "'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(dir.read("out"), " Could not create a file : log.txt\n");
}

TEST(Run, HelpAndVersionPrintAndTouchNoFile) {
  struct Case {
    std::string arguments;
    std::string first_line;
  };
  const std::vector<Case> cases = {{"--help", "Usage: kelvara"}, {"--version", "kelvara " KELVARA_VERSION}};
  for (const Case& c : cases) {
    WorkDir dir;
    const RunResult r = kelvara_test::run_in(dir.path(), "'" KELVARA_BIN "' " + c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments;
    EXPECT_EQ(first_line(r.out), c.first_line) << c.arguments;
    EXPECT_EQ(r.err, "") << c.arguments;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.arguments << " left a file behind";
  }
  // A help that cannot be written is a failure.
  WorkDir dir;
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(kelvara_test::run_in(dir.path(), "( '" KELVARA_BIN "' --help >/dev/full )").status, 1);
  }
}

TEST(Run, OtherArgumentsAreIgnoredAsBefore) {
  // Only a lone --help or --version is taken; anything else runs as with no arguments.
  for (const std::string arguments : {"-h", "--help --version", "--versions", "help"}) {
    WorkDir dir;
    const RunResult r = kelvara_test::run_in(dir.path(), "'" KELVARA_BIN "' " + arguments);
    EXPECT_EQ(r.status, 24) << arguments;
    EXPECT_EQ(first_line(r.err), "forrtl: severe (24): end-of-file during read, unit 26, file " +
                                     dir.path().string() + "/file_path.nml")
        << arguments;
    EXPECT_EQ(lines_of(dir.read("log.txt")), banner) << arguments;
  }
}

}  // namespace
