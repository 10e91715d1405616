// File names by the file-name rules, and the units that open, read and write.
#include "run/unit.h"
#include "run/endings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string cwd() { return fs::current_path().string(); }

struct NameCase {
  std::string name;
  const char* home;      // nullptr: HOME unset
  std::string expected;  // "" with ok false: error 43
  bool ok;
};

TEST(FullFileName, Rules) {
  const std::string here = cwd();
  const NameCase cases[] = {
      {"log.txt", "/h", here + "/log.txt", true},
      {"   log.txt   ", "/h", here + "/log.txt", true},
      {"/abs/x.csv", "/h", "/abs/x.csv", true},
      {"./a/../b//c", "/h", here + "/./a/../b//c", true},
      {"~/data/x", "/home/u", "/home/u/data/x", true},
      {"~/data/x", nullptr, "/data/x", true},
      {"~x", "/home/u", here + "/~x", true},
      {std::string("a.csv\0\0  \0", 10), "/h", here + "/a.csv", true},
      {std::string(" a\0b ", 5), "/h", here + "/a" + std::string(1, '\0') + "b", true},
      {"", "/h", "", false},
      {"      ", "/h", "", false},
  };
  for (const auto& c : cases) {
    if (c.home != nullptr) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    std::string full;
    EXPECT_EQ(run::full_file_name(c.name, full), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(full, c.expected) << c.name;
    }
  }
}

TEST(FullFileName, TrailingNulBytesAndAllNulName) {
  std::string full;
  EXPECT_FALSE(run::full_file_name(std::string(100, '\0'), full));
  EXPECT_TRUE(run::full_file_name(std::string("x") + std::string(99, '\0'), full));
  EXPECT_EQ(full, cwd() + "/x");
}

TEST(FullFileName, LengthLimitIs4096) {
  std::string full;
  EXPECT_TRUE(run::full_file_name("/" + std::string(4095, 'a'), full));
  EXPECT_EQ(full.size(), 4096u);
  EXPECT_FALSE(run::full_file_name("/" + std::string(4096, 'a'), full));
}

class UnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvara-unit-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(UnitFiles, RecordsStripLineFeedAndOneCarriageReturn) {
  {
    std::ofstream out(path("in.txt"), std::ios::binary);
    out << "a\r\n\r\r\nb\n\nlast";
  }
  run::Unit unit(30);
  ASSERT_EQ(unit.open_existing(path("in.txt")), 0);
  EXPECT_EQ(unit.name(), path("in.txt"));
  const std::string expected[] = {"a", "\r", "b", "", "last"};
  for (const auto& want : expected) {
    std::string_view rec;
    ASSERT_EQ(unit.read_record(rec), 0);
    EXPECT_EQ(rec, want);
  }
  std::string_view rec;
  EXPECT_EQ(unit.read_record(rec), -1);
  unit.close();
}

TEST_F(UnitFiles, LongLinesAcrossBufferRefills) {
  const std::string longline(3 << 20, 'x');
  {
    std::ofstream out(path("long.txt"), std::ios::binary);
    out << "short\n" << longline << "\nend\n";
  }
  run::Unit unit(30);
  ASSERT_EQ(unit.open_existing(path("long.txt")), 0);
  std::string_view rec;
  ASSERT_EQ(unit.read_record(rec), 0);
  EXPECT_EQ(rec, "short");
  ASSERT_EQ(unit.read_record(rec), 0);
  EXPECT_EQ(rec, longline);
  ASSERT_EQ(unit.read_record(rec), 0);
  EXPECT_EQ(rec, "end");
  EXPECT_EQ(unit.read_record(rec), -1);
}

TEST_F(UnitFiles, OpenExistingRefusesMissingFilesDirectoriesAndNulNames) {
  run::Unit unit(30);
  EXPECT_NE(unit.open_existing(path("missing.csv")), 0);
  EXPECT_NE(unit.open_existing(dir_.string()), 0);
  EXPECT_NE(unit.open_existing(std::string(200, '\0') + "/x_i.csv"), 0);
  EXPECT_FALSE(unit.is_open());
}

TEST_F(UnitFiles, CreateReplaceTruncatesAndCloseAllFlushes) {
  {
    std::ofstream out(path("out.txt"));
    out << "old content that must go\n";
  }
  run::Unit unit(36);
  ASSERT_EQ(unit.create_replace(path("out.txt")), 0);
  unit.write_record("one");
  unit.write_bytes("two\n");
  run::close_all();
  EXPECT_FALSE(unit.is_open());
  std::ifstream in(path("out.txt"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_NE(unit.create_replace(path("no-such-dir/out.txt")), 0);
}

std::string content(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

// An output is refused, its file untouched, when its name leads to an input
// noted or to an open output; an input removed since no longer counts, and
// devices are never compared.
TEST_F(UnitFiles, OutputsThatAreTheRunsFilesAreRefusedUncut) {
  put(path("input.nml"), "input\n");
  run::Unit input(run::unit_model_param);
  input.open_group_file(path("input.nml"));
  input.close();
  fs::create_symlink(path("input.nml"), path("link.csv"));
  run::Unit results(run::unit_results);
  EXPECT_EQ(results.create_replace(path("link.csv")), run::Unit::same_file);
  EXPECT_EQ(results.clash(), run::unit_model_param);
  EXPECT_FALSE(results.is_open());
  EXPECT_EQ(content(path("input.nml")), "input\n");

  run::Unit log(run::unit_run_log);
  ASSERT_EQ(log.create_replace(path("log.txt")), 0);
  fs::create_hard_link(path("log.txt"), path("second.csv"));
  EXPECT_EQ(results.create_replace(path("second.csv")), run::Unit::same_file);
  EXPECT_EQ(results.clash(), run::unit_run_log);
  log.close();

  // Removed, its inode may serve a new file, which is no input.
  fs::remove(path("link.csv"));
  fs::remove(path("input.nml"));
  put(path("new.csv"), "a new file\n");
  fs::create_symlink(path("new.csv"), path("link.csv"));
  EXPECT_EQ(results.create_replace(path("link.csv")), 0);
  results.close();
  EXPECT_EQ(results.create_replace("/dev/null"), 0);
  results.close();
}

// A run log reached through a link is held: nothing cut or written until
// release() (or any flush), which cuts the file and writes what was held;
// drop() leaves the file as it was.
TEST_F(UnitFiles, HeldRunLogIsCutAndWrittenOnlyWhenReleased) {
  for (const bool released : {true, false}) {
    put(path("target"), "what the file held before\n");
    fs::remove(path("log.txt"));
    fs::create_symlink(path("target"), path("log.txt"));
    run::Unit log(run::unit_run_log);
    ASSERT_EQ(log.create_run_log(path("log.txt")), 0);
    log.write_record("first");
    log.write_record("second");
    EXPECT_EQ(content(path("target")), "what the file held before\n");
    if (released) {
      log.release();
      EXPECT_EQ(content(path("target")), "first\nsecond\n");
      log.write_record("third");
      log.close();
      EXPECT_EQ(content(path("target")), "first\nsecond\nthird\n");
    } else {
      log.drop();
      EXPECT_FALSE(log.is_open());
      EXPECT_EQ(content(path("target")), "what the file held before\n");
    }
  }
}

// The run log is locked for the unit's life; a regular run log locked
// elsewhere is refused uncut.
TEST_F(UnitFiles, RunLogLockedElsewhereIsInUse) {
  put(path("log.txt"), "another run's log\n");
  const int other = ::open(path("log.txt").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  run::Unit log(run::unit_run_log);
  EXPECT_EQ(log.create_run_log(path("log.txt")), run::Unit::in_use);
  EXPECT_EQ(content(path("log.txt")), "another run's log\n");
  ::close(other);
  ASSERT_EQ(log.create_run_log(path("log.txt")), 0);
  const int again = ::open(path("log.txt").c_str(), O_RDONLY);
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);  // held by the unit now
  ::close(again);
  log.close();
}

// A long output reserves disk space ahead of its end as it grows; the file's
// size is always what was written, and the space beyond it is given back when
// the unit is closed, by close() as by the run endings.
TEST_F(UnitFiles, LongOutputKeepsItsSizeAndGivesBackReservedSpace) {
  const std::string record(99, 'r');  // 100 bytes with its line feed
  constexpr int records = 300000;     // 30 MB
  for (const bool by_ending : {false, true}) {
    run::Unit unit(36);
    ASSERT_EQ(unit.create_replace(path("long-out.txt")), 0);
    for (int i = 0; i < records / 2; ++i) unit.write_record(record);
    unit.flush();
    EXPECT_EQ(fs::file_size(path("long-out.txt")), std::uintmax_t{records / 2} * 100);
    for (int i = 0; i < records / 2; ++i) unit.write_record(record);
    if (by_ending) {
      run::close_all();
    } else {
      unit.close();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("long-out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{records} * 100) << by_ending;
    EXPECT_LE(st.st_blocks * 512, st.st_size + (off_t{1} << 20)) << by_ending;
    std::ifstream in(path("long-out.txt"), std::ios::binary);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) lines += line == record ? 1 : 0;
    EXPECT_EQ(lines, records) << by_ending;
  }
}

TEST_F(UnitFiles, WriteFailureIsError38) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EXIT(run::run_and_exit([&] {
                run::Unit unit(36);
                if (unit.create_replace("/dev/full") != 0) std::_Exit(99);
                unit.write_record("x");
                unit.close();
              }),
              ::testing::ExitedWithCode(38),
              "^forrtl: severe \\(38\\): error during write, unit 36, file /dev/full\n");
}

}  // namespace
