// Speed of the real number fields of free-form output against the C library's
// printf on the same values, per magnitude band, with a side-by-side summary.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/free_write.h"

namespace {

// Each loop steps its index with (i + 1) & (set_size - 1), which wraps without a division: 4095 +
// 1 = 4096, and 4096 & 4095 is 0. With a size that is not a power of two the mask would skip
// values.
constexpr std::size_t set_size = 4096;  // a power of two

// The name is both a part of the benchmark names and the key by which main finds the times again,
// so it must be unique. The bounds must be positive, since values() takes their logarithms.
struct Band {
  const char* name;
  double low, high;  // magnitudes drawn log-uniformly in [low, high)
};

// Magnitude bands: both forms, both signs, the 32-bit range end to end.
constexpr Band bands[] = {
    {"tiny_1e-40_1e-20", 1e-40, 1e-20}, {"small_1e-6_0.1", 1e-6, 0.1}, {"unit_0.1_10", 0.1, 10.0},
    {"fixed_10_1e7", 10.0, 1e7},        {"large_1e7_1e12", 1e7, 1e12}, {"huge_1e20_3e38", 1e20, 3e38},
    {"mixed_1e-3_1e10", 1e-3, 1e10},
};

template <typename T>
std::vector<T> values(const Band& band) {
  // The seed is fixed, so the benchmarks of one band and type all time the same values, and their
  // ratios compare like with like.
  std::mt19937_64 random(12345);
  // Drawing the exponent evenly gives every decade the same share: in the band from 1e-3 to 1e10
  // each of the 13 decades gets about a thirteenth of the values. Drawing the value itself would
  // put nearly all of them in the top decade.
  std::uniform_real_distribution<double> exponent(std::log10(band.low), std::log10(band.high));
  std::vector<T> out(set_size);
  for (std::size_t i = 0; i < set_size; ++i) {
    const double v = std::pow(10.0, exponent(random));
    // Indices 3, 7, 11 and so on are negative, 1024 of the 4096. As floats, values near 1e-40 are
    // subnormal, while 3e38 still lies below the largest finite float.
    out[i] = static_cast<T>(i % 4 == 3 ? -v : v);
  }
  return out;
}

void real4_field(benchmark::State& state, const Band* band) {
  const std::vector<float> xs = values<float>(*band);
  char out[16];
  std::size_t i = 0;
  for (auto _ : state) {
    text::format_real4_field(xs[i], out);
    // The pair makes the bytes in out count as used, so that the compiler can't drop the
    // formatting whose result nobody reads.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (set_size - 1);
  }
}

void real4_general_entry(benchmark::State& state, const Band* band) {
  const std::vector<float> xs = values<float>(*band);
  char out[16];
  std::size_t i = 0;
  for (auto _ : state) {
    // The same floats as in real4_field, widened to double, so the two rows of a band differ only
    // in the function called.
    text::format_real_field(static_cast<double>(xs[i]), 15, 7, 2, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (set_size - 1);
  }
}

void real4_snprintf(benchmark::State& state, const Band* band) {
  const std::vector<float> xs = values<float>(*band);
  // The longest text, such as -3.0000000E+38, has 14 characters and a terminator.
  char out[32];
  std::size_t i = 0;
  for (auto _ : state) {
    std::snprintf(out, sizeof out, "%.7E", static_cast<double>(xs[i]));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (set_size - 1);
  }
}

void real8_field(benchmark::State& state, const Band* band) {
  const std::vector<double> xs = values<double>(*band);
  char out[24];
  std::size_t i = 0;
  for (auto _ : state) {
    text::format_real_field(xs[i], 24, 15, 3, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (set_size - 1);
  }
}

void real8_snprintf(benchmark::State& state, const Band* band) {
  const std::vector<double> xs = values<double>(*band);
  char out[40];
  std::size_t i = 0;
  for (auto _ : state) {
    std::snprintf(out, sizeof out, "%.15E", xs[i]);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) & (set_size - 1);
  }
}

// Twelve 32-bit fields, as one results line holds.
void results_line_fields(benchmark::State& state) {
  // The index picks the mixed band by its position in bands; a change to the order of that table
  // changes what this measures.
  const std::vector<float> xs = values<float>(bands[6]);
  char out[12 * 15];
  std::size_t i = 0;
  for (auto _ : state) {
    // The fields lie 15 characters apart and fill the 180 bytes exactly, the last starting at 165.
    // The mask is needed inside the loop too, because 4096 is no multiple of 12: from i = 4092, j
    // = 4 reads index 0.
    for (int j = 0; j < 12; ++j) text::format_real4_field(xs[(i + j) & (set_size - 1)], out + 15 * j);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 12) & (set_size - 1);
  }
}

// One whole results line: the free-form write of date, time and twelve
// 32-bit reals into the 512-character buffer.
void results_line_write(benchmark::State& state) {
  const std::vector<float> xs = values<float>(bands[6]);
  std::array<char, 512> linebuf;
  const std::string_view ymd = "2019-06-01", time = "12:00   ";
  std::size_t i = 0;
  for (auto _ : state) {
    text::FreeWrite w;
    text::free_write_begin(w, std::span<char>(linebuf));
    text::free_write_text(w, ymd);
    text::free_write_text(w, ",");
    text::free_write_text(w, time);
    text::free_write_text(w, ",");
    for (std::size_t j = 0; j < 12; ++j) {
      if (j > 0) text::free_write_text(w, ",");
      text::free_write_real4(w, xs[(i + j) & (set_size - 1)]);
    }
    text::free_write_end(w);
    benchmark::DoNotOptimize(linebuf);
    benchmark::ClobberMemory();
    i = (i + 12) & (set_size - 1);
  }
}

// Collects the time per call of every run for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates are left out, and with repetitions the last one overwrites those before it. The
      // time is per iteration in the run's time unit, nanoseconds by default.
      if (run.run_type == Run::RT_Iteration) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Band& band : bands) {
    const std::string b = band.name;
    // The loop variable must stay a reference: &band is used only when the benchmarks run, after
    // this loop, and so has to point into the static table and not at a copy. The names are
    // spelled again in the summary below and must match there.
    benchmark::RegisterBenchmark(("real4/field/" + b).c_str(), real4_field, &band);
    benchmark::RegisterBenchmark(("real4/general/" + b).c_str(), real4_general_entry, &band);
    benchmark::RegisterBenchmark(("real4/snprintf/" + b).c_str(), real4_snprintf, &band);
  }
  for (const Band& band : bands) {
    const std::string b = band.name;
    benchmark::RegisterBenchmark(("real8/field/" + b).c_str(), real8_field, &band);
    benchmark::RegisterBenchmark(("real8/snprintf/" + b).c_str(), real8_snprintf, &band);
  }
  benchmark::RegisterBenchmark("results_line/12_real4_fields", results_line_fields);
  benchmark::RegisterBenchmark("results_line/free_write_512", results_line_write);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nns per value (snprintf \"%%.7E\" for 32-bit, \"%%.15E\" for 64-bit)\n");
  std::printf("%-20s %12s %12s %12s %8s   %12s %12s %8s\n", "band", "real4 field", "general", "snprintf",
              "ratio", "real8 field", "snprintf", "ratio");
  for (const Band& band : bands) {
    const std::string b = band.name;
    const auto get = [&](const std::string& name) {
      const auto it = collector.ns.find(name);
      // A benchmark left out by a filter on the command line has no entry. NAN then carries
      // through the ratio and prints as nan, while the other columns stay usable.
      return it == collector.ns.end() ? NAN : it->second;
    };
    const double f4 = get("real4/field/" + b), g4 = get("real4/general/" + b),
                 s4 = get("real4/snprintf/" + b);
    const double f8 = get("real8/field/" + b), s8 = get("real8/snprintf/" + b);
    // The ratio is the snprintf time over the field time, so 60 ns against 12 ns prints 5.0x, and
    // above 1 the field writer is faster. The general entry's time is shown but enters no ratio.
    std::printf("%-20s %12.1f %12.1f %12.1f %7.1fx   %12.1f %12.1f %7.1fx\n", band.name, f4, g4, s4, s4 / f4,
                f8, s8, s8 / f8);
  }
  return 0;
}
