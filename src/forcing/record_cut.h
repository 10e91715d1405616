// Record cutting: a record of the forcing file cut into the values of a read
// statement of up to six text items, as far as the record settles them alone.
// This is the fast path of the free-form read (text/free_read.h), which
// takes every record that is not cut here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace forcing {

// Why the cut of a record stopped.
enum class CutStop : std::uint8_t {
  all,      // every item of the statement has its value
  end,      // the record ended (the statement goes on in the next record)
  slash,    // a slash ends the statement here
  special,  // a quotation mark or a repeat count begins a value, or a value
            // is longer than 2049 characters: only the general read can go on
};

// The values that a statement of `wanted` text items (1 to 6), begun at the
// start of a record, finds in that record: items 0 to items - 1 received
// value[i], or a
// null value where bit i of `nulls` is set (value[i] is then empty). Blanks
// are the space, the tab and the carriage return.
struct RecordValues {
  std::array<std::string_view, 6> value;
  std::uint8_t nulls = 0;
  std::uint8_t items = 0;
  CutStop stop = CutStop::end;
  // The characters of the record up to its line feed (the record itself
  // may end one earlier, before a carriage return).
  std::size_t length = 0;

  // The record holds nothing but blanks: no statement takes a value from it.
  bool blank() const { return items == 0 && stop == CutStop::end; }
  // A statement of one item settles in this record.
  bool settles_first() const { return items > 0 || stop == CutStop::slash; }
  // The statement settles in this record with a value for every item.
  bool complete() const { return stop == CutStop::all; }
};

// Cuts the record `record` (without its line feed, of any length) for a
// statement of `wanted` items (1 to 6).
void cut_values(std::string_view record, RecordValues& out, std::size_t wanted = 6);

// The usual record: cuts the record at `line`, ended by a line feed within
// its first 64 bytes, for a statement of `wanted` items, and sets out.length; false (`out` unspecified) when
// no line feed is there. 96 bytes must be readable at `line`. The SSE2 version cuts by bit masks of the
// record's line feeds, blanks and commas; the portable one, the reference, character by character.
bool cut_record_portable(const char* line, RecordValues& out, std::size_t wanted = 6);
#if defined(__SSE2__)
bool cut_record_sse2(const char* line, RecordValues& out, std::size_t wanted = 6);
inline bool cut_record(const char* line, RecordValues& out, std::size_t wanted = 6) {
  return cut_record_sse2(line, out, wanted);
}
#else
inline bool cut_record(const char* line, RecordValues& out, std::size_t wanted = 6) {
  return cut_record_portable(line, out, wanted);
}
#endif

}  // namespace forcing
