// The large tables' memory: zero-filled blocks of any size, large ones on
// large-page boundaries, that can be replaced and moved, and reserved room
// that grows and is cut to its use.
#include "run/table_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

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

}  // namespace
