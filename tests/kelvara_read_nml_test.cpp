// Tests of the configuration module: opening, reading and closing the two group
// files in the working directory, and every way that can fail.
#include "kelvara_read_nml.h"

#include <gtest/gtest.h>

#include "run/endings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "run_fixture.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace nml = kelvara_read_nml;

using kelvara_test::regex_quote;

// The first line of a fatal error report, as a regular expression.
std::string report_line(int number, const std::string& message, int unit, const std::string& file) {
  return kelvara_test::report_line_regex(number, message, unit, file);
}

// A path that cannot be opened also yields an empty string, so an empty result does not show that
// the file is there; exists() does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Brings a value to the 200 characters of a text field, filling with blanks; 'site1' becomes 5
// letters and 195 blanks. A longer value would be cut.
std::string padded(std::string value) {
  value.resize(200, ' ');
  return value;
}

// Each test works in a fresh directory of its own. The reads run in a child
// process whose working directory it is, so the variables of the module and
// the working directory of the test program stay as they were.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kelvara-nml-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The expected reports contain the full file name. Resolving symbolic links here makes dir_
    // agree with the working directory the child sees after its chdir, even if /tmp is itself a
    // link.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(pattern, resolved), nullptr);
    dir_ = resolved;
  }
  // Permissions come back first, since a test may have taken write access from the directory, and
  // its entries could not be removed without it.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& content) {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << content;
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  // Runs `body` in the directory in a child process; the child must end
  // with `status` and a standard error that matches `pattern`. A body that
  // returns a nonempty text reports it and fails the child with status 1.
  void expect_child(const std::function<std::string()>& body, int status, const std::string& pattern) {
    const std::string dir = dir_;
    // EXPECT_EXIT runs the statement in a child process and checks both its exit status and its
    // standard error. Status 99 means the directory could not be entered, and 1 that the body
    // returned a text. Bodies that should end in a fatal error therefore return "returned": if the
    // read comes back after all, the child ends with 1 instead of the expected number.
    EXPECT_EXIT(run::run_and_exit([&] {
                  if (::chdir(dir.c_str()) != 0) std::_Exit(99);
                  const std::string mismatch = body();
                  if (!mismatch.empty()) {
                    std::fputs(mismatch.c_str(), stderr);
                    std::_Exit(1);
                  }
                  // _Exit ends the child without running exit handlers or static destructors
                  // inherited from the test program.
                  std::_Exit(0);
                }),
                ::testing::ExitedWithCode(status), pattern);
  }

  std::string dir_;
};

// A configuration for the reads whose values do not matter.
nml::Configuration& scratch() {
  // The object is touched only inside child bodies, so the copy in the test program stays unread
  // and unchanged, and no test sees values from another.
  static nml::Configuration config;
  return config;
}

// An empty result means equal, so several comparisons can be joined with + and every mismatch
// shows up in one message. For two strings this overload is preferred to the template below.
std::string compare(const char* name, const std::string& actual, const std::string& expected) {
  return actual == expected ? "" : std::string(name) + " is \"" + actual + "\"\n";
}

// Both arguments must deduce the same T, so an int field needs an int expectation. Writing the
// test as !(actual == expected) makes a NaN count as a mismatch.
template <typename T>
std::string compare(const char* name, T actual, T expected) {
  std::ostringstream out;
  if (!(actual == expected)) out << name << " is " << actual << ", not " << expected << "\n";
  return out.str();
}

// The input packs several rules into one read: a foreign group and loose text before the wanted
// group are passed over, a comment after ! is ignored, either quote mark works, and names match in
// any case. The last assignment to a name wins ('site1' over 'first', 60 over 30), and a second
// group of the same name is not read. The D exponent in 2.5D-1 gives 0.25.
TEST_F(Configuration, BothGroupsRead) {
  write("file_path.nml",
        "&OTHER FNAME='no' /\n"
        "Configuration of the run\n"
        "&FPATH\n"
        "  FNAME = 'first'\n"
        "  INFILE = '/data/in'   ! forcing files\n"
        "  OUTFILE = \"/data/out\"\n"
        "  FNAME = 'site1'\n"
        "/\n"
        "&FPATH FNAME = 'never seen' /\n");
  write("model_param.nml",
        "&MPARA delt_t = 1, dtype = 30, cal_step = 3600,\n"
        " inalg_s = 1.5, gralg_s = 2.5D-1, capalg_s = 1e4, volalg_s = 4.5e-3,\n"
        " abstmp = -0.5, dtype = 60 /\n");
  const std::string fpath_before = read_file(path("file_path.nml"));
  const std::string mpara_before = read_file(path("model_param.nml"));
  expect_child(
      [] {
        nml::Configuration c;
        nml::fpath(c);
        nml::mpara(c);
        const nml::ModelParameters& p = c.parameters;
        std::string mismatch = compare("fname", std::string(c.fname.full()), padded("site1")) +
                               compare("infile", std::string(c.infile.full()), padded("/data/in")) +
                               compare("outfile", std::string(c.outfile.full()), padded("/data/out")) +
                               compare("delt_t", c.delt_t, 1) + compare("dtype", c.dtype, 60) +
                               compare("cal_step", c.cal_step, 3600) + compare("inalg_s", p.inalg_s, 1.5) +
                               compare("gralg_s", p.gralg_s, 0.25) + compare("capalg_s", p.capalg_s, 1e4) +
                               compare("volalg_s", p.volalg_s, 4.5e-3) + compare("abstmp", p.abstmp, -0.5);
        return mismatch;
      },
      0, "");
  // Nothing is ever written to the group files.
  EXPECT_EQ(read_file(path("file_path.nml")), fpath_before);
  EXPECT_EQ(read_file(path("model_param.nml")), mpara_before);
}

// Tells two states of a text field apart: one never assigned keeps its 200 NUL characters, while
// an assigned one is filled up with blanks. Numbers that are not assigned stay at zero.
TEST_F(Configuration, UnassignedKeepInitialContents) {
  write("file_path.nml", "&FPATH INFILE = '' /\n");
  write("model_param.nml", "&MPARA DTYPE = 30 /\n");
  expect_child(
      [] {
        nml::Configuration c;
        nml::fpath(c);
        nml::mpara(c);
        return compare("fname", std::string(c.fname.full()), std::string(200, '\0')) +
               compare("infile", std::string(c.infile.full()), std::string(200, ' ')) +
               compare("outfile", std::string(c.outfile.full()), std::string(200, '\0')) +
               compare("cal_step", c.cal_step, 0) + compare("abstmp", c.parameters.abstmp, 0.0);
      },
      0, "");
}

// The missing file is created by the open, and the read then meets its end at once. The error
// number is also the exit status, and the unit is 26 for file_path.nml and 27 for model_param.nml.
// The child works in the real directory, so the file it creates is still there for the checks that
// follow.
TEST_F(Configuration, MissingFilePathIsCreatedEmpty) {
  const std::string pattern = report_line(24, "end-of-file during read", 26, path("file_path.nml"));
  expect_child(
      [] {
        nml::fpath(scratch());
        return std::string("returned");
      },
      24, pattern);
  EXPECT_TRUE(exists("file_path.nml"));
  EXPECT_EQ(read_file(path("file_path.nml")), "");
  EXPECT_FALSE(exists("model_param.nml"));
  // A second run fails the same way on the empty file.
  expect_child(
      [] {
        nml::fpath(scratch());
        return std::string("returned");
      },
      24, pattern);
}

// The first group has to be complete here, because a failure in fpath would end the child before
// mpara runs.
TEST_F(Configuration, MissingModelParamIsCreatedEmpty) {
  write("file_path.nml", "&FPATH FNAME='a' INFILE='b' OUTFILE='c' /\n");
  expect_child(
      [] {
        nml::fpath(scratch());
        nml::mpara(scratch());
        return std::string("returned");
      },
      24, report_line(24, "end-of-file during read", 27, path("model_param.nml")));
  EXPECT_EQ(read_file(path("model_param.nml")), "");
}

TEST_F(Configuration, ReadOnlyFileIsReadNormally) {
  write("file_path.nml", "&FPATH FNAME='ro' /\n");
  // Mode 0444 denies write access to an ordinary user, so the read must succeed without it.
  // Permission bits do not hold back the superuser, for whom this is a plain read.
  ASSERT_EQ(::chmod(path("file_path.nml").c_str(), 0444), 0);
  expect_child(
      [] {
        nml::Configuration c;
        nml::fpath(c);
        return compare("fname", std::string(c.fname.full()), padded("ro"));
      },
      0, "");
  EXPECT_EQ(read_file(path("file_path.nml")), "&FPATH FNAME='ro' /\n");
}

TEST_F(Configuration, DirectoryInPlaceOfTheFile) {
  ASSERT_EQ(::mkdir(path("file_path.nml").c_str(), 0755), 0);
  expect_child(
      [] {
        nml::fpath(scratch());
        return std::string("returned");
      },
      30, report_line(30, "open failure", 26, path("file_path.nml")));
  ASSERT_EQ(::mkdir(path("model_param.nml").c_str(), 0755), 0);
  expect_child(
      [] {
        nml::mpara(scratch());
        return std::string("returned");
      },
      30, report_line(30, "open failure", 27, path("model_param.nml")));
}

// A group file that is a named pipe is read to the end of what its writer
// sends: an incomplete group meets the end of the file (error 24) instead of
// waiting for a writer that never comes.
TEST_F(Configuration, NamedPipeIsReadToItsWritersEnd) {
  struct Case {
    std::string sent;
    int status;
    std::string pattern;
  };
  const Case cases[] = {
      {"&FPATH FNAME='pipe'\n", 24, report_line(24, "end-of-file during read", 26, path("file_path.nml"))},
      {"&FPATH FNAME='pipe' /\n", 0, ""},
  };
  for (const Case& c : cases) {
    // mkfifo fails if the name already exists, and the previous case leaves its pipe behind.
    std::filesystem::remove(path("file_path.nml"));
    ASSERT_EQ(::mkfifo(path("file_path.nml").c_str(), 0644), 0);
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs a process of
    // its own, started before the read. It leaves through _Exit so that it does not go on to run
    // the rest of the tests.
    const pid_t writer = ::fork();
    if (writer == 0) {
      std::ofstream out(path("file_path.nml"), std::ios::binary);
      out << c.sent;
      out.close();
      std::_Exit(0);
    }
    // If the alarm fires, the child is ended by a signal rather than by an exit, which
    // ExitedWithCode does not accept, so a hanging read shows up as a failed case.
    expect_child(
        [] {
          ::alarm(20);  // a read that waits for ever ends by the signal
          nml::Configuration c;
          nml::fpath(c);
          return compare("fname", std::string(c.fname.full()), padded("pipe"));
        },
        c.status, c.pattern);
    // Collects the finished writer, so that no zombie process is left and the next case starts
    // with none running.
    int raw = 0;
    ::waitpid(writer, &raw, 0);
  }
}

TEST_F(Configuration, MissingFileThatCannotBeCreated) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may create files anywhere";
  // Mode 0555 still lets the directory be entered and searched, so the chdir works and the failure
  // comes from creating the file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  expect_child(
      [] {
        nml::fpath(scratch());
        return std::string("returned");
      },
      9, report_line(9, "permission to access file denied", 26, path("file_path.nml")));
  EXPECT_FALSE(exists("file_path.nml"));
}

TEST_F(Configuration, FileThatMayNotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may read every file";
  write("model_param.nml", "&MPARA /\n");
  // Mode 0200 allows writing but not reading. The expected result is the permission error 9, not
  // the open failure 30 that a directory gives.
  ASSERT_EQ(::chmod(path("model_param.nml").c_str(), 0200), 0);
  expect_child(
      [] {
        nml::mpara(scratch());
        return std::string("returned");
      },
      9, report_line(9, "permission to access file denied", 27, path("model_param.nml")));
}

TEST_F(Configuration, RefusedFirstReadIsErrorDuringRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file that opens for writing but refuses reads";
  // For the superuser this opens for reading and writing but refuses reads.
  ASSERT_EQ(::symlink("/proc/self/clear_refs", path("file_path.nml").c_str()), 0);
  expect_child(
      [] {
        nml::fpath(scratch());
        return std::string("returned");
      },
      39, report_line(39, "error during read", 26, path("file_path.nml")));
}

TEST_F(Configuration, FullNameTooLong) {
  // A working directory so deep that the group file's full name exceeds
  // 4096 characters.
  expect_child(
      [] {
        // The path is built one directory at a time with relative names, because a single path
        // argument of this length would itself be refused. If a step fails, the path so far is
        // returned and the child ends with status 1.
        const std::string part(200, 'd');
        std::string cwd = std::filesystem::current_path().string();
        while (cwd.size() + 1 + part.size() < 4040) {
          if (::mkdir(part.c_str(), 0700) != 0 || ::chdir(part.c_str()) != 0) return cwd;
          cwd += "/" + part;
        }
        // Brings the working directory to exactly 4090 characters. From a start of 23, nineteen
        // parts of 201 give 3842, and the last name gets 247 letters. The loop stops between 3839
        // and 4039, so this name has 50 to 250 letters, within the usual limit of 255. Adding
        // "/file_path.nml" makes 4104, which is over 4096.
        const std::string last(4090 - cwd.size() - 1, 'e');
        if (::mkdir(last.c_str(), 0700) != 0 || ::chdir(last.c_str()) != 0) return cwd;
        cwd += "/" + last;
        nml::fpath(scratch());
        return std::string("returned");
      },
      43,
      "^forrtl: severe \\(43\\): file name specification error, unit 26, file " + regex_quote(dir_) +
          "(/d{200})+/e+/file_path\\.nml\n");
}

// Syntax errors name the unit and file in which they occur.
TEST_F(Configuration, SyntaxErrorsNameTheirFile) {
  struct Case {
    const char* content;
    int number;
    const char* message;
  };
  // In order: a name without its equals sign, a second value for a single variable, an unknown
  // name, a group with no closing slash, and a complex number given to a text variable.
  const Case fpath_cases[] = {
      {"&FPATH FNAME INFILE = 'x' /\n", 17, "syntax error in NAMELIST input"},
      {"&FPATH FNAME = 'x' 'y' /\n", 18, "too many values for NAMELIST variable"},
      {"&FPATH FNAMES = 'x' /\n", 19, "invalid reference to variable in NAMELIST input"},
      {"&FPATH FNAME = 'x'\n", 24, "end-of-file during read"},
      {"&FPATH FNAME = (1.0,2.0) /\n", 64, "input conversion error"},
  };
  for (const Case& c : fpath_cases) {
    // Names the input in any failure message, since all cases share the same check.
    SCOPED_TRACE(c.content);
    write("file_path.nml", c.content);
    expect_child(
        [] {
          nml::fpath(scratch());
          return std::string("returned");
        },
        c.number, report_line(c.number, c.message, 26, path("file_path.nml")));
  }
  // The same five numbers, reached by way of an integer variable: a decimal point, a repeat count
  // that supplies two values, a subscript on a scalar, a file holding only another group, and a
  // quoted value. In the fourth case the foreign group is skipped, and the search runs into the
  // end of the file.
  const Case mpara_cases[] = {
      {"&MPARA DTYPE = 30.0 /\n", 17, "syntax error in NAMELIST input"},
      {"&MPARA DTYPE = 2*30 /\n", 18, "too many values for NAMELIST variable"},
      {"&MPARA DTYPE(1:2) = 30 /\n", 19, "invalid reference to variable in NAMELIST input"},
      {"&FPATH DTYPE = 30 /\n", 24, "end-of-file during read"},
      {"&MPARA DTYPE = '30' /\n", 64, "input conversion error"},
  };
  for (const Case& c : mpara_cases) {
    SCOPED_TRACE(c.content);
    // write truncates, so nothing of the previous case's content remains behind a shorter one.
    write("model_param.nml", c.content);
    expect_child(
        [] {
          nml::mpara(scratch());
          return std::string("returned");
        },
        c.number, report_line(c.number, c.message, 27, path("model_param.nml")));
  }
}

}  // namespace
