// The engine against the program: whole runs in the process leave what the
// program leaves; the models over a loaded forcing give the numbers of the
// results file; runs on many threads at once equal runs one after another.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <thread>

#include "run_fixture.h"
#include "text/real_field.h"

namespace {

namespace fs = std::filesystem;
using kelvara_test::WorkDir;

const fs::path example = fs::path(KELVARA_SOURCE_DIR) / "example";

// A copy of the example directory, with `steps` records of its forcing file
// kept and its parameters replaced by `mpara` when given.
void example_copy(const WorkDir& dir, int steps, const std::string& mpara = "") {
  fs::copy(example / "file_path.nml", dir.path() / "file_path.nml");
  fs::copy(example / "model_param.nml", dir.path() / "model_param.nml");
  fs::create_directories(dir.path() / "output");
  const auto lines = kelvara_test::lines_of(kelvara_test::read_file(example / "forcing" / "site_i.csv"));
  std::string forcing;
  for (int i = 0; i < steps + 2 && i < static_cast<int>(lines.size()); ++i)
    forcing += lines[static_cast<std::size_t>(i)] + "\n";
  dir.write("forcing/site_i.csv", forcing);
  if (!mpara.empty()) dir.write("model_param.nml", mpara);
}

// The model fields of a results file, column by column.
std::vector<std::vector<std::string>> results_of(const std::string& text) {
  std::vector<std::vector<std::string>> columns(output_csv::columns);
  const auto lines = kelvara_test::lines_of(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::stringstream fields(lines[i]);
    std::string field;
    std::getline(fields, field, ',');
    std::getline(fields, field, ',');
    for (auto& column : columns) {
      std::getline(fields, field, ',');
      column.push_back(field);
    }
  }
  return columns;
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The field that the results file gives a 32-bit real.
std::string field_of(float value) {
  char text[32];
  return std::string(text, text::format_real4_compact(value, text));
}

struct Left {
  kelvara::RunOutcome outcome;
  std::string log, results;
};

Left program_run(const WorkDir& dir) {
  const auto r = dir.run();
  return {{r.status, r.out, r.err}, dir.read("log.txt"), dir.read("output/site_o.csv")};
}

Left engine_run(const WorkDir& dir) {
  Left left{kelvara::run_directory(dir.path().string()), {}, {}};
  left.log = dir.read("log.txt");
  left.results = dir.read("output/site_o.csv");
  return left;
}

// Whole runs: the normal end and endings of each kind, in the engine and in
// the program, leave the same files, texts and status. The report's first
// line is compared; its traceback names the frames of each build.
TEST(RunDirectory, LeavesWhatTheProgramLeaves) {
  struct Case {
    const char* what;
    std::string mpara;  // replaces model_param.nml when not empty
    std::string fpath;  // replaces file_path.nml when not empty
    int expected_status;
  };
  const std::string mpara_bad_number = "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1.0.0 /\n";
  const Case cases[] = {
      {"normal end", "", "", 0},
      {"settings that select no row", "&MPARA DTYPE = 60, CAL_STEP = 7200, INALG_S = 1, CAPALG_S = 10 /\n",
       "", 1},
      {"a group-file value that is no number", mpara_bad_number, "", 17},
      {"a forcing file that cannot be opened", "",
       "&FPATH FNAME='none', INFILE='./forcing', OUTFILE='./output' /\n", 1},
      {"a results directory that does not exist", "",
       "&FPATH FNAME='site', INFILE='./forcing', OUTFILE='./gone' /\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkDir a, b;
    for (const WorkDir* dir : {&a, &b}) {
      example_copy(*dir, 50, c.mpara);
      if (!c.fpath.empty()) dir->write("file_path.nml", c.fpath);
    }
    // Both under one path, so that the names that messages show agree.
    const fs::path common = a.path().string() + "-common";
    fs::rename(a.path(), common);
    fs::rename(b.path(), a.path());
    const Left engine = engine_run(a);
    fs::rename(a.path(), b.path());
    fs::rename(common, a.path());
    const Left program = program_run(a);
    EXPECT_EQ(program.outcome.status, c.expected_status);
    EXPECT_EQ(engine.outcome.status, program.outcome.status);
    EXPECT_EQ(engine.outcome.standard_output, program.outcome.standard_output);
    EXPECT_EQ(kelvara_test::first_line(engine.outcome.standard_error),
              kelvara_test::first_line(program.outcome.standard_error));
    EXPECT_EQ(engine.log.size(), program.log.size());
    EXPECT_TRUE(engine.log == program.log);
    EXPECT_TRUE(engine.results == program.results);
  }
}

// The models over a loaded forcing give every number of the results file,
// bit for bit, for the directory's parameters and for others.
TEST(Simulation, RunGivesTheNumbersOfTheResultsFile) {
  const std::string other =
      "&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 250, GRALG_S = 0.05, CAPALG_S = 4e5, VOLALG_S = 2e-6,"
      " ABSTMP = -0.5 /\n";
  for (const std::string& mpara : {std::string(), other}) {
    WorkDir dir;
    example_copy(dir, 1000, mpara);
    const kelvara::Simulation simulation = kelvara::Simulation::load(dir.path().string());
    ASSERT_EQ(dir.run().status, 0);
    const auto expected = results_of(dir.read("output/site_o.csv"));
    ASSERT_EQ(simulation.steps(), 1000);
    const kelvara::Results results = simulation.run(simulation.configuration().parameters);
    for (std::size_t c = 0; c < output_csv::columns; ++c) {
      for (std::size_t s = 0; s < 1000; ++s) {
        ASSERT_EQ(field_of(results.column(c)[s]), expected[c][s]) << "column " << c << " step " << s + 1;
      }
    }
    const auto lines = kelvara_test::lines_of(dir.read("output/site_o.csv"));
    EXPECT_EQ(simulation.date(1) + "," + simulation.time(1), lines[1].substr(0, lines[1].find(',', 11)));
  }
}

// A directory that a run would end on raises the run's status and text.
TEST(Simulation, LoadRaisesTheEndingOfARun) {
  WorkDir dir;
  example_copy(dir, 10, "&MPARA DTYPE = 60, CAL_STEP = 30 /\n");
  try {
    (void)kelvara::Simulation::load(dir.path().string());
    FAIL() << "loaded";
  } catch (const kelvara::RunError& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.report(),
              "Error! step 1: cal_step = 30 in model_param.nml gives a model step of 0 minutes "
              "(it must be 60 seconds or more)\n");
  }
  WorkDir empty;
  try {
    (void)kelvara::Simulation::load(empty.path().string());
    FAIL() << "loaded";
  } catch (const kelvara::RunError& e) {
    EXPECT_EQ(e.status(), 24);
    EXPECT_EQ(e.report(),
              "kelvara: " + fs::canonical(empty.path()).string() +
                  "/file_path.nml: no such group file (a run would create it empty and end there)\n");
  }
  // Loading writes nothing into the directory; the second group file is named in turn.
  EXPECT_TRUE(fs::is_empty(empty.path()));
  empty.write("file_path.nml", "&FPATH\n/\n");
  try {
    (void)kelvara::Simulation::load(empty.path().string());
    FAIL() << "loaded";
  } catch (const kelvara::RunError& e) {
    EXPECT_NE(e.report().find("/model_param.nml: no such group file"), std::string::npos) << e.report();
  }
  EXPECT_FALSE(fs::exists(empty.path() / "model_param.nml"));
}

// Many threads on one forcing, and whole runs on several directories at
// once, give what runs one after another give.
TEST(Threads, RunsAtOnceEqualRunsInTurn) {
  WorkDir dir;
  example_copy(dir, 2000);
  const kelvara::Simulation simulation = kelvara::Simulation::load(dir.path().string());
  std::vector<kelvara::Parameters> sets;
  for (int m = 0; m < 64; ++m) {
    kelvara::Parameters p = simulation.configuration().parameters;
    p.gralg_s = 0.001 * (m + 1);
    p.capalg_s = 1e5 * (m % 7 + 1);
    sets.push_back(p);
  }
  const std::vector<std::size_t> columns{4, 10, 0};
  const std::size_t steps = static_cast<std::size_t>(simulation.steps());
  std::vector<float> serial(columns.size() * sets.size() * steps), parallel(serial.size());
  simulation.run_many(sets, columns, serial.data(), 1);
  simulation.run_many(sets, columns, parallel.data(), 8);
  EXPECT_TRUE(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(float)) == 0);
  const kelvara::Results one = simulation.run(sets[5]);
  for (std::size_t s = 0; s < steps; ++s) {
    ASSERT_TRUE(same_bits(parallel[(0 * sets.size() + 5) * steps + s], one.column(4)[s]));
    ASSERT_TRUE(same_bits(parallel[(1 * sets.size() + 5) * steps + s], one.column(10)[s]));
  }

  std::vector<std::unique_ptr<WorkDir>> dirs;
  for (int i = 0; i < 6; ++i) {
    dirs.push_back(std::make_unique<WorkDir>());
    example_copy(*dirs.back(), 300 + 100 * i);
  }
  std::vector<Left> at_once(dirs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      threads.emplace_back([&, i] { at_once[i] = engine_run(*dirs[i]); });
    }
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const Left in_turn = engine_run(*dirs[i]);
    EXPECT_EQ(at_once[i].outcome.status, 0);
    EXPECT_TRUE(at_once[i].log == in_turn.log);
    EXPECT_TRUE(at_once[i].results == in_turn.results);
  }
}

// Two runs in one directory at once meet as two programs would: one finds
// log.txt locked and stops quietly, the other ends normally.
TEST(Threads, TwoRunsInOneDirectoryMeetAtTheLock) {
  WorkDir dir;
  example_copy(dir, 3000);
  kelvara::RunOutcome first, second;
  {
    std::jthread a([&] { first = kelvara::run_directory(dir.path().string()); });
    std::jthread b([&] { second = kelvara::run_directory(dir.path().string()); });
  }
  EXPECT_TRUE(first.status == 0 || second.status == 0);
  if (first.status != 0 || second.status != 0) {
    const kelvara::RunOutcome& refused = first.status != 0 ? first : second;
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.standard_output.find("another run is using this directory"), std::string::npos);
  }
}

}  // namespace
