// What the files of a run are beyond their contents: the same file under two names, a lock held on it,
// a file that can be read only once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/file_identity.h"

namespace check {

// A regular file by device and inode (as the run tells files apart): where
// two names of the run lead to the same one, a run refuses the output and
// leaves both as they are.
struct Identity {
  std::optional<run::FileIdentity> file;  // none for no file or one that is not a regular file
  bool same(const Identity& other) const { return file && other.file && *file == *other.file; }
};

// The identity of what a name (a text as the run holds it, made a full name
// by the run's rules) leads to.
Identity identity_of(std::string_view name);

// Whether another process holds a lock of the kinds a run takes (flock, or
// an fcntl lock of an open file description) on the file, as /proc/locks
// lists them; nothing is locked or changed.
bool locked_elsewhere(const Identity& id);

// Whether a process holds a lock of any kind on the directory `path`, as
// /proc/locks lists them (kelvara-forcing locks the working directory while
// it converts it); nothing is locked or changed.
bool directory_locked(const char* path);

// What a file that can be read only once is ("a named pipe", "a device"),
// for a name (a text as the run holds it); empty for any other file, or
// none. The run reads such a file once; the check leaves it alone, so that
// what is written into it stays for the run (and opening a pipe would wait
// for a writer).
std::string read_once_kind(std::string_view name);

}  // namespace check
