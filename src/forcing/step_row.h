// The forcing row of each step: the arithmetic that maps a step number to a
// row of the forcing tables under the settings dtype (minutes between
// forcing records) and cal_step (seconds per model step), and the settings
// and rows it refuses.
#pragma once

#include <cstdint>
#include <string>

namespace forcing {

// The mapping of steps to rows for one pair of settings, checked once.
// With step_minutes = cal_step / 60, conv_step = dtype / step_minutes steps
// share a record; a step s whose remainder s % conv_step is 1 takes row
// (s + 1) / per_record, any other s / per_record, where per_record =
// (dtype * 60) / cal_step (signed 32-bit arithmetic, truncating divisions).
class RowMapping {
 public:
  // The mapping of `dtype` and `cal_step`. Settings that would divide by
  // zero or overflow give a mapping that refuses every step (see refusal()).
  RowMapping(std::int32_t dtype, std::int32_t cal_step);

  std::int32_t dtype() const { return dtype_; }
  std::int32_t cal_step() const { return cal_step_; }
  // Empty when the settings map steps to rows; otherwise why they cannot,
  // naming the settings and model_param.nml.
  const std::string& refusal() const { return refusal_; }
  // The row of `step`, for a mapping without refusal. The row may lie
  // outside the table (row_refusal() says so).
  std::int32_t row(std::int32_t step) const {
    // Division by one is the value itself, and its remainder zero.
    const auto quotient = [](std::int64_t a, std::int32_t b) { return b == 1 ? a : a / b; };
    if ((conv_step_ == 1 ? 0 : step % conv_step_) == 1) {
      return static_cast<std::int32_t>(quotient(static_cast<std::int64_t>(step) + 1, per_record_));
    }
    return static_cast<std::int32_t>(quotient(step, per_record_));
  }

 private:
  std::int32_t dtype_, cal_step_;
  std::int32_t conv_step_ = 1, per_record_ = 1;
  std::string refusal_;
};

// Empty when `row` is a row of a table of `ttime` data rows (1 ... ttime);
// otherwise why the step cannot take it, naming the settings.
std::string row_refusal(std::int32_t row, std::int32_t ttime);

// The choice for one step: its row, or (refusal not empty) the reason why the
// settings give it none.
struct RowChoice {
  std::int32_t row = 0;
  std::string refusal;
};

// The row of step `step` of a run over `ttime` data rows under `dtype` and
// `cal_step`, or the refusal that ends the run at that step; the whole
// message of the run is "Error! step " + step + ": " + refusal.
RowChoice select_row(std::int32_t dtype, std::int32_t cal_step, std::int32_t step, std::int32_t ttime);

}  // namespace forcing
