// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvara_global.h"
#include "kelvara_read_nml.h"
#include "run/endings.h"
#include "run/table_memory.h"
#include "run/unit.h"
#include "text/free_read.h"
#include "text/free_write.h"

namespace input_csv {

TextPairTable sheader;
Table<double> relema;

namespace {

// The width below which a joined path is padded with blanks where it is shown.
constexpr std::size_t shown_path_width = 100;

run::Unit& forcing_unit() {
  static run::Unit unit(run::unit_forcing);
  return unit;
}

// Writes "Could not open file:" and the path to standard output.
void report_open_failure(const std::string& ifpath) {
  text::FreeWrite w;
  text::free_write_begin(w, run::standard_output());
  text::free_write_text(w, "Could not open file:");
  text::free_write_text(w, ifpath);
  text::free_write_end(w);
}

// Writes 32 characters at `out`: the first `length` (at most 32) of
// `source`, then blanks; 32 bytes must be readable at `source`.
inline void blank_padded32(char* out, const char* source, std::size_t length) {
#if defined(__SSE2__)
  const __m128i first = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i second = _mm_add_epi8(first, _mm_set1_epi8(16));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(length));
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto keep = [&](__m128i chars, __m128i index) {
    const __m128i inside = _mm_cmplt_epi8(index, limit);
    return _mm_or_si128(_mm_and_si128(inside, chars), _mm_andnot_si128(inside, blanks));
  };
  const __m128i a = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), first);
  const __m128i b = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16)), second);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
#else
  for (std::size_t i = 0; i < 32; ++i) out[i] = i < length ? source[i] : ' ';
#endif
}

// Character classes of a forcing record, as the free-form read sees them: a
// blank (space, tab, carriage return), a character that ends an undelimited
// value (the blanks, comma and slash), and a character that this fast path
// leaves to the general read (the quotation marks).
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

// What one record gives a statement that the fast paths below settle alone:
// the record holds no value (blanks only), or a plain statement in it.
enum class Plain { blank_record, statement, general };

// The counting statement (one text item) on `record`, where the read starts
// a statement: blank_record when the record holds nothing but blanks (the
// statement goes on with the next record, as a new one would), statement when
// its first value, a null value or a slash ends the statement within this
// record, general when the statement needs the general read (a quoted value,
// a repeat count, a value over the length limit).
Plain count_statement(std::string_view record) {
  std::size_t p = 0;
  const std::size_t n = record.size();
  while (p < n && (class_of(record[p]) & blank) != 0) ++p;
  if (p == n) return Plain::blank_record;
  const char c = record[p];
  if (c == ',' || c == '/') return Plain::statement;
  if ((class_of(c) & quote) != 0) return Plain::general;
  const std::size_t begin = p;
  while (p < n && is_digit(record[p])) ++p;
  if (p > begin && p < n && record[p] == '*') return Plain::general;
  if (n - begin > text::max_value_length) {
    while (p < n && (class_of(record[p]) & ends_value) == 0) ++p;
    if (p - begin > text::max_value_length) return Plain::general;
  }
  return Plain::statement;
}

// The six values of one statement of the second pass, found in one record:
// a value, or null (the item keeps "===").
struct SixValues {
  std::array<std::string_view, 6> value;
  std::array<bool, 6> null;
  // Set by the bit-mask cut: 32 characters can be read from the start of any
  // value (the record is one of a unit, with its readable bytes behind it).
  bool has_padded = false;
};

// The second-pass statement (six text items) on `record`: statement when all
// six items get a value or a null value within this record, with no slash
// before the sixth; general otherwise (a slash, too few values, a quoted
// value, a repeat count, a value over the length limit) and for a record of
// blanks only.
Plain six_statement_scalar(std::string_view record, SixValues& out);

#if defined(__SSE2__)
// The positions of the 64 characters at `at` that are in a class, one bit
// each (bit i for at[i]): line feeds, blanks, commas, the characters the fast
// paths leave to the general read (quotation marks, asterisk, slash), and
// quotation marks and asterisks alone. 64 bytes must be readable at `at`.
struct RecordMasks {
  std::uint64_t line_feeds = 0, blanks = 0, commas = 0, others = 0, quotes_stars = 0;
};

inline RecordMasks masks_at(const char* at) {
  RecordMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    const auto eq = [&c](char x) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(x)); };
    const auto bits = [](__m128i v) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
    const int shift = 16 * i;
    const __m128i quotes_stars = _mm_or_si128(_mm_or_si128(eq('\''), eq('"')), eq('*'));
    m.line_feeds |= bits(eq('\n')) << shift;
    m.blanks |= bits(_mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), eq('\r'))) << shift;
    m.commas |= bits(eq(',')) << shift;
    m.quotes_stars |= bits(quotes_stars) << shift;
    m.others |= bits(_mm_or_si128(quotes_stars, eq('/'))) << shift;
  }
  return m;
}

// The masks that cut a usual record: line feeds, commas, and every
// character that may be a blank or one of the characters the fast paths
// leave to the general read (all characters below '0' other than '+', ',',
// '-' and '.', and all above 127); only where that last mask is clear is the
// record free of them.
struct CutMasks {
  std::uint64_t line_feeds = 0, commas = 0, marks = 0;
};

// Only the first 16 * `blocks` bytes count (and must be readable).
template <int blocks = 4>
inline CutMasks cut_masks_at(const char* at) {
  CutMasks m;
  for (int i = 0; i < blocks; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    const auto bits = [](__m128i v) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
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

// The masks of `record`, which must hold at most 64 characters and be a
// record of a unit, behind which 64 bytes are readable: only the record's own
// characters count.
RecordMasks masks_of(std::string_view record) {
  RecordMasks m = masks_at(record.data());
  const std::uint64_t inside =
      record.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << record.size()) - 1;
  m.line_feeds &= inside;
  m.blanks &= inside;
  m.commas &= inside;
  m.others &= inside;
  m.quotes_stars &= inside;
  return m;
}

// The lowest position at or after `from` whose bit is set in `mask`, or 64.
inline std::size_t next_set(std::uint64_t mask, std::size_t from) {
  const std::uint64_t rest = from < 64 ? mask >> from << from : 0;
  return rest == 0 ? 64 : static_cast<std::size_t>(std::countr_zero(rest));
}
#endif

// The same statement as six_statement_scalar: records of at most 64
// characters with no quotation mark, asterisk or slash are cut by the bit
// masks of their blanks and commas; every other goes character by character.
Plain six_statement(std::string_view record, SixValues& out) {
#if defined(__SSE2__)
  out.has_padded = false;
  static_assert(run::Unit::read_slack >= 64 + 32);
  if (record.size() <= 64) {
    const RecordMasks m = masks_of(record);
    if (m.others == 0) {
      out.has_padded = true;
      const std::size_t n = record.size();
      const std::uint64_t not_blank = ~m.blanks;
      const std::uint64_t ends = m.blanks | m.commas;
      std::size_t p = 0;
      bool comma_is_null = true;
      for (std::size_t item = 0; item < 6;) {
        p = next_set(not_blank, p);
        if (p >= n) return Plain::general;
        if ((m.commas >> p & 1) != 0) {
          ++p;
          if (comma_is_null) {
            out.null[item++] = true;
          } else {
            comma_is_null = true;
          }
          continue;
        }
        comma_is_null = false;
        const std::size_t end = std::min(next_set(ends, p), n);
        out.value[item] = record.substr(p, end - p);
        out.null[item++] = false;
        p = end;
      }
      return Plain::statement;
    }
  }
#endif
  return six_statement_scalar(record, out);
}

Plain six_statement_scalar(std::string_view record, SixValues& out) {
  std::size_t p = 0;
  const std::size_t n = record.size();
  bool comma_is_null = true;  // at the start of the statement, or after a comma
  for (std::size_t item = 0; item < 6;) {
    while (p < n && (class_of(record[p]) & blank) != 0) ++p;
    if (p == n) return Plain::general;
    const char c = record[p];
    if (c == ',') {
      ++p;
      if (comma_is_null) {
        out.null[item++] = true;
      } else {
        comma_is_null = true;
      }
      continue;
    }
    if (c == '/' || (class_of(c) & quote) != 0) return Plain::general;
    comma_is_null = false;
    const std::size_t begin = p;
    while (p < n && is_digit(record[p])) ++p;
    if (p > begin && p < n && record[p] == '*') return Plain::general;
    while (p < n && (class_of(record[p]) & ends_value) == 0) ++p;
    if (p - begin > text::max_value_length) return Plain::general;
    out.value[item] = record.substr(begin, p - begin);
    out.null[item++] = false;
  }
  return Plain::statement;
}

// Powers of ten 10^0 to 10^8 as integers.
constexpr std::uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Exact powers of ten 10^0 to 10^20.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                          1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                          1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

// The usual numeric value of a forcing record: an optional "-", then at most
// 19 digits with at most one point and nothing else, whose integer w stays
// within 2^53. Its value is w / 10^places, one correctly rounded quotient of
// two exact 64-bit reals: the value the internal read gives for the same text.
struct PlainDecimal {
  bool ok = false;  // false for every other text
  bool negative = false;
  int places = 0;
  std::uint64_t w = 0;
  double value() const {
    double result = static_cast<double>(w);
    if (places > 0) result /= exact_powers_of_ten[places];
    return negative ? -result : result;
  }
};

inline PlainDecimal plain_decimal(std::string_view token) {
  PlainDecimal out;
  const char* p = token.data();
  const char* const end = p + token.size();
  out.negative = p < end && *p == '-';
  if (out.negative) ++p;
  if (end - p > 20) return out;
  std::uint64_t w = 0;
  int digits = 0;
  const char* point = nullptr;
  for (; p < end; ++p) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (d < 10) {
      w = w * 10 + d;
      ++digits;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return out;
    }
  }
  if (digits == 0 || digits > 19 || w > (std::uint64_t{1} << 53)) return out;
  out.w = w;
  out.places = point != nullptr ? static_cast<int>(end - point - 1) : 0;
  out.ok = true;
  return out;
}

// The value of the first `count` (0 to 8) characters of the little-endian
// word `v` (its first character in the lowest byte) as decimal digits, or -1
// when one of them is no digit.
inline std::int64_t eight_digit_word(std::uint64_t v, std::size_t count) {
  // The digits move to the top bytes, zero digits take the bytes below
  // them: the first character stays the most significant digit.
  const unsigned pad = 8 * static_cast<unsigned>(8 - count);
  const std::uint64_t below = pad == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} << pad);
  v = (pad == 64 ? 0 : v << pad) | (0x3030303030303030u & below);
  if (((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
      0x3333333333333333u) {
    return -1;
  }
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// The value of the `count` (0 to 8) characters at `at` as decimal digits,
// or -1 when one of them is no digit; 8 bytes must be readable at `at`.
inline std::int64_t up_to_eight_digits(const char* at, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    return eight_digit_word(v, count);
  } else {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(at[i]) - '0');
      if (d >= 10) return -1;
      value = value * 10 + d;
    }
    return value;
  }
}

// The plain decimal of `token` (as plain_decimal reads it) when the token
// holds at most 8 digits on either side of its point: the digits are taken
// eight at a time, with no test per character. 32 bytes must be readable at
// the token's start. Gives a decimal that is not ok for every other token.
inline PlainDecimal short_decimal(std::string_view token) {
  PlainDecimal out;
#if defined(__SSE2__)
  const char* p = token.data();
  std::size_t n = token.size();
  out.negative = n > 0 && *p == '-';
  if (out.negative) {
    ++p;
    --n;
  }
  if (n == 0 || n > 17) return out;
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto points = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.')))) &
                      ((std::uint32_t{1} << (n < 16 ? n : 16)) - 1);
  const std::size_t point = points == 0 ? n : static_cast<std::size_t>(std::countr_zero(points));
  const std::size_t places = point < n ? n - point - 1 : 0;
  if (point > 8 || places > 8 || point + places == 0) return out;
  std::uint64_t w = 0;
  if (std::endian::native == std::endian::little && point + places <= 8) {
    // At most eight digits in all: the characters after the point move one
    // place down over it, and the digits are read as one word.
    std::uint64_t before = 0, after = 0;
    std::memcpy(&before, p, 8);
    std::memcpy(&after, p + 1, 8);
    const std::uint64_t kept = point >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * point)) - 1;
    const std::int64_t digits = eight_digit_word((before & kept) | (after & ~kept), point + places);
    if (digits < 0) return out;
    w = static_cast<std::uint64_t>(digits);
  } else {
    const std::int64_t high = up_to_eight_digits(p, point);
    const std::int64_t low = point < n ? up_to_eight_digits(p + point + 1, places) : 0;
    if (high < 0 || low < 0) return out;
    w = static_cast<std::uint64_t>(high) * powers_of_ten[places] + static_cast<std::uint64_t>(low);
    if (w > (std::uint64_t{1} << 53)) return out;
  }
  out.w = w;
  out.places = static_cast<int>(places);
  out.ok = true;
#else
  (void)token;
#endif
  return out;
}

// A number text of at most 16 characters and the value converted from it,
// so that the same text in the next record takes the value without a
// conversion: the value is the text's alone.
struct RecentNumber {
  char text[16] = {};
  std::size_t length = 0;
  bool kept = false;
  double value = 0.0;
  // True when `token` is the text kept; 16 bytes must be readable at its
  // start.
  bool holds(std::string_view token) const {
    if (!kept || token.size() != length) return false;
#if defined(__SSE2__)
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(token.data())),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
    const auto inside = static_cast<unsigned>((1u << length) - 1);
    return (static_cast<unsigned>(_mm_movemask_epi8(same)) & inside) == inside;
#else
    return std::memcmp(token.data(), text, length) == 0;
#endif
  }
  // Keeps `token` (16 readable bytes at its start) and its value, when the
  // token has at most 16 characters.
  void keep(std::string_view token, double converted) {
    if (token.size() > sizeof text) return;
    std::memcpy(text, token.data(), sizeof text);
    length = token.size();
    kept = true;
    value = converted;
  }
};

// Counts the statements of the counting pass in the whole records at the
// start of `bytes` (each ended by its line feed, 64 readable bytes behind the
// view), for as long as each record settles its statement by the plain rules
// alone: a record of blanks only counts nothing, any other one statement.
// Stops before a record of 64 characters or more, one that holds a
// quotation mark or an asterisk, and when `limit` statements are counted.
// Returns the bytes taken; `records` and `counted` receive the records taken
// and the statements among them.
std::size_t count_plain_records(std::string_view bytes, std::int64_t limit, std::int64_t& records,
                                std::int64_t& counted) {
  records = counted = 0;
  std::size_t p = 0;
#if defined(__SSE2__)
  while (p < bytes.size() && counted < limit) {
    const RecordMasks m = masks_at(bytes.data() + p);
    if (m.line_feeds == 0) break;
    const int length = std::countr_zero(m.line_feeds);
    const std::uint64_t inside = (std::uint64_t{1} << length) - 1;
    if ((m.quotes_stars & inside) != 0) break;
    counted += (~m.blanks & inside) != 0 ? 1 : 0;
    ++records;
    p += static_cast<std::size_t>(length) + 1;
  }
#else
  (void)bytes;
  (void)limit;
#endif
  return p;
}

// How a usual record settled its second-pass statement: not alone (the
// record rules take it), cut at its commas (its six values or null values
// lie between single commas), or by the free-form rules (its values in a
// SixValues).
enum class Cut { none, commas, six };

// The end of each of the six values of a record cut at its commas: value i
// holds the characters from (i == 0 ? 0 : ends[i - 1] + 1) up to ends[i],
// none for a null value.
using CommaEnds = std::array<std::uint8_t, 6>;

// The second-pass statement in the whole record at `line` (ended by its line
// feed, with 96 readable bytes at `line`), when the record holds fewer than
// 64 characters and settles the statement alone: a record without blanks is
// cut at its commas into `ends`, any other takes six_statement into `six`.
// `length` receives the characters before the line feed.
Cut cut_record(const char* line, std::size_t& length, CommaEnds& ends, SixValues& six) {
#if defined(__SSE2__)
  // Most records end within 48 characters.
  CutMasks m = cut_masks_at<3>(line);
  if (m.line_feeds == 0) m = cut_masks_at(line);
  if (m.line_feeds == 0) return Cut::none;
  length = static_cast<std::size_t>(std::countr_zero(m.line_feeds));
  std::size_t n = length;
  if (n > 0 && line[n - 1] == '\r') --n;  // the record ends before it
  const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
  if ((m.marks & inside) != 0) {
    const RecordMasks all = masks_at(line);
    if ((all.others & inside) != 0) return Cut::none;
    if ((all.blanks & inside) != 0) {
      return six_statement(std::string_view(line, n), six) == Plain::statement ? Cut::six : Cut::none;
    }
  }
  // Values and null values alternate with single commas: five commas end
  // the first five items, the sixth ends at a further comma or the end of
  // the record, where it must not be empty (it would be read from the next
  // record).
  std::uint64_t commas = m.commas & inside;
  for (std::size_t item = 0; item < 5; ++item) {
    if (commas == 0) return Cut::none;
    ends[item] = static_cast<std::uint8_t>(std::countr_zero(commas));
    commas &= commas - 1;
  }
  const std::size_t end = commas == 0 ? n : static_cast<std::size_t>(std::countr_zero(commas));
  if (commas == 0 && end == ends[4] + 1u) return Cut::none;
  ends[5] = static_cast<std::uint8_t>(end);
  return Cut::commas;
#else
  (void)line;
  (void)length;
  (void)ends;
  (void)six;
  return Cut::none;
#endif
}

// The values of a record cut at its commas, as six_statement would give
// them.
void six_of_commas(const char* line, const CommaEnds& ends, SixValues& six) {
  std::size_t start = 0;
  for (std::size_t item = 0; item < 6; ++item) {
    six.value[item] = std::string_view(line + start, ends[item] - start);
    six.null[item] = ends[item] == start;
    start = ends[item] + 1u;
  }
  six.has_padded = true;
}

}  // namespace

void TextPairTable::allocate(std::int32_t new_rows) {
  whole_.clear();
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
  const text::FixedText<30> date_cell(date), time_cell(time);
  const std::size_t date_length = date_cell.trimmed().size();
  const std::size_t time_length = time_cell.trimmed().size();
  Row& r = rows_[static_cast<std::size_t>(row - 1)];
  if (date_length + 1 + time_length <= sizeof r.chars) {
    char chars[2 * cell_length + 1];
    std::memset(chars, ' ', sizeof chars);
    std::memcpy(chars, date_cell.data(), date_length);
    std::memcpy(chars + date_length + 1, time_cell.data(), time_length);
    r.date_code = static_cast<std::uint8_t>(date_length + 1);
    r.time_code = static_cast<std::uint8_t>(time_length + 1);
    std::memcpy(r.chars, chars, sizeof r.chars);
    return;
  }
  std::uint64_t index = whole_.size();
  if (r.date_code == kept_whole) {
    std::memcpy(&index, r.chars, sizeof index);  // the row's own cells again
  } else {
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
  if (end > sizeof r.chars) {
    assign(row, std::string_view(texts, date_length), std::string_view(texts + date_length + 1, time_length));
    return;
  }
  r.date_code = static_cast<std::uint8_t>(date_length + 1);
  r.time_code = static_cast<std::uint8_t>(time_length + 1);
#if defined(__SSE2__)
  // The characters from the end of the time on become blanks, then the
  // separator; the usual date and hour (16 characters) take one piece.
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto keep = [&blanks, end](const char* at, int first) {
    const __m128i place =
        _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                     _mm_set1_epi8(static_cast<char>(first)));
    const __m128i inside = _mm_cmplt_epi8(place, _mm_set1_epi8(static_cast<char>(end)));
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_and_si128(inside, chars), _mm_andnot_si128(inside, blanks));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.chars + 14), end <= 16 ? blanks : keep(texts + 14, 14));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.chars), keep(texts, 0));
  r.chars[date_length] = ' ';
#else
  for (std::size_t i = 0; i < sizeof r.chars; ++i) r.chars[i] = i < end && i != date_length ? texts[i] : ' ';
#endif
}

void TextPairTable::get(std::int32_t row, char (&date)[32], std::size_t& date_length,
                        char (&time)[32], std::size_t& time_length) const {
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
  char chars[sizeof r.chars + 32] = {};
  std::memcpy(chars, r.chars, sizeof r.chars);
  blank_padded32(date, chars, date_length);
  blank_padded32(time, chars + date_length + 1, time_length);
}

bool TextPairTable::usual_texts(std::int32_t row, char* joined, char* ymd, char* time) const {
  const Row& r = rows_[static_cast<std::size_t>(row - 1)];
  if (r.date_code != 11) return false;
  // The row's characters are the date (0 to 9), a blank, the time and blanks
  // to the 30th: the joined text's first 30 characters, the time's 8 from the
  // 12th; the joined text ends in 10 more blanks.
  char blanks[16];
  std::memset(blanks, ' ', sizeof blanks);
  std::memcpy(joined + 24, blanks, 16);
  std::memcpy(joined, r.chars, 16);
  std::memcpy(joined + 14, r.chars + 14, 16);
  std::memcpy(time, r.chars + 11, 8);
  std::memcpy(ymd, r.chars, 10);
  return true;
}

void ini() {
  std::int32_t n = 0;
  data(relema, sheader, n, kelvara_global::ttime);
}

void data(Table<double>& relema1, TextPairTable& sidehead, std::int32_t& n1,
          std::int32_t& ttime) {
  using kelvara_read_nml::infile;

  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks to 100 characters where it is shown.
  std::string ifpath = kelvara_read_nml::data_path(infile, "_i.csv");
  if (ifpath.size() < shown_path_width) ifpath.resize(shown_path_width, ' ');

  run::Unit& unit = forcing_unit();
  const auto first_open_failed = [&ifpath] {
    text::FreeWrite w;
    text::free_write_begin(w, run::standard_output());
    text::free_write_text(w, "==============================");
    text::free_write_end(w);
    report_open_failure(ifpath);
    run::quiet_stop();
  };
  if (unit.open_existing(ifpath) != 0 || run::input_is_run_output(unit)) first_open_failed();

  // The date and time texts of data record k go to row k; its four numbers
  // are converted in file order. A value of at most 30 characters is
  // converted as it stands: the text it gives, blank-padded, holds nothing
  // after it but blanks.
  const text::FixedText<30> unset("===");
  // The last plain decimal of each number column with its value.
  std::array<RecentNumber, 4> recent;
  // The value of a number text (16 readable bytes at its start) that is the
  // one of column j in the record before, or a short decimal, which is kept
  // for the next record; false for any other text.
  const auto quick_number = [&recent](std::size_t j, std::string_view token, double& value) {
    if (recent[j].holds(token)) {
      value = recent[j].value;
      return true;
    }
    const PlainDecimal plain = short_decimal(token);
    if (!plain.ok) return false;
    value = plain.value();
    recent[j].keep(token, value);
    return true;
  };
  // Stores the statement that one record settled: row k's texts and numbers.
  // A text that is no number ends the run with the conversion's report; when
  // `quiet`, nothing is reported and false returned instead.
  const auto store = [&](std::int32_t k, const SixValues& six, bool quiet) {
    const std::string_view date = six.null[0] ? unset.full() : six.value[0];
    const std::string_view time = six.null[1] ? unset.full() : six.value[1];
    if (six.has_padded && !six.null[0] && !six.null[1] && time.data() == date.data() + date.size() + 1) {
      sidehead.assign_joined(k, date.data(), date.size(), time.size());
    } else {
      sidehead.assign(k, date, time);
    }
    // A number whose text is the one of the same column in the record before
    // has its value; a plain decimal is converted here; any other text goes
    // to the internal read, in order.
    double* const row = &relema1.at(k, 1);
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t at = j + 2;
      const std::string_view token = six.value[at];
      if (six.has_padded && !six.null[at] && quick_number(j, token, row[j])) continue;
      if (!six.null[at]) {
        const PlainDecimal plain = plain_decimal(token);
        if (plain.ok) {
          row[j] = plain.value();
          continue;
        }
      }
      const std::string_view item = six.null[at] ? unset.full() : token.substr(0, text::FixedText<30>::length);
      if (!quiet) {
        text::free_read_real(item, row[j]);
      } else if (text::free_read_real_status(item, row[j]) != 0) {
        return false;
      }
    }
    return true;
  };

  // Stores a record cut at its commas: directly when no value is null and
  // each number is the one of its column in the record before or a short
  // decimal, else by store() from its six values. False (with nothing
  // written that is not written again) only where store() gives false.
  SixValues cut_values;
  const auto store_commas = [&](std::int32_t k, const char* line, const CommaEnds& ends, bool quiet) {
    bool direct = ends[0] != 0;
    for (std::size_t i = 1; i < 6 && direct; ++i) direct = ends[i] != ends[i - 1] + 1u;
    double values[4];
    for (std::size_t j = 0; j < 4 && direct; ++j) {
      const std::size_t begin = ends[j + 1] + 1u;
      direct = quick_number(j, std::string_view(line + begin, ends[j + 2] - begin), values[j]);
    }
    if (!direct) {
      six_of_commas(line, ends, cut_values);
      return store(k, cut_values, quiet);
    }
    sidehead.assign_joined(k, line, ends[0], ends[1] - ends[0] - 1u);
    double* const row = &relema1.at(k, 1);
    for (std::size_t j = 0; j < 4; ++j) row[j] = values[j];
    return true;
  };

  // Most forcing files are read once: when every record is one statement of
  // the counting pass and holds the whole statement of the second pass, with
  // every number converted (records of blanks only may end the file), both
  // passes would see the same records in the same order, so one pass fills
  // the tables as the two would. The tables grow in room reserved for as
  // many records as the file can hold. Nothing is reported on the way: at
  // the first record that does not qualify (or a refused read, or room that
  // cannot be had) the tables are dropped and the file is read again by the
  // two passes, which then report whatever they meet, in their order.
  const auto one_pass = [&]() -> bool {
    const std::int64_t size = unit.regular_file_size();
    if (size <= 0 || size / 2 + 1 >= std::numeric_limits<std::int32_t>::max()) return false;
    // Each record holds at least one character besides its line feed.
    const auto capacity = static_cast<std::int32_t>(size / 2 + 1);
    try {
      sidehead.reserve(capacity);
      relema1.reserve(capacity, 4);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Rows are made present well ahead of the records that fill them.
    constexpr std::int32_t rows_ahead = 1 << 16;
    const auto room_for = [&](std::int32_t k) {
      if (k <= relema1.rows) return;
      const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(capacity, std::int64_t{k} + rows_ahead));
      sidehead.extend(rows);
      relema1.extend(rows);
    };
    SixValues six;
    CommaEnds ends{};
    std::int32_t i = 1;  // the next statement
    // Records of blanks only count nothing, and the second pass never reaches
    // those that only such records follow: the file may end with them.
    bool blank_seen = false;
    for (;;) {
      std::string_view bytes;
      if (unit.buffered_records(bytes) != 0) return false;
      if (!bytes.empty() && !blank_seen) {
        std::size_t used = 0;
        std::int64_t records = 0;
        bool stored = true;
        while (used < bytes.size()) {
          std::size_t length = 0;
          if (i >= capacity) break;
          const char* const line = bytes.data() + used;
          const Cut cut = cut_record(line, length, ends, six);
          if (cut == Cut::none) break;
          if (i > 2) {
            room_for(i - 2);
            stored = cut == Cut::commas ? store_commas(i - 2, line, ends, true) : store(i - 2, six, true);
            if (!stored) break;
          }
          used += length + 1;
          ++records;
          ++i;
        }
        if (!stored) return false;
        unit.skip_records(used, records);
        if (used == bytes.size()) continue;
      }
      std::string_view record;
      const int ios = unit.read_record(record);
      if (ios < 0) break;
      if (ios > 0 || i >= capacity) return false;
      const Plain counted = count_statement(record);
      if (counted == Plain::blank_record) {
        blank_seen = true;
        continue;
      }
      if (counted != Plain::statement || blank_seen) return false;
      if (six_statement(record, six) == Plain::statement) {
        if (i > 2) {
          room_for(i - 2);
          if (!store(i - 2, six, true)) return false;
        }
      } else {
        // A header record whose statement needs the general read qualifies
        // when that read takes this record alone; its values are not kept.
        if (i > 2) return false;
        unit.unread_record();
        const std::int64_t before = unit.records_read();
        std::array<text::FixedText<30>, 6> e;
        if (text::free_read_texts(unit, {e[0].span(), e[1].span(), e[2].span(), e[3].span(),
                                         e[4].span(), e[5].span()}) != 0 ||
            unit.records_read() != before + 1) {
          return false;
        }
      }
      ++i;
    }
    n1 = i - 1;
    // The tables end with n1 rows, as the two passes allocate them; rows
    // made present ahead but not reached were never written.
    const std::int32_t rows = n1 > 0 ? n1 : 0;
    sidehead.extend(rows);
    relema1.extend(rows);
    sidehead.fit(rows);
    relema1.fit(rows);
    return true;
  };
  n1 = 0;
  if (one_pass()) {
    unit.close();
    ttime = n1 - 2;
    return;
  }
  relema1.allocate(0, 4);
  sidehead.allocate(0);
  if (!unit.rewind()) {
    unit.close();
    if (unit.open_existing(ifpath) != 0 || run::input_is_run_output(unit)) first_open_failed();
  }

  // Counting: one statement of one value per record that holds a value. A
  // record that settles its statement alone is counted here; any other goes
  // back to the unit and the general read takes the statement from it.
  text::FixedText<20> buf;
  n1 = 0;
  for (;;) {
    // Whole records in the buffer are counted in one sweep while they follow
    // the plain rules; the sweep leaves the next record to the rules below.
    std::string_view bytes;
    if (unit.buffered_records(bytes) == 0 && !bytes.empty()) {
      std::int64_t records = 0, counted = 0;
      const std::size_t used = count_plain_records(
          bytes, std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(n1), records, counted);
      unit.skip_records(used, records);
      n1 += static_cast<std::int32_t>(counted);
      if (used == bytes.size()) continue;
    }
    std::string_view record;
    int ios = unit.read_record(record);
    if (ios == 0) {
      const Plain plain = count_statement(record);
      if (plain == Plain::blank_record) continue;
      if (plain == Plain::general) {
        unit.unread_record();
        ios = text::free_read_texts(unit, {buf.span()});
      }
    }
    if (ios > 0) run::stop_with_text("Error!");
    if (ios < 0) break;
    if (n1 == std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    ++n1;
  }
  unit.close();
  ttime = n1 - 2;

  const std::int32_t rows = n1 > 0 ? n1 : 0;
  sidehead.allocate(rows);
  relema1.allocate(rows, 4);

  if (unit.open_existing(ifpath) != 0 || run::input_is_run_output(unit)) {
    report_open_failure(ifpath);
    run::quiet_stop();
  }

  // Second pass: six values per statement, the first text that is no
  // number ending the run with the conversion's report.
  std::array<text::FixedText<30>, 6> e;
  SixValues six;
  CommaEnds ends{};
  std::int32_t i = 1;
  while (i <= n1) {
    // Whole records in the buffer are taken in one sweep while each settles
    // its statement alone; the sweep leaves the next record to the rules
    // below.
    std::string_view bytes;
    if (unit.buffered_records(bytes) == 0 && !bytes.empty()) {
      std::size_t used = 0;
      std::int64_t records = 0;
      while (used < bytes.size() && i <= n1) {
        std::size_t length = 0;
        const char* const line = bytes.data() + used;
        const Cut cut = cut_record(line, length, ends, six);
        if (cut == Cut::none) break;
        used += length + 1;
        ++records;
        if (i > 2) {
          if (cut == Cut::commas) {
            store_commas(i - 2, line, ends, false);
          } else {
            store(i - 2, six, false);
          }
        }
        ++i;
      }
      unit.skip_records(used, records);
      if (used == bytes.size() || i > n1) continue;
    }
    std::string_view record;
    bool plain = false;
    if (unit.read_record(record) == 0) {
      plain = six_statement(record, six) == Plain::statement;
      if (!plain) unit.unread_record();
    }
    if (plain) {
      if (i > 2) store(i - 2, six, false);
      ++i;
      continue;
    }
    for (auto& item : e) item = unset;
    text::free_read_texts(unit, {e[0].span(), e[1].span(), e[2].span(), e[3].span(),
                                 e[4].span(), e[5].span()});
    if (i > 2) {
      const std::int32_t k = i - 2;
      sidehead.assign(k, e[0].full(), e[1].full());
      for (std::int32_t j = 1; j <= 4; ++j) {
        text::free_read_real(e[static_cast<std::size_t>(j + 1)].full(), relema1.at(k, j));
      }
    }
    ++i;
  }
  unit.close();
}

void main(const std::int32_t& step) {
  using kelvara_read_nml::cal_step;
  using kelvara_read_nml::dtype;

  // Settings that would divide by zero, overflow, or select a row the
  // forcing file does not have end the run at this step.
  const auto refuse = [&](const std::string& why) {
    run::stop_with_text("Error! step " + std::to_string(step) + ": " + why);
  };
  // The mapping of steps to rows follows from dtype and cal_step alone: it is
  // checked and worked out once for each pair of settings met.
  static struct {
    bool known = false;
    std::int32_t cal_step = 0, dtype = 0, conv_step = 1, per_record = 1;
  } mapping;
  if (!mapping.known || mapping.cal_step != cal_step || mapping.dtype != dtype) {
    // Settings that would divide by zero or overflow end the run at this step.
    const std::int32_t step_minutes = cal_step / 60;
    if (step_minutes == 0) {
      refuse("cal_step = " + std::to_string(cal_step) +
             " in model_param.nml gives a model step of 0 minutes (it must be 60 seconds or more)");
    }
    const std::int64_t dtype_seconds = static_cast<std::int64_t>(dtype) * 60;
    if (dtype_seconds > std::numeric_limits<std::int32_t>::max() ||
        dtype_seconds < std::numeric_limits<std::int32_t>::min()) {
      refuse("dtype = " + std::to_string(dtype) + " in model_param.nml is too large (dtype * 60 overflows)");
    }
    const std::int32_t conv_step = dtype / step_minutes;
    if (conv_step == 0) {
      refuse("dtype = " + std::to_string(dtype) + " and cal_step = " + std::to_string(cal_step) +
             " in model_param.nml give 0 model steps per forcing record");
    }
    const std::int32_t per_record = static_cast<std::int32_t>(dtype_seconds) / cal_step;
    if (per_record == 0) {
      refuse("dtype = " + std::to_string(dtype) + " and cal_step = " + std::to_string(cal_step) +
             " in model_param.nml give 0 model steps per forcing record");
    }
    mapping = {true, cal_step, dtype, conv_step, per_record};
  }
  const std::int32_t conv_step = mapping.conv_step;
  const std::int32_t per_record = mapping.per_record;
  // Division by one is the value itself, and its remainder zero.
  const auto quotient = [](std::int64_t a, std::int32_t b) { return b == 1 ? a : a / b; };
  std::int32_t step_temp;
  if ((conv_step == 1 ? 0 : step % conv_step) == 1) {
    step_temp = static_cast<std::int32_t>(quotient(static_cast<std::int64_t>(step) + 1, per_record));
  } else {
    step_temp = static_cast<std::int32_t>(quotient(step, per_record));
  }
  if (step_temp < 1 || step_temp > kelvara_global::ttime) {
    refuse("forcing row " + std::to_string(step_temp) + " is outside 1 ... " +
           std::to_string(kelvara_global::ttime) + "; check dtype and cal_step in model_param.nml");
  }

  // The trimmed date and time texts joined by one blank, cut or padded to 40
  // characters; the date and the time trimmed and cut or padded to 10 and 8.
  // Every character of a text after its trimmed length is a blank, so the
  // whole 30 characters stand for the trimmed text followed by blanks.
  static_assert(decltype(kelvara_global::date)::length == 40);
  static_assert(decltype(kelvara_global::ymd)::length == 10);
  static_assert(decltype(kelvara_global::time)::length == 8);
  if (sheader.usual_texts(step_temp, kelvara_global::date.data(), kelvara_global::ymd.data(),
                          kelvara_global::time.data())) {
    kelvara_global::swe = relema.at(step_temp, 1);
    kelvara_global::sst = relema.at(step_temp, 2);
    kelvara_global::swdown = relema.at(step_temp, 3);
    kelvara_global::snfall = relema.at(step_temp, 4);
    return;
  }
  constexpr std::size_t cell = TextPairTable::cell_length;
  char date_text[32], time_text[32];
  std::size_t date_length = 0;
  [[maybe_unused]] std::size_t time_length = 0;
  sheader.get(step_temp, date_text, date_length, time_text, time_length);
#if defined(__SSE2__)
  if (date_length == 10) {
    // The usual date of 10 characters: the joined text is its 10 characters,
    // a blank and the first 29 characters of the time text, stored in the
    // pieces in which it is read again (16, 16 and 8 characters), so that
    // the next reads take them straight from these stores.
    const __m128i date_head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(date_text));
    const __m128i time_head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(time_text));
    const __m128i first_ten = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);
    const __m128i blank_at_ten = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ' ', 0, 0, 0, 0, 0);
    const __m128i piece0 = _mm_or_si128(_mm_or_si128(_mm_and_si128(date_head, first_ten), blank_at_ten),
                                        _mm_slli_si128(time_head, 11));
    const __m128i piece1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(time_text + 5));
    const __m128i piece2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(time_text + 21));
    char* const date = kelvara_global::date.data();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(date), piece0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(date + 16), piece1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(date + 32), piece2);
  } else
#endif
  {
    char joined[2 * cell + 1 + 40];
    std::memset(joined, ' ', sizeof joined);
    std::memcpy(joined, date_text, cell);
    std::memcpy(joined + date_length + 1, time_text, cell);
    std::memcpy(kelvara_global::date.data(), joined, 40);
  }
  std::memcpy(kelvara_global::ymd.data(), date_text, 10);
  std::memcpy(kelvara_global::time.data(), time_text, 8);
  kelvara_global::swe = relema.at(step_temp, 1);
  kelvara_global::sst = relema.at(step_temp, 2);
  kelvara_global::swdown = relema.at(step_temp, 3);
  kelvara_global::snfall = relema.at(step_temp, 4);
}

}  // namespace input_csv
