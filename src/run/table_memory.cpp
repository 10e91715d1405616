// Memory of the large tables of a run: zero-filled pages mapped and made
// present in one request.
#include "run/table_memory.h"

#include <sys/mman.h>

namespace run {

void* map_zeroed_pages(std::size_t bytes) {
  void* const data =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
  // One request for every page spares a fault for each of them; a system
  // that refuses it hands the pages over at their first use instead.
  ::madvise(data, bytes, MADV_POPULATE_WRITE);
#endif
  return data;
}

void unmap_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, bytes); }

}  // namespace run
