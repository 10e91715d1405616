// The run endings that the run checks itself: quiet stop, stop with text and
// the normal end.
#include "run/endings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "run/unit.h"

namespace run {

void quiet_stop() {
  close_all();
  std::_Exit(failed_run_status);
}

void stop_with_text(std::string_view text) {
  close_all();
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  std::_Exit(failed_run_status);
}

int normal_end() {
  close_all();
  return 0;
}

}  // namespace run
