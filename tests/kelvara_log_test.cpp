// The step block written from prepared bytes equals the free-form records it
// stands for.
#include "kelvara_log.h"

#include <gtest/gtest.h>

#include <string>

#include "run/unit.h"
#include "run_fixture.h"
#include "text/fixed_text.h"

namespace {

using kelvara_test::WorkDir;

std::string written(const WorkDir& dir, void (*write)(std::int32_t, std::string_view),
                    std::int32_t step, std::string_view date) {
  run::Unit& unit = kelvara_log::log_unit();
  EXPECT_EQ(unit.create_replace((dir.path() / "log.txt").string()), 0);
  write(step, date);
  unit.close();
  return dir.read("log.txt");
}

void prepared(std::int32_t step, std::string_view date) {
  kelvara_log::StepBlock block;
  block.top();
  block.after_selection(step, date);
  block.after_models();
  block.after_results(step, date);
}

void free_form(std::int32_t step, std::string_view date) {
  using kelvara_log::log;
  log(std::string(43, '-'));
  log("start step = ", step);
  log("time = ", date);
  log(std::string(44, '='));
  log("6.1 algal abundance calculation (snow)");
  log(std::string(44, '='));
  log("7. wirte output data");
  log("end step = ", step);
  log("time = ", date);
}

TEST(StepBlock, SameBytesAsTheFreeFormRecords) {
  WorkDir dir;
  const std::string dates[] = {
      "2019-06-01 12:00", "", "=== 02:00", std::string(40, 'x'), std::string(40, '\0'),
      " 2019 06 01\t12:00"};
  for (const std::int32_t step : {1, 9, 10, 123456, 2147483647, 0, -2147483647 - 1}) {
    for (const auto& d : dates) {
      text::FixedText<40> date;
      date = d;
      if (d == std::string(40, '\0')) date = text::FixedText<40>{};
      EXPECT_EQ(written(dir, prepared, step, date.full()),
                written(dir, free_form, step, date.full()))
          << step << " [" << d << "]";
    }
  }
}

}  // namespace
