// The forcing tables: the date and time texts kept in rows of 32 bytes.
#include "forcing/tables.h"

#include <cstring>

#include "forcing/padded_copy.h"

namespace forcing {

void TextPairTable::allocate(std::int32_t new_rows) {
  whole_.clear();
  // The count drops to 0 before the memory is requested, so a throw from the allocation leaves no
  // rows claimed.
  rows = 0;
  rows_.allocate(new_rows > 0 ? static_cast<std::size_t>(new_rows) : 0);
  rows = new_rows;
}

void TextPairTable::reserve(std::int32_t capacity) {
  whole_.clear();
  rows = 0;
  rows_.reserve(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
}

text::FixedText<30> TextPairTable::at(std::int32_t row, std::int32_t column) const {
  char date[32], time[32];
  std::size_t date_length = 0, time_length = 0;
  get(row, date, date_length, time, time_length);
  text::FixedText<30> cell;
  std::memcpy(cell.data(), column == 1 ? date : time, cell_length);
  return cell;
}

void TextPairTable::assign(std::int32_t row, std::string_view date, std::string_view time) {
  // Both texts are cut to 30 characters before their lengths are measured, so each length is at
  // most 30.
  const text::FixedText<30> date_cell(date), time_cell(time);
  const std::size_t date_length = date_cell.trimmed().size();
  const std::size_t time_length = time_cell.trimmed().size();
  Row& r = rows_[static_cast<std::size_t>(row - 1)];
  // The blank between the texts counts too: 10 + 1 + 8 = 19 characters fit in the 30, 15 + 1 + 15
  // = 31 do not.
  if (date_length + 1 + time_length <= sizeof r.chars) {
    char chars[2 * cell_length + 1];
    std::memset(chars, ' ', sizeof chars);
    std::memcpy(chars, date_cell.data(), date_length);
    std::memcpy(chars + date_length + 1, time_cell.data(), time_length);
    // Length plus one gives an empty text code 1, which keeps it apart from 0, a row never
    // assigned.
    r.date_code = static_cast<std::uint8_t>(date_length + 1);
    r.time_code = static_cast<std::uint8_t>(time_length + 1);
    std::memcpy(r.chars, chars, sizeof r.chars);
    return;
  }
  std::uint64_t index = whole_.size();
  // A row already kept whole reuses its entry, so assigning it again does not grow whole_.
  if (r.date_code == kept_whole) {
    std::memcpy(&index, r.chars, sizeof index);  // the row's own cells again
  } else {
    // The entry is added before the row is touched; if this throws, the row still holds its
    // earlier texts.
    whole_.emplace_back();
  }
  whole_[index] = {date_cell, time_cell};
  r.date_code = kept_whole;
  r.time_code = 0;
  std::memcpy(r.chars, &index, sizeof index);
}

void TextPairTable::assign_joined(std::int32_t row, const char* texts, std::size_t date_length,
                                  std::size_t time_length) {
  Row& r = rows_[static_cast<std::size_t>(row - 1)];
  const std::size_t end = date_length + 1 + time_length;
  // Texts too long for the row go through assign(), which also manages the entries of whole_; the
  // + 1 steps over the separator.
  if (end > sizeof r.chars) {
    assign(row, std::string_view(texts, date_length), std::string_view(texts + date_length + 1, time_length));
    return;
  }
  r.date_code = static_cast<std::uint8_t>(date_length + 1);
  r.time_code = static_cast<std::uint8_t>(time_length + 1);
  padded_copy30(r.chars, texts, end);
  // The copied span includes the record's own separator, which may be another character, so the
  // blank is set after the copy.
  r.chars[date_length] = ' ';
}

void TextPairTable::get(std::int32_t row, char (&date)[32], std::size_t& date_length, char (&time)[32],
                        std::size_t& time_length) const {
  const Row& r = rows_[static_cast<std::size_t>(row - 1)];
  if (r.date_code == kept_whole || r.date_code == 0) {
    text::FixedText<30> date_cell, time_cell;  // zero bytes when never assigned
    if (r.date_code == kept_whole) {
      std::uint64_t index = 0;
      std::memcpy(&index, r.chars, sizeof index);
      date_cell = whole_[index][0];
      time_cell = whole_[index][1];
    }
    std::memcpy(date, date_cell.data(), cell_length);
    std::memcpy(time, time_cell.data(), cell_length);
    date[30] = date[31] = time[30] = time[31] = ' ';
    date_length = date_cell.trimmed().size();
    time_length = time_cell.trimmed().size();
    return;
  }
  date_length = r.date_code - 1u;
  time_length = r.time_code - 1u;
  // The time starts at offset 30 at the latest (a date of 29 characters and its blank), so 32
  // bytes from there still lie within these 62.
  char chars[sizeof r.chars + 32] = {};
  std::memcpy(chars, r.chars, sizeof r.chars);
  padded_copy32(date, chars, date_length);
  padded_copy32(time, chars + date_length + 1, time_length);
}

bool TextPairTable::usual_texts(std::int32_t row, char* joined, char* ymd, char* time) const {
  const Row& r = rows_[static_cast<std::size_t>(row - 1)];
  // Code 11 is a date of 10 characters; the test also turns away rows never assigned (0) and rows
  // kept whole (255).
  if (r.date_code != 11) return false;
  // The row's characters are the date (0 to 9), a blank, the time and blanks
  // to the 30th: the joined text's first 30 characters, the time's 8 from the
  // 12th; the joined text ends in 10 more blanks.
  char blanks[16];
  std::memset(blanks, ' ', sizeof blanks);
  // The blanks fill positions 24 to 39 and must go first: the copy to positions 14 to 29 then
  // overwrites 24 to 29 with the row's characters. The two 16-byte copies overlap at 14 and 15,
  // and so cover exactly the row's 30 characters without reading past them.
  std::memcpy(joined + 24, blanks, 16);
  std::memcpy(joined, r.chars, 16);
  std::memcpy(joined + 14, r.chars + 14, 16);
  // A time shorter than 8 characters comes out padded, since blanks follow it in the row.
  std::memcpy(time, r.chars + 11, 8);
  std::memcpy(ymd, r.chars, 10);
  return true;
}

void TextPairTable::step_texts(std::int32_t row, char* joined, char* ymd, char* time) const {
  if (usual_texts(row, joined, ymd, time)) return;
  // Every character of a cell after its trimmed length is a blank, so the
  // whole 30 characters stand for the trimmed text followed by blanks.
  char date_text[32], time_text[32];
  std::size_t date_length = 0, time_length = 0;
  get(row, date_text, date_length, time_text, time_length);
  joined40(joined, date_text, date_length, time_text);
  std::memcpy(ymd, date_text, 10);
  std::memcpy(time, time_text, 8);
}

}  // namespace forcing
