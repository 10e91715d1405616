// The run log's records: free-form records onto unit 16, and the step block
// from prepared bytes.
#include "kelvara_log.h"

#include "run/unit.h"
#include "text/free_write.h"

namespace kelvara_log {

run::Unit& log_unit() {
  static run::Unit unit(run::unit_run_log);
  return unit;
}

namespace {

void put(text::FreeWrite& w, std::string_view item) { text::free_write_text(w, item); }
void put(text::FreeWrite& w, std::int32_t item) { text::free_write_integer(w, item); }
void put(text::FreeWrite& w, double item) { text::free_write_real8(w, item); }

// One free-form record of the given items onto the run log.
template <typename... Items>
void record(const Items&... items) {
  text::FreeWrite w;
  text::free_write_begin(w, log_unit());
  (put(w, items), ...);
  text::free_write_end(w);
}

}  // namespace

void log(std::string_view a) { record(a); }
void log(std::string_view a, std::string_view b) { record(a, b); }
void log(std::string_view a, std::int32_t value) { record(a, value); }
void log(std::string_view a, double value) { record(a, value); }

void StepBlock::top() { log_unit().write_bytes(" -------------------------------------------\n"); }

void StepBlock::after_selection(std::int32_t step, std::string_view date) {
  bytes_.clear();
  numbered(" start step = ", step);
  dated(date);
  bytes_.append(
      " ============================================\n"
      " 6.1 algal abundance calculation (snow)\n");
  log_unit().write_bytes(bytes_);
}

void StepBlock::after_models() {
  log_unit().write_bytes(
      " ============================================\n"
      " 7. wirte output data\n");
}

void StepBlock::after_results(std::int32_t step, std::string_view date) {
  bytes_.clear();
  numbered(" end step = ", step);
  dated(date);
  log_unit().write_bytes(bytes_);
}

void StepBlock::numbered(std::string_view label, std::int32_t step) {
  char field[12];
  text::format_integer_field(step, field);
  bytes_.append(label);
  bytes_.append(field, sizeof field);
  bytes_.push_back('\n');
}

void StepBlock::dated(std::string_view date) {
  bytes_.append(" time = ");
  bytes_.append(date);
  bytes_.push_back('\n');
}

}  // namespace kelvara_log
