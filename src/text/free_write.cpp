// Free-form output editing (placeholder until the editor lands).
#include "text/free_write.h"

#include "run/unit.h"

namespace text {

void free_write_begin(FreeWrite& w, run::Unit& unit) {
  w = FreeWrite{};
  w.unit = &unit;
  w.width = file_record_width;
}
void free_write_begin(FreeWrite& w, std::span<char> variable) {
  w = FreeWrite{};
  w.variable = variable;
  w.width = variable.size();
}
void free_write_text(FreeWrite& w, std::string_view value) { w.record.append(value); }
void free_write_integer(FreeWrite& w, std::int32_t value) { w.record.append(format_integer_field(value)); }
void free_write_real4(FreeWrite& w, float value) { w.record.append(format_real_field(value, 15, 7, 2)); }
void free_write_real8(FreeWrite& w, double value) { w.record.append(format_real_field(value, 24, 15, 3)); }
void free_write_end(FreeWrite& w) {
  if (w.unit != nullptr) w.unit->write_record(w.record);
}
std::string format_integer_field(std::int32_t value) { return std::to_string(value); }
std::string format_real_field(double value, int, int, int) { return std::to_string(value); }
void format_integer_field(std::int32_t, char*) {}
void format_real_field(double, int, int, int, char*) {}

}  // namespace text
