// The input buffer of a file read record by record: records cut at line
// feeds, a record over a refill, a line too long for the limit, and the whole
// records buffered.
#include "run/record_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using run::RecordBuffer;
using Take = RecordBuffer::Take;

// A pipe holding `content`, its writing end closed unless `keep_open`.
struct Pipe {
  explicit Pipe(std::string_view content, bool keep_open = false) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    if (!keep_open) close_writer();
  }
  ~Pipe() {
    ::close(fds[0]);
    close_writer();
  }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Every record up to the end of the file.
std::vector<std::string> all_records(RecordBuffer& in, int fd) {
  std::vector<std::string> records;
  std::string_view record;
  Take take;
  while ((take = in.take_record(fd, record, static_cast<std::size_t>(-1))) == Take::record) {
    records.emplace_back(record);
  }
  EXPECT_EQ(take, Take::end_of_file);
  return records;
}

TEST(RecordBuffer, CutsRecordsAtLineFeeds) {
  // One carriage return right before a line feed goes, any other stays; a
  // last line without a line feed is a record; nothing follows it.
  Pipe pipe("\r\none\r\ntwo\r\r\n\nthree\rx\nlast");
  RecordBuffer in;
  EXPECT_EQ(all_records(in, pipe.fds[0]),
            (std::vector<std::string>{"", "one", "two\r", "", "three\rx", "last"}));
  std::string_view record;
  EXPECT_EQ(in.take_record(pipe.fds[0], record, 1), Take::end_of_file);
}

TEST(RecordBuffer, RecordOverARefillIsWhole) {
  // Records of 999 characters in a file of more than two pieces: the bytes
  // not yet taken move to the front before each read.
  std::string content;
  for (int i = 0; i < 2500; ++i) content += std::string(998, static_cast<char>('a' + i % 26)) + "\n";
  std::FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fflush(file);
  std::rewind(file);
  RecordBuffer in;
  const std::vector<std::string> records = all_records(in, ::fileno(file));
  std::fclose(file);
  ASSERT_EQ(records.size(), 2500u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i], std::string(998, static_cast<char>('a' + i % 26))) << "record " << i + 1;
  }
}

TEST(RecordBuffer, LineLongerThanTheLimitIsLeftInPlace) {
  Pipe pipe("abcdefgh", true);
  RecordBuffer in;
  std::string_view record;
  EXPECT_EQ(in.take_record(pipe.fds[0], record, 8), Take::too_long);
  EXPECT_EQ(in.begin, 0u);
  EXPECT_EQ(in.end, 8u);
  pipe.close_writer();
  EXPECT_EQ(in.take_record(pipe.fds[0], record, 9), Take::record);
  EXPECT_EQ(record, "abcdefgh");
}

TEST(RecordBuffer, WholeRecordsEndAtTheLastLineFeed) {
  Pipe pipe("a\nbc\nd");
  RecordBuffer in;
  std::string_view records;
  ASSERT_TRUE(in.whole_records(pipe.fds[0], records));
  EXPECT_EQ(records, "a\nbc\n");
  in.begin += records.size();
  ASSERT_TRUE(in.whole_records(pipe.fds[0], records));
  EXPECT_EQ(records, "");
  std::string_view record;
  EXPECT_EQ(in.take_record(pipe.fds[0], record, 1), Take::record);
  EXPECT_EQ(record, "d");
}

TEST(RecordBuffer, RefusedReadIsReported) {
  RecordBuffer in;
  std::string_view record;
  EXPECT_EQ(in.take_record(-1, record, 100), Take::refused);
  EXPECT_FALSE(in.whole_records(-1, record));
}

}  // namespace
