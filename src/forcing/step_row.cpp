// The forcing row of each step, and the settings and rows it refuses.
#include "forcing/step_row.h"

#include <limits>

namespace forcing {

RowMapping::RowMapping(std::int32_t dtype, std::int32_t cal_step) : dtype_(dtype), cal_step_(cal_step) {
  const std::int32_t step_minutes = cal_step / 60;
  // Truncation makes every cal_step from -59 to 59 zero minutes, and the division of dtype below
  // needs a nonzero divisor.
  if (step_minutes == 0) {
    refusal_ = "cal_step = " + std::to_string(cal_step) +
               " in model_param.nml gives a model step of 0 minutes (it must be 60 seconds or more)";
    return;
  }
  const std::int64_t dtype_seconds = static_cast<std::int64_t>(dtype) * 60;
  if (dtype_seconds > std::numeric_limits<std::int32_t>::max() ||
      dtype_seconds < std::numeric_limits<std::int32_t>::min()) {
    refusal_ = "dtype = " + std::to_string(dtype) + " in model_param.nml is too large (dtype * 60 overflows)";
    return;
  }
  // For dtype 60 and cal_step 1800 both quotients are 2 (60 / 30 and 3600 / 1800): steps 1 and 2
  // take row 1, step 3 takes row 2.
  conv_step_ = dtype / step_minutes;
  per_record_ = static_cast<std::int32_t>(dtype_seconds) / cal_step;
  // Either quotient can be 0 alone: dtype 1 with cal_step 119 gives 1 / 1 = 1 here but 60 / 119 =
  // 0 per record.
  if (conv_step_ == 0 || per_record_ == 0) {
    refusal_ = "dtype = " + std::to_string(dtype) + " and cal_step = " + std::to_string(cal_step) +
               " in model_param.nml give 0 model steps per forcing record";
    // Divisors of one keep row() free of a division by zero even on a refused mapping.
    conv_step_ = per_record_ = 1;
  }
}

std::string row_refusal(std::int32_t row, std::int32_t ttime) {
  if (row >= 1 && row <= ttime) return {};
  return "forcing row " + std::to_string(row) + " is outside 1 ... " + std::to_string(ttime) +
         "; check dtype and cal_step in model_param.nml";
}

RowChoice select_row(std::int32_t dtype, std::int32_t cal_step, std::int32_t step, std::int32_t ttime) {
  const RowMapping mapping(dtype, cal_step);
  if (!mapping.refusal().empty()) return {0, mapping.refusal()};
  const std::int32_t row = mapping.row(step);
  // A row outside the table is still returned beside its refusal, so the refusal decides, not the
  // row.
  return {row, row_refusal(row, ttime)};
}

}  // namespace forcing
