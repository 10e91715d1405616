// The step block written from prepared bytes equals the free-form records it
// stands for.
#include "kelvara_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/unit.h"
#include "run_fixture.h"
#include "text/fixed_text.h"

namespace {

using kelvara_test::WorkDir;

// Runs one writer against a fresh log.txt and returns the bytes it left. Both writers go through
// the unit from log_unit(), so it is closed before the file is read back.
std::string written(const WorkDir& dir, void (*write)(std::int32_t, std::string_view), std::int32_t step,
                    std::string_view date) {
  run::Unit& unit = kelvara_log::log_unit();
  EXPECT_EQ(unit.create_replace((dir.path() / "log.txt").string()), 0);
  write(step, date);
  unit.close();
  return dir.read("log.txt");
}

// A new StepBlock for each call means that no field can be counted on from an earlier step; the
// test over many steps covers that.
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
      "2019-06-01 12:00", "", "=== 02:00", std::string(40, 'x'), std::string(40, '\0'), " 2019 06 01\t12:00"};
  for (const std::int32_t step : {1, 9, 10, 123456, 2147483647, 0, -2147483647 - 1}) {
    for (const auto& d : dates) {
      text::FixedText<40> date;
      date = d;
      // For this entry the assigned value gives way to a default-constructed FixedText, so the
      // untouched state is what both writers receive.
      if (d == std::string(40, '\0')) date = text::FixedText<40>{};
      EXPECT_EQ(written(dir, prepared, step, date.full()), written(dir, free_form, step, date.full()))
          << step << " [" << d << "]";
    }
  }
}

// One block over a run of steps counts its fields on from the last one: the
// carries through the nines and into a new digit, a jump back and forth, and
// the last steps before the largest integer.
TEST(StepBlock, CountedFieldsOverManyStepsMatchFreshOnes) {
  WorkDir dir;
  // The runs cross 9 to 10, 99 to 100, 999 to 1000, 9999 to 10000 and 999999999 to 1000000000. The
  // last list steps back by one (5, 4), leaves and re-enters the positive numbers, and ends at the
  // largest 32-bit value.
  std::vector<std::int32_t> steps;
  for (std::int32_t s = 1; s <= 1100; ++s) steps.push_back(s);
  for (std::int32_t s = 9995; s <= 10003; ++s) steps.push_back(s);
  for (std::int32_t s = 999999995; s <= 1000000003; ++s) steps.push_back(s);
  for (std::int32_t s : {5, 4, 99, 100, -1, 0, 1, 2147483645, 2147483646, 2147483647}) {
    steps.push_back(s);
  }
  const std::string date = "2019-06-01 12:00";
  run::Unit& unit = kelvara_log::log_unit();
  ASSERT_EQ(unit.create_replace((dir.path() / "log.txt").string()), 0);
  // This block must outlive the whole loop, because a new one for each step would leave the
  // counting untested.
  kelvara_log::StepBlock block;
  for (std::int32_t s : steps) {
    block.top();
    block.after_selection(s, date);
    block.after_models();
    block.after_results(s, date);
  }
  unit.close();
  // The second pass replaces the same log.txt, so the first result has to be read before the unit
  // is opened again.
  const std::string counted = dir.read("log.txt");
  ASSERT_EQ(unit.create_replace((dir.path() / "log.txt").string()), 0);
  for (std::int32_t s : steps) free_form(s, date);
  unit.close();
  EXPECT_EQ(counted, dir.read("log.txt"));
}

}  // namespace
