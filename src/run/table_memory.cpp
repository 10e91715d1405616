// Memory of the large tables of a run: zero-filled pages mapped and made
// present in large requests.
#include "run/table_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace run {
namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
  }();
  return size;
}

// The bytes mapped for a block of `bytes`: whole pages.
std::size_t mapped_bytes(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

void* map_block(std::size_t bytes, int extra_flags) {
  const std::size_t mapped = mapped_bytes(bytes);
  if (mapped < bytes) throw std::bad_alloc();
  void* const data =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return data;
}

void populate(void* data, std::size_t from, std::size_t to) noexcept {
#ifdef MADV_POPULATE_WRITE
  // One request for many pages spares a fault for each of them; a system
  // that refuses it hands the pages over at their first use instead.
  if (to > from) ::madvise(static_cast<char*>(data) + from, to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)from;
  (void)to;
#endif
}

}  // namespace

void* map_zeroed_pages(std::size_t bytes) {
  void* const data = map_block(bytes, 0);
  populate(data, 0, mapped_bytes(bytes));
  return data;
}

void* reserve_pages(std::size_t bytes) { return map_block(bytes, MAP_NORESERVE); }

void make_present(void* data, std::size_t bytes, std::size_t from, std::size_t to) noexcept {
  // Whole pages; the pages up to `from` are present already.
  populate(data, mapped_bytes(from), std::min(mapped_bytes(to), mapped_bytes(bytes)));
}

void trim_pages(void* data, std::size_t bytes, std::size_t kept) noexcept {
  const std::size_t old_end = mapped_bytes(bytes);
  const std::size_t new_end = mapped_bytes(kept);
  if (new_end < old_end) ::munmap(static_cast<char*>(data) + new_end, old_end - new_end);
}

void unmap_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, mapped_bytes(bytes)); }

}  // namespace run
