// The regular files of the run by device and inode, so that an output is
// never created over a file the run reads or writes, and no input is read
// from a file the run is writing. Only regular files count: a device such as
// /dev/null, a pipe or a terminal may stand for several files of one run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace run {

class Unit;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file open on `fd`, or that `st` describes;
// none for any other kind of file, or when the system does not tell.
std::optional<FileIdentity> regular_file_identity(int fd);
std::optional<FileIdentity> regular_file_identity(const struct stat& st);

// Notes that unit `unit` reads the regular file `identity` under the full
// name `full_name` (in place of what was noted for it before), in the calling
// thread's session (session.h). Notes last for the whole run: an input that was read and closed is still a
// file that no output may replace, as long as its name still leads to it.
void note_input(int unit, FileIdentity identity, std::string_view full_name);
// Notes, before it is opened, the regular file that `name` names (by the
// file-name rules, links followed) as the input of unit `unit`; notes
// nothing when it names no regular file.
void note_input_name(int unit, std::string_view name);
// The unit whose input is the file `identity` and still found under its
// name; none when no input is.
std::optional<int> noted_input(FileIdentity identity);

// The name of a unit's file in the record that says two files are one:
// "log.txt", "file_path.nml", "model_param.nml", "the forcing file" or
// "the results file".
std::string_view file_role(int unit);
}  // namespace run
