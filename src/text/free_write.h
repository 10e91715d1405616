// Free-form output editing: lists of texts and numbers laid out in records of
// a fixed width, onto a file unit or into a text variable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/real_field.h"

namespace run {
class Unit;
}

namespace text {

// Width of a record on a file unit opened without a record length, and on
// standard output.
inline constexpr std::size_t file_record_width = 80;

// The state of one free-form write, from free_write_begin to free_write_end.
// Nothing carries over between writes.
struct FreeWrite {
  run::Unit* unit = nullptr;  // file destination, or
  std::span<char> variable;   // text-variable destination
  std::size_t width = 0;      // record width W
  std::size_t used = 0;       // characters placed in the current record
  bool leading_blank = true;  // one blank still owed before the first text
  enum class Kind { none, text, number } previous = Kind::none;
  std::size_t records = 0;  // records begun so far (variable: must stay 1)
  // The current record of a file destination; characters [0, used) are
  // placed. A text-variable destination is written in place instead.
  std::array<char, file_record_width> line{};
};

// Starts a write onto a file unit (W = 80).
void free_write_begin(FreeWrite& w, run::Unit& unit);
// Starts a write into a text variable (W = its length). The variable is filled
// with blanks; a write that would need a second record raises error 66 on
// unit -5, "Internal List-Directed Write".
void free_write_begin(FreeWrite& w, std::span<char> variable);
void free_write_text(FreeWrite& w, std::string_view value);
void free_write_integer(FreeWrite& w, std::int32_t value);
void free_write_real4(FreeWrite& w, float value);
void free_write_real8(FreeWrite& w, double value);
// Writes out the last record.
void free_write_end(FreeWrite& w);

}  // namespace text
