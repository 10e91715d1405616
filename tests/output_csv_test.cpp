// Blank removal of the results lines, and the results lines themselves.
#include "output_csv.h"
#include "kelvara_growth.h"
#include "output_csv_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kelvara_global.h"
#include "run/unit.h"
#include "run_fixture.h"
#include "text/fixed_text.h"
#include "text/free_write.h"

namespace {

TEST(Delspace, RemovesEveryBlankAndPads) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" 2019 06 01 ,  1.000000    ", "20190601,1.000000" + std::string(10, ' ')},
      {"a\tb c", "a\tbc "},
      {"", ""},
      {"    ", "    "},
      {std::string("x\0 y", 4), std::string("x\0y ", 4)},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    output_csv::delspace(std::span<char>(s.data(), s.size()));
    EXPECT_EQ(s, c.out);
  }
}

// The line of one step as the free-form write into the 512-character buffer
// and the blank removal give it.
std::string free_form_line(std::string_view ymd, std::string_view time, const double (&v)[12]) {
  text::FixedText<512> linebuf;
  text::FreeWrite w;
  text::free_write_begin(w, linebuf.span());
  text::free_write_text(w, ymd);
  text::free_write_text(w, ",");
  text::free_write_text(w, time);
  for (int j = 0; j < 12; ++j) {
    text::free_write_text(w, ",");
    text::free_write_real4(w, static_cast<float>(v[j]));
  }
  text::free_write_end(w);
  output_csv::delspace(linebuf.span());
  return std::string(linebuf.trimmed()) + "\n";
}

// Steps whose values repeat, change in their last bit, change sign at zero,
// or are NaNs of other payloads and values beyond the 32-bit range: a column
// that keeps its bits keeps its text, and every other value gets its own.
TEST(ResultsLines, EqualTheFreeFormLinesStepAfterStep) {
  const double nan1 = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
  const double nan2 = -std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double above = static_cast<double>(FLT_MAX) * 2;
  const double steps[][12] = {
      {0, 1000, 1, 0, 1000, 1, 0, 1000, 1, 0, 1000, 1},
      {0, 1000, 1, 0, 1000, 1, 0, 1000, 1, 0, 1000, 1},
      {-0.0, 1010.0502, 1.0100502, 1, 1010.04, 1.01004, 1, 1010.04, 1.01004, 1, 1010.04, 1.01004},
      {-0.0, std::nextafter(1010.0502f, 2000.0f), 1.0100502, 1, 1010.04, 1.01004, 1, 1010.04, 1.01004, 1,
       1010.04, 1.01004},
      {nan1, nan2, inf, -inf, above, -above, 9999999, 1e7, 0.09999999, 0.05, 1e-45, -1e10},
      {nan2, nan1, -inf, inf, -above, above, 1e7, 9999999, 0.05, 0.09999999, -1e10, 1e-45},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 1},
  };
  const char* const dates[][2] = {
      {"2019-06-01", "12:00"},   {"2019 06 1", "13:00   "}, {"2019-06-01", "1 4:00"}, {"", ""},
      {"2019-06-01", "\t15:00"}, {"20190601  ", "16:00"},   {"2019-06-02", "00:00"}};
  kelvara_test::WorkDir dir;
  run::Unit& unit = output_csv::results_unit();
  ASSERT_EQ(unit.create_replace((dir.path() / "out.csv").string()), 0);
  const auto steps_count = static_cast<std::int32_t>(std::size(steps));
  output_csv::Results results;
  results.ini(steps_count);
  std::string expected;
  for (std::int32_t i = 1; i <= steps_count; ++i) {
    const double(&v)[12] = steps[i - 1];
    const text::FixedText<10> ymd(dates[i - 1][0]);
    const text::FixedText<8> time(dates[i - 1][1]);
    output_csv::ResultsRow row;
    std::copy(std::begin(v), std::end(v), row.begin());
    results.write(i, ymd.full(), time.full(), row);
    expected += free_form_line(ymd.full(), time.full(), v);
    EXPECT_EQ(
        std::bit_cast<std::uint32_t>(
            results.table().values[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(steps_count)]),
        std::bit_cast<std::uint32_t>(static_cast<float>(v[1])));
  }
  unit.close();
  EXPECT_EQ(dir.read("out.csv"), expected);
  EXPECT_EQ(kelvara_test::lines_of(expected)[1],
            "2019061,13:00,0.0000000E+00,1000.000,1.000000,0.0000000E+00,1000.000,1.000000,"
            "0.0000000E+00,1000.000,1.000000,0.0000000E+00,1000.000,1.000000");
}

// The statement of the results columns and the list of models agree: the
// date and the time, then each model's growth time, cells and biomass, in
// the order the models run, under the names of the header line.
TEST(ResultsColumns, StatementFollowsTheModelsInOrder) {
  const auto& c = output_csv::results_columns;
  ASSERT_EQ(c.size(), 2 + 3 * kelvara_growth::Models::count);
  EXPECT_EQ(c[0].name, "ymd");
  EXPECT_EQ(c[1].name, "time");
  const char* const quantities[] = {"grtime", "cell", "biomass"};
  for (std::size_t m = 0; m < kelvara_growth::Models::count; ++m) {
    for (std::size_t q = 0; q < 3; ++q) {
      EXPECT_EQ(c[2 + 3 * m + q].model, kelvara_growth::Models::names[m]);
      EXPECT_EQ(c[2 + 3 * m + q].quantity, quantities[q]);
    }
  }
  EXPECT_EQ(c[2].name, "gt-mal[hour-1]");
  EXPECT_EQ(c[13].name, "bio-XMDF[uL*m-2]");
  EXPECT_EQ(c[13].unit, "uL*m-2");
}

// The values of the models come out model by model, each as growth time,
// cells and biomass; a model left out of a step keeps its state.
TEST(ModelSet, ValuesAndSelectedSteps) {
  kelvara_read_nml::ModelParameters p{100.0, 0.5, 1000.0, 2.0, 0.0};
  kelvara_growth::Models models(p);
  kelvara_global::StepForcing f;
  f.swe = 1.0;
  f.sst = 1.0;
  f.swdown = 0.0;           // night: XMD and XMDF do not grow
  models.step(f, 0b0001u);  // mal only
  auto v = models.values();
  EXPECT_EQ(v[0], 1.0);      // one hour of growth
  EXPECT_EQ(v[3], 0.0);      // XM did not step
  EXPECT_EQ(v[4], -9999.0);  // its cells still the value before a first step
  models.step(f);
  v = models.values();
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(v[3], 1.0);
  EXPECT_EQ(v[6], 0.0);  // XMD: no daylight
  EXPECT_EQ(v[9], 0.0);  // XMDF
  EXPECT_EQ(&models.state(1), &models.state(1));
  EXPECT_EQ(models.state(0).grtime, 2.0);
}

}  // namespace

namespace {

// A short text without its blanks, by each version, for every place of
// blanks in texts of 8, 10 and 16 characters.
template <std::size_t N>
void expect_short_texts_without_blanks() {
  using Put = char* (*)(char*, std::string_view);
  std::vector<std::pair<const char*, Put>> versions = {
      {"portable", output_csv::put_short_without_blanks_portable<N>},
      {"selected", output_csv::put_short_without_blanks<N>}};
#if defined(__SSE2__)
  versions.push_back({"SSE2", output_csv::put_short_without_blanks_sse2<N>});
#endif
  for (unsigned blanks = 0; blanks < (1u << N); ++blanks) {
    std::string item(16, '\0');
    std::string want;
    for (std::size_t i = 0; i < N; ++i) {
      item[i] = (blanks >> i & 1u) != 0 ? ' ' : static_cast<char>('0' + i);
      if (item[i] != ' ') want.push_back(item[i]);
    }
    for (const auto& [name, put] : versions) {
      char out[32];
      std::memset(out, '#', sizeof out);
      const char* end = put(out, std::string_view(item.data(), N));
      ASSERT_EQ(std::string(out, static_cast<std::size_t>(end - out)), want)
          << name << " N " << N << " " << blanks;
    }
  }
}

TEST(ResultsLines, ShortTextsWithoutBlanksByEveryVersion) {
  expect_short_texts_without_blanks<8>();
  expect_short_texts_without_blanks<10>();
  expect_short_texts_without_blanks<16>();
}

}  // namespace
