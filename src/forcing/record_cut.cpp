// Record cutting: a record cut into the values of six text items.
#include "forcing/record_cut.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/free_read.h"

namespace forcing {
namespace {

// Character classes of a forcing record, as the free-form read sees them: a
// blank (space, tab, carriage return), a character that ends an undelimited
// value (the blanks, comma and slash), and the quotation marks.
constexpr unsigned char blank = 1, ends_value = 2, quote = 4;
constexpr std::array<unsigned char, 256> classes = [] {
  std::array<unsigned char, 256> table{};
  table[' '] = table['\t'] = table['\r'] = blank | ends_value;
  table[','] = table['/'] = ends_value;
  table['\''] = table['"'] = quote;
  return table;
}();
inline unsigned char class_of(char c) { return classes[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The record at `line` when its line feed lies in its first 64 bytes: its
// length up to the line feed, and the record without one carriage return
// before it.
inline bool record_at(const char* line, std::size_t& length, std::string_view& record) {
  const void* const lf = std::memchr(line, '\n', 64);
  if (lf == nullptr) return false;
  length = static_cast<std::size_t>(static_cast<const char*>(lf) - line);
  std::size_t n = length;
  if (n > 0 && line[n - 1] == '\r') --n;
  record = std::string_view(line, n);
  return true;
}

// A comma met between values: at the start of the statement or after another
// comma it stands for a null value, which the next item receives; after a
// value it only ends that value. Either way the next comma is a null value
// unless a value comes first.
inline void take_comma(RecordValues& out, bool& comma_is_null) {
  if (comma_is_null) {
    out.value[out.items] = {};
    out.nulls |= static_cast<std::uint8_t>(1u << out.items);
    ++out.items;
  }
  comma_is_null = true;
}

}  // namespace

void cut_values(std::string_view record, RecordValues& out, std::size_t wanted) {
  out.nulls = 0;
  out.items = 0;
  std::size_t p = 0;
  const std::size_t n = record.size();
  bool comma_is_null = true;  // at the start of the statement, or after a comma
  while (out.items < wanted) {
    while (p < n && (class_of(record[p]) & blank) != 0) ++p;
    if (p == n) {
      out.stop = CutStop::end;
      return;
    }
    const char c = record[p];
    if (c == ',') {
      ++p;
      take_comma(out, comma_is_null);
      continue;
    }
    if (c == '/' || (class_of(c) & quote) != 0) {
      out.stop = c == '/' ? CutStop::slash : CutStop::special;
      return;
    }
    comma_is_null = false;
    const std::size_t begin = p;
    while (p < n && is_digit(record[p])) ++p;
    if (p > begin && p < n && record[p] == '*') {
      out.stop = CutStop::special;
      return;
    }
    while (p < n && (class_of(record[p]) & ends_value) == 0) ++p;
    if (p - begin > text::max_value_length) {
      out.stop = CutStop::special;
      return;
    }
    out.value[out.items++] = record.substr(begin, p - begin);
  }
  out.stop = CutStop::all;
}

bool cut_record_portable(const char* line, RecordValues& out, std::size_t wanted) {
  std::string_view record;
  if (!record_at(line, out.length, record)) return false;
  cut_values(record, out, wanted);
  return true;
}

#if defined(__SSE2__)
namespace {

inline std::uint64_t bits(__m128i v) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
}

// The positions of the 64 characters at `at` that are in a class, one bit
// each (bit i for at[i]): line feeds, commas, and every character that may
// be a blank or a character that the masks leave to cut_values (all below
// '0' other than '+', ',', '-' and '.', and all above 127). Only the first
// 16 * `blocks` bytes count (and must be readable).
struct CutMasks {
  std::uint64_t line_feeds = 0, commas = 0, marks = 0;
};

template <int blocks>
inline CutMasks cut_masks_at(const char* at) {
  CutMasks m;
  for (int i = 0; i < blocks; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    // '+' to '.' are the four characters from 0x2B: c - 0x2B is then at
    // most 3 as an unsigned byte.
    const __m128i from_plus = _mm_sub_epi8(c, _mm_set1_epi8(0x2B));
    const __m128i sign_or_point = _mm_cmpeq_epi8(_mm_min_epu8(from_plus, _mm_set1_epi8(3)), from_plus);
    const __m128i below_zero = _mm_cmplt_epi8(c, _mm_set1_epi8('0'));  // bytes above 127 too
    const int shift = 16 * i;
    m.line_feeds |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8('\n'))) << shift;
    m.commas |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8(','))) << shift;
    m.marks |= bits(_mm_andnot_si128(sign_or_point, below_zero)) << shift;
  }
  return m;
}

// The blanks of the 64 characters at `at`, and the characters that only
// cut_values takes (quotation marks, asterisk, slash), one bit each.
struct MarkMasks {
  std::uint64_t blanks = 0, others = 0;
};

inline MarkMasks mark_masks_at(const char* at) {
  MarkMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    const auto eq = [&c](char x) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(x)); };
    const int shift = 16 * i;
    m.blanks |= bits(_mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), eq('\r'))) << shift;
    m.others |= bits(_mm_or_si128(_mm_or_si128(_mm_or_si128(eq('\''), eq('"')), eq('*')), eq('/'))) << shift;
  }
  return m;
}

// The lowest position at or after `from` whose bit is set in `mask`, or 64.
inline std::size_t next_set(std::uint64_t mask, std::size_t from) {
  const std::uint64_t rest = from < 64 ? mask >> from << from : 0;
  return rest == 0 ? 64 : static_cast<std::size_t>(std::countr_zero(rest));
}

// A record of n characters with no blank: its values lie between its commas,
// an empty one a null value (a comma first or after a comma).
template <std::size_t wanted>
inline void cut_at_commas(const char* line, std::size_t n, std::uint64_t commas, RecordValues& out) {
  out.nulls = 0;
  std::size_t start = 0;
  for (std::uint8_t item = 0; item < wanted; ++item) {
    if (commas == 0) {
      // The last value ends the record; an empty one is no item (the
      // statement goes on in the next record).
      out.items = item;
      out.stop = CutStop::end;
      if (start == n) return;
      out.value[item] = std::string_view(line + start, n - start);
      out.items = static_cast<std::uint8_t>(item + 1);
      if (item + 1u == wanted) out.stop = CutStop::all;
      return;
    }
    const auto end = static_cast<std::size_t>(std::countr_zero(commas));
    commas &= commas - 1;
    out.value[item] = std::string_view(line + start, end - start);
    if (end == start) out.nulls |= static_cast<std::uint8_t>(1u << item);
    start = end + 1;
  }
  out.items = static_cast<std::uint8_t>(wanted);
  out.stop = CutStop::all;
}

// A record of n characters with blanks but none of the characters that only
// cut_values takes: cut by the masks of its blanks and commas.
template <std::size_t wanted>
inline void cut_at_masks(const char* line, std::size_t n, std::uint64_t blanks, std::uint64_t commas,
                         RecordValues& out) {
  out.nulls = 0;
  out.items = 0;
  const std::uint64_t not_blank = ~blanks;
  const std::uint64_t ends = blanks | commas;
  std::size_t p = 0;
  bool comma_is_null = true;
  while (out.items < wanted) {
    p = next_set(not_blank, p);
    if (p >= n) {
      out.stop = CutStop::end;
      return;
    }
    if ((commas >> p & 1) != 0) {
      ++p;
      take_comma(out, comma_is_null);
      continue;
    }
    comma_is_null = false;
    const std::size_t end = std::min(next_set(ends, p), n);
    out.value[out.items++] = std::string_view(line + p, end - p);
    p = end;
  }
  out.stop = CutStop::all;
}

// The SSE2 cut for a statement of `wanted` items, known when compiled.
template <std::size_t wanted>
bool cut_record_sse2_for(const char* line, RecordValues& out) {
  // Most records end within 48 characters.
  CutMasks m = cut_masks_at<3>(line);
  if (m.line_feeds == 0) m = cut_masks_at<4>(line);
  if (m.line_feeds == 0) return false;
  out.length = static_cast<std::size_t>(std::countr_zero(m.line_feeds));
  std::size_t n = out.length;
  if (n > 0 && line[n - 1] == '\r') --n;  // the record ends before it
  const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
  if ((m.marks & inside) != 0) {
    const MarkMasks all = mark_masks_at(line);
    if ((all.others & inside) != 0) {
      cut_values(std::string_view(line, n), out, wanted);
      return true;
    }
    if ((all.blanks & inside) != 0) {
      cut_at_masks<wanted>(line, n, all.blanks & inside, m.commas & inside, out);
      return true;
    }
  }
  cut_at_commas<wanted>(line, n, m.commas & inside, out);
  return true;
}

}  // namespace

bool cut_record_sse2(const char* line, RecordValues& out, std::size_t wanted) {
  // The statements of the load: six items, and the counting's one; any other
  // takes the reference.
  if (wanted == 6) return cut_record_sse2_for<6>(line, out);
  if (wanted == 1) return cut_record_sse2_for<1>(line, out);
  return cut_record_portable(line, out, wanted);
}
#endif

}  // namespace forcing
