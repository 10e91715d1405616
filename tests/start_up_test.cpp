// Start-up of the process: closed standard descriptors are opened on
// /dev/null before any file of the run can take their place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run/start_up.h"
#include "run_fixture.h"

namespace {

using kelvara_test::lines_of;
using kelvara_test::WorkDir;

bool is_dev_null(int fd) {
  struct stat at {
  }, null{};
  return ::fstat(fd, &at) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(at.st_mode) &&
         at.st_rdev == null.st_rdev;
}

// In a child process: closes the descriptors of `closed`, opens the closed
// ones again and reports by its exit status whether each of 0, 1 and 2 is
// open afterwards (the closed ones on /dev/null, the others untouched) and
// the next file opened takes a descriptor above 2.
int child_status(const std::vector<int>& closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    run::open_closed_standard_descriptors();
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      if (::fcntl(fd, F_GETFD) == -1) ::_exit(10 + fd);
      if (was_closed && !is_dev_null(fd)) ::_exit(20 + fd);
    }
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 30);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(StartUp, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    EXPECT_EQ(child_status(closed), 0) << "closed: " << name;
  }
}

// A group file whose group is broken ends the run with a fatal error report
// on standard error. With standard descriptors closed, neither the run log
// nor the group file may receive it, and the group file stays as it was.
TEST(StartUp, RunAndCheckerWithClosedStandardDescriptorsLeaveTheFilesAlone) {
  const std::string group = "&FPATH\n FNAME = 'site',\n";  // ends inside the group
  const std::string checker = std::filesystem::path(KELVARA_BIN).parent_path().string() + "/kelvara-check";
  const std::vector<std::string> closings = {"<&-", ">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"};
  for (const std::string& closing : closings) {
    WorkDir dir;
    dir.write("file_path.nml", group);
    const auto r = kelvara_test::run_in(dir.path(), "( '" KELVARA_BIN "' " + closing + " )");
    EXPECT_EQ(r.status, 24) << closing;
    EXPECT_EQ(dir.read("file_path.nml"), group) << closing;
    const auto log = lines_of(dir.read("log.txt"));
    EXPECT_EQ(log.size(), 13u) << closing;
    EXPECT_EQ(log.empty() ? "" : log.back(), " 1. read namelist") << closing;

    const auto c = kelvara_test::run_in(dir.path(), "( '" + checker + "' " + closing + " )");
    EXPECT_EQ(c.status, 2) << closing;
    EXPECT_EQ(dir.read("file_path.nml"), group) << "checker " << closing;
    EXPECT_FALSE(dir.exists("model_param.nml")) << closing;
  }
}

struct Spawned {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string err;  // standard error, when it was not a closed pipe
};

// Runs the program in `dir` with standard output (and standard error, when
// `closed_stderr`) on a pipe whose reader has gone, and with a file size
// limit of `size_limit` bytes when that is not 0.
Spawned spawn(const WorkDir& dir, bool closed_stderr, rlim_t size_limit = 0) {
  int gone[2];
  if (::pipe(gone) != 0) return {};
  ::close(gone[0]);
  const std::string err_path = (dir.path() / ".stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
    ::dup2(gone[1], 1);
    if (closed_stderr) {
      ::dup2(gone[1], 2);
    } else {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(err, 2);
    }
    if (size_limit != 0) {
      const rlimit limit{size_limit, size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execl(KELVARA_BIN, KELVARA_BIN, static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ::close(gone[1]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Spawned result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  if (!closed_stderr) result.err = dir.read(".stderr");
  return result;
}

// A write to a pipe whose reader has gone, or beyond the file size limit, is
// a refused write: error 38 on its unit, never the end of the process by a
// signal.
TEST(StartUp, ClosedPipeOnStandardOutputIsARefusedWrite) {
  WorkDir dir;
  // The run log cannot be created: its message goes to standard output.
  std::filesystem::create_directories(dir.path() / "log.txt");
  const Spawned r = spawn(dir, false);
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(kelvara_test::first_line(r.err),
            "forrtl: severe (38): error during write, unit -1, file /dev/stdout");
  // The report itself meets the closed pipe: the run still ends with it.
  EXPECT_EQ(spawn(dir, true).status, 38);
}

TEST(StartUp, FileSizeLimitIsARefusedWriteThatKeepsWhatWasWritten) {
  // Enough steps that the run log reaches the system in a large piece
  // before the results file: the limit cuts that piece.
  std::string forcing = "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m\n";
  for (int i = 0; i < 4000; ++i) forcing += "2019-06-01,00:00,1,0,1,0\n";
  const auto prepare = [&forcing](const WorkDir& dir) {
    dir.write("file_path.nml", "&FPATH\n FNAME = 'site'\n INFILE = './forcing'\n OUTFILE = './output'\n/\n");
    dir.write("model_param.nml",
              "&MPARA\n DTYPE = 60, CAL_STEP = 3600, INALG_S = 1000.0, GRALG_S = 0.01,\n"
              " CAPALG_S = 1000000.0, VOLALG_S = 0.000001, ABSTMP = 0.0\n/\n");
    dir.write("forcing/site_i.csv", forcing);
    std::filesystem::create_directories(dir.path() / "output");
  };
  WorkDir whole;
  prepare(whole);
  ASSERT_EQ(whole.run().status, 0);
  const std::string full_log = whole.read("log.txt");

  WorkDir dir;
  prepare(dir);
  constexpr rlim_t limit = 50 * 1024;
  ASSERT_GT(full_log.size(), std::size_t{1} << 20);
  const Spawned r = spawn(dir, false, limit);
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(kelvara_test::first_line(r.err),
            "forrtl: severe (38): error during write, unit 16, file " + dir.path().string() + "/log.txt");
  EXPECT_EQ(dir.read("log.txt"), full_log.substr(0, limit));
}

}  // namespace
