// The models over forcing held in memory: many cells (a cell is one forcing
// series) that share their time stamps, each run for many parameter sets,
// giving either the model columns step by step or summaries of the series
// (the bloom metrics) without keeping the series.
//
// The values given are the numbers the models see: forcing_values()
// (engine/forcing_values.h) turns worked-out values into them, exactly as a
// run reads them from the forcing file that kelvara-forcing writes. Nothing
// here changes after construction: every call may run on many threads at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kelvara {

// The four forcing values of `cells` cells at `records` records each, with
// the time stamp of each record.
class CellForcing {
 public:
  // `seconds`: each record's time stamp, in seconds since 1970-01-01 00:00
  // of the forcing's own clock (whole minutes, years 1 to 9999); `swe`,
  // `sst`, `swdown` and `snfall`: cells x records values each, cell by cell
  // (value of record r of cell c at c * records + r). Throws
  // std::invalid_argument when the sizes do not agree or a stamp is not a
  // whole minute of those years.
  CellForcing(std::vector<std::int64_t> seconds, std::size_t cells, std::span<const double> swe,
              std::span<const double> sst, std::span<const double> swdown, std::span<const double> snfall);

  std::size_t cells() const { return cells_; }
  std::int32_t records() const { return static_cast<std::int32_t>(seconds_.size()); }
  std::int64_t seconds(std::int32_t record) const {
    return seconds_.at(static_cast<std::size_t>(record - 1));
  }
  // The four values (swe, sst, swdown, snfall) of record `record` (1 ...
  // records()) of cell `cell` (0 ... cells() - 1).
  const double* values(std::size_t cell, std::int32_t record) const {
    return &values_[(cell * seconds_.size() + static_cast<std::size_t>(record - 1)) * 4];
  }

 private:
  std::vector<std::int64_t> seconds_;
  std::size_t cells_;
  std::vector<double> values_;  // cell by cell, record by record, the four values together
};

// The date text (YYYY-MM-DD) and the time text (HH:MM) of a time stamp, as
// kelvara-forcing writes them into the forcing file.
std::string date_text(std::int64_t seconds);
std::string time_text(std::int64_t seconds);

// A summary of one model's series over a run.
enum class Metric {
  onset_time,    // the first step whose printed cells reach the onset level; -1 when none does
  peak_cells,    // the largest printed cells (NaN only when every value is NaN or the run has no step)
  peak_time,     // the first step that prints peak_cells; -1 when none does
  peak_biomass,  // the largest printed biomass
  growth_steps,  // the steps on which the model's growth time advances by its rule
  last_cells,    // the printed cells of the last step (NaN for a run of no step)
  last_biomass,  // the printed biomass of the last step
};
inline constexpr std::size_t metric_count = 7;
// The metrics' names, in the order of Metric.
inline constexpr std::string_view metric_names[metric_count] = {
    "onset_time", "peak_cells", "peak_time", "peak_biomass", "growth_steps", "last_cells", "last_biomass"};
// Whether the metric is a count or a step index (a 32-bit integer), not a
// 32-bit real.
constexpr bool metric_is_integer(Metric m) {
  return m == Metric::onset_time || m == Metric::peak_time || m == Metric::growth_steps;
}

// One metric of one model (0 mal, 1 XM, 2 XMD, 3 XMDF).
struct MetricWanted {
  Metric metric;
  std::size_t model;
};

// The models over a CellForcing, with the steps of a run: step s takes the
// record that dtype (minutes between records) and cal_step (seconds per
// step) give it, as in a run of a working directory.
class CellSimulation {
 public:
  // Throws std::invalid_argument, with the run's reason, when the settings
  // map no step to a record or a step to a record beyond the forcing.
  CellSimulation(std::shared_ptr<const CellForcing> forcing, std::int32_t dtype, std::int32_t cal_step);
  // The forcing of a loaded working directory as one cell, with its steps.
  explicit CellSimulation(const Simulation& simulation);

  std::size_t cells() const { return forcing_->cells(); }
  std::int32_t steps() const { return static_cast<std::int32_t>(rows_.size()); }
  std::int32_t dtype() const { return dtype_; }
  std::int32_t cal_step() const { return cal_step_; }
  // The time stamp of step `step` (1 ... steps()): its record's.
  std::int64_t seconds(std::int32_t step) const {
    return forcing_->seconds(rows_.at(static_cast<std::size_t>(step - 1)));
  }

  // As Simulation::run_columns, for cell `cell` (below cells(); else
  // std::out_of_range).
  void run_columns(std::size_t cell, const Parameters& parameters, std::span<const std::size_t> columns,
                   std::span<float* const> out) const;
  // Every set of `sets` on every cell of `cells`, on up to `threads` threads
  // (0: one per core): the values of columns[k] for cells[c] and sets[m] at
  // step s go to out[((k * cells.size() + c) * sets.size() + m) * steps() + s - 1].
  void run_many(std::span<const std::size_t> cells, std::span<const Parameters> sets,
                std::span<const std::size_t> columns, float* out, unsigned threads) const;
  // The metrics `wanted` for every set on every cell, on up to `threads`
  // threads: metric k for cells[c] and sets[m] goes to element c *
  // sets.size() + m of out[k], a std::int32_t array for the integer metrics
  // and a float array for the others. The onset level is `onset_factor` x
  // INALG_S of the set, in 64-bit reals, which the printed cells (the 32-bit
  // value, widened) are compared with. Only the models that `wanted` names
  // are run. Throws std::out_of_range for a model or a cell beyond them.
  // With `paired`, cells[i] runs with sets[i] alone (one forcing copy a set:
  // cells and sets of one length, else std::invalid_argument), and the
  // metrics of that run go to element i.
  void metrics(std::span<const std::size_t> cells, std::span<const Parameters> sets,
               std::span<const MetricWanted> wanted, double onset_factor, std::span<void* const> out,
               unsigned threads, bool paired = false) const;

 private:
  std::shared_ptr<const CellForcing> forcing_;
  std::int32_t dtype_ = 0, cal_step_ = 0;
  std::vector<std::int32_t> rows_;  // the record of each step
};

}  // namespace kelvara
