// The engine's many-set runs against the arithmetic alone: a plain loop of
// the same model updates over the same steps, on a year of hourly forcing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "kelvara_growth.h"

namespace {

constexpr int year = 8760;

// A working directory with a year of hourly forcing: days of snow with
// daylight from 06:00 to 18:00 and temperatures around zero.
const std::string& year_directory() {
  static const std::string dir = [] {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "kelvara-engine-bench";
    std::filesystem::create_directories(root / "forcing");
    std::filesystem::create_directories(root / "output");
    std::ofstream(root / "file_path.nml") << "&FPATH FNAME='y', INFILE='./forcing', OUTFILE='./output' /\n";
    std::ofstream(root / "model_param.nml") << "&MPARA DTYPE=60, CAL_STEP=3600, INALG_S=1000, GRALG_S=0.01, "
                                               "CAPALG_S=1e6, VOLALG_S=1e-6, ABSTMP=0 /\n";
    std::ofstream forcing(root / "forcing" / "y_i.csv");
    forcing << "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n";
    for (int h = 0; h < year; ++h) {
      const int hour = h % 24;
      const double sst = std::sin(h * 0.0007) * 3.0 - 0.5 * std::cos(hour * 0.26);
      forcing << "2019-01-01," << hour << ":00," << (h % 2000 < 1700 ? 300 : 0) << "," << sst << ","
              << (hour >= 6 && hour < 18 ? 400 : 0) << "," << (h % 97 == 0 ? 2e-4 : 0.0) << "\n";
    }
    return root.string();
  }();
  return dir;
}

const kelvara::Simulation& year_simulation() {
  static const kelvara::Simulation s = kelvara::Simulation::load(year_directory());
  return s;
}

std::vector<kelvara::Parameters> sets_of(std::size_t count) {
  std::vector<kelvara::Parameters> sets(count, year_simulation().configuration().parameters);
  for (std::size_t m = 0; m < count; ++m) sets[m].gralg_s = 0.001 + 1e-5 * static_cast<double>(m);
  return sets;
}

// The arithmetic alone: XM stepped over the year's forcing values for each
// set, its cells rounded to 32 bits into a row, on one thread.
void PlainLoopOneColumn(benchmark::State& state) {
  // The forcing values of every step, laid out as the models read them.
  std::vector<kelvara_global::StepForcing> steps(year);
  {
    std::ifstream in(std::filesystem::path(year_directory()) / "forcing" / "y_i.csv");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    for (auto& f : steps) {
      std::getline(in, line);
      double v[4];
      std::size_t at = line.find(',', line.find(',') + 1) + 1;
      for (double& x : v) {
        x = std::strtod(line.c_str() + at, nullptr);
        at = line.find(',', at) + 1;
      }
      f.swe = v[0];
      f.sst = v[1];
      f.swdown = v[2];
      f.snfall = v[3];
    }
  }
  const auto sets = sets_of(static_cast<std::size_t>(state.range(0)));
  std::vector<float> out(year);
  for (auto _ : state) {
    for (const auto& p : sets) {
      kelvara_growth::Xm xm(p);
      for (int s = 0; s < year; ++s) {
        xm.step(steps[static_cast<std::size_t>(s)]);
        out[static_cast<std::size_t>(s)] = static_cast<float>(xm.state().cell);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * year);
}

// The engine: the same column for the same sets, on `threads` threads.
void RunManyOneColumn(benchmark::State& state) {
  const auto sets = sets_of(static_cast<std::size_t>(state.range(0)));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const std::vector<std::size_t> column{4};  // cl-XM
  std::vector<float> out(sets.size() * year);
  for (auto _ : state) {
    year_simulation().run_many(sets, column, out.data(), threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * year);
}

}  // namespace

BENCHMARK(PlainLoopOneColumn)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RunManyOneColumn)
    ->ArgsProduct({{1000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
