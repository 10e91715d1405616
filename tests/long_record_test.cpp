// A record too long to keep whole: what is kept of it.
#include "forcing/long_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using forcing::LongRecord;
constexpr std::size_t limit = LongRecord::run_limit;  // 2050

// The result is copied into a string of its own, because r ends with this function.
std::string kept(const std::string& record, bool line_feed_follows = true) {
  LongRecord r;
  r.start();
  // Given in two pieces, so that runs go on across them.
  const std::size_t half = record.size() / 2;
  r.add(record.data(), half);
  r.add(record.data() + half, record.size() - half);
  return std::string(r.finish(line_feed_follows));
}

// Blanks lose their tail, but digits lose zeros at the front, since the last digits carry the
// value: 5000 zeros and a 3 become 2049 zeros and the 3.
TEST(LongRecord, KeepsRunsUpToTheLimit) {
  const std::string blanks(limit, ' ');
  // 2030 zeros, so that the 20 digits or nines behind them make a run of exactly 2050.
  const std::string zeros(limit - 20, '0');
  struct Case {
    const char* what;
    std::string record;
    std::string want;
  };
  const Case cases[] = {
      {"short runs stay", "a  ,\t b,007*x", "a  ,\t b,007*x"},
      {"blanks at the limit stay", "a" + blanks + "b", "a" + blanks + "b"},
      {"longer blanks keep their first 2050", "a" + std::string(limit, '\t') + std::string(5000, ' ') + "b",
       "a" + std::string(limit, '\t') + "b"},
      {"digits at the limit stay", std::string(limit, '7') + "*x", std::string(limit, '7') + "*x"},
      {"a longer count keeps its value", std::string(5000, '0') + "3*x", std::string(limit - 1, '0') + "3*x"},
      {"20 significant digits are kept", "0000" + std::string(3000, '0') + "12345678901234567890*",
       zeros + "12345678901234567890*"},
      {"more become 20 nines", "1" + std::string(3000, '0') + ",", zeros + std::string(20, '9') + ","},
      {"a carriage return before the line feed goes", "a,b\r", "a,b"},
      {"one inside a long run of blanks is a blank", "a" + std::string(limit + 9, '\r'),
       "a" + std::string(limit, '\r')},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.record), c.want) << c.what;
  // With no line feed to follow, the same carriage return belongs to the record and stays.
  EXPECT_EQ(kept("a,b\r", false), "a,b\r");
}

TEST(LongRecord, StopsAtItsCapacity) {
  LongRecord r;
  r.start();
  const std::string piece(1000, 'x');
  // Counts accepted pieces only; the one that ends the loop is left out.
  std::size_t given = 0;
  while (r.add(piece.data(), piece.size())) given += piece.size();
  EXPECT_LT(given, LongRecord::capacity);
  // The refused piece still counts in part: its leading characters fill the record up to capacity.
  EXPECT_EQ(r.finish(true), std::string(LongRecord::capacity, 'x'));
  // A full record takes text again after start, with nothing left of the old one.
  r.start();
  EXPECT_TRUE(r.add("a", 1));
  EXPECT_EQ(r.finish(true), "a");
}

}  // namespace
