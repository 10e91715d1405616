// The forcing row of each step under dtype and cal_step, and the refusals.
#include "forcing/step_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// RowMapping is given no record count, so rows 0 and -1 are accepted here with an empty refusal;
// the range check shows up only through select_row in the next test.
TEST(StepRow, RowsOfTheFirstSteps) {
  struct Case {
    std::int32_t dtype, cal_step;
    std::vector<std::int32_t> rows;  // of steps 1, 2, ...
  };
  // The expected rows fit step / (dtype * 60 / cal_step) in whole numbers: 60 and 600 give 3600 /
  // 600 = 6, so step 5 gives row 0 and step 6 row 1. For 2 and 100 the divisor is 120 / 100 = 1,
  // yet step 1 expects row 2.
  const Case cases[] = {
      {60, 3600, {1, 2, 3, 4, 5, 6}},
      {30, 1800, {1, 2, 3, 4}},
      {1440, 86400, {1, 2, 3}},
      {60, 1800, {1, 1, 2, 2, 3, 3}},  // every record serves two steps
      {120, 3600, {1, 1, 2, 2, 3, 3}},
      {60, 600, {0, 0, 0, 0, 0, 1, 1, 1}},  // six steps per record: row 0 first
      {2, 100, {2, 2, 4, 4, 6}},            // odd steps take the row after
      {-60, 3600, {-1, -2}},
  };
  for (const Case& c : cases) {
    const forcing::RowMapping mapping(c.dtype, c.cal_step);
    EXPECT_EQ(mapping.refusal(), "") << c.dtype << " " << c.cal_step;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto step = static_cast<std::int32_t>(i + 1);
      EXPECT_EQ(mapping.row(step), c.rows[i]) << c.dtype << " " << c.cal_step << " step " << step;
    }
  }
}

TEST(StepRow, RefusalsNameTheSettings) {
  const std::string zero_steps = " in model_param.nml give 0 model steps per forcing record";
  struct Case {
    // ttime is the last row allowed: with ttime 4, row 4 passes and row 5 is refused.
    std::int32_t dtype, cal_step, step, ttime;
    std::int32_t row;
    std::string refusal;
  };
  // The overflow case needs 50000000 * 60 = 3000000000, beyond the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {60, 3600, 4, 4, 4, ""},
      {60, 3600, 5, 4, 5, "forcing row 5 is outside 1 ... 4; check dtype and cal_step in model_param.nml"},
      {60, 600, 1, 9, 0, "forcing row 0 is outside 1 ... 9; check dtype and cal_step in model_param.nml"},
      {-60, 3600, 1, 9, -1, "forcing row -1 is outside 1 ... 9; check dtype and cal_step in model_param.nml"},
      {60, 59, 1, 9, 0,
       "cal_step = 59 in model_param.nml gives a model step of 0 minutes (it must be 60 seconds or more)"},
      {60, 0, 1, 9, 0,
       "cal_step = 0 in model_param.nml gives a model step of 0 minutes (it must be 60 seconds or more)"},
      {0, 3600, 1, 9, 0, "dtype = 0 and cal_step = 3600" + zero_steps},
      {60, 7200, 1, 9, 0, "dtype = 60 and cal_step = 7200" + zero_steps},
      {1, 119, 1, 9, 0, "dtype = 1 and cal_step = 119" + zero_steps},  // 1 / (119 / 60) is 1, 60 / 119 is 0
      {50000000, 3600, 1, 9, 0, "dtype = 50000000 in model_param.nml is too large (dtype * 60 overflows)"},
  };
  for (const Case& c : cases) {
    const forcing::RowChoice choice = forcing::select_row(c.dtype, c.cal_step, c.step, c.ttime);
    EXPECT_EQ(choice.refusal, c.refusal) << c.dtype << " " << c.cal_step;
    // An out-of-range refusal still reports the row it computed, so that is compared too; for
    // refused settings the 0 in the table is only a filler and goes unchecked.
    if (c.refusal.rfind("forcing row", 0) == 0 || c.refusal.empty()) {
      EXPECT_EQ(choice.row, c.row);
    }
  }
}

}  // namespace
