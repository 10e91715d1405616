// The lines of the forcing file read forward in bounded memory, for showing where its values stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// Reads a file line by line, forward only, as the run's units cut it into
// records: a line feed ends a line and one carriage return directly before
// it is dropped; a last line without a line feed is a line too. Of the lines
// one take() passes over, only the first `kept_lines` that hold more than
// blanks, tabs and carriage returns are kept, each cut after `kept_length`
// characters, so that memory stays bounded whatever the file holds.
class ForcingLines {
 public:
  static constexpr std::size_t kept_length = 4096;
  static constexpr std::size_t kept_lines = 8;

  struct Line {
    std::int64_t number = 0;  // from 1
    std::string text;         // at most kept_length characters
    bool cut = false;         // the line is longer than its text
  };

  ForcingLines() = default;
  ~ForcingLines();
  ForcingLines(const ForcingLines&) = delete;
  ForcingLines& operator=(const ForcingLines&) = delete;

  // Opens the file for reading; false (with errno set) when it cannot be
  // opened.
  bool open(const std::string& full_name);

  // Reads on from the line after the last one passed over up to line `last`
  // (or the end of the file) and returns the lines of them that are not
  // blank, at most kept_lines. The result stays valid until the next call.
  // A refused read ends the lines as the end of the file does.
  std::span<const Line> take(std::int64_t last);

  // Lines passed over so far.
  std::int64_t lines_read() const { return lines_read_; }

 private:
  bool fill();
  // Passes over one line; keeps it in `kept_` when it is not blank and
  // there is room. False at the end of the file.
  bool next_line();

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::int64_t lines_read_ = 0;
  std::vector<Line> kept_;  // entries are reused, so their texts keep their room
  std::size_t used_ = 0;    // entries of kept_ that the last take() returned
};

}  // namespace check
