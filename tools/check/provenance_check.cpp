// The provenance file that kelvara-forcing writes beside a forcing file, read for its counts of filled
// values.
#include "provenance_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "forcing/step_row.h"

namespace check {
namespace {

// Reads the provenance file beside a forcing file line by line and reports what it tells about the
// data. check_provenance drives this: the recorded byte count must match the size of the forcing
// file before a filled count is used, and columns filled beyond the limits are warned about. When
// a position and a clock offset were found as well, sunless_records goes through the forcing file
// and compares swdown with sun_elevation. The date functions serve that comparison alone.
constexpr std::size_t provenance_limit = 1 << 20;  // far beyond what the tool writes

// The text of the regular file at `path`, at most `limit` bytes; false when it is none or is larger.
bool read_small_file(const std::string& path, std::size_t limit, std::string& text) {
  // A pipe or a device is not opened at all.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting for a writer should the name have become a pipe since
  // the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // Type and size are asked of the open descriptor, since the name may lead to another file by
  // now.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit;
  text.clear();
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested while reading too, because the file can grow after fstat; at most one buffer beyond
    // the limit is held.
    if (text.size() > limit) ok = false;
  }
  ::close(fd);
  return ok;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from 1 March, which puts the leap day at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division cuts toward zero, so negative years are shifted to round down: year -1 gives (-1 -
  // 399) / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 1 January has m + 9 = 10, and (1530 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For that
  // date era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The year of a day given as days since 1970-01-01.
std::int64_t year_of(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take the leap days out before dividing by 365: day 0 has doe 135080, and
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  // mp counts months from March, so 10 and 11 are January and February of the next calendar year:
  // day 0 has doy 306 and mp 10, hence 369 + 1600 + 1 = 1970.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// Degrees of the sun's elevation at `utc` seconds since 1970 at latitude `lat`, longitude `lon` (east): the
// low-precision formulas of declination, equation of time and hour angle that kelvara-forcing uses
// (python/kelvara/forcing/sun.py).
double sun_elevation(double utc, double lat, double lon) {
  constexpr double pi = 3.14159265358979323846;
  // Floor, not a cast, keeps the hours from 0 to 24 before 1970 too: -3600 is day -1 at 23 h.
  const double days = std::floor(utc / 86400.0);
  const auto day = static_cast<std::int64_t>(days);
  const double day_of_year = static_cast<double>(day - days_from_civil(year_of(day), 1, 1)) + 1.0;
  const double hours = (utc - days * 86400.0) / 3600.0;
  // The progress of the year as an angle in radians, 0 at noon on 1 January.
  const double g = 2.0 * pi / 365.0 * (day_of_year - 1.0 + (hours - 12.0) / 24.0);
  const double eqtime = 229.18 * (0.000075 + 0.001868 * std::cos(g) - 0.032077 * std::sin(g) -
                                  0.014615 * std::cos(2 * g) - 0.040849 * std::sin(2 * g));
  const double decl = 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) -
                      0.006758 * std::cos(2 * g) + 0.000907 * std::sin(2 * g) - 0.002697 * std::cos(3 * g) +
                      0.00148 * std::sin(3 * g);
  // Four minutes of time make one degree. Leaving eqtime aside, 12 h UTC at longitude 0 gives 720
  // / 4 - 180 = 0, the sun at its highest; 11 h at 15 degrees east gives the same.
  const double hour_angle = (hours * 60.0 + eqtime + 4.0 * lon) / 4.0 - 180.0;
  const double phi = lat * pi / 180.0;
  const double s =
      std::sin(phi) * std::sin(decl) + std::cos(phi) * std::cos(decl) * std::cos(hour_angle * pi / 180.0);
  // Rounding can push the sine just past 1, where asin would give NaN.
  return std::asin(std::clamp(s, -1.0, 1.0)) * 180.0 / pi;
}

// Seconds since 1970 of a record's "YYYY-MM-DD" and "HH:MM"; false when they are not such texts.
bool record_seconds(std::string_view date, std::string_view time, double& seconds) {
  int y = 0, m = 0, d = 0, hh = 0, mm = 0;
  // The lengths are tested because sscanf alone would take shorter numbers and ignore text after
  // them.
  if (date.size() != 10 || time.size() != 5 ||
      std::sscanf(std::string(date).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 ||
      std::sscanf(std::string(time).c_str(), "%2d:%2d", &hh, &mm) != 2 || m < 1 || m > 12 || d < 1 ||
      d > 31) {
    return false;
  }
  seconds = static_cast<double>(days_from_civil(y, m, d)) * 86400.0 + hh * 3600.0 + mm * 60.0;
  return true;
}

// Calls `each(line number, local seconds, swdown)` for each data record of the forcing file (as
// kelvara-forcing writes them) whose date, time and swdown can be read.
template <class Each>
void each_record(const std::string& forcing_path, Each each) {
  std::ifstream in(forcing_path);
  std::string line;
  std::int64_t number = 0;
  while (std::getline(in, line)) {
    if (++number <= 2) continue;
    std::array<std::string_view, 6> f;
    std::string_view rest(line);
    std::size_t n = 0;
    for (; n < f.size(); ++n) {
      const std::size_t comma = rest.find(',');
      f[n] = rest.substr(0, comma);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    double local = 0.0;
    if (n < 5 || !record_seconds(f[0], f[1], local)) continue;
    each(number, local, std::strtod(std::string(f[4]).c_str(), nullptr));
  }
}

// W m-2 under a clear sky at the sun's elevation (degrees): python/kelvara/forcing/sun.py's clear_sky.
double clear_sky(double elevation) {
  constexpr double pi = 3.14159265358979323846;
  const double s = std::sin(elevation * pi / 180.0);
  return s > 0 ? 1361.0 * s * std::pow(0.7, std::pow(1.0 / s, 0.678)) : 0.0;
}

// Whether the sun stays below the horizon all through the interval of `seconds` that ends at `utc`
// (sampled every 5 minutes, the ends included): python/kelvara/forcing/sun.py's down_throughout.
bool down_throughout(double utc, double seconds, double lat, double lon) {
  const auto samples = std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds / 300));
  const double first = sun_elevation(utc - seconds, lat, lon), last = sun_elevation(utc, lat, lon);
  if (first > 0.0 || last > 0.0) return false;
  // The sun climbs at most a quarter of a degree a minute: between ends below the horizon it stays under
  // (first + last + 0.25 minutes) / 2, so only the records near a sunrise or a sunset are sampled.
  if ((first + last + 0.25 * seconds / 60.0) / 2 < 0.0) return true;
  for (std::int64_t j = 1; j < samples; ++j) {
    if (sun_elevation(utc - seconds + static_cast<double>(j) * seconds / static_cast<double>(samples), lat,
                      lon) > 0.0) {
      return false;
    }
  }
  return true;
}

// The night check of kelvara-forcing's plausible.py: records with swdown above night_swdown while the sun
// stays down all through their interval, on (UTC) days where those hold more than night_share of the day's
// energy; with their share of those days' energy and the hours from the sun's day to the short-wave's
// (infinite when the sun is down on every record, NaN when the short-wave has no day to speak of).
struct Night {
  std::int64_t count = 0, first = 0;
  double share = 0.0, shift = std::nan("");
};
Night night_check(const std::string& forcing_path, double lat, double lon, double offset_minutes,
                  double interval) {
  constexpr double pi = 3.14159265358979323846;
  struct Day {
    double energy = 0.0, dark = 0.0;
  };
  std::map<std::int64_t, Day> days;
  double own_re = 0.0, own_im = 0.0, sky_re = 0.0, sky_im = 0.0, weights = 0.0, potential = 0.0;
  const auto bright = [&](double utc, double swdown) {
    return swdown > night_swdown && down_throughout(utc, interval, lat, lon);
  };
  each_record(forcing_path, [&](std::int64_t, double local, double swdown) {
    const double utc = local - offset_minutes * 60.0;
    Day& day = days[static_cast<std::int64_t>(std::floor(utc / 86400.0))];
    day.energy += std::max(swdown, 0.0);
    if (bright(utc, swdown)) day.dark += swdown;
    const double middle = utc - interval / 2.0;
    const double angle = 2 * pi * (middle - std::floor(middle / 86400.0) * 86400.0) / 86400.0;
    const double w = std::max(swdown, 0.0), p = clear_sky(sun_elevation(middle, lat, lon));
    own_re += w * std::cos(angle), own_im += w * std::sin(angle), weights += w;
    sky_re += p * std::cos(angle), sky_im += p * std::sin(angle), potential += p;
  });
  Night night;
  double energy = 0.0, dark = 0.0;
  for (const auto& [d, day] : days) {
    if (day.dark > night_share * day.energy) energy += day.energy, dark += day.dark;
  }
  if (dark == 0.0) return night;
  night.share = dark / energy;
  each_record(forcing_path, [&](std::int64_t number, double local, double swdown) {
    const double utc = local - offset_minutes * 60.0;
    const Day& day = days[static_cast<std::int64_t>(std::floor(utc / 86400.0))];
    if (day.dark > night_share * day.energy && bright(utc, swdown) && night.count++ == 0)
      night.first = number;
  });
  if (weights > 0 && potential == 0) {
    night.shift = INFINITY;
  } else if (weights > 0 && std::hypot(own_re, own_im) > 0.1 * weights) {
    // the angle of own / sky
    night.shift =
        std::atan2(own_im * sky_re - own_re * sky_im, own_re * sky_re + own_im * sky_im) * 24 / (2 * pi);
  }
  return night;
}

// "results steps A to B rest on them" for the forcing records first..last (numbered from 1), by the run's own
// mapping of steps to records; empty when the settings are not known or map no step.
std::string steps_text(const RunSteps& steps, std::int64_t first, std::int64_t last) {
  if (steps.ttime < 1) return {};
  const forcing::RowMapping mapping(steps.dtype, steps.cal_step);
  if (!mapping.refusal().empty()) return {};
  // The rows that the steps read never decrease: the steps of a run of records are one stretch.
  const auto first_step_at_least = [&](std::int64_t row) {
    std::int32_t lo = 1, hi = steps.ttime + 1;
    while (lo < hi) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      if (mapping.row(mid) >= row) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  const std::int32_t a = first_step_at_least(first), b = first_step_at_least(last + 1) - 1;
  if (a > b) return ": no results step reads them";
  return a == b ? ": results step " + std::to_string(a) + " rests on them"
                : ": results steps " + std::to_string(a) + " to " + std::to_string(b) + " rest on them";
}

// A line of the provenance file read from left to right against the one layout kelvara-forcing writes,
// without backtracking: each step takes what it expects or fails, so that no line, however long, costs more
// than one pass over it.
class LineMatch {
 public:
  explicit LineMatch(std::string_view line) : rest_(line) {}
  bool ok() const { return ok_; }
  // The literal `text`.
  LineMatch& literal(std::string_view text) {
    if (ok_ && rest_.substr(0, text.size()) == text) {
      rest_.remove_prefix(text.size());
    } else {
      ok_ = false;
    }
    return *this;
  }
  // One or more characters for which `take` holds, at most `most`, into `out`.
  template <typename Take>
  LineMatch& run(Take take, std::size_t most, std::string_view& out) {
    std::size_t n = 0;
    while (ok_ && n < rest_.size() && n <= most && take(rest_[n])) ++n;
    if (!ok_ || n == 0 || n > most) {
      ok_ = false;
    } else {
      out = rest_.substr(0, n);
      rest_.remove_prefix(n);
    }
    return *this;
  }
  LineMatch& digits(std::size_t most, std::string_view& out) {
    return run([](char c) { return c >= '0' && c <= '9'; }, most, out);
  }
  // An optional "-", then up to `most` digits: the text with its sign.
  LineMatch& signed_digits(std::size_t most, std::string_view& out) {
    const std::string_view start = rest_;
    if (ok_ && !rest_.empty() && rest_.front() == '-') rest_.remove_prefix(1);
    std::string_view unsigned_part;
    digits(most, unsigned_part);
    if (ok_) out = start.substr(0, start.size() - rest_.size());
    return *this;
  }
  // A number as JSON writes a real: digits, ".", "e", "E", "+" and "-".
  LineMatch& real(std::string_view& out) {
    return run(
        [](char c) {
          return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        },
        64, out);
  }
  // A column name: letters, digits and "_".
  LineMatch& word(std::size_t most, std::string_view& out) {
    return run(
        [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        },
        most, out);
  }
  LineMatch& optional(char c) {
    if (ok_ && !rest_.empty() && rest_.front() == c) rest_.remove_prefix(1);
    return *this;
  }
  // The end of the line.
  bool end() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The characters of a time stamp of a filled run ("2019-04-01 12:00") and of its method's text.
bool stamp_char(char c) { return (c >= '0' && c <= '9') || c == ':' || c == ' ' || c == '-'; }
bool method_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
         c == ',' || c == '.' || c == '-';
}

// The longest column name taken from the file: the tool's columns have short names, and a longer one is no
// line of its writing.
constexpr std::size_t longest_name = 64;

std::string percent_text(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 100.0 * share);
  return buf;
}

}  // namespace

std::string provenance_path(const std::string& forcing_path) {
  constexpr std::string_view csv = ".csv";
  if (forcing_path.size() <= csv.size() ||
      forcing_path.compare(forcing_path.size() - csv.size(), csv.size(), csv) != 0) {
    return {};
  }
  return forcing_path.substr(0, forcing_path.size() - csv.size()) + ".json";
}

void check_provenance(const std::string& forcing_path, const std::string& forcing_shown, Report& report,
                      const RunSteps& steps) {
  const std::string path = provenance_path(forcing_path);
  const std::string shown = provenance_path(forcing_shown);
  std::string text;
  if (path.empty() || !read_small_file(path, provenance_limit, text)) return;
  struct stat forcing {};
  if (::stat(forcing_path.c_str(), &forcing) != 0) return;
  // The lines read, each as kelvara-forcing lays it out:
  //  "forcing_bytes": N,
  //  "position": [LAT, LON],
  //  "utc_offset_minutes": M,
  //   "COLUMN": {"values": N, "of": N, "share": X, "longest_minutes": N}  (a trailing "," or not)
  //   {"column": "COLUMN", "start": "YYYY-MM-DD HH:MM", "end": "...", "values": N, "method": "...",
  //    "records": [FIRST, LAST]}  (a trailing "," or not)
  std::int64_t line = 0;
  std::size_t from = 0;
  bool described = false;
  bool placed = false, clocked = false;
  double lat = 0.0, lon = 0.0, offset = 0.0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view one = std::string_view(text).substr(from, end - from);
    from = end + 1;
    ++line;
    std::string_view a, b, c, d, e, f, g;
    if (LineMatch(one).literal(" \"position\": [").real(a).literal(", ").real(b).literal("],").end()) {
      lat = std::strtod(std::string(a).c_str(), nullptr);
      lon = std::strtod(std::string(b).c_str(), nullptr);
      placed = std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 360;
    } else if (LineMatch(one).literal(" \"utc_offset_minutes\": ").signed_digits(5, a).literal(",").end()) {
      offset = std::strtod(std::string(a).c_str(), nullptr);
      clocked = std::fabs(offset) <= 24 * 60;
    } else if (LineMatch(one).literal(" \"forcing_bytes\": ").digits(18, a).literal(",").end()) {
      const std::uintmax_t bytes = std::stoull(std::string(a));
      if (bytes != static_cast<std::uintmax_t>(forcing.st_size)) {
        report.note(shown, line, 0,
                    "describes a forcing file of " + std::string(a) + " bytes, not this one of " +
                        std::to_string(forcing.st_size) + ": its counts of filled values are not used");
        return;
      }
      described = true;
    } else if (described &&
               LineMatch(one)
                   .literal("  {\"column\": \"")
                   .word(20, a)
                   .literal("\", \"start\": \"")
                   .run(stamp_char, 16, b)
                   .literal("\", \"end\": \"")
                   .run(stamp_char, 16, c)
                   .literal("\", \"values\": ")
                   .digits(18, d)
                   .literal(", \"method\": \"")
                   .run(method_char, 80, e)
                   .literal("\", \"records\": [")
                   .digits(18, f)
                   .literal(", ")
                   .digits(18, g)
                   .literal("]}")
                   .optional(',')
                   .end() &&
               b.size() == 16 && c.size() == 16) {
      const std::int64_t first = std::stoll(std::string(f)), last = std::stoll(std::string(g));
      if (first < 1 || last < first) continue;
      if (!report.shows("filled-run")) {
        report.add(Severity::note, "filled-run", forcing_shown, 0, 0, "");  // counted, not shown
        continue;
      }
      // a forcing record's line: after the two header records
      report.add(Severity::note, "filled-run", forcing_shown, first + 2, 0,
                 std::string(a) + ": " + std::string(d) + (d == "1" ? " value" : " values") +
                     " made up by kelvara-forcing --fill (" + std::string(e) + "), " + std::string(b) +
                     " to " + std::string(c) + ", in records " + std::to_string(first) + " to " +
                     std::to_string(last) + steps_text(steps, first, last));
    } else if (described && LineMatch(one)
                                .literal("  \"")
                                .word(longest_name, a)
                                .literal("\": {\"values\": ")
                                .digits(18, b)
                                .literal(", \"of\": ")
                                .digits(18, c)
                                .literal(", \"share\": ")
                                .real(d)
                                .literal(", \"longest_minutes\": ")
                                .digits(18, d)
                                .literal("}")
                                .optional(',')
                                .end()) {
      const double values = std::stod(std::string(b)), of = std::stod(std::string(c));
      if (values < filled_count || of <= 0 || values / of <= filled_share) continue;
      report.add(Severity::warning, "", shown, line, 0,
                 std::string(a) + ": " + std::string(b) + " of " + std::string(c) + " values (" +
                     percent_text(values / of) +
                     " %) were made up by kelvara-forcing --fill, the longest gap filled " + std::string(d) +
                     " minutes: results over those records rest on invented forcing");
    }
  }
  if (!described || !placed || !clocked) return;
  // The interval of a record: DTYPE, else the time between the first two records.
  double interval = steps.dtype > 0 ? steps.dtype * 60.0 : 0.0;
  if (interval <= 0) {
    std::vector<double> two;
    each_record(forcing_path, [&](std::int64_t, double local, double) {
      if (two.size() < 2) two.push_back(local);
    });
    if (two.size() < 2 || two[1] <= two[0]) return;
    interval = two[1] - two[0];
  }
  const Night night = night_check(forcing_path, lat, lon, offset, interval);
  if (night.count == 0) return;
  char where[64], share[32], shift[32];
  std::snprintf(where, sizeof where, "%g N, %g E", lat, lon);
  std::snprintf(share, sizeof share, "%.0f", 100.0 * night.share);
  std::snprintf(shift, sizeof shift, "%+.1f", night.shift);
  const std::string verdict =
      std::isinf(night.shift) ? ": the sun is down on every record; is the time zone right?"
      : !std::isnan(night.shift) && std::fabs(night.shift) >= clock_hours
          ? std::string(": the short-wave's day lies ") + shift + " h from the sun's; is the time zone right?"
          : ": the short-wave's day lies with the sun's, so a sensor's offset or noise rather than a wrong "
            "clock";
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%g", night_swdown);
  report.add(Severity::warning, "", forcing_shown, night.first, 0,
             std::string("swdown is above ") + threshold + " W/m2 on " + std::to_string(night.count) +
                 (night.count == 1 ? " record" : " records") +
                 " with the sun below the horizon all through its interval (" + share +
                 " % of the energy of those days) at " + where + " (the position in " + shown +
                 "); the first is on this line" + verdict);
}

}  // namespace check
