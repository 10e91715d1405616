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

void log(std::string_view a) {
  text::FreeWrite w;
  text::free_write_begin(w, log_unit());
  text::free_write_text(w, a);
  text::free_write_end(w);
}

void log(std::string_view a, std::string_view b) {
  text::FreeWrite w;
  text::free_write_begin(w, log_unit());
  text::free_write_text(w, a);
  text::free_write_text(w, b);
  text::free_write_end(w);
}

void log(std::string_view a, std::int32_t value) {
  text::FreeWrite w;
  text::free_write_begin(w, log_unit());
  text::free_write_text(w, a);
  text::free_write_integer(w, value);
  text::free_write_end(w);
}

void log(std::string_view a, double value) {
  text::FreeWrite w;
  text::free_write_begin(w, log_unit());
  text::free_write_text(w, a);
  text::free_write_real8(w, value);
  text::free_write_end(w);
}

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
