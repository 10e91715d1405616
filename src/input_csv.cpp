// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <algorithm>
#include <array>
#include <bit>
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

Table<text::FixedText<30>> sheader;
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

template <typename Cell>
void allocate(Table<Cell>& table, std::int32_t rows, std::int32_t columns) {
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(Cell)) throw std::bad_alloc();
  run::allocate_table(table.cells, count);
  table.rows = rows;
  table.columns = columns;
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
// The positions of the first 64 characters of `record` that are in a class,
// one bit each: blanks, commas, and the characters this fast path leaves to
// the general read (quotation marks, asterisk, slash). `record` must hold at
// most 64 characters and be a record of a unit, behind which 64 bytes are
// readable.
struct RecordMasks {
  std::uint64_t blanks = 0, commas = 0, others = 0;
};

RecordMasks masks_of(std::string_view record) {
  const char* const chunk = record.data();
  RecordMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * i));
    const auto eq = [&c](char x) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(x)); };
    const auto bits = [](__m128i v) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
    const int shift = 16 * i;
    m.blanks |= bits(_mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), eq('\r'))) << shift;
    m.commas |= bits(eq(',')) << shift;
    m.others |= bits(_mm_or_si128(_mm_or_si128(eq('\''), eq('"')), _mm_or_si128(eq('*'), eq('/'))))
                << shift;
  }
  // Only the record's own characters count.
  const std::uint64_t inside =
      record.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << record.size()) - 1;
  m.blanks &= inside;
  m.commas &= inside;
  m.others &= inside;
  return m;
}

// Assigns the value of `length` characters (at most 30) at `source` to the
// 30-character text `cell`, blank-padded; 32 characters must be readable at
// `source`.
inline void put_text30(char* cell, const char* source, std::size_t length) {
  const __m128i first = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i second = _mm_add_epi8(first, _mm_set1_epi8(14));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(length));
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto keep = [&](__m128i text, __m128i index) {
    const __m128i inside = _mm_cmplt_epi8(index, limit);
    return _mm_or_si128(_mm_and_si128(inside, text), _mm_andnot_si128(inside, blanks));
  };
  const __m128i a = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), first);
  const __m128i b = keep(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 14)), second);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + 14), b);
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

// The length of the 30-character text at `s` without its trailing blanks.
inline std::size_t trimmed_length30(const char* s) {
#if defined(__SSE2__)
  const __m128i blanks = _mm_set1_epi8(' ');
  const auto other = [&blanks](const char* at) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, blanks))) & 0xffffu;
  };
  // Bit i: character i is not a blank (the two loads overlap at 14 and 15).
  const std::uint32_t mask = other(s) | (other(s + 14) << 14);
  return mask == 0 ? 0 : static_cast<std::size_t>(32 - std::countl_zero(mask));
#else
  return text::trim_blanks(std::string_view(s, 30)).size();
#endif
}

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

}  // namespace

void ini() {
  std::int32_t n = 0;
  data(relema, sheader, n, kelvara_global::ttime);
}

void data(Table<double>& relema1, Table<text::FixedText<30>>& sidehead, std::int32_t& n1,
          std::int32_t& ttime) {
  using kelvara_read_nml::infile;

  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks to 100 characters where it is shown.
  std::string ifpath = kelvara_read_nml::data_path(infile, "_i.csv");
  if (ifpath.size() < shown_path_width) ifpath.resize(shown_path_width, ' ');

  run::Unit& unit = forcing_unit();
  if (unit.open_existing(ifpath) != 0) {
    text::FreeWrite w;
    text::free_write_begin(w, run::standard_output());
    text::free_write_text(w, "==============================");
    text::free_write_end(w);
    report_open_failure(ifpath);
    run::quiet_stop();
  }

  // Counting: one statement of one value per record that holds a value. A
  // record that settles its statement alone is counted here; any other goes
  // back to the unit and the general read takes the statement from it.
  text::FixedText<20> buf;
  n1 = 0;
  for (;;) {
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
  allocate(sidehead, rows, 2);
  allocate(relema1, rows, 4);

  if (unit.open_existing(ifpath) != 0) {
    report_open_failure(ifpath);
    run::quiet_stop();
  }

  // Second pass: six values per statement. The date and time texts of data
  // record k go to row k; its four numbers are converted in file order, the
  // first text that is no number ending the run with the conversion's report.
  // A value of at most 30 characters is converted as it stands: the text it
  // gives, blank-padded, holds nothing after it but blanks.
  const text::FixedText<30> unset("===");
  std::array<text::FixedText<30>, 6> e;
  SixValues six;
  for (std::int32_t i = 1; i <= n1; ++i) {
    std::string_view record;
    bool plain = false;
    if (unit.read_record(record) == 0) {
      plain = six_statement(record, six) == Plain::statement;
      if (!plain) unit.unread_record();
    }
    if (plain) {
      if (i <= 2) continue;
      const std::int32_t k = i - 2;
      for (std::int32_t j = 1; j <= 2; ++j) {
        const auto at = static_cast<std::size_t>(j - 1);
        text::FixedText<30>& cell = sidehead.at(k, j);
        const std::string_view value = six.value[at];
#if defined(__SSE2__)
        if (six.has_padded && !six.null[at] && value.size() <= text::FixedText<30>::length) {
          put_text30(cell.data(), value.data(), value.size());
          continue;
        }
#endif
        cell = six.null[at] ? unset.full() : value;
      }
      // The texts are looked at first and the quotients taken together; any
      // other text goes to the internal read, in order.
      std::array<PlainDecimal, 4> plain;
      for (std::size_t j = 0; j < 4; ++j) {
        if (!six.null[j + 2]) plain[j] = plain_decimal(six.value[j + 2]);
      }
      for (std::int32_t j = 1; j <= 4; ++j) {
        const auto at = static_cast<std::size_t>(j + 1);
        double& cell = relema1.at(k, j);
        if (plain[at - 2].ok) {
          cell = plain[at - 2].value();
          continue;
        }
        const std::string_view item =
            six.null[at] ? unset.full() : six.value[at].substr(0, text::FixedText<30>::length);
        text::free_read_real(item, cell);
      }
      continue;
    }
    for (auto& item : e) item = unset;
    text::free_read_texts(unit, {e[0].span(), e[1].span(), e[2].span(), e[3].span(),
                                 e[4].span(), e[5].span()});
    if (i <= 2) continue;
    const std::int32_t k = i - 2;
    sidehead.at(k, 1) = e[0];
    sidehead.at(k, 2) = e[1];
    for (std::int32_t j = 1; j <= 4; ++j) {
      text::free_read_real(e[static_cast<std::size_t>(j + 1)].full(), relema1.at(k, j));
    }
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
  constexpr std::size_t cell = text::FixedText<30>::length;
  const char* const date_text = sheader.at(step_temp, 1).data();
  const char* const time_text = sheader.at(step_temp, 2).data();
  const std::size_t date_length = trimmed_length30(date_text);
  static_assert(decltype(kelvara_global::date)::length == 40);
  static_assert(decltype(kelvara_global::ymd)::length == 10);
  static_assert(decltype(kelvara_global::time)::length == 8);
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
