// Paired metrics of forcing held in memory: cell i run with set i alone gives
// what the same cell and set give among all cells x all sets, on any number
// of threads; cells and sets of different numbers are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/cells.h"

namespace {

TEST(CellSimulationPaired, IsTheDiagonalOfCellsBySets) {
  constexpr std::size_t cells = 4, records = 200;
  std::mt19937_64 random(38);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::int64_t> seconds;
  for (std::size_t r = 0; r < records; ++r)
    seconds.push_back(1559347200 + static_cast<std::int64_t>(r) * 3600);
  std::vector<double> q[4];
  for (std::size_t i = 0; i < cells * records; ++i) {
    const double u = unit(random);
    q[0].push_back(u < 0.1 ? 0.0 : 500.0);                 // swe, bare now and then
    q[1].push_back(u < 0.5 ? 0.0 : -3.0 * unit(random));   // sst at and below 0 degC
    q[2].push_back(u < 0.3 ? 0.0 : 400.0 * unit(random));  // swdown, dark now and then
    q[3].push_back(u > 0.95 ? 2e-4 : 0.0);                 // snowfall
  }
  auto forcing = std::make_shared<const kelvara::CellForcing>(seconds, cells, q[0], q[1], q[2], q[3]);
  const kelvara::CellSimulation held(forcing, 60, 3600);
  const std::vector<kelvara::Parameters> sets{{1000.0, 0.05, 1e6, 1e-6, 0.0},
                                              {300.0, 0.2, 4e5, 2e-6, -1.0},
                                              {2000.0, 0.1, 1e7, 1e-6, -0.5},
                                              {800.0, 0.3, 2e6, 3e-6, -2.0}};
  const std::vector<std::size_t> order{3, 1, 0, 2};
  const std::vector<kelvara::MetricWanted> wanted{
      {kelvara::Metric::peak_cells, 3}, {kelvara::Metric::onset_time, 2}, {kelvara::Metric::growth_steps, 0}};
  std::vector<float> all_peak(cells * sets.size()), peak(cells);
  std::vector<std::int32_t> all_onset(cells * sets.size()), onset(cells), all_growth(cells * sets.size()),
      growth(cells);
  const std::vector<void*> all_out{all_peak.data(), all_onset.data(), all_growth.data()};
  held.metrics(order, sets, wanted, 10.0, all_out, 2);
  for (const unsigned threads : {1u, 3u}) {
    const std::vector<void*> out{peak.data(), onset.data(), growth.data()};
    held.metrics(order, sets, wanted, 10.0, out, threads, true);
    for (std::size_t i = 0; i < cells; ++i) {
      const std::size_t diagonal = i * sets.size() + i;
      EXPECT_EQ(peak[i], all_peak[diagonal]) << i;
      EXPECT_EQ(onset[i], all_onset[diagonal]) << i;
      EXPECT_EQ(growth[i], all_growth[diagonal]) << i;
    }
  }
  const std::vector<std::size_t> three{0, 1, 2};
  const std::vector<void*> out{peak.data(), onset.data(), growth.data()};
  EXPECT_THROW(held.metrics(three, sets, wanted, 10.0, out, 1, true), std::invalid_argument);
}

}  // namespace
