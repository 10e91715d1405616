// The run's regular files by identity: inputs noted as they are met, and the
// check of an input against the outputs open.
#include "run/file_identity.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "run/output_texts.h"
#include "run/session.h"
#include "run/unit.h"

namespace run {
namespace {

std::vector<NotedInput>& inputs() { return Session::current().inputs; }

}  // namespace

std::optional<FileIdentity> regular_file_identity(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> regular_file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return regular_file_identity(st);
}

void note_input(int unit, FileIdentity identity, std::string_view full_name) {
  for (NotedInput& noted : inputs()) {
    if (noted.unit == unit) {
      noted.identity = identity;
      noted.name = full_name;
      return;
    }
  }
  inputs().push_back({unit, identity, std::string(full_name)});
}

void note_input_name(int unit, std::string_view name) {
  std::string full;
  struct stat st {};
  if (!full_file_name(name, full) || ::stat(full.c_str(), &st) != 0) return;
  if (const auto identity = regular_file_identity(st)) note_input(unit, *identity, full);
}

std::optional<int> noted_input(FileIdentity identity) {
  for (const NotedInput& noted : inputs()) {
    if (!(noted.identity == identity)) continue;
    // A file removed since (whose inode may serve a new file now) or replaced
    // under its name is no input any more.
    struct stat st {};
    if (::stat(noted.name.c_str(), &st) == 0 && regular_file_identity(st) == identity) return noted.unit;
  }
  return std::nullopt;
}

std::string_view file_role(int unit) {
  switch (unit) {
    case unit_run_log:
      return texts::role_run_log;
    case unit_file_path:
      return texts::role_file_path;
    case unit_model_param:
      return texts::role_model_param;
    case unit_forcing:
      return texts::role_forcing;
    case unit_results:
      return texts::role_results;
    default:
      return texts::role_other;
  }
}

}  // namespace run
