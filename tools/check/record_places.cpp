// The places of the values in a record of the forcing file, and dates and times read loosely.
#include "record_places.h"

#include <array>

#include "text/free_read.h"

namespace check {

namespace {

// Cuts a record into values with their columns, and turns date and time texts into seconds.
// cut_record walks the text once, looking at each position for a slash, a comma, a repeat count
// and then a quoted or plain value; it ends early at a slash, an open quote, a zero count, an
// overlong value or max_places. parse_date_time takes a date apart through digits, then has
// parse_time read the time, either from the rest of the date text or from its own.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_value(char c) { return is_record_blank(c) || c == ',' || c == '/'; }

}  // namespace

RecordPlaces cut_record(std::string_view record) {
  RecordPlaces places;
  std::size_t pos = 0;
  // True at the start and after a comma, when another comma means a null value: ",5" gives a null
  // and a 5, "5,,6" a null between the two, "5,6" none.
  bool comma_is_null = true;
  const auto add = [&](ValuePlace place, std::uint64_t times) {
    // Bounded by max_places, so a huge repeat count costs no more than that many copies.
    for (std::uint64_t t = 0; t < times && places.values.size() < max_places; ++t) {
      places.values.push_back(place);
    }
  };
  while (places.values.size() < max_places) {
    while (pos < record.size() && is_record_blank(record[pos])) ++pos;
    if (pos == record.size()) break;
    const char c = record[pos];
    if (c == '/') {
      places.slash_column = pos + 1;
      break;
    }
    if (c == ',') {
      if (comma_is_null) add({pos + 1, {}, 1, true}, 1);
      comma_is_null = true;
      ++pos;
      continue;
    }
    comma_is_null = false;
    std::size_t p = pos;
    std::uint64_t count = 0;
    while (p < record.size() && is_digit(record[p])) {
      // Stops growing once it reaches max_places, so it cannot overflow: 12345 stays at 123, which
      // is still more than add will keep.
      if (count < max_places) count = count * 10 + static_cast<unsigned>(record[p] - '0');
      ++p;
    }
    std::uint64_t times = 1;
    const std::size_t column = pos + 1;
    // Digits without a star are the start of a plain value; `pos` has not moved, so "12.5" is read
    // whole below.
    if (p > pos && p < record.size() && record[p] == '*') {
      if (count == 0) {
        places.zero_count_column = column;
        break;
      }
      times = count;
      pos = p + 1;
      // A count with nothing after the star repeats a null: "3*," gives three. comma_is_null is
      // false by now, so the comma behind it only separates.
      if (pos == record.size() || ends_value(record[pos])) {
        add({column, {}, pos + 1 - column, true}, times);
        continue;
      }
    }
    ValuePlace place;
    place.column = column;
    if (record[pos] == '\'' || record[pos] == '"') {
      const char mark = record[pos++];
      bool closed = false;
      while (pos < record.size()) {
        if (record[pos] == mark) {
          // A doubled mark stands for one mark within the text: 'it''s' gives it's.
          if (pos + 1 < record.size() && record[pos + 1] == mark) {
            place.text.push_back(mark);
            pos += 2;
            continue;
          }
          ++pos;
          closed = true;
          break;
        }
        place.text.push_back(record[pos++]);
      }
      if (!closed) {
        places.open_quote = true;
        place.length = pos + 1 - column;
        add(place, 1);
        break;
      }
    } else {
      const std::size_t begin = pos;
      while (pos < record.size() && !ends_value(record[pos])) ++pos;
      place.text.assign(record.substr(begin, pos - begin));
    }
    // `pos` is just behind the value, so the length takes in repeat count and quotes: 2*'ab' at
    // the start of a record gives 6 + 1 - 1 = 6.
    place.length = pos + 1 - column;
    if (place.text.size() > text::max_value_length) {
      places.long_value_column = column;
      break;
    }
    add(place, times);
  }
  return places;
}

namespace {

// Reads 1 to `most` digits at `pos`; false when there are none.
bool digits(std::string_view s, std::size_t& pos, std::size_t least, std::size_t most, int& value) {
  std::size_t n = 0;
  value = 0;
  while (pos < s.size() && is_digit(s[pos]) && n < most) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  // A digit beyond `most` is left at `pos` for the caller to refuse: in "123:00" the hour stops
  // before the 3, which is not a colon.
  return n >= least;
}

// Days from 1970-01-01 to the given civil date of the proleptic calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1 March 2000 is day 0 of era 5, so the result is 5 * 146097 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month indexes the table, so it must be from 1 to 12; parse_date_time tests that before it
  // calls here.
  return m == 2 && leap ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// "HH:MM" or "HH:MM:SS" (seconds may carry a fraction, which is dropped).
bool parse_time(std::string_view s, std::int64_t& seconds) {
  std::size_t pos = 0;
  int h = 0, m = 0, sec = 0;
  if (!digits(s, pos, 1, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!digits(s, pos, 2, 2, m)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      while (pos < s.size() && is_digit(s[pos])) ++pos;
    }
  }
  // Hour 24 and second 60 are let through: "24:00" gives 86400, the start of the next day.
  if (pos != s.size() || h > 24 || m > 59 || sec > 60) return false;
  seconds = h * 3600 + m * 60 + sec;
  return true;
}

}  // namespace

bool parse_date_time(std::string_view date, std::string_view time, std::int64_t& seconds) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!digits(date, pos, 4, 4, y) || pos >= date.size()) return false;
  const char sep = date[pos];
  if (sep != '-' && sep != '/' && sep != '.') return false;
  ++pos;
  // Both separators must be the same, so "2020-01/05" is refused.
  if (!digits(date, pos, 1, 2, m) || pos >= date.size() || date[pos] != sep) return false;
  ++pos;
  if (!digits(date, pos, 1, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  std::int64_t of_day = 0;
  if (pos < date.size()) {
    // A time within the date text stands for itself.
    if (date[pos] != 'T' && date[pos] != ' ') return false;
    if (!parse_time(date.substr(pos + 1), of_day)) return false;
  } else if (!parse_time(time, of_day)) {
    return false;
  }
  seconds = days_from_civil(y, m, d) * 86400 + of_day;
  return true;
}

}  // namespace check
