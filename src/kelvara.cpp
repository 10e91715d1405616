// The main program: the run in the process's working directory, by the
// engine (engine/engine.h). One argument "--help" or "--version" prints
// that text on standard output and ends with status 0 (1 when it cannot be
// written) before anything else is done: no file is opened or created.
// Any other arguments are ignored.
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "engine/engine.h"
#include "run/start_up.h"

#ifndef KELVARA_VERSION
#error "KELVARA_VERSION is set by the build"
#endif

namespace {

constexpr std::string_view help_text =
    "Usage: kelvara\n"
    "Run the snow-algae growth models mal, XM, XMD and XMDF side by side over a\n"
    "forcing time series, in the current working directory.\n"
    "\n"
    "The run reads file_path.nml (group FPATH: FNAME, INFILE, OUTFILE) and\n"
    "model_param.nml (group MPARA: the time step settings and the algal\n"
    "parameters) in the working directory, and the forcing file\n"
    "INFILE/FNAME_i.csv. It writes the run log log.txt in the working directory\n"
    "and the results file OUTFILE/FNAME_o.csv. A missing group file is created\n"
    "empty and the run then ends with a fatal error report. Other arguments are\n"
    "ignored.\n"
    "\n"
    "Options:\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 at the normal end; 1 for a failure the run checks itself\n"
    "(log.txt or the results file cannot be created, the forcing file cannot be\n"
    "opened or counted, settings that select no forcing row); N for a fatal\n"
    "error report (forrtl: severe (N): ...) on standard error.\n";

constexpr std::string_view version_text = "kelvara " KELVARA_VERSION "\n";

// Writes `text` whole to descriptor 1; false when it is refused.
bool write_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--help" || argument == "--version") {
      run::ignore_write_signals();
      return write_standard_output(argument == "--help" ? help_text : version_text) ? 0 : 1;
    }
  }
  run::open_closed_standard_descriptors();
  run::ignore_write_signals();
  return kelvara::run_program();
}
