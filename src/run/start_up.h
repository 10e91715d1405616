// What the process sets up before the run opens its first file: standard
// descriptors that are never taken by a file of the run.
#pragma once

namespace run {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes the place of a standard stream (a run log on
// descriptor 2 would receive the fatal error report). Call before any file
// is opened. A descriptor that is open is left as it is; when /dev/null
// cannot be opened the remaining closed ones stay closed.
void open_closed_standard_descriptors() noexcept;

}  // namespace run
