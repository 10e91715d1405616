// Blank removal of the results lines.
#include "output_csv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Delspace, RemovesEveryBlankAndPads) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" 2019 06 01 ,  1.000000    ", "20190601,1.000000" + std::string(10, ' ')},
      {"a\tb c", "a\tbc "},
      {"", ""},
      {"    ", "    "},
      {std::string("x\0 y", 4), std::string("x\0y ", 4)},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    output_csv::delspace(std::span<char>(s.data(), s.size()));
    EXPECT_EQ(s, c.out);
  }
}

}  // namespace
