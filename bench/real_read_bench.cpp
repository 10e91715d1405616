// Speed of the internal real read on forcing texts, beside the C library's strtod on the same texts.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "text/free_read.h"

namespace {

// Typical numeric texts of a forcing file, blank-padded to 30 characters.
const std::vector<std::string>& texts() {
  // Built on the first call and kept until exit, so the references that the benchmarks hold stay
  // valid.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> values = {"123.4",  "-2.5",  "0.0001", "1.5E+03", "0.0",
                                       "-12.75", "350.2", "0.35",   "271.15",  "1013"};
    for (auto& v : values) v.resize(30, ' ');
    return values;
  }();
  return all;
}

void free_read_real(benchmark::State& state) {
  const auto& all = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    double value = 0.0;
    text::free_read_real(all[i], value);
    benchmark::DoNotOptimize(value);
    // Ten texts are no power of two, so the index wraps by a comparison; the other loops here do
    // the same and carry the same small cost.
    if (++i == all.size()) i = 0;
  }
}
BENCHMARK(free_read_real);

void convert_real_field(benchmark::State& state) {
  std::vector<std::string> fields;
  // The padding is cut before the timed loop, so this measures the conversion without the search
  // for the field's end. Each text is shorter than 30 characters, so find always meets a blank.
  for (const auto& t : texts()) fields.push_back(t.substr(0, t.find(' ')));
  std::size_t i = 0;
  for (auto _ : state) {
    double value = 0.0;
    benchmark::DoNotOptimize(text::convert_real_field(fields[i], value));
    benchmark::DoNotOptimize(value);
    if (++i == fields.size()) i = 0;
  }
}
BENCHMARK(convert_real_field);

// The floor: the standard conversion alone on the fields already cut.
void from_chars_alone(benchmark::State& state) {
  std::vector<std::string> fields;
  for (const auto& t : texts()) fields.push_back(t.substr(0, t.find(' ')));
  std::size_t i = 0;
  for (auto _ : state) {
    double value = 0.0;
    const std::string& f = fields[i];
    // from_chars takes neither leading blanks nor a leading plus sign, and the fields have
    // neither; the plus in the exponent of 1.5E+03 is accepted.
    std::from_chars(f.data(), f.data() + f.size(), value);
    benchmark::DoNotOptimize(value);
    if (++i == fields.size()) i = 0;
  }
}
BENCHMARK(from_chars_alone);

void strtod_same_texts(benchmark::State& state) {
  const auto& all = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // strtod stops at the first blank after the number, so it doesn't walk through the padding.
    double value = std::strtod(all[i].c_str(), nullptr);
    benchmark::DoNotOptimize(value);
    if (++i == all.size()) i = 0;
  }
}
BENCHMARK(strtod_same_texts);

// Prints the usual table and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The bare function name carries no suffix for repetitions or aggregates, so all the runs of
      // a benchmark share the key that main asks for.
      const std::string& name = run.run_name.function_name;
      // Median aggregates come only with repetitions. They are kept apart from the single runs, so
      // that time_of can prefer them whatever the order of the reports.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times[name] = run.GetAdjustedRealTime();
      }
    }
  }
  // The median of repetitions where there are some, else the single run.
  double time_of(const std::string& name) const {
    if (const auto m = median.find(name); m != median.end()) return m->second;
    const auto t = times.find(name);
    // Zero stands for a benchmark that did not run, and main tests for it.
    return t != times.end() ? t->second : 0.0;
  }
  std::map<std::string, double> median;
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.time_of("strtod_same_texts");
  // These names must equal the registered function names, or their lines are silently left out.
  for (const char* name : {"free_read_real", "convert_real_field", "from_chars_alone"}) {
    const double time = reporter.time_of(name);
    // The test skips filtered-out benchmarks and keeps the division from a zero time. With 80 ns
    // for strtod and 20 ns for the other, the line shows 4.00x.
    if (base > 0 && time > 0) std::printf("strtod / %s: %.2fx\n", name, base / time);
  }
  benchmark::Shutdown();
  return 0;
}
