// The locks of a run's outputs and the registry of their descriptors.
#include "run/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace run {
namespace {

// The lock descriptors open in this process. The mutex is held while a
// descriptor is opened and registered, and while it is forgotten and
// closed, so that a fork never comes between the two: every descriptor the
// child inherits that could hold a lock is in the list it walks.
std::mutex registry_mutex;
std::vector<int>& registry() {
  static std::vector<int>* const list = new std::vector<int>();  // never destroyed: used until the end
  return *list;
}

void before_fork() { registry_mutex.lock(); }
void after_fork_in_parent() { registry_mutex.unlock(); }

// In the child only the forking thread goes on, and only calls that are
// safe after a fork are made here.
void after_fork_in_child() {
  std::vector<int>& fds = registry();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (const int fd : fds) {
    if (null_fd >= 0) {
      ::dup3(null_fd, fd, O_CLOEXEC);  // closes the child's copy, keeps the number taken
    } else {
      ::close(fd);
    }
  }
  if (null_fd >= 0) ::close(null_fd);
  fds.clear();
  registry_mutex.unlock();
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

bool unlocked_runs_allowed() {
  const char* value = std::getenv("KELVARA_NO_LOCK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

LockResult lock_whole_file(int fd) {
  // flock rather than a record lock first: the lock belongs to the open
  // file description the unit keeps, so that closing some other descriptor
  // of the same file never gives it up, and the system releases it however
  // the process ends. An fcntl lock of the open file description has the
  // same owner and the same end.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockOutcome::locked, LockKind::flock};
  if (errno == EWOULDBLOCK) return {LockOutcome::in_use, LockKind::flock};
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however far the file grows
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return {LockOutcome::locked, LockKind::fcntl};
  if (errno == EAGAIN || errno == EACCES) return {LockOutcome::in_use, LockKind::fcntl};
  if (unlocked_runs_allowed()) return {LockOutcome::locked, LockKind::none};
  return {LockOutcome::unlockable, LockKind::none};
}

int open_lock_descriptor(const char* name, int flags, int mode) {
  watch_forks();
  std::lock_guard<std::mutex> guard(registry_mutex);
  std::vector<int>& fds = registry();
  fds.reserve(fds.size() + 1);  // no allocation can fail once the file is open
  const int fd = ::open(name, flags, mode);
  if (fd >= 0) fds.push_back(fd);
  return fd;
}

int close_lock_descriptor(int fd) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  std::vector<int>& fds = registry();
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  return ::close(fd);
}

}  // namespace run
