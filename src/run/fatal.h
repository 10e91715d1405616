// The fatal error report: message line, traceback, every unit closed, exit
// status equal to the error number.
#pragma once

#include <string>
#include <string_view>

namespace run {

// Fills the message template of error `number` with the unit number and the
// file name ("forrtl: severe (N): " heading included, no line end).
std::string fatal_message(int number, int unit, std::string_view file);

// The traceback heading line (87 characters, no line end).
std::string traceback_heading();

// Lays out one traceback line: image, code address, routine, source line (0
// for unknown), source file; empty texts stand for "Unknown".
std::string traceback_line(std::string_view image, unsigned long long pc, std::string_view routine, int line,
                           std::string_view source);

// Raises the fatal error report for error `number` on a unit: an Ending
// (endings.h) with `number` as exit status and, as its text, the message line
// and the traceback of the active calls, taken here. Where the run ends, the
// buffered records of every open unit go to the system, the text goes to
// standard error in one write, and every open unit is closed; the files keep
// every record written before the report even when its own write fails.
[[noreturn]] void fatal(int number, int unit, std::string_view file);

// The report for an error that names no unit (41, insufficient virtual memory).
[[noreturn]] void fatal(int number);

}  // namespace run
