// The input side of a file read record by record: the bytes read from its
// descriptor and not yet taken, read in pieces, and the records cut from
// them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace run {

// Records are the file's lines without their line feeds and without one
// carriage return right before one; a last line that no line feed ends is a
// record too. The bytes from `begin` to `end` of `bytes` are read and not
// yet taken; `slack` readable bytes (of unspecified content) always follow
// them, so that a record can be scanned in blocks.
struct RecordBuffer {
  // The file is read in pieces of this size.
  static constexpr std::size_t chunk = std::size_t{1} << 20;
  static constexpr std::size_t slack = 128;
  static_assert(chunk / 2 > slack);

  std::vector<char> bytes;
  std::size_t begin = 0, end = 0;
  std::size_t last_record_begin = 0;  // where the last record taken begins
  bool eof = false;                   // the file's end was met

  // What take_record() found.
  enum class Take { record, end_of_file, too_long, refused };

  // Forgets what is buffered, for a file read from its start.
  void restart() {
    begin = end = last_record_begin = 0;
    eof = false;
  }
  // Moves the bytes not taken to the front and reads once from `fd` behind
  // them, first growing the buffer when less than half a piece is free (the
  // last `slack` bytes are never filled). Sets `eof` at the end of the file;
  // false when the system refuses the read.
  bool fill(int fd);
  // Takes the next record from the buffer, reading from `fd` as it needs:
  // `record` then views it (valid until the buffer changes). `too_long`,
  // with nothing taken, when `limit` bytes or more are buffered and none of
  // them ends a line; `end_of_file` when nothing is left; `refused` when the
  // system refuses a read.
  Take take_record(int fd, std::string_view& record, std::size_t limit);
  // Takes the next piece of the current line, reading from `fd` as it
  // needs: the rest of the line as take_record() takes it (`line_ends` set),
  // or, once `limit` bytes or more are buffered and none of them ends a line,
  // those bytes but for a carriage return at their end, which may stand
  // right before the line feed (`line_ends` clear). `limit` is 2 or more, so
  // that a piece is never empty but at a line's end.
  Take take_piece(int fd, std::string_view& piece, bool& line_ends, std::size_t limit);
  // The whole records buffered: the bytes up to and including the last line
  // feed buffered (empty when none is), read from `fd` first when less than
  // half a piece is buffered. False when the system refuses the read.
  bool whole_records(int fd, std::string_view& records);
};

}  // namespace run
