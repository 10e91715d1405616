// The reading stages of a run in a forked child, with the descriptors a run would have: the run's own ending.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/read_order.h"

namespace check {

// The stages of a run that the child goes through, in the run's order
// (engine/read_order.h).
using kelvara::read_order::Stage;
using kelvara::read_order::stage_forcing;
using kelvara::read_order::stage_fpath;
using kelvara::read_order::stage_mpara;
using kelvara::read_order::stage_steps;

// What the child wrote and how it ended.
struct ChildOutcome {
  bool started = false;
  int stages_done = 0;  // how many stages completed, in order
  bool exited = false;
  int status = 0;
  int signal = 0;
  std::string out;
  std::string err;
};

// The stages the child goes through: as far as the check may read.
struct ChildPlan {
  bool mpara = true;  // model_param.nml is there and may be read
};

// The descriptors of the process: the lowest one free when the check
// started (where a run's log.txt would go) and the limit on open files that
// a run would have. The checker's own limit is raised as far as allowed.
struct Descriptors {
  int log_fd = 3;
  rlim_t run_limit = RLIM_INFINITY;
  rlim_t own_limit = RLIM_INFINITY;
  // Descriptors that a run has beside the standard ones, and that the
  // checker has.
  std::int64_t run_free() const { return free_below(run_limit); }
  std::int64_t own_free() const { return free_below(own_limit); }

 private:
  std::int64_t free_below(rlim_t limit) const {
    if (limit == RLIM_INFINITY || limit > (1u << 30)) return 1 << 30;
    return static_cast<std::int64_t>(limit) - log_fd;
  }
};

// Takes the descriptors at the start of the check: notes the run's and
// raises the checker's own limit.
Descriptors take_descriptors();

// Descriptors the checker needs beside the standard ones to make the check.
inline constexpr std::int64_t needed_descriptors = 2;

// The reading stages running in a child, until collect_stages() waits for
// them; the parent checks on meanwhile.
struct RunningStages {
  pid_t pid = -1;
  int out = -1, err = -1;            // standard output and standard error: pipes or memory files
  bool in_memory = false;            // memory files, read once the child has ended
  std::atomic<int>* done = nullptr;  // stages completed, shared with the child
};

// Starts the child; its pid stays -1 when it cannot be started. In the
// child, the standard descriptors are the pipes and the place of log.txt is
// taken, as in a run after its first stage, under the run's limit.
RunningStages start_stages(const ChildPlan& plan, const Descriptors& descriptors);

// Gathers what the child wrote and how it ended, once it has ended; with
// pipes, while it runs. Releases what start_stages() took.
ChildOutcome collect_stages(const RunningStages& running);

// The text without its leading blanks and carriage returns and its trailing
// blanks, carriage returns and NUL bytes.
std::string trim_both(std::string_view s);

// What a run shows when it ends: the first line of standard error, or else
// the lines of standard output (the opening failure of the forcing file,
// whose path a free-form record puts on a line of its own) without rules of
// equals signs, joined by blanks.
std::string shown_ending(const ChildOutcome& c);

}  // namespace check
