// What the files of a run are beyond their contents: identities, locks, files read only once.
#include "input_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "forcing_lines.h"
#include "run/unit.h"

namespace check {

// Resolves a name to a device and inode pair, looks that pair up in /proc/locks, and tells pipes
// and devices from other files by their mode. Names go through run::full_file_name first, and the
// functions here then look at the file with stat alone. A failed lookup gives an empty result or
// false, not an error.
Identity identity_of(std::string_view name) {
  std::string full_name;
  struct stat st {};
  if (!run::full_file_name(name, full_name) || full_name.find('\0') != std::string::npos ||
      ::stat(full_name.c_str(), &st) != 0) {
    return {};
  }
  return {run::regular_file_identity(st)};
}

namespace {

// Whether /proc/locks lists a lock held on the file of `device` and
// `inode`: of the kinds a run takes (flock, and fcntl's locks of an open
// file description), or with `any_kind` of any kind (fcntl's record locks
// of a process too).
bool listed_lock(dev_t device, std::uint64_t inode, bool any_kind) {
  ForcingLines locks;
  if (!locks.open("/proc/locks")) return false;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(device), ::minor(device),
                static_cast<unsigned long long>(inode));
  for (std::int64_t n = 1;; ++n) {
    const auto lines = locks.take(n);
    if (lines.empty()) return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF", or "1: OFDLCK ADVISORY  WRITE -1 ..." for the
    // fcntl lock a run takes where flock is refused; waiters ("1: -> FLOCK ...") hold nothing.
    const std::string& line = lines.front().text;
    if (line.find(" -> ") != std::string::npos) continue;
    if (!any_kind && line.find(" FLOCK ") == std::string::npos &&
        line.find(" OFDLCK ") == std::string::npos) {
      continue;
    }
    const std::size_t at = line.find(wanted);
    if (at != std::string::npos && at > 0 && line[at - 1] == ' ' &&
        (at + std::strlen(wanted) == line.size() || line[at + std::strlen(wanted)] == ' ')) {
      return true;
    }
  }
}

}  // namespace

bool locked_elsewhere(const Identity& id) {
  if (!id.file) return false;
  return listed_lock(static_cast<dev_t>(id.file->device), id.file->inode, false);
}

bool directory_locked(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return listed_lock(st.st_dev, static_cast<std::uint64_t>(st.st_ino), true);
}

std::string read_once_kind(std::string_view name) {
  std::string full_name;
  struct stat st {};
  if (!run::full_file_name(name, full_name) || ::stat(full_name.c_str(), &st) != 0) return {};
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return {};
}

}  // namespace check
