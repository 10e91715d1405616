// The reading stages of a run in a forked child, under the descriptors and the limit a run would have.
#include "run_stages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <new>

#include "engine/read_order.h"
#include "input_csv.h"
#include "input_files.h"
#include "kelvara_global.h"
#include "kelvara_read_nml.h"
#include "run/endings.h"
#include "run/fatal.h"
#include "run/unit.h"

namespace check {

namespace {

[[noreturn]] void child_stages(std::atomic<int>& done, const ChildPlan& plan) {
  const auto mark = [&done](Stage stage) { done.store(stage + 1); };
  const auto stop = [] {
    run::close_all();
    std::_Exit(0);
  };
  const auto stages = [&] {
    kelvara_read_nml::Configuration config;
    input_csv::Forcing forcing;
    const bool read = kelvara::read_order::read_inputs(config, forcing, [&](Stage stage) {
      mark(stage);
      // A run would create a missing file; the check leaves it missing.
      if (stage == stage_fpath) return plan.mpara;
      if (stage == stage_mpara) {
        return read_once_kind(kelvara_read_nml::data_path(config, config.infile, "_i.csv")).empty();
      }
      return true;
    });
    if (!read) stop();
    const forcing::RowMapping mapping = kelvara::read_order::row_mapping(config);
    for (std::int32_t step = 1; step <= forcing.ttime; ++step) input_csv::row(step, mapping, forcing);
    mark(stage_steps);
  };
  run::run_and_exit(stages);
}

// Keeps at most this much of what the child writes.
constexpr std::size_t kept_output = 1 << 16;

// Descriptors the checker needs for the child's two pipes and its own
// reading (a unit and the lines of the forcing file) at once; with fewer,
// the child writes into two memory files and the checker waits for it
// before it reads on its own, which takes two.
constexpr std::int64_t descriptors_beside = 4;

// A memory file of kept_output bytes that cannot grow: what is written
// beyond its end is refused.
int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, kept_output) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bytes written into a memory file from its start, as far as its
// (shared) position.
std::string written(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  std::string text(static_cast<std::size_t>(std::max<off_t>(end, 0)), '\0');
  const ssize_t got = text.empty() ? 0 : ::pread(fd, text.data(), text.size(), 0);
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  return text;
}

// Waits for the child to end and reads its memory files.
void collect_from_memory(const RunningStages& running, ChildOutcome& outcome, int& raw) {
  while (::waitpid(running.pid, &raw, 0) < 0 && errno == EINTR) {
  }
  outcome.out = written(running.out);
  outcome.err = written(running.err);
  ::close(running.out);
  ::close(running.err);
}

// Reads the pipes until the child closes them, then waits for it.
void collect_from_pipes(const RunningStages& running, ChildOutcome& outcome, int& raw) {
  std::array<pollfd, 2> fds{{{running.out, POLLIN, 0}, {running.err, POLLIN, 0}}};
  const std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      std::string& sink = *sinks[i];
      if (sink.size() < kept_output) {
        sink.append(buffer, std::min(static_cast<std::size_t>(got), kept_output - sink.size()));
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  while (::waitpid(running.pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Descriptors take_descriptors() {
  Descriptors d;
  const int probe = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
  if (probe >= 0) {
    d.log_fd = probe;
    ::close(probe);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return d;
  d.run_limit = d.own_limit = limit.rlim_cur;
  if (probe < 0) d.log_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  constexpr rlim_t wanted = 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) d.own_limit = raised.rlim_cur;
  }
  return d;
}

RunningStages start_stages(const ChildPlan& plan, const Descriptors& descriptors) {
  RunningStages running;
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return running;
  running.done = new (shared) std::atomic<int>(0);
  std::array<int, 2> out{-1, -1}, err{-1, -1};
  const auto close_pipes = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  running.in_memory = descriptors.own_free() < descriptors_beside;
  if (running.in_memory) {
    // Both ends of each are the one memory file.
    out[1] = memory_file("standard output");
    err[1] = memory_file("standard error");
    if (out[1] < 0 || err[1] < 0) {
      close_pipes();
      return running;
    }
  } else if (::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) {
    close_pipes();
    return running;
  }
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    close_pipes();
    return running;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    close_pipes();
    ::dup2(STDOUT_FILENO, descriptors.log_fd);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = descriptors.run_limit;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    child_stages(*running.done, plan);
  }
  running.pid = pid;
  if (running.in_memory) {
    running.out = out[1];
    running.err = err[1];
  } else {
    ::close(out[1]);
    ::close(err[1]);
    running.out = out[0];
    running.err = err[0];
  }
  return running;
}

ChildOutcome collect_stages(const RunningStages& running) {
  ChildOutcome outcome;
  if (running.pid < 0) {
    if (running.done != nullptr) ::munmap(running.done, sizeof(std::atomic<int>));
    return outcome;
  }
  outcome.started = true;
  int raw = 0;
  if (running.in_memory) {
    collect_from_memory(running, outcome, raw);
  } else {
    collect_from_pipes(running, outcome, raw);
  }
  if (WIFEXITED(raw)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    outcome.signal = WTERMSIG(raw);
  }
  outcome.stages_done = running.done->load();
  ::munmap(running.done, sizeof(std::atomic<int>));
  return outcome;
}

std::string trim_both(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\r' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(b, e - b));
}

std::string shown_ending(const ChildOutcome& c) {
  if (!c.err.empty()) return trim_both(c.err.substr(0, c.err.find('\n')));
  std::string joined;
  std::size_t begin = 0;
  while (begin < c.out.size()) {
    std::size_t lf = c.out.find('\n', begin);
    if (lf == std::string::npos) lf = c.out.size();
    const std::string line = trim_both(std::string_view(c.out).substr(begin, lf - begin));
    const bool rule = std::all_of(line.begin(), line.end(), [](char ch) { return ch == '='; });
    if (!line.empty() && !rule) {
      if (!joined.empty()) joined.push_back(' ');
      joined += line;
    }
    begin = lf + 1;
  }
  return joined;
}

}  // namespace check
