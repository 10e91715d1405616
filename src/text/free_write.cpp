// Free-form output editing: the record layout of a write onto a file unit or
// into a text variable (the number fields are in real_field.cpp).
#include "text/free_write.h"

#include <algorithm>
#include <cstring>

#include "run/fatal.h"
#include "run/unit.h"

namespace text {
namespace {

constexpr std::size_t integer_field_width = 12;
constexpr std::size_t real4_field_width = 15;
constexpr std::size_t real8_field_width = 24;

// The storage of the current record: the write's own line for a file unit,
// the variable itself for a text variable.
char* record_data(FreeWrite& w) { return w.unit != nullptr ? w.line.data() : w.variable.data(); }

std::size_t free_space(const FreeWrite& w) { return w.width - w.used; }

// Begins a record. A text variable holds one record only: a second one is
// error 66.
void begin_record(FreeWrite& w) {
  if (w.unit == nullptr && w.records >= 1) {
    run::fatal(66, run::unit_internal, run::internal_write_name);
  }
  ++w.records;
  w.used = 0;
  w.leading_blank = true;
  w.previous = FreeWrite::Kind::none;
}

// Ends a record: onto a file unit, its placed characters and a line feed.
void end_record(FreeWrite& w) {
  if (w.unit != nullptr) w.unit->write_record(std::string_view(w.line.data(), w.used));
}

void next_record(FreeWrite& w) {
  end_record(w);
  begin_record(w);
}

void place_blank(FreeWrite& w) { record_data(w)[w.used++] = ' '; }

void place(FreeWrite& w, const char* chars, std::size_t count) {
  if (count == 0) return;
  std::memcpy(record_data(w) + w.used, chars, count);
  w.used += count;
}

// The blank still owed at the head of the record takes a column only when
// more than one is free.
bool blank_owed(const FreeWrite& w) { return w.leading_blank && free_space(w) > 1; }

// Makes room for a number field of `width` characters and returns where it
// goes: a field that does not fit the free space starts a new record.
char* number_slot(FreeWrite& w, std::size_t width) {
  if (free_space(w) < width) next_record(w);
  // Only a text variable can be narrower than a field; its second record has
  // already ended the run above.
  char* slot = record_data(w) + w.used;
  w.used += width;
  w.leading_blank = false;
  w.previous = FreeWrite::Kind::number;
  return slot;
}

}  // namespace

void free_write_begin(FreeWrite& w, run::Unit& unit) {
  w = FreeWrite{};
  w.unit = &unit;
  w.width = file_record_width;
  begin_record(w);
}

void free_write_begin(FreeWrite& w, std::span<char> variable) {
  w = FreeWrite{};
  w.variable = variable;
  w.width = variable.size();
  if (!variable.empty()) std::memset(variable.data(), ' ', variable.size());
  begin_record(w);
}

void free_write_text(FreeWrite& w, std::string_view value) {
  const std::size_t n = value.size();
  const std::size_t free_before = free_space(w);
  // The usual case, a text that fits with the one blank it is owed (the
  // record's leading blank, or the separator after a number): the steps
  // below come to just this.
  const std::size_t blank =
      (w.leading_blank && free_before > 1) || (w.previous == FreeWrite::Kind::number && free_before > 0) ? 1
                                                                                                         : 0;
  if (n + blank <= free_before) {
    char* at = record_data(w) + w.used;
    if (blank != 0) *at++ = ' ';
    if (n != 0) std::memcpy(at, value.data(), n);
    w.used += blank + n;
    w.leading_blank = false;
    w.previous = FreeWrite::Kind::text;
    return;
  }
  if (w.leading_blank && free_before >= n && free_before > 1) {
    place_blank(w);
    w.leading_blank = false;
  }
  // The one separator: a blank after a number.
  if (w.previous == FreeWrite::Kind::number && free_space(w) > 0) place_blank(w);
  // A text that does not fit the free space moves whole to a new record.
  if (n > free_before && w.used > 0) next_record(w);
  // A text longer than what is left fills records up to their last column;
  // the blank owed at the head of a continuation record takes one of them.
  const char* rest = value.data();
  std::size_t left = n;
  while (left + (blank_owed(w) ? 1 : 0) > free_space(w)) {
    if (blank_owed(w)) place_blank(w);
    w.leading_blank = false;
    const std::size_t part = free_space(w);
    place(w, rest, part);
    rest += part;
    left -= part;
    next_record(w);
  }
  if (blank_owed(w)) place_blank(w);
  w.leading_blank = false;
  place(w, rest, left);
  w.previous = FreeWrite::Kind::text;
}

void free_write_integer(FreeWrite& w, std::int32_t value) {
  format_integer_field(value, number_slot(w, integer_field_width));
}

void free_write_real4(FreeWrite& w, float value) {
  format_real4_field(value, number_slot(w, real4_field_width));
}

void free_write_real8(FreeWrite& w, double value) {
  format_real8_field(value, number_slot(w, real8_field_width));
}

void free_write_end(FreeWrite& w) { end_record(w); }

}  // namespace text
