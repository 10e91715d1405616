// The process state of one run: its open units, the inputs it noted, its
// standard output, the directory its relative names are taken from and the
// HOME its "~/" names take. Each thread has one current session; a run sets
// its own for as long as it lasts, so that runs on several threads never
// meet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/file_identity.h"

namespace run {

class Unit;

// HOME as the environment has it now; none when it is unset.
std::optional<std::string> home_of_environment();

// An input of the run noted by identity, under the full name it was opened
// by.
struct NotedInput {
  int unit;
  FileIdentity identity;
  std::string name;
};

class Session {
 public:
  // Where the run's standard output goes: the process's descriptor 1, or a
  // text that the caller takes once the run has ended.
  enum class Output { process, captured };

  // A run whose relative names are joined to `directory` (absolute, without
  // a trailing "/"; empty: the process's working directory as the system
  // names it at each use) and whose "~/" names take `home` (none: the name
  // starts at "/").
  Session(std::string directory, std::optional<std::string> home, Output output);
  // The process's own run: its working directory and HOME as they are at
  // each use, standard output on descriptor 1.
  Session();
  // Closes every unit still open, ignoring failures.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session of the calling thread: the one a Scope made current, else
  // one of the thread's own made on first use (the process's own run).
  static Session& current();

  // Makes `session` the calling thread's current session for the scope's
  // life, then restores the one before.
  class Scope {
   public:
    explicit Scope(Session& session);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Session* previous_;
  };

  // The directory relative names are joined to; empty when none can be
  // named (a removed working directory).
  std::string directory() const;
  std::optional<std::string> home() const;

  // Unit -1, standard output: open from the start, never closed.
  Unit& standard_output() { return *standard_output_; }
  // Unit 16, the run log, and unit 36, the results file.
  Unit& run_log() { return *run_log_; }
  Unit& results() { return *results_; }
  // What the run wrote to a captured standard output so far (flushed).
  const std::string& captured_output() const { return captured_; }

  // The units open now, in the order they were opened.
  std::vector<Unit*> units;
  // The inputs noted so far (file_identity.h).
  std::vector<NotedInput> inputs;
  // Set once a reservation of disk space was refused: no unit reserves again.
  bool reserving_refused = false;

 private:
  std::string directory_;
  std::optional<std::string> home_;
  bool home_from_environment_ = false;
  std::string captured_;
  std::unique_ptr<Unit> standard_output_;
  std::unique_ptr<Unit> run_log_;
  std::unique_ptr<Unit> results_;
};

}  // namespace run
