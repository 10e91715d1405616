// The lines of the forcing file read forward in bounded memory.
#include "forcing_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace check {

namespace {

constexpr std::size_t chunk = std::size_t{1} << 16;

bool all_blank(const char* begin, const char* end) {
  return std::all_of(begin, end, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

ForcingLines::~ForcingLines() {
  if (fd_ >= 0) ::close(fd_);
}

bool ForcingLines::open(const std::string& full_name) {
  fd_ = ::open(full_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  buffer_.resize(chunk);
  return true;
}

bool ForcingLines::fill() {
  if (eof_) return false;
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t got = fd_ < 0 ? 0 : ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool ForcingLines::next_line() {
  if (begin_ == end_ && !fill()) return false;
  Line* line = nullptr;  // where the line is kept, once it shows a character that is not blank
  bool blank = true;
  std::size_t leading = 0;  // blanks before the first other character, in pieces already passed
  bool cr_pending = false;  // a carriage return held back at the end of a piece
  const auto append = [&line](const char* from, std::size_t size) {
    const std::size_t room = kept_length - line->text.size();
    if (from != nullptr) {
      line->text.append(from, std::min(room, size));
    } else {
      line->text.append(std::min(room, size), ' ');
    }
    if (size > room) line->cut = true;
  };
  const auto keep = [&](const char* from, const char* to) {
    const auto size = static_cast<std::size_t>(to - from);
    if (blank && all_blank(from, to)) {
      leading += size;
      return;
    }
    if (blank) {
      blank = false;
      if (used_ < kept_lines) {
        if (kept_.size() <= used_) kept_.emplace_back();
        line = &kept_[used_++];
        line->number = lines_read_ + 1;
        line->text.clear();
        line->cut = false;
        // Blanks of every kind count alike where values are cut.
        append(nullptr, leading);
      }
    }
    if (line != nullptr) append(from, size);
  };
  for (;;) {
    const char* const base = buffer_.data();
    const char* const lf = static_cast<const char*>(std::memchr(base + begin_, '\n', end_ - begin_));
    const char* const stop = lf != nullptr ? lf : base + end_;
    if (cr_pending && stop != base + begin_) keep("\r", "\r" + 1);
    cr_pending = false;
    const char* piece_end = stop;
    if (piece_end > base + begin_ && piece_end[-1] == '\r') {
      --piece_end;
      cr_pending = true;  // dropped only when a line feed follows directly
    }
    keep(base + begin_, piece_end);
    if (lf != nullptr) {
      begin_ = static_cast<std::size_t>(lf - base) + 1;
      break;
    }
    begin_ = end_;
    if (!fill()) {
      if (cr_pending) keep("\r", "\r" + 1);
      break;
    }
  }
  ++lines_read_;
  return true;
}

std::span<const ForcingLines::Line> ForcingLines::take(std::int64_t last) {
  used_ = 0;
  while (lines_read_ < last && next_line()) {
  }
  return {kept_.data(), used_};
}

}  // namespace check
