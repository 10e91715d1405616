// The forcing file as the reader reads it: long records in bounded memory,
// files that cannot be read twice.
#include "forcing/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "run/unit.h"
#include "text/fixed_text.h"
#include "text/free_read.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of this test program is counted, so that a test can see
// the most memory that was in use at once.
namespace {
std::atomic<std::size_t> live_bytes{0}, peak_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t now = live_bytes += size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Through an integer, so that the compiler does not take the step back for an index into the caller's
  // object.
  char* const block = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) - 16);
  live_bytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

class TempPath {
 public:
  TempPath() {
    char name[] = "/tmp/kelvara_input_file_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~TempPath() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads one statement of `count` items of 30 characters; `got` receives them
// trimmed ("===" where the read left an item alone).
int read_items(forcing::InputFile& file, std::size_t count, std::vector<std::string>& got) {
  std::vector<text::FixedText<30>> items(count, text::FixedText<30>("==="));
  int status = 0;
  if (count == 1) {
    status = text::free_read_texts(file, {items[0].span()});
  } else {
    status = text::free_read_texts(file, {items[0].span(), items[1].span(), items[2].span()});
  }
  got.clear();
  for (const auto& item : items) got.emplace_back(item.trimmed());
  return status;
}

// Records far longer than the read buffer, written in pieces: each
// statement gives what the free-form rules give on the whole record, while
// the memory in use stays within a few megabytes, whatever the record's
// length.
TEST(InputFile, LongRecordsReadInBoundedMemory) {
  constexpr std::size_t length = std::size_t{16} << 20;
  struct Case {
    const char* what;
    std::string head;
    char fill;
    std::string tail;
    int status;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"zero bytes and no line feed", "", '\0', "", 59, {"===", "===", "==="}},
      {"values around blanks", "a", ' ', ",b,c\nnext\n", 0, {"a", "b", "c"}},
      {"a null value between commas", "a,", ' ', ",b,c\nnext\n", 0, {"a", "===", "b"}},
      {"values after carriage returns", "", '\r', "a b c\r\nnext\n", 0, {"a", "b", "c"}},
      {"a count after leading zeros", "", '0', "3*x\nnext\n", 0, {"x", "x", "x"}},
      {"a quoted value of blanks", "a '", ' ', "' b\nnext\n", 59, {"a", "===", "==="}},
      {"values first, then a long tail", "a b c ", 'z', "\nnext\n", 0, {"a", "b", "c"}},
      {"a value too long", "a ", 'v', " b c\nnext\n", 59, {"a", "===", "==="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPath temp;
    {
      std::ofstream out(temp.path(), std::ios::binary);
      out << c.head;
      const std::string piece(std::size_t{1} << 20, c.fill);
      for (std::size_t done = 0; done < length; done += piece.size()) out << piece;
      out << c.tail;
    }
    const std::size_t before = live_bytes;
    peak_bytes = before;
    forcing::InputFile file(run::unit_forcing);
    ASSERT_EQ(file.open(temp.path()), 0);
    std::vector<std::string> got;
    EXPECT_EQ(read_items(file, 3, got), c.status);
    EXPECT_EQ(got, c.items);
    if (c.status == 0) {
      EXPECT_EQ(read_items(file, 1, got), 0);
      EXPECT_EQ(got, std::vector<std::string>{"next"});
      EXPECT_EQ(file.records_read(), 2);
    }
    EXPECT_LT(peak_bytes - before, std::size_t{4} << 20);
  }
}

// Writes `content` into the FIFO at `path` from a thread of its own.
std::thread feed(const std::string& path, const std::string& content) {
  return std::thread([path, content] { std::ofstream(path, std::ios::binary) << content; });
}

// A FIFO is read from the system once: the records that the first pass took
// (by statements, record by record and in buffered sweeps) come again after
// a rewind or a second opening, and then what follows them; a second replay
// is refused.
TEST(InputFile, FileThatCannotBeReadTwice) {
  TempPath temp;
  std::remove(temp.path().c_str());
  ASSERT_EQ(::mkfifo(temp.path().c_str(), 0600), 0);
  const std::string content = "a b c\n'd\ne' f g\nh\n\ni\r\nj";
  for (const bool by_reopen : {false, true}) {
    std::thread writer = feed(temp.path(), content);
    forcing::InputFile file(run::unit_forcing);
    ASSERT_EQ(file.open(temp.path()), 0);
    EXPECT_EQ(file.regular_file_size(), -1);
    EXPECT_TRUE(file.rewind());  // nothing taken yet
    std::vector<std::string> got;
    ASSERT_EQ(read_items(file, 1, got), 0);
    EXPECT_EQ(got[0], "a");
    std::string_view record;
    ASSERT_EQ(file.read_record(record), 0);
    file.unread_record();
    ASSERT_EQ(read_items(file, 3, got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"de", "f", "g"}));
    std::string_view bytes;
    ASSERT_EQ(file.buffered_records(bytes), 0);
    ASSERT_EQ(bytes.substr(0, 2), "h\n");
    file.skip_records(2, 1);
    ASSERT_EQ(read_items(file, 1, got), 0);
    EXPECT_EQ(got[0], "i");
    writer.join();

    if (by_reopen) {
      EXPECT_EQ(file.reopen(), 0);
    } else {
      EXPECT_TRUE(file.rewind());
    }
    std::vector<std::string> records;
    while (file.read_record(record) == 0) records.emplace_back(record);
    EXPECT_EQ(records, (std::vector<std::string>{"a b c", "'d", "e' f g", "h", "", "i", "j"}));
    EXPECT_FALSE(file.rewind());
  }
}

}  // namespace
