// The provenance file that kelvara-forcing writes beside a forcing file, read for its counts of filled values.
#include "provenance_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string_view>

namespace check {
namespace {

constexpr std::size_t provenance_limit = 1 << 20;  // far beyond what the tool writes

// The text of the regular file at `path`, at most `limit` bytes; false when it is none or is larger.
bool read_small_file(const std::string& path, std::size_t limit, std::string& text) {
  // A pipe or a device is not opened at all.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit;
  text.clear();
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) ok = false;
  }
  ::close(fd);
  return ok;
}

std::string percent_text(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 100.0 * share);
  return buf;
}

}  // namespace

std::string provenance_path(const std::string& forcing_path) {
  constexpr std::string_view csv = ".csv";
  if (forcing_path.size() <= csv.size() || forcing_path.compare(forcing_path.size() - csv.size(), csv.size(), csv) != 0) {
    return {};
  }
  return forcing_path.substr(0, forcing_path.size() - csv.size()) + ".json";
}

void check_provenance(const std::string& forcing_path, const std::string& forcing_shown, Report& report) {
  const std::string path = provenance_path(forcing_path);
  const std::string shown = provenance_path(forcing_shown);
  std::string text;
  if (path.empty() || !read_small_file(path, provenance_limit, text)) return;
  struct stat forcing {};
  if (::stat(forcing_path.c_str(), &forcing) != 0) return;
  static const std::regex bytes_line(R"re(^ "forcing_bytes": (\d{1,18}),$)re");
  static const std::regex filled_line(
      R"re(^  "(\w+)": \{"values": (\d{1,18}), "of": (\d{1,18}), "share": [0-9.eE+-]+, "longest_minutes": (\d{1,18})\},?$)re");
  std::int64_t line = 0;
  std::size_t from = 0;
  bool described = false;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string one = text.substr(from, end - from);
    from = end + 1;
    ++line;
    std::smatch m;
    if (std::regex_match(one, m, bytes_line)) {
      const std::uintmax_t bytes = std::stoull(m[1].str());
      if (bytes != static_cast<std::uintmax_t>(forcing.st_size)) {
        report.note(shown, line, 0,
                    "describes a forcing file of " + m[1].str() + " bytes, not this one of " +
                        std::to_string(forcing.st_size) + ": its counts of filled values are not used");
        return;
      }
      described = true;
    } else if (described && std::regex_match(one, m, filled_line)) {
      const double values = std::stod(m[2].str()), of = std::stod(m[3].str());
      if (values < filled_count || of <= 0 || values / of <= filled_share) continue;
      report.add(Severity::warning, "", shown, line, 0,
                 m[1].str() + ": " + m[2].str() + " of " + m[3].str() + " values (" + percent_text(values / of) +
                     " %) were made up by kelvara-forcing --fill, the longest gap filled " + m[4].str() +
                     " minutes: results over those records rest on invented forcing");
    }
  }
}

}  // namespace check
