// The engine on forcing held in memory: values converted by forcing_values()
// and written as the shortest texts of those numbers (as kelvara-forcing
// writes them) give a run of that forcing file the same numbers; many cells
// on many threads equal each cell alone; the rounding by hand.
#include "engine/cells.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include "engine/forcing_values.h"
#include "run_fixture.h"

namespace {

using kelvara_test::WorkDir;

const kelvara::Parameters parameters{1000.0, 0.05, 1.0e6, 1.0e-6, 0.0};

// The shortest text that reads back as `value`.
std::string shortest(double value) {
  // Shortest round-trip text of a double has at most 24 characters, as in
  // -2.2250738585072014e-308, so 32 always suffice and the error code needs no test. to_chars
  // writes no terminating zero, hence the string is built from the two pointers.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// One time axis serves all cells. Each q[k] holds whole cells one after another, so record r of
// cell c is at c * records + r; with 300 records, record 5 of cell 2 is at 605.
struct Series {
  std::vector<std::int64_t> seconds;
  std::vector<double> q[4];
};

// Worked-out values of `cells` cells: temperatures from K about the melting
// point, short-wave with twilight values, swe with bare ground, snowfall;
// each column of each cell converted by forcing_values().
Series series(std::size_t cells, std::size_t records, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Series s;
  for (std::size_t r = 0; r < records; ++r)
    s.seconds.push_back(1559347200 + static_cast<std::int64_t>(r) * 3600);
  const double terms[4] = {0.0, 273.15, 0.0, 0.0};
  for (std::size_t c = 0; c < cells; ++c) {
    std::vector<double> v[4];
    for (std::size_t r = 0; r < records; ++r) {
      // One draw per record steers all four quantities, so their special cases coincide: u = 0.1
      // gives zero swe, a temperature at the melting point and a 1e-11 short-wave value together,
      // while u = 0.95 gives snowfall.
      const double u = unit(random);
      v[0].push_back(u < 0.15 ? 0.0 : 40.0 * unit(random));
      // Doubles near 273.15 lie about 5.7e-14 apart and the offset stays within 5e-14, so the
      // first branch leaves either 0 or one such spacing of either sign. The other branch runs
      // from -5.15 to 0.85.
      v[1].push_back((u < 0.5 ? 273.15 + 1e-13 * (unit(random) - 0.5) : 268.0 + 6.0 * unit(random)) - 273.15);
      v[2].push_back(u < 0.3 ? 1e-11 : u < 0.6 ? 0.0 : 800.0 * unit(random));
      v[3].push_back(u > 0.9 ? 3e-4 * unit(random) : 0.0);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      std::vector<double> out(records);
      kelvara::forcing_values(v[k], terms[k], out);
      s.q[k].insert(s.q[k].end(), out.begin(), out.end());
    }
  }
  return s;
}

// The same numbers take two ways: straight from memory through run_many(), and as text through
// forcing files that Simulation::load() reads, one directory per cell. Both must give the same
// bits for every column, cell, set and step.
TEST(CellSimulation, EqualsARunOfTheForcingFileOfTheSameValues) {
  constexpr std::size_t cells = 3, records = 300;
  const Series s = series(cells, records, 34);
  auto forcing =
      std::make_shared<const kelvara::CellForcing>(s.seconds, cells, s.q[0], s.q[1], s.q[2], s.q[3]);
  const kelvara::CellSimulation held(forcing, 60, 3600);
  // A step of 3600 s matches the hourly records, one step each. The buffer below is sized by
  // records, so a different step count must end the test here.
  ASSERT_EQ(held.steps(), static_cast<std::int32_t>(records));
  EXPECT_EQ(kelvara::date_text(held.seconds(1)), "2019-06-01");
  EXPECT_EQ(kelvara::time_text(held.seconds(2)), "01:00");
  std::vector<std::size_t> columns(output_csv::columns);
  for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = c;
  const std::vector<kelvara::Parameters> sets{parameters, {250.0, 0.3, 4e5, 2e-6, -0.5}};
  // Out of order on purpose of the check: results are placed by position in this list, not by cell
  // number, so k and cell must be kept apart below.
  const std::vector<std::size_t> all{2, 0, 1};
  std::vector<float> many(columns.size() * all.size() * sets.size() * records);
  held.run_many(all, sets, columns, many.data(), 4);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::size_t cell = all[k];
    WorkDir dir;
    dir.write("file_path.nml", "&FPATH FNAME='site', INFILE='./forcing', OUTFILE='./output' /\n");
    dir.write("model_param.nml", "&MPARA DTYPE = 60, CAL_STEP = 3600 /\n");
    std::string text = "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n";
    for (std::size_t r = 0; r < records; ++r) {
      text += kelvara::date_text(s.seconds[r]) + "," + kelvara::time_text(s.seconds[r]);
      for (std::size_t q = 0; q < 4; ++q) text += "," + shortest(s.q[q][cell * records + r]);
      text += "\n";
    }
    dir.write("forcing/site_i.csv", text);
    const kelvara::Simulation on_disk = kelvara::Simulation::load(dir.path().string());
    for (std::size_t m = 0; m < sets.size(); ++m) {
      const kelvara::Results expected = on_disk.run(sets[m]);
      for (std::size_t c = 0; c < columns.size(); ++c) {
        for (std::size_t r = 0; r < records; ++r) {
          // Layout from the outside in: column, position in the cell list, set, step. With 3
          // cells, 2 sets and 300 records, c = 1, k = 2, m = 1, r = 5 gives ((1 * 3 + 2) * 2 + 1)
          // * 300 + 5 = 3305.
          const float got = many[((c * all.size() + k) * sets.size() + m) * records + r];
          // Comparing bits tells -0 from 0 and lets a NaN match the same NaN, neither of which ==
          // on floats would do.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected.column(c)[r]))
              << "cell " << cell << " set " << m << " column " << c << " step " << r + 1;
        }
      }
    }
  }
}

TEST(CellSimulation, MetricsOnManyThreadsEqualOneThread) {
  constexpr std::size_t cells = 40, records = 200;
  const Series s = series(cells, records, 5);
  auto forcing =
      std::make_shared<const kelvara::CellForcing>(s.seconds, cells, s.q[0], s.q[1], s.q[2], s.q[3]);
  const kelvara::CellSimulation held(forcing, 60, 3600);
  std::vector<std::size_t> all(cells);
  for (std::size_t c = 0; c < cells; ++c) all[c] = c;
  const std::vector<kelvara::Parameters> sets{parameters, {1000.0, 0.2, 1e6, 1e-6, -1.0}};
  std::vector<kelvara::MetricWanted> wanted;
  for (std::size_t m = 0; m < kelvara::metric_count; ++m)
    for (std::size_t model = 0; model < 4; ++model)
      wanted.push_back({static_cast<kelvara::Metric>(m), model});
  // Metrics come out as float or 32-bit integers; taking both as 32-bit words lets one container
  // hold them and makes the final comparison one of bits.
  const auto run = [&](unsigned threads) {
    std::vector<std::vector<std::uint32_t>> out(wanted.size(),
                                                std::vector<std::uint32_t>(cells * sets.size()));
    std::vector<void*> outs;
    // The reference matters: a copy's data() would dangle once the loop moved on.
    for (auto& o : out) outs.push_back(o.data());
    held.metrics(all, sets, wanted, 10.0, outs, threads);
    return out;
  };
  EXPECT_EQ(run(1), run(7));
}

TEST(CellSimulation, SettingsThatGiveAStepNoRecordAreRefused) {
  const Series s = series(1, 10, 1);
  // Built outside the EXPECT_THROW lines, so an exception caught there can come only from the
  // simulation's constructor.
  auto forcing = std::make_shared<const kelvara::CellForcing>(s.seconds, 1, s.q[0], s.q[1], s.q[2], s.q[3]);
  EXPECT_THROW(kelvara::CellSimulation(forcing, 60, 0), std::invalid_argument);
  EXPECT_THROW(kelvara::CellSimulation(forcing, 60, 600), std::invalid_argument);  // step 1 takes row 0
  const kelvara::CellSimulation halves(forcing, 60, 1800);                         // each record two steps
  EXPECT_EQ(halves.seconds(3), halves.seconds(4));
}

TEST(ForcingValues, RoundingAndDecimalsByHand) {
  // (value, decimals, rounded)
  const struct {
    // Ties go to the even digit: 0.125 at 2 decimals is 12.5 hundredths and gives 0.12, 0.375 is
    // 37.5 and gives 0.38. Both values are exact in binary, so these are true ties.
    double value;
    int decimals;
    double rounded;
  } cases[] = {{2.5, 0, 2.0},      {3.5, 0, 4.0},      {0.125, 2, 0.12},       {0.375, 2, 0.38},
               {-0.001, 0, 0.0},   {-0.001, 2, 0.0},   {1e-11, 9, 0.0},        {273.15 - 273.15, 9, 0.0},
               {1e-11, 22, 1e-11}, {5e-324, 300, 0.0}, {INFINITY, 3, INFINITY}};
  for (const auto& c : cases) {
    const double got = kelvara::forcing_rounded(c.value, c.decimals);
    EXPECT_EQ(got, c.rounded) << c.value << " to " << c.decimals;
    // -0.0 == 0.0 holds, so the comparison above cannot see a negative zero; the sign bit can.
    EXPECT_FALSE(std::signbit(got) && got == 0.0) << c.value;
  }
  EXPECT_TRUE(std::isnan(kelvara::forcing_rounded(NAN, 4)));
  // 300 decimals are accepted in the table above; 301 is the first count refused.
  EXPECT_THROW(kelvara::forcing_rounded(1.0, 301), std::out_of_range);
  // (terms, values, decimals)
  const std::vector<double> celsius{-30.0, 5.0}, small{0.004, 0.0001}, zero{0.0}, with_nan{NAN, 12.0};
  // These counts amount to twelve significant digits of the largest magnitude, the term included:
  // 273.15 has three before the point and gets 9, 12.0 has two and gets 10, 0.004 starts at the
  // third decimal and gets 14. The NaN does not affect the count.
  EXPECT_EQ(kelvara::forcing_decimals(273.15, celsius), 9);
  EXPECT_EQ(kelvara::forcing_decimals(0.0, small), 14);
  EXPECT_EQ(kelvara::forcing_decimals(0.0, zero), 0);
  EXPECT_EQ(kelvara::forcing_decimals(0.0, with_nan), 10);
}

}  // namespace
