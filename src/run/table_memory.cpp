// Memory of the large tables of a run: zero-filled pages mapped and made
// present in one request.
#include "run/table_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace run {
namespace {

// Blocks of at least four large pages are mapped on large-page boundaries in
// whole large pages, which the system may then hand over as large pages: far
// fewer pages to make present and to return.
constexpr std::size_t large_page = std::size_t{2} << 20;
constexpr std::size_t large_block = 4 * large_page;

std::size_t mapped_bytes(std::size_t bytes) {
  return bytes >= large_block ? (bytes + large_page - 1) / large_page * large_page : bytes;
}

}  // namespace

void* map_zeroed_pages(std::size_t bytes) {
  const std::size_t mapped = mapped_bytes(bytes);
  if (mapped < bytes) throw std::bad_alloc();
  const std::size_t span = mapped == bytes ? bytes : mapped + large_page;
  if (span < mapped) throw std::bad_alloc();
  void* const start = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  void* data = start;
  if (span != bytes) {
    // Keep the aligned part of the span only.
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = (at + large_page - 1) / large_page * large_page;
    if (aligned > at) ::munmap(start, aligned - at);
    const std::uintptr_t end = aligned + mapped;
    if (at + span > end) ::munmap(reinterpret_cast<void*>(end), at + span - end);
    data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(data, mapped, MADV_HUGEPAGE);
#endif
  }
#ifdef MADV_POPULATE_WRITE
  // One request for every page spares a fault for each of them; a system
  // that refuses it hands the pages over at their first use instead.
  ::madvise(data, mapped, MADV_POPULATE_WRITE);
#endif
  return data;
}

void unmap_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, mapped_bytes(bytes)); }

}  // namespace run
