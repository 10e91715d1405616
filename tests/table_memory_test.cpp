// The large tables' memory: zero-filled blocks of any size, large ones on
// large-page boundaries, that can be replaced and moved.
#include "run/table_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace {

// Blocks below, at and above the size from which whole large pages are
// mapped, and one that is not a whole number of large pages.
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
    if (count >= (std::size_t{8} << 20) / 8) {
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

}  // namespace
