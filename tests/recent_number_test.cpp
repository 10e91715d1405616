// The last number text of a column with its value: which texts take it.
#include "forcing/recent_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecentNumber, OnlyTheSameTextTakesTheValue) {
  const std::string kept = "900.000" + std::string(16, ',');
  const std::string sixteen = "1234567890.12345" + std::string(16, 'x');
  struct Case {
    std::string buffer;  // the token, then readable bytes
    std::size_t length;
    bool same;
  };
  const Case cases[] = {
      {"900.000,2,3" + std::string(16, ' '), 7, true},  // other bytes behind it
      {"900.001" + std::string(16, ','), 7, false},     // last character
      {"800.000" + std::string(16, ','), 7, false},     // first character
      {"900.0000" + std::string(16, ','), 8, false},    // longer
      {"900.00" + std::string(16, ','), 6, false},      // shorter
  };
  forcing::RecentNumber recent;
  double value = 0.0;
  EXPECT_FALSE(recent.holds(std::string_view(kept.data(), 7), value));  // nothing kept yet
  recent.keep(std::string_view(kept.data(), 7), 900.0);
  for (const Case& c : cases) {
    const std::string_view token(c.buffer.data(), c.length);
    EXPECT_EQ(recent.same_portable(token), c.same) << c.buffer;
    EXPECT_EQ(recent.same(token), c.same) << c.buffer;
    value = -1.0;
    EXPECT_EQ(recent.holds(token, value), c.same) << c.buffer;
    EXPECT_EQ(value, c.same ? 900.0 : -1.0) << c.buffer;
  }
  recent.keep(std::string_view(sixteen.data(), 16), 1234567890.12345);
  const std::string other = "1234567890.12346" + std::string(16, 'x');
  EXPECT_TRUE(recent.same_portable(std::string_view(sixteen.data(), 16)));
  EXPECT_TRUE(recent.same(std::string_view(sixteen.data(), 16)));
  EXPECT_FALSE(recent.same_portable(std::string_view(other.data(), 16)));
  EXPECT_FALSE(recent.same(std::string_view(other.data(), 16)));
}

}  // namespace
