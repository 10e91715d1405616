// Memory of the large tables of a run: taken in large pages where the system
// offers them, which spares the faults of its many small ones.
#pragma once

#include <cstddef>
#include <vector>

namespace run {

// Asks the system to back the pages of [data, data + bytes) with large pages
// when they are first touched. A request the system refuses changes nothing;
// the contents are not touched.
void advise_large_pages(void* data, std::size_t bytes);

// Resizes an empty `table` to `count` value-initialised cells, its storage
// advised for large pages before the cells are written.
template <typename Cell>
void allocate_table(std::vector<Cell>& table, std::size_t count) {
  std::vector<Cell>().swap(table);
  table.reserve(count);
  if (count > 0) advise_large_pages(table.data(), count * sizeof(Cell));
  table.assign(count, Cell{});
}

}  // namespace run
