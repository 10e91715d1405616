// Memory of the large tables of a run: its pages made ready in one request
// where the system offers it, which spares a fault for each of them.
#pragma once

#include <cstddef>
#include <vector>

namespace run {

// Asks the system to make the pages of [data, data + bytes) present and
// writable at once. A request the system refuses changes nothing; the
// contents are not changed.
void prepare_pages(void* data, std::size_t bytes);

// Resizes an empty `table` to `count` value-initialised cells, its pages
// prepared before the cells are written.
template <typename Cell>
void allocate_table(std::vector<Cell>& table, std::size_t count) {
  std::vector<Cell>().swap(table);
  table.reserve(count);
  if (count > 0) prepare_pages(table.data(), count * sizeof(Cell));
  table.assign(count, Cell{});
}

}  // namespace run
