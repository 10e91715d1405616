// kelvara-check: checks a working directory of kelvara before a run and points at the faulty line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "run/start_up.h"

#ifndef KELVARA_VERSION
// Stands in when the build defines no version. Whatever the build defines must be a string literal
// too, because --version joins it to the literals around it at compile time.
#define KELVARA_VERSION "unknown"
#endif

namespace {

constexpr std::string_view usage =
    "Usage: kelvara-check [DIRECTORY]\n"
    "       kelvara-check --parameters [DIRECTORY...]\n"
    "\n"
    "Reads file_path.nml, model_param.nml and the forcing file of a kelvara working\n"
    "directory (the current one, or DIRECTORY) exactly as a run would, and reports each\n"
    "fault that would end the run and each warning about what runs but is probably\n"
    "wrong, one per line as FILE:LINE:COLUMN: error|warning|note: MESSAGE.\n"
    "Nothing is created or changed.\n"
    "\n"
    "Exit status: 0 a run would succeed without warnings, 1 warnings only,\n"
    "2 a run would fail (or no such directory), 3 the check could not be made (bad\n"
    "arguments, a directory it may not enter, not enough memory or descriptors).\n"
    "\n"
    "  --parameters  check model_param.nml alone in each DIRECTORY: its group and\n"
    "             its parameters; nothing else is read (for many parameter sets)\n"
    "  -q, --quiet  report the errors alone: no warnings, notes or summary (the\n"
    "             exit status is the same)\n"
    "  --cores N  accepted as every tool takes it; the check works on one core\n"
    "             (default: the CPUs this process may use)\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// The value of --cores: a whole number of 1 or more (the check itself works on
// one core, so it is only validated).
bool valid_cores(std::string_view text) {
  // Nine digits at most, so a value that passes is no more than 999999999 and fits a 32-bit int.
  // Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Only digits are left here, so one digit other than 0 makes the value at least 1: "007" passes,
  // "000" does not.
  return text.find_first_not_of('0') != std::string_view::npos;
}

// --parameters: model_param.nml of each directory (the current one when none
// is given), in turn; the exit status is the worst of theirs.
int check_parameters_of(std::vector<std::string> directories, bool quiet) {
  if (directories.empty()) directories.emplace_back(".");
  // Holds on to the starting directory, because the loop changes the working directory and later
  // relative names must still be resolved from here.
  const int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) {
    std::cerr << "kelvara-check: cannot open the working directory: " << std::strerror(errno) << "\n";
    return check::status_unusable;
  }
  int worst = check::status_clean;
  for (const std::string& directory : directories) {
    // Goes back to the start before each entry: given "a b", the second name would otherwise be
    // looked up inside a. The empty name is tested first and makes no system call, so errno would
    // mean nothing for it and ENOENT is put in its place.
    if (directory.empty() || ::fchdir(start) != 0 || ::chdir(directory.c_str()) != 0) {
      const int error = directory.empty() ? ENOENT : errno;
      std::cerr << "kelvara-check: cannot enter " << check::escaped(directory) << ": " << std::strerror(error)
                << "\n";
      // Taking the maximum relies on the status constants growing with severity. One bad directory
      // raises the result but does not stop the others from being checked.
      worst =
          std::max(worst, error == ENOENT || error == ENOTDIR ? check::status_fails : check::status_unusable);
      continue;
    }
    // The process already stands inside the directory, so the prefix keeps the name as it was
    // typed: "runs/a" becomes "runs/a/", "." becomes empty.
    std::string prefix = directory == "." ? "" : directory;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    worst = std::max(worst, check::check_parameters_only(prefix, std::cout, quiet));
  }
  ::close(start);
  std::cout.flush();
  return worst;
}

}  // namespace

// Arguments are taken from left to right and the first one that ends the program decides: "--help
// --bad" prints the usage and returns clean, "--bad --help" is refused. No directory is entered
// until all of them have been read.
int main(int argc, char** argv) {
  // Before the pipes to the child are made, so that none of them (and no file
  // the child opens) takes the place of a standard descriptor.
  run::open_closed_standard_descriptors();
  std::string directory;
  std::vector<std::string> directories;  // with --parameters
  bool options_done = false;
  bool parameters_only = false;
  bool quiet = false;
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
    if (!options_done && arg == "--parameters") {
      parameters_only = true;
      continue;
    }
    if (!options_done && (arg == "-q" || arg == "--quiet")) {
      quiet = true;
      continue;
    }
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (!options_done && (arg == "--cores" || arg.rfind("--cores=", 0) == 0)) {
      const bool joined = arg != "--cores";
      if (!joined && i + 1 == argc) {
        std::cerr << "kelvara-check: --cores needs a value\n" << usage;
        return check::status_unusable;
      }
      // The 8 skips "--cores=", so "--cores=4" gives "4" and "--cores=" gives an empty text, which
      // valid_cores refuses. In the separate form ++i consumes the value, so it is not read again
      // as a directory.
      const std::string_view value = joined ? arg.substr(8) : std::string_view(argv[++i]);
      if (!valid_cores(value)) {
        std::cerr << "kelvara-check: --cores needs a whole number of 1 or more, not " << check::escaped(value)
                  << "\n";
        return check::status_unusable;
      }
      continue;
    }
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" is not an option and falls through as a directory name. The size test also keeps
    // arg[0] from being read on an empty argument.
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::cerr << "kelvara-check: unknown option " << check::escaped(arg) << "\n" << usage;
      return check::status_unusable;
    }
    // Empty names are kept here; check_parameters_of reports them in their turn and goes on.
    if (parameters_only) {
      directories.emplace_back(arg);
      continue;
    }
    // An empty string means that no directory was given yet, which holds because an empty argument
    // is refused just below.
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
  if (parameters_only) return check_parameters_of(directories, quiet);
  std::string prefix;
  if (!directory.empty() && directory != ".") {
    if (::chdir(directory.c_str()) != 0) {
      // Saved at once, since writing to the stream may change errno.
      const int error = errno;
      std::cerr << "kelvara-check: cannot enter " << check::escaped(directory) << ": " << std::strerror(error)
                << "\n";
      // A directory that is not there is refused input, as in every tool: no run could start there.
      return error == ENOENT || error == ENOTDIR ? check::status_fails : check::status_unusable;
    }
    prefix = directory;
    if (prefix.back() != '/') prefix.push_back('/');
  }
  const int status = check::check_directory(prefix, std::cout, quiet);
  std::cout.flush();
  return status;
}
