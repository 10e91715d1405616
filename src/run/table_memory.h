// Memory of the large tables of a run: blocks of zero-filled pages of their
// own, made present in one request where the system offers it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace run {

// Maps `bytes` (more than 0) of fresh zero-filled memory, its pages made
// present and writable at once where the system offers that. Throws
// std::bad_alloc when the memory cannot be had.
void* map_zeroed_pages(std::size_t bytes);
// Returns a block of map_zeroed_pages(bytes) to the system.
void unmap_pages(void* data, std::size_t bytes) noexcept;

// A table's cells: `size()` cells of a trivially copyable type whose
// value-initialised state is all zero bytes (texts never assigned, reals
// 0.0), in pages of their own. A new block costs no pass over the cells:
// the system hands its pages over zero-filled.
template <typename Cell>
class TableMemory {
  static_assert(std::is_trivially_copyable_v<Cell>);

 public:
  TableMemory() = default;
  ~TableMemory() { release(); }
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  TableMemory(TableMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  TableMemory& operator=(TableMemory&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Replaces the cells by `count` value-initialised ones; the old cells are
  // released first. Throws std::bad_alloc when the memory cannot be had (the
  // table is then empty).
  void allocate(std::size_t count) {
    release();
    if (count == 0) return;
    if (count > static_cast<std::size_t>(-1) / sizeof(Cell)) throw std::bad_alloc();
    data_ = static_cast<Cell*>(map_zeroed_pages(count * sizeof(Cell)));
    size_ = count;
  }

  std::size_t size() const { return size_; }
  Cell* data() { return data_; }
  const Cell* data() const { return data_; }
  Cell& operator[](std::size_t i) { return data_[i]; }
  const Cell& operator[](std::size_t i) const { return data_[i]; }

 private:
  void release() {
    if (data_ != nullptr) unmap_pages(data_, size_ * sizeof(Cell));
    data_ = nullptr;
    size_ = 0;
  }

  Cell* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace run
