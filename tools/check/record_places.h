// The places of the values in a record of the forcing file, and the dates and times its records carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// Blanks where values are cut: space, tab, carriage return.
inline bool is_record_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// More places than a record of the forcing file needs are never kept.
inline constexpr std::size_t max_places = 16;

// Cuts one record of the forcing file into the places of its values, by the
// same cutting rules as the free-form read: blanks, commas, null values,
// quoted values, repeat counts and the slash. Used only to show columns.
struct ValuePlace {
  std::size_t column = 0;  // from 1: first character of the value (or the comma of a null value)
  std::string text;        // the value, without its delimiters
  std::size_t length = 0;  // characters of the value in the record, delimiters included
  bool null_value = false;
};
struct RecordPlaces {
  std::vector<ValuePlace> values;
  std::size_t slash_column = 0;  // from 1, 0 when no slash ended the record
  bool open_quote = false;       // a quoted value runs on past the end of the record
  // From 1, 0 when there is none: a repeat count of zero ("0*5", "0*"),
  // which gives no value and ends the read with a syntax error; a value
  // longer than the read takes, which ends it too. The cut ends there.
  std::size_t zero_count_column = 0;
  std::size_t long_value_column = 0;
};
RecordPlaces cut_record(std::string_view record);

// Parses a date text "YYYY-MM-DD" (or with "/" or "."; a time may follow
// after "T" or a blank) and a time text "HH:MM" or "HH:MM:SS" into seconds
// since 1970-01-01 00:00. Returns false when the forms are not a date and a
// time.
bool parse_date_time(std::string_view date, std::string_view time, std::int64_t& seconds);

}  // namespace check
