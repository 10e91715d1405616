// The run endings other than the normal end: quiet stop, stop with text and
// the fatal error report (fatal.h). Each is raised where the run meets it
// as an Ending, which unwinds to the top of the run (run_ending()); there
// every open unit is flushed, the ending's text goes to standard error and
// every unit is closed. Nothing is deleted.
#pragma once

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace run {

// Exit status of an ending that the run checks itself and that means failure.
inline constexpr int failed_run_status = 1;

// An ending on its way to the top of the run: the exit status the program
// ends with and the text it writes to standard error (empty for a quiet
// stop; else whole lines, each ended by a line feed).
struct Ending {
  int status = 0;
  std::string report;
};

// Quiet stop: prints nothing, exit status 1 (the run failed).
[[noreturn]] void quiet_stop();

// Stop with text: `text` alone as one line on standard error, exit status 1
// (the run failed).
[[noreturn]] void stop_with_text(std::string_view text);

// Runs `stages` (a run, within the calling thread's session) and returns the
// exit status it ends with: 0 when it returns, an Ending's status otherwise.
// An Ending, or memory that cannot be had (std::bad_alloc, std::length_error:
// the fatal error report 41), is ended here: every open unit of the session
// flushed, the ending's text handed to `report` (which writes it to standard
// error, or keeps it), every unit closed. After a normal end every unit is
// closed too.
template <typename Stages, typename Report>
int run_ending(Stages&& stages, Report&& report);

// Runs `stages` as the program runs a run and ends the process as the run
// ends: the ending's text on standard error, its status as exit status.
template <typename Stages>
[[noreturn]] void run_and_exit(Stages&& stages);

// Writes `text` whole to standard error, as far as the system takes it.
void write_standard_error(std::string_view text);

// The ending of `ending` within the current session: flush, report, close.
int end_with(const Ending& ending, const std::function<void(std::string_view)>& report);

// The Ending of memory that cannot be had: the fatal error report 41, with
// the traceback of the calling point.
Ending out_of_memory_ending();

// Closes every unit of the session; returns the exit status 0.
int normal_end();

template <typename Stages, typename Report>
int run_ending(Stages&& stages, Report&& report) {
  Ending ending;
  try {
    stages();
    return normal_end();
  } catch (Ending& raised) {
    ending = std::move(raised);
  } catch (const std::bad_alloc&) {
    ending = out_of_memory_ending();
  } catch (const std::length_error&) {
    ending = out_of_memory_ending();
  }
  return end_with(ending, report);
}

template <typename Stages>
void run_and_exit(Stages&& stages) {
  std::_Exit(run_ending(stages, write_standard_error));
}

}  // namespace run
