// The run log "log.txt": unit 16 and its free-form records, with the records
// of the step block prepared as bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace run {
class Unit;
}

namespace kelvara_log {

// Unit 16, the run log of the calling thread's run; created and closed by
// the run driver.
run::Unit& log_unit();

// One free-form record of the run log: a text item, two text items, a text
// and a 32-bit integer, or a text and a 64-bit real.
void log(std::string_view a);
void log(std::string_view a, std::string_view b);
void log(std::string_view a, std::int32_t value);
void log(std::string_view a, double value);

// The records of the step block have a fixed layout: a text item that fits
// the record behind its leading blank, then a 12-character integer field or
// the 40 characters of the date. They are prepared as the bytes those
// free-form records give, built in place in the run log's pending output, and
// written in four pieces, each before the stage that could end the run: S1;
// S2 to S5; S6 and S7; S8 and S9.
class StepBlock {
 public:
  void top();
  void after_selection(std::int32_t step, std::string_view date);
  void after_models();
  void after_results(std::int32_t step, std::string_view date);

 private:
  // Places "<label><step field>\n time = <date>\n" at `out`, then `tail`;
  // returns the end of what was placed.
  char* numbered_and_dated(char* out, std::string_view label, std::int32_t step, std::string_view date,
                           std::string_view tail);
  // The 12-character field of `step`: the last field again, or the last one
  // counted on by one, or a fresh one.
  const char* step_field(std::int32_t step) {
    if (have_last_ && step == last_step_) return field_;
    // Nine steps in ten only the last digit counts on.
    char& last = field_[sizeof field_ - 1];
    if (have_last_ && last_step_ >= 0 && std::int64_t{step} == std::int64_t{last_step_} + 1 && last >= '0' &&
        last < '9') {
      ++last;
      last_step_ = step;
      return field_;
    }
    return counted_or_fresh_field(step);
  }
  // The field of a step that counts on past a 9, or of any other step.
  const char* counted_or_fresh_field(std::int32_t step);

  run::Unit& unit_ = log_unit();
  std::int32_t last_step_ = 0;
  bool have_last_ = false;
  char field_[12] = {};
};

}  // namespace kelvara_log
