// Copies of texts cut or padded with blanks: each version, every length.
#include "forcing/padded_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
  // The literal is split because \xff9 would read as one longer escape. Adding i to the last two
  // of each eight makes the groups differ (9 becomes ? at 6 and G at 14), so a block copied from
  // the wrong offset shows.
  for (int i = 0; i < 32; ++i)
    source.push_back(
        static_cast<char>("a ,\t\x80\xff"
                          "9Z"[i % 8] +
                          (i % 8 > 5 ? i : 0)));
  for (const Version& v : versions) {
    for (std::size_t length = 0; length <= v.width; ++length) {
      // The marks behind the width must survive: a 30-character copy leaves the last 10 untouched.
      std::string out(40, '#');
      // The source goes on with other characters after length, so a version that moves whole
      // blocks must blank what lies beyond it.
      v.copy(out.data(), source.data(), length);
      const std::string want =
          source.substr(0, length) + std::string(v.width - length, ' ') + std::string(40 - v.width, '#');
      EXPECT_EQ(out, want) << v.name << ", length " << length;
    }
  }
}

// A step's joined text: the date's characters, one blank, the time cell,
// cut or padded to 40, for every date length and time length.
TEST(PaddedCopy, JoinedDateAndTime) {
  using Join = void (*)(char*, const char*, std::size_t, const char*);
  std::vector<std::pair<const char*, Join>> versions = {{"portable", forcing::joined40_portable},
                                                        {"selected", forcing::joined40}};
#if defined(__SSE2__)
  versions.push_back({"SSE2", forcing::joined40_sse2});
#endif
  // Both texts have 30 characters, and the time has blanks inside, which must not be taken for its
  // end.
  const std::string date_chars = "2019-03-01T00:00:00.123456789Z";
  const std::string time_chars = "12:00:00.5+01:00 local solar t";
  for (const auto& [name, join] : versions) {
    for (std::size_t date_length = 0; date_length <= 30; ++date_length) {
      // The join is given no time length, only the padded cell; a length of 0 is a cell of blanks.
      for (std::size_t time_length : {0u, 5u, 8u, 29u, 30u}) {
        const std::string date = date_chars.substr(0, date_length) + std::string(32 - date_length, ' ');
        const std::string time = time_chars.substr(0, time_length) + std::string(32 - time_length, ' ');
        std::string out(44, '#');
        join(out.data(), date.data(), date_length, time.data());
        // Nothing is cut up to 39 characters of date and time together. A date of 30 leaves room
        // for the blank and the first 9 characters of the time, and the four marks behind the 40
        // must stay.
        const std::string want = (date_chars.substr(0, date_length) + " " +
                                  time_chars.substr(0, time_length) + std::string(80, ' '))
                                     .substr(0, 40) +
                                 "####";
        EXPECT_EQ(out, want) << name << ", date " << date_length << ", time " << time_length;
      }
    }
  }
}

}  // namespace
