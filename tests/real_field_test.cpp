// The compact text of a 32-bit real: each path the same text as the field
// with its blanks removed, on patterns of every kind of value.
#include "text/real_field.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Compact = std::size_t (*)(float, char*);

std::string field_without_blanks(float value) {
  char field[32];
  text::format_real4_field(value, field);
  std::string out;
  for (std::size_t i = 0; i < 15; ++i) {
    if (field[i] != ' ') out.push_back(field[i]);
  }
  return out;
}

TEST(RealCompact, EveryPathIsTheFieldWithoutBlanks) {
  std::vector<std::pair<const char*, Compact>> paths = {{"selected", text::format_real4_compact},
                                                        {"portable", text::format_real4_compact_portable}};
#if defined(__SSE2__)
  paths.push_back({"SSE2", text::format_real4_compact_sse2});
#endif
  // Both signs of: zero, subnormals, the fixed form's range (0.1 to 10^7)
  // with its edges, the exponent form, the largest finite, the infinities
  // and NaN; then a spread of every 2^12th pattern.
  std::vector<float> values = {0.0f,
                               1e-45f,
                               1.17549435e-38f,
                               0.099999994f,
                               0.1f,
                               0.10000001f,
                               1.0f,
                               9.9999995f,
                               10.0f,
                               1234567.0f,
                               9999999.0f,
                               9999999.5f,
                               10000000.0f,
                               1.5e-7f,
                               3.4028235e38f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  for (std::uint64_t p = 0; p < (std::uint64_t{1} << 32); p += 4093) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(p)));
  }
  const std::size_t given = values.size();
  for (std::size_t i = 0; i < given; ++i) values.push_back(-values[i]);
  for (const float v : values) {
    const std::string want = field_without_blanks(v);
    for (const auto& [name, compact] : paths) {
      char out[32];
      std::memset(out, '#', sizeof out);
      const std::size_t length = compact(v, out);
      ASSERT_EQ(std::string(out, length), want) << name << " " << std::bit_cast<std::uint32_t>(v);
    }
  }
}

}  // namespace
