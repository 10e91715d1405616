// The run endings that the run checks itself (quiet stop, stop with text),
// the normal end, and the end of every ending at the top of the run.
#include "run/endings.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "run/unit.h"

namespace run {

void quiet_stop() { throw Ending{failed_run_status, {}}; }

void stop_with_text(std::string_view text) {
  Ending ending{failed_run_status, std::string(text)};
  ending.report.push_back('\n');
  throw ending;
}

void write_standard_error(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
}

int end_with(const Ending& ending, const std::function<void(std::string_view)>& report) {
  // The files keep every record written before the ending's text, whatever
  // becomes of the text's own write (a closed pipe, a full disk).
  flush_all();
  if (!ending.report.empty()) report(ending.report);
  close_all();
  return ending.status;
}

int normal_end() {
  close_all();
  return 0;
}

}  // namespace run
