// Record cutting: the values a record settles alone, by each version of the
// cut, and the agreement of the cut with the general read.
#include "forcing/record_cut.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "text/fixed_text.h"
#include "text/free_read.h"

namespace {

using forcing::CutStop;
using forcing::RecordValues;

// What a cut must give: the values ("" marks a null value) and the stop.
struct CutCase {
  std::string record;
  std::vector<std::string> values;
  CutStop stop;
};

std::vector<std::string> values_of(const RecordValues& v) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.items; ++i) {
    out.push_back((v.nulls >> i & 1) != 0 ? "" : std::string(v.value[i]));
  }
  return out;
}

// A buffer in which `record` is ended by a line feed and followed by other
// records, as a file's buffer holds it.
std::string buffer_of(const std::string& record) { return record + "\n" + std::string(128, 'x') + ",\n"; }

TEST(RecordCut, ValuesThatARecordSettles) {
  const std::string long_value(2050, 'v');
  const CutCase cases[] = {
      {"2019-03-01,00:00,900.0,-1.5,0.0,0.0",
       {"2019-03-01", "00:00", "900.0", "-1.5", "0.0", "0.0"},
       CutStop::all},
      {"a,b,c,d,e,f,g,h", {"a", "b", "c", "d", "e", "f"}, CutStop::all},
      {"a b\tc , d ,e\r f", {"a", "b", "c", "d", "e", "f"}, CutStop::all},
      {",b,,d,,", {"", "b", "", "d", ""}, CutStop::end},
      {",,,,,,", {"", "", "", "", "", ""}, CutStop::all},
      {"a , , b", {"a", "", "b"}, CutStop::end},
      {"a,b,c,d,e,", {"a", "b", "c", "d", "e"}, CutStop::end},
      {"", {}, CutStop::end},
      {" \t\r ", {}, CutStop::end},
      {"a,b/c", {"a", "b"}, CutStop::slash},
      {"/x", {}, CutStop::slash},
      {"a,'b c',d", {"a"}, CutStop::special},
      {"a'b,\"c", {"a'b"}, CutStop::special},
      {"a,2*5,c", {"a"}, CutStop::special},
      {"a*b,c*,*,d,e,f", {"a*b", "c*", "*", "d", "e", "f"}, CutStop::all},
      {"d+1,#x,\x80\xff,e-5,.5,+", {"d+1", "#x", "\x80\xff", "e-5", ".5", "+"}, CutStop::all},
      {long_value + ",b", {}, CutStop::special},
  };
  for (const CutCase& c : cases) {
    RecordValues v;
    forcing::cut_values(c.record, v);
    EXPECT_EQ(values_of(v), c.values) << c.record;
    EXPECT_EQ(v.stop, c.stop) << c.record;
    if (c.record.size() >= 64) continue;
    const std::string buffer = buffer_of(c.record);
    for (auto* cut : {&forcing::cut_record_portable, &forcing::cut_record}) {
      RecordValues w;
      ASSERT_TRUE(cut(buffer.data(), w, 6)) << c.record;
      EXPECT_EQ(w.length, c.record.size()) << c.record;
      EXPECT_EQ(values_of(w), c.values) << c.record;
      EXPECT_EQ(w.stop, c.stop) << c.record;
    }
  }
  // A carriage return before the line feed ends the record; one of 64
  // characters or more is not cut from a buffer.
  const std::string crlf = buffer_of("a,b,c,d,e,f\r");
  RecordValues v;
  ASSERT_TRUE(forcing::cut_record(crlf.data(), v));
  EXPECT_EQ(v.length, 12u);
  EXPECT_EQ(values_of(v).back(), "f");
  const std::string long_record = buffer_of(std::string(64, 'a'));
  EXPECT_FALSE(forcing::cut_record(long_record.data(), v));
  EXPECT_FALSE(forcing::cut_record_portable(long_record.data(), v));
}

// A statement of one item (the counting's) settles at the first value or
// null value, or ends at a slash, whatever follows; a record of blanks gives
// it nothing.
TEST(RecordCut, StatementOfOneItem) {
  const CutCase cases[] = {
      {"2019-03-01,00:00,1,2,3,4", {"2019-03-01"}, CutStop::all},
      {"a,'b c", {"a"}, CutStop::all},
      {"a 2*5", {"a"}, CutStop::all},
      {",x", {""}, CutStop::all},
      {"/x", {}, CutStop::slash},
      {"'a',b", {}, CutStop::special},
      {"3*x", {}, CutStop::special},
      {" \t\r", {}, CutStop::end},
  };
  for (const CutCase& c : cases) {
    RecordValues v;
    forcing::cut_values(c.record, v, 1);
    EXPECT_EQ(values_of(v), c.values) << c.record;
    EXPECT_EQ(v.stop, c.stop) << c.record;
    const std::string buffer = buffer_of(c.record);
    for (auto* cut : {&forcing::cut_record_portable, &forcing::cut_record}) {
      RecordValues w;
      ASSERT_TRUE(cut(buffer.data(), w, 1)) << c.record;
      EXPECT_EQ(values_of(w), c.values) << c.record;
      EXPECT_EQ(w.stop, c.stop) << c.record;
    }
  }
}

// One record, then the end of the file.
class OneRecord final : public text::RecordReader {
 public:
  explicit OneRecord(std::string_view record) : record_(record) {}
  int read_record(std::string_view& record) override {
    if (taken_++ > 0) return -1;
    record = record_;
    return 0;
  }

 private:
  std::string_view record_;
  int taken_ = 0;
};

// Records made of the characters that matter to the cut: the SSE2 cut and
// the portable one agree on every one, and where a record settles six
// items, the general read of that record alone gives the same six.
TEST(RecordCut, VersionsAgreeWithEachOtherAndWithTheGeneralRead) {
  const char pieces[] = {'a', '1', '-', '.', ',', ',', ' ', '\t', '\r', '/', '\'', '"', '*', '\x80'};
  std::uint64_t state = 0x853c49e6748fea9bu;
  for (int k = 0; k < 50000; ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::string record;
    const std::size_t length = (state >> 40) % 40;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      record.push_back(pieces[(state >> 33) % sizeof pieces]);
    }
    const std::string buffer = buffer_of(record);
    RecordValues p, f, p1, f1;
    ASSERT_TRUE(forcing::cut_record_portable(buffer.data(), p));
    ASSERT_TRUE(forcing::cut_record(buffer.data(), f));
    ASSERT_TRUE(forcing::cut_record_portable(buffer.data(), p1, 1));
    ASSERT_TRUE(forcing::cut_record(buffer.data(), f1, 1));
    ASSERT_EQ(values_of(f1), values_of(p1)) << record;
    ASSERT_EQ(f1.stop, p1.stop) << record;
    // The first item of the statement of six is the statement of one.
    ASSERT_EQ(p1.settles_first(), p.settles_first()) << record;
    ASSERT_EQ(p1.blank(), p.blank()) << record;
    ASSERT_EQ(values_of(f), values_of(p)) << record;
    ASSERT_EQ(f.stop, p.stop) << record;
    if (!p.complete()) continue;
    std::string line = record;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::array<text::FixedText<30>, 6> e;
    for (auto& item : e) item = text::FixedText<30>("===");
    OneRecord reader(line);
    ASSERT_EQ(text::free_read_texts(
                  reader, {e[0].span(), e[1].span(), e[2].span(), e[3].span(), e[4].span(), e[5].span()}),
              0)
        << record;
    const std::vector<std::string> values = values_of(p);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(std::string(e[i].trimmed()), values[i].empty() ? "===" : values[i]) << record;
    }
  }
}

}  // namespace
