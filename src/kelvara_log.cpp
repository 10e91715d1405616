// The run log's records: free-form records onto unit 16, and the step block
// from prepared bytes.
#include "kelvara_log.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "run/output_texts.h"
#include "run/session.h"
#include "run/unit.h"
#include "text/free_write.h"

namespace kelvara_log {

run::Unit& log_unit() { return run::Session::current().run_log(); }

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

namespace {

namespace texts = run::texts;

// The bytes of free-form records of texts alone, as the free-form writes
// give them: for each text a blank, the text and a line feed (a label: the
// blank and the text).
template <std::size_t N>
struct Bytes {
  std::array<char, N> bytes{};
  constexpr std::string_view view() const { return {bytes.data(), N}; }
};

template <bool line_ends, const std::string_view&... Texts>
constexpr auto records_of() {
  constexpr std::size_t size = ((1 + Texts.size() + (line_ends ? 1 : 0)) + ...);
  Bytes<size> out;
  std::size_t at = 0;
  for (const std::string_view text : {Texts...}) {
    out.bytes[at++] = ' ';
    for (const char c : text) out.bytes[at++] = c;
    if (line_ends) out.bytes[at++] = '\n';
  }
  return out;
}

// The records of the step block.
constexpr auto rule_bytes = records_of<true, texts::hyphens43>();
constexpr auto models_bytes = records_of<true, texts::equals44, texts::algal_calculation>();
constexpr auto output_bytes = records_of<true, texts::equals44, texts::write_output>();
constexpr auto time_bytes = records_of<false, texts::step_time>();
constexpr auto start_bytes = records_of<false, texts::start_step>();
constexpr auto end_bytes = records_of<false, texts::end_step>();
constexpr std::string_view rule_record = rule_bytes.view();
constexpr std::string_view models_records = models_bytes.view();
constexpr std::string_view output_records = output_bytes.view();
constexpr std::string_view time_label = time_bytes.view();
constexpr std::string_view start_label = start_bytes.view();
constexpr std::string_view end_label = end_bytes.view();

// The length of the date text of the model state.
constexpr std::size_t date_length = 40;

char* place(char* out, std::string_view bytes) {
  if (bytes.empty()) return out;
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

void StepBlock::top() { unit_.write_bytes(rule_record); }

void StepBlock::after_selection(std::int32_t step, std::string_view date) {
  constexpr std::string_view label = start_label;
  run::Unit& unit = unit_;
  const std::size_t most = label.size() + 13 + time_label.size() + date.size() + 1 + models_records.size();
  char* const begin = unit.reserve(most);
  char* const end = numbered_and_dated(begin, label, step, date, models_records);
  unit.commit(static_cast<std::size_t>(end - begin));
}

void StepBlock::after_models() { unit_.write_bytes(output_records); }

void StepBlock::after_results(std::int32_t step, std::string_view date) {
  constexpr std::string_view label = end_label;
  run::Unit& unit = unit_;
  const std::size_t most = label.size() + 13 + time_label.size() + date.size() + 1;
  char* const begin = unit.reserve(most);
  char* const end = numbered_and_dated(begin, label, step, date, {});
  unit.commit(static_cast<std::size_t>(end - begin));
}

char* StepBlock::numbered_and_dated(char* out, std::string_view label, std::int32_t step,
                                    std::string_view date, std::string_view tail) {
  out = place(out, label);
  std::memcpy(out, step_field(step), sizeof field_);
  out += sizeof field_;
  *out++ = '\n';
  out = place(out, time_label);
  if (date.size() == date_length) {  // the usual case: a copy of known length
    std::memcpy(out, date.data(), date_length);
    out += date_length;
  } else {
    out = place(out, date);
  }
  *out++ = '\n';
  return place(out, tail);
}

const char* StepBlock::counted_or_fresh_field(std::int32_t step) {
  if (have_last_ && last_step_ >= 0 && std::int64_t{step} == std::int64_t{last_step_} + 1) {
    // Counting on in the field itself: the carry runs through the nines and,
    // past the first digit, turns its leading blank into a 1. The last four
    // characters are counted on as one word and stored whole, in the piece
    // in which the field is read again next.
    int i = static_cast<int>(sizeof field_) - 1;
    if constexpr (std::endian::native == std::endian::little) {
      constexpr int tail = static_cast<int>(sizeof field_) - 4;
      std::uint32_t word;
      std::memcpy(&word, field_ + tail, 4);
      int k = 3;
      const auto at = [&word](int b) { return static_cast<char>(word >> (8 * b) & 0xffu); };
      const auto set = [&word](int b, char c) {
        word = (word & ~(std::uint32_t{0xffu} << (8 * b))) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << (8 * b);
      };
      while (k >= 0 && at(k) == '9') set(k--, '0');
      if (k >= 0) set(k, at(k) == ' ' ? '1' : static_cast<char>(at(k) + 1));
      std::memcpy(field_ + tail, &word, 4);
      if (k >= 0) {
        last_step_ = step;
        return field_;
      }
      i = tail - 1;
    }
    while (field_[i] == '9') field_[i--] = '0';
    field_[i] = field_[i] == ' ' ? '1' : static_cast<char>(field_[i] + 1);
  } else {
    text::format_integer_field(step, field_);
  }
  last_step_ = step;
  have_last_ = true;
  return field_;
}

}  // namespace kelvara_log
