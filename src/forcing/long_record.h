// A record too long to keep whole, kept in bounded memory as a shorter record
// that every free-form read statement of the forcing file reads alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "text/free_read.h"

namespace forcing {

// Takes the characters of one record as they come and keeps an equivalent
// record of at most `capacity` characters: a statement of up to six items
// (each value at most 2049 characters) gives the same items, the same status
// and ends at the same place from both. Three rules make it so:
// - a run of more than `run_limit` blanks (space, tab, carriage return) keeps
//   its first `run_limit`: the run separates values the same way, and inside
//   a quoted value either length makes the value too long (59);
// - a run of more than `run_limit` digits becomes `run_limit` characters with
//   the same significant digits (20 nines for more than 20 of them), so that
//   it is still too long as a value and still the same count before an
//   asterisk (every count beyond 20 digits gives more items than a statement
//   has);
// - once `capacity` characters are kept the rest goes: a statement settles
//   within its first items, and each item takes less than 16,000 characters
//   of a record kept by these rules.
class LongRecord {
 public:
  static constexpr std::size_t run_limit = text::max_value_length + 1;
  static constexpr std::size_t capacity = std::size_t{1} << 18;
  // Bytes readable behind the kept record, as behind every record of a file.
  static constexpr std::size_t slack = 128;

  // Starts a new record (the first one takes the room of `capacity`
  // characters).
  void start();
  // Takes the next `count` characters of the record. Returns false once
  // `capacity` characters are kept: nothing after them can matter.
  bool add(const char* chars, std::size_t count);
  // Ends the record and returns it, valid until the next start(). When
  // `line_feed_follows`, one carriage return at its end goes, as at the end
  // of every record.
  std::string_view finish(bool line_feed_follows);
  // The record that finish() returned last (after a start()).
  std::string_view kept() const { return {chars_.get(), size_}; }

 private:
  void end_digit_run();

  std::unique_ptr<char[]> chars_;
  std::size_t size_ = 0;
  bool full_ = false;
  // The run of blanks or digits that the last character belongs to: its
  // length and, for digits, where it begins in chars_, how many significant
  // digits it has and the last 20 of them.
  enum class Run { none, blanks, digits } run_ = Run::none;
  std::size_t run_length_ = 0;
  std::size_t run_begin_ = 0;
  std::size_t significant_ = 0;
  char last_digits_[20] = {};
};

}  // namespace forcing
