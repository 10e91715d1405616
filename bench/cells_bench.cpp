// The bloom metrics of many cells in memory against a plain loop of the same
// four models over the same cells and steps on one thread, keeping only the
// peak of each model's printed cells.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/cells.h"
#include "kelvara_growth.h"

namespace {

// With 720 steps a cell, each quantity holds 2000 * 720 = 1,440,000 values, stored one whole cell
// after another.
constexpr std::size_t cells = 2000;
constexpr std::size_t steps = 720;

struct Case {
  std::vector<std::int64_t> seconds;
  // Value s of a cell sits at cell * steps + s; the order is swe, sst, swdown, snfall, which the
  // engine's constructor and the plain loop both rely on.
  std::vector<double> q[4];
};

// A month of hourly forcing for each cell: snow, temperatures about zero
// that differ from cell to cell, daylight from 06:00 to 18:00, some snowfall.
const Case& month() {
  // Built on the first call and then shared, so both benchmarks read identical input and generate
  // it outside their timed loops.
  static const Case c = [] {
    Case out;
    for (std::size_t s = 0; s < steps; ++s)
      out.seconds.push_back(1559347200 + static_cast<std::int64_t>(s) * 3600);
    for (std::size_t cell = 0; cell < cells; ++cell) {
      for (std::size_t s = 0; s < steps; ++s) {
        const double hour = static_cast<double>(s % 24);
        out.q[0].push_back(200.0);
        // The sine's argument runs on from one cell to the next, shifting each by 0.72 radians;
        // values stay within -2.5 to 1.5, at two decimals.
        out.q[1].push_back(
            std::round((std::sin(0.001 * static_cast<double>(cell * steps + s)) * 2.0 - 0.5) * 100) / 100);
        out.q[2].push_back(hour >= 6 && hour < 18 ? 400.0 : 0.0);
        // Cell 0 gets snowfall at steps 0, 61, 122; cell 1 at 60, 121.
        out.q[3].push_back((s + cell) % 61 == 0 ? 2e-4 : 0.0);
      }
    }
    return out;
  }();
  return c;
}

const kelvara::Parameters parameters{1000.0, 0.01, 1e6, 1e-6, -1.0};

void EngineMetricsOneThread(benchmark::State& state) {
  const Case& c = month();
  auto forcing =
      std::make_shared<const kelvara::CellForcing>(c.seconds, cells, c.q[0], c.q[1], c.q[2], c.q[3]);
  const kelvara::CellSimulation sim(forcing, 60, 3600);
  std::vector<std::size_t> all(cells);
  for (std::size_t i = 0; i < cells; ++i) all[i] = i;
  const std::vector<kelvara::Parameters> sets{parameters};
  std::vector<kelvara::MetricWanted> wanted;
  for (std::size_t model = 0; model < 4; ++model) wanted.push_back({kelvara::Metric::peak_cells, model});
  // One row per wanted metric, with one value per cell because there is a single parameter set.
  std::vector<std::vector<float>> out(wanted.size(), std::vector<float>(cells));
  std::vector<void*> outs;
  // These pointers go into the rows of out, which must not be resized from here on.
  for (auto& o : out) outs.push_back(o.data());
  for (auto _ : state) {
    sim.metrics(all, sets, wanted, 10.0, outs, 1);
    benchmark::DoNotOptimize(out[0].data());
  }
  // The inverted rate is time per unit of work: 5,760,000 model cell-steps an iteration, so 5.76
  // ms would show as 1 ns.
  state.counters["ns per model cell-step"] =
      benchmark::Counter(static_cast<double>(cells * steps * 4),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(EngineMetricsOneThread)->Unit(benchmark::kMillisecond);

void PlainLoopOneThread(benchmark::State& state) {
  const Case& c = month();
  std::vector<float> peak(cells * 4);
  for (auto _ : state) {
    for (std::size_t cell = 0; cell < cells; ++cell) {
      // Models carry state from step to step, so each cell needs a fresh set.
      kelvara_growth::Models models(parameters);
      float best[4] = {-1, -1, -1, -1};
      kelvara_global::StepForcing f;
      for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t i = cell * steps + s;
        f.swe = c.q[0][i];
        f.sst = c.q[1][i];
        f.swdown = c.q[2][i];
        f.snfall = c.q[3][i];
        models.step(f);
        // Narrowed to float before comparing, since the engine's peaks are 32-bit too.
        for (std::size_t m = 0; m < 4; ++m)
          best[m] = std::max(best[m], static_cast<float>(models.state(m).cell));
      }
      for (std::size_t m = 0; m < 4; ++m) peak[cell * 4 + m] = best[m];
    }
    benchmark::DoNotOptimize(peak.data());
  }
  state.counters["ns per model cell-step"] =
      benchmark::Counter(static_cast<double>(cells * steps * 4),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(PlainLoopOneThread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
