// The large tables' memory: zero-filled blocks of any size, large ones on
// large-page boundaries, that can be replaced and moved, and reserved room
// that grows and is cut to its use.
#include "run/table_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Blocks of one page and less, of many pages, below, at and above the size
// from which whole large pages are mapped, and of no whole number of pages.
TEST(TableMemory, BlocksOfEverySizeAreZeroFilledAndWritableToTheirLastCell) {
  for (const std::size_t count : {std::size_t{2}, std::size_t{4096}, std::size_t{1} << 20,
                                  (std::size_t{8} << 20) / 8, (std::size_t{13} << 20) / 8 + 3}) {
    run::TableMemory<std::uint64_t> cells;
    cells.allocate(count);
    ASSERT_EQ(cells.size(), count);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; i += 509) sum += cells[i];
    EXPECT_EQ(sum + cells[count - 1], 0u) << count;
    cells[0] = 1;
    cells[count - 1] = 2;
    EXPECT_EQ(cells[0] + cells[count - 1], 3u);
    if (count * sizeof(std::uint64_t) >= (std::size_t{8} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cells.data()) % (std::uintptr_t{2} << 20), 0u) << count;
    }
  }
}

TEST(TableMemory, ReplacingAndMovingKeepOneOwner) {
  run::TableMemory<double> a;
  a.allocate(std::size_t{3} << 20);
  a[5] = 2.5;
  a.allocate(std::size_t{2} << 20);  // the old block goes back, the new one is zero-filled
  EXPECT_EQ(a[5], 0.0);
  a[7] = 1.5;
  run::TableMemory<double> b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b[7], 1.5);
  run::TableMemory<double> c;
  c.allocate(10);
  c = std::move(b);
  EXPECT_EQ(c.size(), std::size_t{2} << 20);
  EXPECT_EQ(c[7], 1.5);
  c.allocate(0);
  EXPECT_EQ(c.size(), 0u);
}

// Room reserved for many cells, grown into a piece at a time and then cut
// to the cells used: the cells keep their values, new ones are zero, and
// the block that is left can be replaced and given back.
TEST(TableMemory, ReservedRoomGrowsAndIsCutToWhatWasUsed) {
  struct Case {
    std::size_t capacity, used;
  };
  // Large room cut to a large block, to a small one, to one cell, to none;
  // small room cut to part of a page and kept whole.
  const Case cases[] = {{std::size_t{40} << 20, std::size_t{3} << 20},
                        {std::size_t{40} << 20, 70001},
                        {std::size_t{40} << 20, 1},
                        {std::size_t{40} << 20, 0},
                        {50000, 1234},
                        {50000, 50000}};
  for (const Case& c : cases) {
    run::TableMemory<std::uint32_t> cells;
    cells.reserve(c.capacity);
    EXPECT_EQ(cells.size(), 0u);
    EXPECT_EQ(cells.capacity(), c.capacity);
    for (std::size_t done = 0; done < c.used;) {
      const std::size_t next = std::min(c.used, done + 65536 + 17);
      cells.extend(next);
      for (std::size_t i = done; i < next; ++i) {
        EXPECT_EQ(cells[i], 0u);
        cells[i] = static_cast<std::uint32_t>(i * 7 + 1);
      }
      done = next;
    }
    cells.extend(c.used / 2);  // never shrinks
    EXPECT_EQ(cells.size(), c.used);
    cells.fit(c.used);
    EXPECT_EQ(cells.size(), c.used);
    EXPECT_EQ(cells.capacity(), c.used);
    for (std::size_t i = 0; i < c.used; i += 997) ASSERT_EQ(cells[i], i * 7 + 1) << c.capacity;
    if (c.used > 0) {
      EXPECT_EQ(cells[c.used - 1], (c.used - 1) * 7 + 1);
    }
    cells.allocate(5);  // the cut block goes back
    EXPECT_EQ(cells[4], 0u);
  }
}

// The large-page policy on sequences of page times, worked out by hand with
// par 1 ms and allowance 4 ms: the time beyond par adds up, quick pages take
// it down to no less than nothing, and large pages stay in use until the
// count passes the allowance.
TEST(LargePagePolicy, CountsTimeBeyondParAgainstTheAllowance) {
  using std::chrono::microseconds;
  struct Case {
    std::vector<int> took_us;       // each page's time
    std::vector<bool> ready_after;  // large pages still in use after it
  };
  const Case cases[] = {
      {{900, 900, 900, 900, 900, 900}, {true, true, true, true, true, true}},
      {{2500, 2500, 2500}, {true, true, false}},  // 1.5, 3.0, 4.5 ms
      {{5000, 100, 1001}, {true, true, true}},    // 4.0 (not past), 3.1, 3.101
      {{3000, 200, 200, 200, 5000, 1001}, {true, true, true, true, true, false}},  // 2, 1.2, 0.4, 0, 4, 4.001
      {{6000, 0}, {false, false}},                                                 // once given up, for good
  };
  for (const Case& c : cases) {
    run::LargePagePolicy policy;
    for (std::size_t i = 0; i < c.took_us.size(); ++i) {
      policy.count(microseconds(c.took_us[i]));
      EXPECT_EQ(policy.ready(), c.ready_after[i]) << "page " << i << " of case " << c.took_us.front();
    }
  }
}

// A clock that moves on by a fixed step at each reading.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::duration fake_step;
std::chrono::steady_clock::time_point fake_clock() { return fake_now += fake_step; }

// Large blocks are made present by the policy's clock: quick pages keep
// large pages in use, slow ones give them up part way through a block; the
// block is zero-filled and writable either way.
TEST(LargePagePolicy, BlocksFollowThePolicysClock) {
  for (const auto step : {std::chrono::microseconds(200), std::chrono::microseconds(3000)}) {
    fake_step = step;
    run::large_page_policy().restart(&fake_clock);
    {
      run::TableMemory<std::uint64_t> cells;
      cells.allocate((std::size_t{16} << 20) / sizeof(std::uint64_t));
      EXPECT_EQ(cells[0] + cells[cells.size() - 1], 0u);
      cells[cells.size() - 1] = 7;
      EXPECT_EQ(cells[cells.size() - 1], 7u);
    }
    // 3 ms a page: 2 ms beyond par each, past the allowance at the third.
    EXPECT_EQ(run::large_page_policy().ready(), step < std::chrono::microseconds(1000)) << step.count();
  }
  run::large_page_policy().restart(nullptr);
}

}  // namespace
