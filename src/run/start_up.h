// What the process sets up before the run opens its first file: standard
// descriptors that are never taken by a file of the run, and writes that a
// closed pipe or a file size limit refuses instead of ending the process.
#pragma once

namespace run {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes the place of a standard stream (a run log on
// descriptor 2 would receive the fatal error report). Call before any file
// is opened. A descriptor that is open is left as it is; when /dev/null
// cannot be opened the remaining closed ones stay closed.
void open_closed_standard_descriptors() noexcept;

// Makes SIGPIPE and SIGXFSZ ignored, so that a write to a pipe without a
// reader or beyond the file size limit fails with its error (EPIPE, EFBIG)
// and is reported as a refused write on its unit, like any other.
void ignore_write_signals() noexcept;

}  // namespace run
