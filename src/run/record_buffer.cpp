// The input buffer of a file read record by record.
#include "run/record_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace run {

// Cuts lines out of a window, `begin` to `end`, that slides over one growing vector. take_record()
// searches the window for a line feed and calls fill() when there is none; take_piece() builds on
// it, and whole_records() searches from the back without taking anything. fill() moves the window
// to the front and may reallocate, so earlier views and offsets are stale after it.
bool RecordBuffer::fill(int fd) {
  if (begin > 0) {
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
              bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.begin());
    end -= begin;
    begin = 0;
  }
  // At least half a chunk stays free, more than `slack`, so the read below never asks for zero
  // bytes, whose result of 0 would pass for the end of the file.
  if (bytes.size() - end < chunk / 2) bytes.resize(std::max(bytes.size() * 2, chunk + slack));
  for (;;) {
    const ssize_t got = ::read(fd, bytes.data() + end, bytes.size() - slack - end);
    if (got > 0) {
      end += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

RecordBuffer::Take RecordBuffer::take_record(int fd, std::string_view& record, std::size_t limit) {
  std::size_t scanned = begin;
  for (;;) {
    const char* const base = bytes.data();
    const void* const lf = end > scanned ? std::memchr(base + scanned, '\n', end - scanned) : nullptr;
    if (lf != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      std::size_t stop = at;
      // For "ab\r\n" at 0, `at` is 3, `stop` 2 and the next `begin` 4. The test against `begin`
      // keeps an empty line from looking into the record before it.
      if (stop > begin && base[stop - 1] == '\r') --stop;
      record = std::string_view(base + begin, stop - begin);
      last_record_begin = begin;
      begin = at + 1;
      return Take::record;
    }
    if (eof) {
      if (end == begin) return Take::end_of_file;
      record = std::string_view(base + begin, end - begin);
      last_record_begin = begin;
      begin = end;
      return Take::record;
    }
    const std::size_t pending = end - begin;  // all of it scanned
    // Tested after `eof`, so an unended last line is a record even at `limit` bytes or more.
    if (pending >= limit) return Take::too_long;
    if (!fill(fd)) return Take::refused;
    // fill() has moved `begin`, so the resume point is counted anew; bytes already searched are
    // not searched again.
    scanned = begin + pending;
  }
}

RecordBuffer::Take RecordBuffer::take_piece(int fd, std::string_view& piece, bool& line_ends,
                                            std::size_t limit) {
  const Take take = take_record(fd, piece, limit);
  line_ends = take == Take::record;
  if (take != Take::too_long) return take;
  std::size_t count = end - begin;
  // With "abc\r" buffered and a limit of 4, the piece is "abc"; the carriage return stays for the
  // next call, which drops it if a line feed follows.
  if (bytes[end - 1] == '\r') --count;
  piece = std::string_view(bytes.data() + begin, count);
  last_record_begin = begin;
  begin += count;
  return Take::record;
}

bool RecordBuffer::whole_records(int fd, std::string_view& records) {
  records = {};
  if (!eof && end - begin < chunk / 2 && !fill(fd)) return false;
  if (end == begin) return true;
  const char* const first = bytes.data() + begin;
  // "a\nb\nc" gives "a\nb\n"; the unfinished "c" stays buffered.
  const void* const lf = ::memrchr(first, '\n', end - begin);
  if (lf != nullptr) {
    records = std::string_view(first, static_cast<std::size_t>(static_cast<const char*>(lf) - first) + 1);
  }
  return true;
}

}  // namespace run
