// A record too long to keep whole, kept as a shorter one that reads alike.
#include "forcing/long_record.h"

#include <algorithm>
#include <cstring>

namespace forcing {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void LongRecord::start() {
  // The room is taken at the first long record only.
  if (!chars_) chars_ = std::make_unique_for_overwrite<char[]>(capacity + slack);
  size_ = 0;
  full_ = false;
  run_ = Run::none;
  run_length_ = 0;
}

void LongRecord::end_digit_run() {
  if (run_ != Run::digits || run_length_ <= run_limit) return;
  // The run kept its first run_limit digits: they become leading zeros and
  // the significant digits (or 20 nines for a longer number).
  char* const run = chars_.get() + run_begin_;
  std::memset(run, '0', run_limit);
  constexpr std::size_t kept = sizeof last_digits_;
  if (significant_ > kept) {
    std::memset(run + run_limit - kept, '9', kept);
  } else {
    // last_digits_ holds the last `kept` digits in order, the newest last.
    std::memcpy(run + run_limit - significant_, last_digits_ + kept - significant_, significant_);
  }
}

bool LongRecord::add(const char* chars, std::size_t count) {
  for (std::size_t i = 0; i < count && !full_; ++i) {
    const char c = chars[i];
    const Run run = is_blank(c) ? Run::blanks : is_digit(c) ? Run::digits : Run::none;
    if (run != run_ || run == Run::none) {
      end_digit_run();
      run_ = run;
      run_length_ = 0;
      run_begin_ = size_;
      significant_ = 0;
    }
    ++run_length_;
    if (run == Run::digits) {
      if (significant_ > 0 || c != '0') ++significant_;
      std::memmove(last_digits_, last_digits_ + 1, sizeof last_digits_ - 1);
      last_digits_[sizeof last_digits_ - 1] = c;
    }
    if (run != Run::none && run_length_ > run_limit) continue;
    chars_[size_++] = c;
    full_ = size_ == capacity;
  }
  return !full_;
}

std::string_view LongRecord::finish(bool line_feed_follows) {
  end_digit_run();
  if (line_feed_follows && !full_ && size_ > 0 && chars_[size_ - 1] == '\r' && run_length_ <= run_limit) {
    --size_;
  }
  run_ = Run::none;
  std::memset(chars_.get() + size_, 0, slack);
  return kept();
}

}  // namespace forcing
