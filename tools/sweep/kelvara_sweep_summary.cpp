// kelvara-sweep-summary: the summary of one results file, for the batch runner of kelvara-sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "results_summary.h"

namespace {

// The usage text, with the count of summary texts and the models of the results columns.
std::string usage() {
  std::string names;
  // The separator is empty before the first name, so the list reads like "mal, XM" with no leading
  // comma.
  for (const std::string_view name : sweep::model_names)
    names += (names.empty() ? "" : ", ") + std::string(name);
  return "Usage: kelvara-sweep-summary [--no-melt-out] RESULTS_FILE\n"
         "\n"
         "Prints the number of data lines of a kelvara results file, then the " +
         std::to_string(sweep::models * sweep::kinds_per_model + 2) +
         " summary\n"
         "texts, one per line: per model (" +
         names +
         ") peak cell concentration, its\n"
         "date, its time, peak biomass, final and longest growth time; then the date and\n"
         "time of melt-out (empty with --no-melt-out).\n"
         "\n"
         "Exit status: 0 success, 2 the file is not a results file (the reason on standard\n"
         "error), 1 it cannot be read.\n";
}

// Appends the file's bytes to `text` unchanged. After a false return `text` may already hold the
// part read before the error.
bool read_file(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size only saves reallocations; the loop below reads until end of file, so a file that
  // reports size 0 or grows meanwhile is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

// Status 2 covers bad arguments as well as a file that is not a results file.
int main(int argc, char** argv) {
  bool melt_out = true;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << usage();
      return 0;
    }
    if (arg == "--no-melt-out") {
      melt_out = false;
    } else if (path == nullptr && !arg.empty() && arg[0] != '-') {
      // The first argument without a leading dash is the path, before or after the option. A
      // second path, an empty argument or an unknown option ends in the error below, so a file
      // named "-x" has to be given as "./-x".
      path = argv[i];
    } else {
      std::cerr << "kelvara-sweep-summary: unexpected argument " << arg << "\n" << usage();
      return 2;
    }
  }
  if (path == nullptr) {
    std::cerr << usage();
    return 2;
  }
  std::string text;
  if (!read_file(path, text)) {
    std::cerr << "kelvara-sweep-summary: " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  sweep::Summary summary;
  std::string problem;
  if (!sweep::summarize(text, melt_out, summary, problem)) {
    std::cerr << problem << "\n";
    return 2;
  }
  // Built only after summarize() has succeeded, so a failure leaves standard output empty. An
  // empty field still gets its line, because a reader can tell the texts apart only by their
  // position.
  std::string out = std::to_string(summary.rows) + "\n";
  for (const auto& f : summary.fields) out += f + "\n";
  std::cout << out;
  return 0;
}
