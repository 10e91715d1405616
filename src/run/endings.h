// The run endings other than the fatal error report: quiet stop and stop with
// text. Both close every open unit first; nothing is deleted.
#pragma once

#include <string_view>

namespace run {

// Exit status of an ending that the run checks itself and that means failure.
inline constexpr int failed_run_status = 1;

// Quiet stop: prints nothing, closes every unit, exit status 1 (the run failed).
[[noreturn]] void quiet_stop();

// Stop with text: `text` alone as one line on standard error, every unit
// closed, exit status 1 (the run failed).
[[noreturn]] void stop_with_text(std::string_view text);

// Normal end: every unit closed; returns the exit status 0 for main.
int normal_end();

}  // namespace run
