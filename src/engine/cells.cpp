// The models over forcing held in memory, series and metrics.
#include "engine/cells.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "forcing/step_row.h"
#include "kelvara_growth.h"
#include "output_csv.h"

namespace kelvara {
namespace {

// Runs the models in memory and hands back either whole series or a few summary numbers per run. A
// CellForcing checks and interleaves the inputs once; a CellSimulation then fixes which record
// feeds which step, so the step loops only look up a row, step the models and read their state.
// Batch calls number their runs, let threads draw those numbers from a shared counter, and give
// each run its own models and output slots, so no lock is needed. Column, cell and metric numbers
// are checked before the threads start.
constexpr std::int64_t seconds_per_day = 86400;
// 0001-01-01 and 10000-01-01 in days since 1970-01-01.
constexpr std::int64_t first_day = -719162;
// Exclusive bound: the constructor of CellForcing refuses day >= end_day, so 9999-12-31 is the
// last day accepted and date_text() keeps to four-digit years.
constexpr std::int64_t end_day = 2932897;

// Floors toward the earlier day, where plain integer division would round toward zero and put
// stamps just before 1970 on day 0. For -1 the sum is (1 + 86399) / 86400 = 1, giving day -1; for
// -86400 it is 172799 / 86400 = 1, again -1; -86401 gives -2.
std::int64_t day_of(std::int64_t seconds) {
  return seconds >= 0 ? seconds / seconds_per_day : -((-seconds + seconds_per_day - 1) / seconds_per_day);
}

// The bits of the models that `columns` need (1 << index in the model list).
unsigned models_of_columns(std::span<const std::size_t> columns) {
  unsigned which = 0;
  for (const std::size_t c : columns) {
    if (c >= output_csv::columns)
      throw std::out_of_range("results column " + std::to_string(c) + " does not exist");
    // Three consecutive columns belong to one model, so column 7 sets bit 2 (7 / 3). Columns of
    // the same model set the same bit, and duplicates do no harm.
    which |= 1u << (c / 3);
  }
  return which;
}

// The result is at least 1, even when there is no work or hardware_concurrency() answers 0 for
// unknown; share() relies on this when it reserves threads - 1. With 8 threads asked for and 3
// runs, it gives 3.
unsigned thread_count(unsigned threads, std::size_t work) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(work, 1)));
}

// Runs work(i) for every i below `count` on `threads` threads, each i once.
template <typename Work>
void share(std::size_t count, unsigned threads, const Work& work) {
  threads = thread_count(threads, count);
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    // The atomic increment gives each index to one thread only, and a thread that finishes early
    // simply draws the next one, so runs of uneven length balance themselves. Each thread stops at
    // its first index at or past `count`.
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  if (threads <= 1) {
    loop();
    return;
  }
  // Declared after `next` and `loop`, so it is destroyed first: the jthreads join there, before
  // the things they refer to go away. The calling thread works too, hence one thread fewer in the
  // pool.
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(loop);
  loop();
}

// What the metrics of one model keep while its series goes by.
struct Tally {
  // The starting values are also the answers for a run without steps: -1 for the step indices, 0
  // for the growth count and NaN for the reals.
  std::int32_t onset = -1;
  float peak_cells = std::numeric_limits<float>::quiet_NaN();
  std::int32_t peak_time = -1;
  float peak_biomass = std::numeric_limits<float>::quiet_NaN();
  std::int32_t growth = 0;
  float last_cells = std::numeric_limits<float>::quiet_NaN();
  float last_biomass = std::numeric_limits<float>::quiet_NaN();

  // Step `index` (from 0), after the model stepped: its printed values.
  void add(std::int32_t index, float cells, float biomass, bool advanced, double onset_level) {
    // The first step to reach the level wins, since onset is no longer negative afterwards. The
    // comparison is false for a NaN on either side, so such a step is never the onset.
    if (onset < 0 && static_cast<double>(cells) >= onset_level) onset = index;
    // The first of the largest: a later equal value keeps the earlier step;
    // NaN is never the largest.
    if (cells > peak_cells || (std::isnan(peak_cells) && !std::isnan(cells))) {
      peak_cells = cells;
      peak_time = index;
    }
    if (biomass > peak_biomass || (std::isnan(peak_biomass) && !std::isnan(biomass))) peak_biomass = biomass;
    if (advanced) ++growth;
    last_cells = cells;
    last_biomass = biomass;
  }
};

}  // namespace

CellForcing::CellForcing(std::vector<std::int64_t> seconds, std::size_t cells, std::span<const double> swe,
                         std::span<const double> sst, std::span<const double> swdown,
                         std::span<const double> snfall)
    : seconds_(std::move(seconds)), cells_(cells) {
  const std::size_t records = seconds_.size();
  // records() narrows the count to 32 bits, and steps are numbered in that type.
  if (records > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument("more records than a run has steps");
  for (const auto* q : {&swe, &sst, &swdown, &snfall}) {
    if (q->size() != cells * records)
      throw std::invalid_argument("each quantity needs cells x records values");
  }
  for (const std::int64_t s : seconds_) {
    const std::int64_t day = day_of(s);
    if (s % 60 != 0 || day < first_day || day >= end_day)
      throw std::invalid_argument("a time stamp is not a whole minute of the years 1 to 9999");
  }
  values_.resize(cells * records * 4);
  // Keeps the four values of a record side by side, in the order values() and the step loops
  // expect. With 3 records a cell, record 2 of cell 1 is i = 1 * 3 + 1 = 4 and fills elements 16
  // to 19.
  for (std::size_t i = 0; i < cells * records; ++i) {
    values_[4 * i] = swe[i];
    values_[4 * i + 1] = sst[i];
    values_[4 * i + 2] = swdown[i];
    values_[4 * i + 3] = snfall[i];
  }
}

std::string date_text(std::int64_t seconds) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day_of(seconds)}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

std::string time_text(std::int64_t seconds) {
  // Subtracting the floored day leaves 0 to 86399 seconds for stamps before 1970 as well: -60 lies
  // on day -1, leaving 86340 seconds, or 1439 minutes, which prints as 23:59.
  const std::int64_t minutes = (seconds - day_of(seconds) * seconds_per_day) / 60;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return text;
}

CellSimulation::CellSimulation(std::shared_ptr<const CellForcing> forcing, std::int32_t dtype,
                               std::int32_t cal_step)
    : forcing_(std::move(forcing)), dtype_(dtype), cal_step_(cal_step) {
  // A refusal of the settings as a whole is tested before any row is asked for.
  const forcing::RowMapping mapping(dtype, cal_step);
  if (!mapping.refusal().empty()) throw std::invalid_argument(mapping.refusal());
  // There are as many steps as records, though a step need not take the record of its own number.
  const std::int32_t steps = forcing_->records();
  rows_.resize(static_cast<std::size_t>(steps));
  for (std::int32_t step = 1; step <= steps; ++step) {
    const std::int32_t row = mapping.row(step);
    // CellForcing::values() does no range check, so the rows are tested here once and the step
    // loops can use them unchecked.
    const std::string refusal = forcing::row_refusal(row, steps);
    if (!refusal.empty()) throw std::invalid_argument("step " + std::to_string(step) + ": " + refusal);
    rows_[static_cast<std::size_t>(step - 1)] = row;
  }
}

namespace {
// Copies the values in step order, so record s of the result is what step s of the directory
// reads. The zero stamps pass the constructor's check as 1970-01-01 00:00, but they are
// placeholders: seconds() on such a simulation gives 0 and tells nothing about the step's date.
std::shared_ptr<const CellForcing> forcing_of(const Simulation& simulation) {
  const std::int32_t steps = simulation.steps();
  std::vector<double> q[4];
  for (auto& v : q) v.resize(static_cast<std::size_t>(steps));
  for (std::int32_t s = 1; s <= steps; ++s) {
    const auto values = simulation.step_values(s);
    for (std::size_t k = 0; k < 4; ++k) q[k][static_cast<std::size_t>(s - 1)] = values[k];
  }
  // A directory's steps are known by their texts: no stamps of their own.
  return std::make_shared<const CellForcing>(std::vector<std::int64_t>(static_cast<std::size_t>(steps), 0), 1,
                                             q[0], q[1], q[2], q[3]);
}
}  // namespace

// The steps are the directory's own (its rows already selected), one record each.
CellSimulation::CellSimulation(const Simulation& simulation) : forcing_(forcing_of(simulation)) {
  dtype_ = simulation.configuration().dtype;
  cal_step_ = simulation.configuration().cal_step;
  rows_.resize(static_cast<std::size_t>(simulation.steps()));
  // Step s takes record s + 1 counted from 1. Applying dtype and cal_step again would select rows
  // twice; here they are only kept for their accessors.
  for (std::size_t s = 0; s < rows_.size(); ++s) rows_[s] = static_cast<std::int32_t>(s + 1);
}

void CellSimulation::run_columns(std::size_t cell, const Parameters& parameters,
                                 std::span<const std::size_t> columns, std::span<float* const> out) const {
  if (out.size() != columns.size()) throw std::invalid_argument("one output a column");
  if (cell >= cells()) throw std::out_of_range("cell " + std::to_string(cell) + " does not exist");
  const unsigned which = models_of_columns(columns);
  // Fresh models for each call: their state carries from step to step, so steps must run in order,
  // and nothing carries over between runs.
  kelvara_growth::Models models(parameters);
  struct Source {
    const kelvara_global::ModelState* state;
    double kelvara_global::ModelState::*member;
    float* out;
  };
  std::vector<Source> sources;
  sources.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    constexpr double kelvara_global::ModelState::*members[] = {&kelvara_global::ModelState::grtime,
                                                               &kelvara_global::ModelState::cell,
                                                               &kelvara_global::ModelState::biomass};
    // Resolves the column once, outside the step loop: column 5 is model 1 (5 / 3) and biomass (5
    // % 3 = 2). The pointer leads into `models`, which therefore has to stay in place until the
    // loop ends.
    sources.push_back({&models.state(columns[k] / 3), members[columns[k] % 3], out[k]});
  }
  kelvara_global::StepForcing f;
  for (std::size_t s = 0; s < rows_.size(); ++s) {
    const double* const values = forcing_->values(cell, rows_[s]);
    f.swe = values[0];
    f.sst = values[1];
    f.swdown = values[2];
    f.snfall = values[3];
    models.step(f, which);
    // Rounds to nearest, ties to even, as the results table does.
    for (const Source& source : sources) source.out[s] = static_cast<float>(source.state->*source.member);
  }
}

void CellSimulation::run_many(std::span<const std::size_t> cells, std::span<const Parameters> sets,
                              std::span<const std::size_t> columns, float* out, unsigned threads) const {
  // Called for its range check alone. An exception that left a pool thread would end the process
  // through std::terminate, so columns and cells are checked on the calling thread first.
  models_of_columns(columns);
  for (const std::size_t c : cells) {
    if (c >= this->cells()) throw std::out_of_range("cell " + std::to_string(c) + " does not exist");
  }
  const std::size_t steps = rows_.size();
  const std::size_t runs = cells.size() * sets.size();
  share(runs, threads, [&](std::size_t i) {
    // Sets vary fastest: with 3 sets, run 5 is cell entry 1 and set 2. For 2 cells, 10 steps and k
    // = 1 its series starts at ((1 * 2 + 1) * 3 + 2) * 10 = 110. With no sets there are no runs,
    // so the division is never reached.
    const std::size_t c = i / sets.size(), m = i % sets.size();
    std::vector<float*> outs(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k)
      outs[k] = out + ((k * cells.size() + c) * sets.size() + m) * steps;
    run_columns(cells[c], sets[m], columns, outs);
  });
}

void CellSimulation::metrics(std::span<const std::size_t> cells, std::span<const Parameters> sets,
                             std::span<const MetricWanted> wanted, double onset_factor,
                             std::span<void* const> out, unsigned threads, bool paired) const {
  if (out.size() != wanted.size()) throw std::invalid_argument("one output a metric");
  if (paired && cells.size() != sets.size())
    throw std::invalid_argument("paired cells and sets differ in number");
  unsigned which = 0;
  for (const MetricWanted& w : wanted) {
    if (w.model >= kelvara_growth::Models::count)
      throw std::out_of_range("model " + std::to_string(w.model) + " does not exist");
    if (static_cast<std::size_t>(w.metric) >= metric_count) throw std::out_of_range("no such metric");
    // Several metrics of one model share its bit and later its one tally, so the model is stepped
    // once however many are wanted.
    which |= 1u << w.model;
  }
  for (const std::size_t c : cells) {
    if (c >= this->cells()) throw std::out_of_range("cell " + std::to_string(c) + " does not exist");
  }
  constexpr std::size_t models_count = kelvara_growth::Models::count;
  const std::size_t runs = paired ? sets.size() : cells.size() * sets.size();
  share(runs, threads, [&](std::size_t i) {
    // In a paired call one index picks both cell and set, so 4 cells with 4 sets make 4 runs, not
    // 16.
    const std::size_t c = paired ? i : i / sets.size(), m = paired ? i : i % sets.size();
    const Parameters& p = sets[m];
    const double onset_level = onset_factor * p.inalg_s;
    kelvara_growth::Models models(p);
    std::array<Tally, models_count> tallies{};
    kelvara_global::StepForcing f;
    for (std::size_t s = 0; s < rows_.size(); ++s) {
      const double* const values = forcing_->values(cells[c], rows_[s]);
      f.swe = values[0];
      f.sst = values[1];
      f.swdown = values[2];
      f.snfall = values[3];
      models.step(f, which);
      // The advance rule of step 1 of the models: snow present and warm
      // enough, and for XMD and XMDF daylight (a dilution afterwards does
      // not undo it).
      const bool snow = !(f.swe <= 0.0);
      const bool warm = snow && f.sst >= p.abstmp;
      const bool lit = warm && f.swdown > 0.0;
      const auto index = static_cast<std::int32_t>(s);
      for (std::size_t model = 0; model < models_count; ++model) {
        if (((which >> model) & 1u) == 0) continue;
        const kelvara_global::ModelState& state = models.state(model);
        // The state is narrowed to 32 bits first, so peaks and onset are judged on the values
        // run_columns() would give. With snow, sst equal to abstmp and swdown 0, the growth count
        // rises for models 0 and 1 but not for 2 and 3.
        tallies[model].add(index, static_cast<float>(state.cell), static_cast<float>(state.biomass),
                           model < 2 ? warm : lit, onset_level);
      }
    }
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const Tally& t = tallies[wanted[k].model];
      // Both pointers name the same array, and only the one matching the metric's type is written
      // through. The caller has to supply arrays as metric_is_integer() tells, since a void
      // pointer carries no type to check.
      float* const as_real = static_cast<float*>(out[k]);
      std::int32_t* const as_integer = static_cast<std::int32_t*>(out[k]);
      switch (wanted[k].metric) {
        case Metric::onset_time:
          as_integer[i] = t.onset;
          break;
        case Metric::peak_cells:
          as_real[i] = t.peak_cells;
          break;
        case Metric::peak_time:
          as_integer[i] = t.peak_time;
          break;
        case Metric::peak_biomass:
          as_real[i] = t.peak_biomass;
          break;
        case Metric::growth_steps:
          as_integer[i] = t.growth;
          break;
        case Metric::last_cells:
          as_real[i] = t.last_cells;
          break;
        case Metric::last_biomass:
          as_real[i] = t.last_biomass;
          break;
      }
    }
  });
}

}  // namespace kelvara
