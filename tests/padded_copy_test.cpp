// Copies of texts cut or padded with blanks: each version, every length.
#include "forcing/padded_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Copy = void (*)(char*, const char*, std::size_t);

TEST(PaddedCopy, EveryVersionEveryLength) {
  struct Version {
    const char* name;
    Copy copy;
    std::size_t width;
  };
  std::vector<Version> versions = {{"32 portable", forcing::padded_copy32_portable, 32},
                                   {"30 portable", forcing::padded_copy30_portable, 30},
                                   {"32", forcing::padded_copy32, 32},
                                   {"30", forcing::padded_copy30, 30}};
#if defined(__SSE2__)
  versions.push_back({"32 SSE2", forcing::padded_copy32_sse2, 32});
  versions.push_back({"30 SSE2", forcing::padded_copy30_sse2, 30});
#endif
  // Characters of every kind, the blank and bytes above 127 included.
  std::string source;
  for (int i = 0; i < 32; ++i) source.push_back(static_cast<char>("a ,\t\x80\xff" "9Z"[i % 8] + (i % 8 > 5 ? i : 0)));
  for (const Version& v : versions) {
    for (std::size_t length = 0; length <= v.width; ++length) {
      std::string out(40, '#');
      v.copy(out.data(), source.data(), length);
      const std::string want = source.substr(0, length) + std::string(v.width - length, ' ') +
                               std::string(40 - v.width, '#');
      EXPECT_EQ(out, want) << v.name << ", length " << length;
    }
  }
}

}  // namespace
