// The run driver: every stage of a run in order, within the calling
// thread's session (run/session.h).
#pragma once

namespace kelvara::detail {

// Runs the stages of a run: the run log, the configuration, the forcing
// data, the results file and the time loop, and the closing records. Returns
// at the normal end; every other ending is raised as a run::Ending (or
// std::bad_alloc for memory that cannot be had) with the session's units as
// the ending left them.
void run_model();

}  // namespace kelvara::detail
