// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "forcing/load.h"
#include "forcing/step_row.h"
#include "kelvara_global.h"
#include "kelvara_read_nml.h"
#include "run/endings.h"

namespace input_csv {

TextPairTable sheader;
Table<double> relema;

namespace {

// The width below which a joined path is padded with blanks where it is shown.
constexpr std::size_t shown_path_width = 100;

}  // namespace

void ini() {
  std::int32_t n = 0;
  data(relema, sheader, n, kelvara_global::ttime);
}

void data(Table<double>& relema1, TextPairTable& sidehead, std::int32_t& n1, std::int32_t& ttime) {
  // The path: trimmed infile, "/", trimmed fname, "_i.csv"; never cut, and
  // padded with blanks to 100 characters where it is shown.
  std::string ifpath = kelvara_read_nml::data_path(kelvara_read_nml::infile, "_i.csv");
  if (ifpath.size() < shown_path_width) ifpath.resize(shown_path_width, ' ');
  forcing::load(ifpath, relema1, sidehead, n1);
  ttime = n1 - 2;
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
  static forcing::RowMapping mapping(dtype, cal_step);
  if (mapping.dtype() != dtype || mapping.cal_step() != cal_step) mapping = forcing::RowMapping(dtype, cal_step);
  if (!mapping.refusal().empty()) refuse(mapping.refusal());
  const std::int32_t step_temp = mapping.row(step);
  if (step_temp < 1 || step_temp > kelvara_global::ttime) refuse(forcing::row_refusal(step_temp, kelvara_global::ttime));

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
