// Memory of the large tables of a run: zero-filled pages mapped and made
// present in one request.
#include "run/table_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace run {
namespace {

// Blocks of at least four large pages are mapped on large-page boundaries in
// whole large pages, which the system may then hand over as large pages: far
// fewer pages to make present and to return.
constexpr std::size_t large_page = std::size_t{2} << 20;
constexpr std::size_t large_block = 4 * large_page;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

std::size_t page_size() {
  static const std::size_t size = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
  }();
  return size;
}

// The bytes mapped for a block of `bytes`: whole pages, whole large pages for
// a large block.
std::size_t mapped_bytes(std::size_t bytes) {
  return round_up(bytes, bytes >= large_block ? large_page : page_size());
}

void* map_block(std::size_t bytes, int extra_flags) {
  const std::size_t mapped = mapped_bytes(bytes);
  if (mapped < bytes) throw std::bad_alloc();
  const bool large = bytes >= large_block;
  const std::size_t span = large ? mapped + large_page : mapped;
  if (span < mapped) throw std::bad_alloc();
  void* const start =
      ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  if (!large) return start;
  // Keep the aligned part of the span only.
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = round_up(at, large_page);
  if (aligned > at) ::munmap(start, aligned - at);
  const std::uintptr_t end = aligned + mapped;
  if (at + span > end) ::munmap(reinterpret_cast<void*>(end), at + span - end);
  void* const data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(data, mapped, MADV_HUGEPAGE);
#endif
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
  // Whole large pages of a large block, whole pages otherwise; the pages up
  // to `from` are present already.
  const std::size_t unit = bytes >= large_block ? large_page : page_size();
  const std::size_t end = std::min(round_up(to, unit), mapped_bytes(bytes));
  populate(data, round_up(from, unit), end);
}

void trim_pages(void* data, std::size_t bytes, std::size_t kept) noexcept {
  const std::size_t old_end = mapped_bytes(bytes);
  const std::size_t new_end = mapped_bytes(kept);
  if (new_end < old_end) ::munmap(static_cast<char*>(data) + new_end, old_end - new_end);
}

void unmap_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, mapped_bytes(bytes)); }

}  // namespace run
