// Memory of the large tables of a run: zero-filled pages mapped and made
// present in large requests.
#include "run/table_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace run {
namespace {

// Blocks of at least four large pages are mapped on large-page boundaries in
// whole large pages and offered to the system as large pages, which spares
// making present and returning each small page of them.
constexpr std::size_t large_page = std::size_t{2} << 20;
constexpr std::size_t large_block = 4 * large_page;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

bool is_large(std::size_t bytes) { return bytes >= large_block; }

// The bytes mapped for a block of `bytes`: whole pages, whole large pages for
// a large block.
std::size_t mapped_bytes(std::size_t bytes) {
  return round_up(bytes, is_large(bytes) ? large_page : page_size());
}

void* map_block(std::size_t bytes, int extra_flags) {
  const std::size_t mapped = mapped_bytes(bytes);
  if (mapped < bytes) throw std::bad_alloc();
  const std::size_t span = is_large(bytes) ? mapped + large_page : mapped;
  if (span < mapped) throw std::bad_alloc();
  void* const start =
      ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  if (!is_large(bytes)) return start;
  // Keep the aligned part of the span only.
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = round_up(at, large_page);
  if (aligned > at) ::munmap(start, aligned - at);
  const std::uintptr_t end = aligned + mapped;
  if (at + span > end) ::munmap(reinterpret_cast<void*>(end), at + span - end);
  void* const data = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  ::madvise(data, mapped, large_page_policy().ready() ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
  return data;
}

void populate(char* from, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  // One request for many pages spares a fault for each of them; a system
  // that refuses it hands the pages over at their first use instead.
  if (bytes > 0) ::madvise(from, bytes, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

// Makes bytes [from, to) of a block of `bytes` at `data` present; `from` and
// `to` are whole (large) pages of the block.
void make_range_present(char* data, std::size_t bytes, std::size_t from, std::size_t to) noexcept {
  if (!is_large(bytes)) {
    populate(data + from, to - from);
    return;
  }
  LargePagePolicy& policy = large_page_policy();
  for (std::size_t at = from; at < to; at += large_page) {
    if (!policy.ready()) {
#ifdef MADV_NOHUGEPAGE
      ::madvise(data + at, to - at, MADV_NOHUGEPAGE);
#endif
      populate(data + at, to - at);
      return;
    }
    const auto start = policy.now();
    populate(data + at, std::min(large_page, to - at));
    policy.count(policy.now() - start);
  }
}

}  // namespace

void LargePagePolicy::count(Clock::duration took) {
  overrun_ += took - par;
  if (overrun_ < Clock::duration::zero()) overrun_ = Clock::duration::zero();
  if (overrun_ > allowance) ready_ = false;
}

void LargePagePolicy::restart(Now now) {
  now_ = now != nullptr ? now : &Clock::now;
  overrun_ = Clock::duration::zero();
  ready_ = true;
}

LargePagePolicy& large_page_policy() {
  // Each thread decides for its own runs.
  thread_local LargePagePolicy policy;
  return policy;
}

void* map_zeroed_pages(std::size_t bytes) {
  void* const data = map_block(bytes, 0);
  make_range_present(static_cast<char*>(data), bytes, 0, mapped_bytes(bytes));
  return data;
}

void* reserve_pages(std::size_t bytes) { return map_block(bytes, MAP_NORESERVE); }

void make_present(void* data, std::size_t bytes, std::size_t from, std::size_t to) noexcept {
  // Whole (large) pages; the pages up to `from` are present already.
  const std::size_t unit = is_large(bytes) ? large_page : page_size();
  make_range_present(static_cast<char*>(data), bytes, round_up(from, unit),
                     std::min(round_up(to, unit), mapped_bytes(bytes)));
}

void trim_pages(void* data, std::size_t bytes, std::size_t kept) noexcept {
  const std::size_t old_end = mapped_bytes(bytes);
  const std::size_t new_end = mapped_bytes(kept);
  if (new_end < old_end) ::munmap(static_cast<char*>(data) + new_end, old_end - new_end);
}

void unmap_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, mapped_bytes(bytes)); }

}  // namespace run
