// The process state of one run, and each thread's current session.
#include "run/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run/unit.h"

namespace run {
namespace {

// Finds a thread's state through one pointer, null until a Scope sets it; without one, current()
// falls back on a session the thread owns. Each Scope saves the pointer it replaces, so scopes
// nest and must end in reverse order, and a session must outlive its scope. The directory and HOME
// are either fixed at construction or looked up at each call.
thread_local Session* current_session = nullptr;

std::string process_working_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // Only a path too long for the buffer is tried again, with 512 bytes after 256; other errors
    // give an empty name.
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<std::string> home_of_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

Session::Session(std::string directory, std::optional<std::string> home, Output output)
    : directory_(std::move(directory)),
      home_(std::move(home)),
      standard_output_(std::make_unique<Unit>(unit_stdout)),
      run_log_(std::make_unique<Unit>(unit_run_log)),
      results_(std::make_unique<Unit>(unit_results)) {
  Unit& out = *standard_output_;
  out.fd_ = STDOUT_FILENO;
  // Closing an adopted unit only flushes it, so descriptor 1 stays open.
  out.adopted_ = true;
  out.name_ = "/dev/stdout";
  // `captured_` is declared before the unit and so destroyed after it: the unit's last flush still
  // has its target.
  if (output == Output::captured) out.sink_ = &captured_;
}

// The flag makes home() ask the environment; `nullopt` alone would mean no HOME.
Session::Session() : Session({}, std::nullopt, Output::process) { home_from_environment_ = true; }

Session::~Session() {
  // Closing removes a unit from the list, so work on a copy.
  const std::vector<Unit*> open = units;
  for (Unit* unit : open) unit->close_quietly();
  // Standard output is never enlisted in `units`, so the loop above misses it.
  standard_output_->flush_quietly();
}

Session& Session::current() {
  if (current_session != nullptr) return *current_session;
  thread_local Session own;
  return own;
}

Session::Scope::Scope(Session& session) : previous_(current_session) { current_session = &session; }

Session::Scope::~Scope() { current_session = previous_; }

std::optional<std::string> Session::home() const {
  return home_from_environment_ ? home_of_environment() : home_;
}

std::string Session::directory() const {
  return directory_.empty() ? process_working_directory() : directory_;
}

}  // namespace run
