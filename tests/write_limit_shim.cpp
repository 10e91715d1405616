// A preload shim for the tests of refused writes: the system takes the first
// WRITE_LIMIT_BYTES bytes written to the files whose names end in one of the
// texts of WRITE_LIMIT_NAME (separated by ':'; the files share the bytes, as
// files of one disk share its space; a write that would pass the limit is
// taken short, up to it), and refuses every write to them after that with
// the error number WRITE_LIMIT_ERRNO, as a disk that fills up or fails does.
// Every other write goes through unchanged.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long taken = 0;  // bytes of the limited file taken so far

bool is_limited(int fd, const char* suffixes) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(length);
  for (const char* suffix = suffixes; *suffix != '\0';) {
    const char* const end = std::strchr(suffix, ':');
    const std::size_t s = end != nullptr ? static_cast<std::size_t>(end - suffix) : std::strlen(suffix);
    if (s > 0 && n >= s && std::memcmp(target + n - s, suffix, s) == 0) return true;
    suffix += s;
    if (*suffix == ':') ++suffix;
  }
  return false;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t count) {
  const char* suffix = std::getenv("WRITE_LIMIT_NAME");
  const char* limit = std::getenv("WRITE_LIMIT_BYTES");
  if (suffix != nullptr && limit != nullptr && count > 0 && is_limited(fd, suffix)) {
    const long long left = std::atoll(limit) - taken;
    if (left <= 0) {
      const char* error = std::getenv("WRITE_LIMIT_ERRNO");
      errno = error != nullptr ? std::atoi(error) : ENOSPC;
      return -1;
    }
    if (static_cast<long long>(count) > left) count = static_cast<std::size_t>(left);
    const long put = ::syscall(SYS_write, fd, data, count);
    if (put > 0) taken += put;
    return put;
  }
  return ::syscall(SYS_write, fd, data, count);
}
