// The group files read as a run reads them, with the read's status and the lines of the assignments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/group_read.h"

namespace check {

// What reading a group file gave.
struct GroupCheck {
  bool present = false;
  bool read = false;  // the group was read completely
  int status = 0;     // the reader's error number, 0 when read
  std::int64_t fault_line = 0;
  std::int64_t lines = 0;
  std::vector<std::int64_t> set_line;  // per variable: line of its last assignment
  std::vector<bool> is_set;
};

// Reads the group from `file` exactly as a run does, with the status. The
// reader may look one line ahead (a closing quote mark at the end of a
// line), so the lines handed to it do not name the line of a fault or an
// assignment by themselves: the line of a fault is the shortest start of
// the file that fails alike (tried from the line the reader was at), the
// line of an assignment the line on which the reader tells its value ends
// (text::ScanWatch), which is the shortest start of the file that leaves
// the variable as the whole file does. The file is read once, twice or so
// when it fails. The group's own variables end as the whole file leaves
// them.
GroupCheck check_group(const std::string& file, const text::GroupDescription& group);

// What the reader's error `number` means for `group`, in words.
std::string group_fault_text(int number, std::string_view group);

}  // namespace check
