// Start-up of the process: closed standard descriptors are opened on
// /dev/null before any file of the run can take their place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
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
  struct stat at {}, null {};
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
  const std::string checker =
      std::filesystem::path(KELVARA_BIN).parent_path().string() + "/kelvara-check";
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

}  // namespace
