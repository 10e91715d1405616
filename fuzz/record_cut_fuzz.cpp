// Fuzz target of record cutting: the SSE2 cut and the portable one agree on
// any record, and a record that settles a statement gives the values that
// the general read of the same record gives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "forcing/record_cut.h"
#include "text/fixed_text.h"
#include "text/free_read.h"

namespace {

// One record, then the end of the file.
class OneRecord final : public text::RecordReader {
 public:
  explicit OneRecord(std::string_view record) : record_(record) {}
  int read_record(std::string_view& record) override {
    if (taken_ > 0) return -1;
    ++taken_;
    record = record_;
    return 0;
  }

 private:
  std::string_view record_;
  int taken_ = 0;
};

bool same(const forcing::RecordValues& a, const forcing::RecordValues& b) {
  if (a.items != b.items || a.stop != b.stop || a.nulls != b.nulls || a.length != b.length) return false;
  for (std::size_t i = 0; i < a.items; ++i) {
    if (a.value[i].data() != b.value[i].data() && !(a.value[i].empty() && b.value[i].empty())) return false;
    if (a.value[i].size() != b.value[i].size()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes, then readable bytes behind them as in a file's buffer.
  std::vector<char> buffer(size + 96, '\n');
  std::memcpy(buffer.data(), data, size);
  const char* const line = buffer.data();

  forcing::RecordValues portable, fast;
  const bool found = forcing::cut_record_portable(line, portable);
  if (forcing::cut_record(line, fast) != found) std::abort();
  if (!found) return 0;
  if (!same(portable, fast)) std::abort();
  forcing::RecordValues portable1, fast1;
  if (!forcing::cut_record_portable(line, portable1, 1) || !forcing::cut_record(line, fast1, 1)) std::abort();
  if (!same(portable1, fast1) || portable1.settles_first() != portable.settles_first()) std::abort();

  // The general read of six items on the record alone agrees where the cut
  // settles the statement.
  std::size_t n = portable.length;
  if (n > 0 && line[n - 1] == '\r') --n;
  const std::string_view record(line, n);
  std::array<text::FixedText<30>, 6> e;
  for (auto& item : e) item = text::FixedText<30>("===");
  OneRecord reader(record);
  const int status = text::free_read_texts(
      reader, {e[0].span(), e[1].span(), e[2].span(), e[3].span(), e[4].span(), e[5].span()});
  if (portable.complete()) {
    if (status != 0) std::abort();
    for (std::size_t i = 0; i < 6; ++i) {
      const bool null = (portable.nulls >> i & 1) != 0;
      const text::FixedText<30> want(null ? std::string_view("===") : portable.value[i]);
      if (!(e[i] == want)) std::abort();
    }
  } else if (portable.stop == forcing::CutStop::end && status != -1) {
    std::abort();  // the statement needs the next record, and there is none
  }
  return 0;
}
