// Speed of loading a forcing file: both passes of the reader over a
// generated hourly record of 10^5 steps, per record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "input_csv.h"
#include "kelvara_read_nml.h"

namespace {

namespace fs = std::filesystem;

constexpr int records = 100000;

// A forcing file in the layout of the project's generator: two header
// records, then date, time and four numbers of fixed decimals per hour.
const fs::path& forcing_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kelvara-forcing-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::ofstream out(d / "bench_i.csv", std::ios::binary);
    out << "date,time,swe,sst,swdown,snfall\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n";
    char line[128];
    for (int i = 0; i < records; ++i) {
      const int day = i / 24, hour = i % 24;
      std::snprintf(line, sizeof line, "2019-%02d-%02d,%02d:00,%.3f,%.2f,%.2f,%.6f\n", 1 + day / 28 % 12,
                    1 + day % 28, hour, 900.0 - i * 0.001, -10.0 + (i % 97) * 0.17,
                    hour > 6 && hour < 18 ? 350.0 + (i % 13) * 7.25 : 0.0, i % 29 == 0 ? 0.000125 : 0.0);
      out << line;
    }
    return d;
  }();
  return dir;
}

void BM_ForcingLoad(benchmark::State& state) {
  kelvara_read_nml::Configuration config;
  config.infile = forcing_dir().string();
  config.fname = "bench";
  for (auto _ : state) {
    input_csv::Table<double> relema;
    input_csv::TextPairTable sheader;
    std::int32_t n1 = 0, ttime = 0;
    input_csv::data(config, relema, sheader, n1, ttime);
    benchmark::DoNotOptimize(relema.cells.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * records);
}
BENCHMARK(BM_ForcingLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(forcing_dir(), ignored);
  return 0;
}
