// Memory of the large tables of a run: pages made present in one request.
#include "run/table_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace run {

void prepare_pages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the block.
  constexpr std::uintptr_t page = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace run
