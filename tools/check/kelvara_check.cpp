// kelvara-check: checks a working directory of kelvara before a run and points at the faulty line.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "check.h"
#include "run/start_up.h"

#ifndef KELVARA_VERSION
#define KELVARA_VERSION "unknown"
#endif

namespace {

constexpr std::string_view usage =
    "Usage: kelvara-check [DIRECTORY]\n"
    "\n"
    "Reads file_path.nml, model_param.nml and the forcing file of a kelvara working\n"
    "directory (the current one, or DIRECTORY) exactly as a run would, and reports each\n"
    "fault that would end the run and each warning about what runs but is probably\n"
    "wrong, one per line as FILE:LINE:COLUMN: error|warning|note: MESSAGE.\n"
    "Nothing is created or changed.\n"
    "\n"
    "Exit status: 0 a run would succeed without warnings, 1 warnings only,\n"
    "2 a run would fail, 3 the check could not be made (bad arguments, no such directory,\n"
    "not enough memory or descriptors).\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // Before the pipes to the child are made, so that none of them (and no file
  // the child opens) takes the place of a standard descriptor.
  run::open_closed_standard_descriptors();
  std::string directory;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--help") {
      std::cout << usage;
      return check::status_clean;
    }
    if (!options_done && arg == "--version") {
      std::cout << "kelvara-check " KELVARA_VERSION "\n";
      return check::status_clean;
    }
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::cerr << "kelvara-check: unknown option " << check::escaped(arg) << "\n" << usage;
      return check::status_unusable;
    }
    if (!directory.empty()) {
      std::cerr << "kelvara-check: only one directory may be given\n" << usage;
      return check::status_unusable;
    }
    directory = arg;
    if (directory.empty()) {
      std::cerr << "kelvara-check: the directory name is empty\n";
      return check::status_unusable;
    }
  }
  std::string prefix;
  if (!directory.empty() && directory != ".") {
    if (::chdir(directory.c_str()) != 0) {
      std::cerr << "kelvara-check: cannot enter " << check::escaped(directory) << ": " << std::strerror(errno) << "\n";
      return check::status_unusable;
    }
    prefix = directory;
    if (prefix.back() != '/') prefix.push_back('/');
  }
  const int status = check::check_directory(prefix, std::cout);
  std::cout.flush();
  return status;
}
