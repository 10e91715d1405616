// The results table and the results file: the header line and one line of
// model values per step.
#include "output_csv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "kelvara_global.h"
#include "output_csv_line.h"
#include "run/session.h"
#include "run/table_memory.h"
#include "run/unit.h"
#include "text/fixed_text.h"
#include "text/free_write.h"
#include "text/real_field.h"

namespace output_csv {
namespace {

constexpr std::size_t line_length = 512;

// Writes `line` without its trailing blanks as one plain record of unit 36.
void put_line(std::span<const char> line) {
  results_unit().write_record(text::trim_blanks(std::string_view(line.data(), line.size())));
}

// Whether the two lines' values have the same bits: one pass over all of
// them, with no early exit, which the compiler keeps in vector registers.
inline bool same_bits(const std::array<std::uint32_t, columns>& a,
                      const std::array<std::uint32_t, columns>& b) {
  std::uint32_t differ = 0;
  for (std::size_t j = 0; j < columns; ++j) differ |= a[j] ^ b[j];
  return differ == 0;
}

}  // namespace

void Results::write_line(std::string_view ymd_text, std::string_view time_text,
                         const std::array<float, columns>& values) {
  // The free-form write of these items into the 512-character buffer is one
  // record (at most 223 characters), so removing its blanks leaves each
  // item's non-blank characters in item order: that is the line built here,
  // in place in the unit's pending output.
  constexpr std::size_t most = 16 + 1 + 16 + sizeof last_tail_.text;
  run::Unit& unit = *unit_;
  char* const begin = unit.reserve(most);
  char* out = ymd_text.size() == 10 ? put_short_without_blanks<10>(begin, ymd_text)
                                    : put_without_blanks(begin, ymd_text);
  *out++ = ',';
  out = time_text.size() == 8 ? put_short_without_blanks<8>(out, time_text)
                              : put_without_blanks(out, time_text);
  const auto bits_of = std::bit_cast<std::array<std::uint32_t, columns>>(values);
  if (last_tail_.valid && same_bits(last_tail_.bits, bits_of)) {
    std::memcpy(out, last_tail_.text, sizeof last_tail_.text);  // the text and what follows it
    unit.commit(static_cast<std::size_t>(out + last_tail_.length - begin));
    return;
  }
  char* const tail = out;
  for (std::size_t j = 1; j <= columns; ++j) {
    *out++ = ',';
    const float value = values[j - 1];
    const auto bits = std::bit_cast<std::uint32_t>(value);
    ColumnText& last = last_texts_[j - 1];
    if (!last.valid || last.bits != bits) {
      last.length = static_cast<std::uint8_t>(text::format_real4_compact(value, last.text));
      last.bits = bits;
      last.valid = true;
    }
    std::memcpy(out, last.text, sizeof last.text);  // the text and what follows it
    out += last.length;
  }
  *out++ = '\n';
  last_tail_.length = static_cast<std::size_t>(out - tail);
  std::memcpy(last_tail_.text, tail, last_tail_.length);
  last_tail_.bits = bits_of;
  last_tail_.valid = true;
  unit.commit(static_cast<std::size_t>(out - begin));
}

run::Unit& results_unit() { return run::Session::current().results(); }

void Results::ini(std::int32_t ttime) {
  unit_ = &results_unit();
  const std::int32_t rows = ttime > 0 ? ttime : 0;
  const std::size_t count = static_cast<std::size_t>(rows) * columns;
  rout_.values.allocate(count);
  rout_.rows = rows;
}

void Results::header() {
  // Each model column's name in a text of 20 characters.
  std::array<text::FixedText<20>, columns> heads;
  text::FixedText<line_length> linebuf;
  for (std::size_t j = 0; j < columns; ++j) {
    static_assert(std::all_of(results_columns.begin(), results_columns.end(),
                              [](const ResultsColumn& c) { return c.name.size() <= 20; }));
    heads[j] = results_columns[j + 2].name;
  }

  text::FreeWrite w;
  text::free_write_begin(w, linebuf.span());
  text::free_write_text(w, results_columns[0].name);
  text::free_write_text(w, ",");
  text::free_write_text(w, results_columns[1].name);
  for (const auto& head : heads) {
    text::free_write_text(w, ",");
    text::free_write_text(w, head.full());
  }
  text::free_write_end(w);
  delspace(linebuf.span());
  put_line(linebuf.span());
}

void Results::write(std::int32_t istep, std::string_view ymd, std::string_view time, const ResultsRow& row) {
  std::array<float, columns> singles;
  for (std::size_t j = 1; j <= columns; ++j) {
    // Rounds to nearest, ties to even; beyond the range gives an infinity.
    singles[j - 1] = static_cast<float>(row[j - 1]);
    rout_.at(istep, static_cast<std::int32_t>(j)) = singles[j - 1];
  }
  write_line(ymd, time, singles);
}

void delspace(std::span<char> s) {
  std::size_t j = 0;
  for (char c : s) {
    if (c != ' ') s[j++] = c;
  }
  for (; j < s.size(); ++j) s[j] = ' ';
}

}  // namespace output_csv
