// Microbenchmarks of the per-step work of a run: the results line, the step
// block of the run log, and the conversion of forcing values.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvara_log.h"
#include "output_csv.h"
#include "run/unit.h"
#include "text/fixed_text.h"
#include "text/free_read.h"

namespace {

// Units that write to /dev/null: only the building of the bytes is measured.
void open_sinks() {
  static bool done = false;
  if (done) return;
  done = true;
  output_csv::results_unit().create_replace("/dev/null");
  kelvara_log::log_unit().create_replace("/dev/null");
}

void BM_ResultsLine(benchmark::State& state) {
  open_sinks();
  output_csv::Results results;
  results.ini(1);
  const text::FixedText<10> ymd("2019-06-01");
  const text::FixedText<8> time("12:00");
  double g = 0.0;
  for (auto _ : state) {
    g += 1.0;
    const double mal = 1000.0 * (1.0 + g * 0.01);
    const double logistic = 1010.040016 + g;
    results.write(1, ymd.full(), time.full(),
                  {g, mal, mal * 1e-3, g, logistic, logistic * 1e-3, g, logistic, logistic * 1e-3, g,
                   logistic, logistic * 1e-3});
  }
}
BENCHMARK(BM_ResultsLine);

void BM_StepBlock(benchmark::State& state) {
  open_sinks();
  kelvara_log::StepBlock block;
  const std::string date = "2019-06-01 12:00                        ";
  std::int32_t step = 0;
  for (auto _ : state) {
    ++step;
    block.top();
    block.after_selection(step, date);
    block.after_models();
    block.after_results(step, date);
  }
}
BENCHMARK(BM_StepBlock);

void BM_ForcingConversion(benchmark::State& state) {
  // Four 30-character forcing texts of one record, as the reader converts them.
  const std::vector<std::string> texts = {"812.345", "-3.27", "412.50", "0.000125"};
  std::vector<std::string> padded;
  for (const auto& t : texts) padded.push_back(t + std::string(30 - t.size(), ' '));
  double out = 0.0;
  for (auto _ : state) {
    for (const auto& t : padded) {
      text::free_read_real(t, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_ForcingConversion);

}  // namespace

BENCHMARK_MAIN();
