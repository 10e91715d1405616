// The forcing tables: the four numbers and the date and time texts of every
// data record, in memory of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "run/table_memory.h"
#include "text/fixed_text.h"

namespace forcing {

// A table of `rows` x `columns` cells, both indices from 1, zero-filled when
// allocated.
template <typename Cell>
struct Table {
  run::TableMemory<Cell> cells;
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  // Replaces the cells by rows x columns value-initialised ones; throws
  // std::bad_alloc when the memory cannot be had.
  void allocate(std::int32_t new_rows, std::int32_t new_columns) {
    cells.allocate(static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(new_columns));
    rows = new_rows;
    columns = new_columns;
  }
  // Replaces the cells by no rows of `new_columns` cells, with room for up
  // to `capacity` rows that extend() adds; throws std::bad_alloc when the
  // room cannot be had.
  void reserve(std::int32_t capacity, std::int32_t new_columns) {
    rows = 0;
    columns = new_columns;
    cells.reserve(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(new_columns));
  }
  // Grows the table to `new_rows` rows (at most the capacity), the new ones
  // zero-filled.
  void extend(std::int32_t new_rows) {
    if (new_rows <= rows) return;
    cells.extend(static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(columns));
    rows = new_rows;
  }
  // Keeps the first `kept_rows` rows (at most the rows it has) and gives
  // back the room beyond them.
  void fit(std::int32_t kept_rows) {
    cells.fit(static_cast<std::size_t>(kept_rows) * static_cast<std::size_t>(columns));
    rows = kept_rows;
  }
  // The cell in `row`, `column`: 1 <= row <= rows, 1 <= column <= columns
  // (unchecked).
  Cell& at(std::int32_t row, std::int32_t column) {
    return cells[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns) +
                 static_cast<std::size_t>(column - 1)];
  }
  const Cell& at(std::int32_t row, std::int32_t column) const {
    return cells[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns) +
                 static_cast<std::size_t>(column - 1)];
  }
};

// The date (column 1) and time (column 2) texts of every data record, 30
// characters each. Most records' two texts are short (a date and an hour
// take 15 characters, a date with its time of day and a time 27), so a row
// keeps them without their trailing blanks in 32 bytes; a row whose texts do
// not fit keeps both cells whole elsewhere.
// A row never assigned holds 30 zero bytes in each cell.
class TextPairTable {
 public:
  static constexpr std::int32_t columns = 2;
  static constexpr std::size_t cell_length = 30;
  std::int32_t rows = 0;

  // Replaces the table by `new_rows` rows never assigned; throws
  // std::bad_alloc when the memory cannot be had.
  void allocate(std::int32_t new_rows);
  // Replaces the table by no rows, with room for up to `capacity` rows that
  // extend() adds; throws std::bad_alloc when the room cannot be had.
  void reserve(std::int32_t capacity);
  // Grows the table to `new_rows` rows (at most the capacity), the new ones
  // never assigned.
  void extend(std::int32_t new_rows) {
    if (new_rows <= rows) return;
    rows_.extend(static_cast<std::size_t>(new_rows));
    rows = new_rows;
  }
  // Keeps the first `kept_rows` rows (at most the rows it has) and gives
  // back the room beyond them.
  void fit(std::int32_t kept_rows) {
    rows_.fit(static_cast<std::size_t>(kept_rows));
    rows = kept_rows;
  }
  // The text in `row`, `column` (1 for the date, 2 for the time); every
  // row-taking entry point below needs 1 <= row <= rows (unchecked).
  text::FixedText<30> at(std::int32_t row, std::int32_t column) const;
  // Assigns both texts of `row`, each cut or padded with blanks to 30
  // characters.
  void assign(std::int32_t row, std::string_view date, std::string_view time);
  // The same for a date and a time that follow each other in a record, one
  // character (their separator) between them: the date's `date_length`
  // characters at `texts`, then the separator, then the time's
  // `time_length` characters; neither text may end in a blank, and 30 bytes
  // must be readable at `texts`.
  void assign_joined(std::int32_t row, const char* texts, std::size_t date_length, std::size_t time_length);
  // For a row kept in 32 bytes whose date has 10 characters (the usual
  // yyyy-mm-dd): places the date, a blank and the time cell, cut or padded to
  // 40 characters, at `joined`, the first 10 characters of the date cell at
  // `ymd` and the first 8 of the time cell at `time`, and returns true. For
  // every other row it places nothing and returns false.
  bool usual_texts(std::int32_t row, char* joined, char* ymd, char* time) const;
  // The texts of a step that takes `row`: at `joined` the date and the time
  // without their trailing blanks, joined by one blank and cut or padded to
  // 40 characters; at `ymd` the date and at `time` the time, cut or padded to
  // 10 and 8 characters.
  void step_texts(std::int32_t row, char* joined, char* ymd, char* time) const;
  // Places the two cells of `row` at `date` and `time` (30 characters each,
  // followed by two blanks) and returns their lengths without trailing
  // blanks in `date_length` and `time_length`.
  void get(std::int32_t row, char (&date)[32], std::size_t& date_length, char (&time)[32],
           std::size_t& time_length) const;

 private:
  struct Row {
    // 0: never assigned; 1 to 30: the text's length without trailing blanks
    // plus one, its characters in `chars`: the date's, a blank, the time's,
    // then blanks; 255 (date only): the cells are whole in `whole_`, at the
    // index stored in `chars`.
    std::uint8_t date_code;
    std::uint8_t time_code;
    char chars[30];
  };
  static_assert(sizeof(Row) == 32);
  static constexpr std::uint8_t kept_whole = 255;

  run::TableMemory<Row> rows_;
  std::deque<std::array<text::FixedText<30>, 2>> whole_;
};

}  // namespace forcing
