// Memory of the large tables of a run: blocks of zero-filled pages of their
// own, made present in one request where the system offers it.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace run {

// When large blocks are made present in large pages. A large page that the
// system hands over readily takes a fraction of `par`, its small pages about
// as long; one that the host of a virtual machine must supply afresh takes
// several times as long. The time that large pages take beyond `par` is
// counted up (and down again by quick ones, to no less than nothing); once it
// passes `allowance`, every large page made present from then on is made
// present in small pages. The policy times the pages by its clock, the
// system's steady clock unless one is given in its place (tests give their
// own, so that both outcomes are reached whatever the machine does).
class LargePagePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  static constexpr Clock::duration par = std::chrono::microseconds(1000);
  static constexpr Clock::duration allowance = std::chrono::microseconds(4000);

  // Whether large pages are still in use.
  bool ready() const { return ready_; }
  // Counts one large page that took `took` to be made present.
  void count(Clock::duration took);
  // The time on the policy's clock.
  Clock::time_point now() const { return now_(); }
  // Puts `now` in place of the clock (nullptr: the system's again) and starts
  // the count afresh, with large pages in use.
  void restart(Now now);

 private:
  Now now_ = &Clock::now;
  Clock::duration overrun_{};
  bool ready_ = true;
};

// The policy of the process's tables.
LargePagePolicy& large_page_policy();

// Maps `bytes` (more than 0) of fresh zero-filled memory, its pages made
// present and writable at once where the system offers that. Throws
// std::bad_alloc when the memory cannot be had.
void* map_zeroed_pages(std::size_t bytes);
// Maps address space for `bytes` (more than 0) of zero-filled memory without
// making its pages present or counting them against the system's memory.
// Throws std::bad_alloc when the space cannot be had.
void* reserve_pages(std::size_t bytes);
// Makes the pages of a block from map_zeroed_pages() or reserve_pages(bytes)
// that hold bytes [from, to) present and writable where the system offers
// that; every page is usable either way.
void make_present(void* data, std::size_t bytes, std::size_t from, std::size_t to) noexcept;
// Gives back the end of a block of `bytes` so that it becomes a block of
// `kept` bytes (less than `bytes`, more than 0), for unmap_pages(data, kept).
void trim_pages(void* data, std::size_t bytes, std::size_t kept) noexcept;
// Returns a block of `bytes` to the system.
void unmap_pages(void* data, std::size_t bytes) noexcept;

// A table's cells: `size()` cells of a trivially copyable type whose
// value-initialised state is all zero bytes (texts never assigned, reals
// 0.0), in pages of their own. A new block costs no pass over the cells:
// the system hands its pages over zero-filled. A table may also reserve room
// for a number of cells not known yet, grow within it and then give back
// what it did not use.
template <typename Cell>
class TableMemory {
  static_assert(std::is_trivially_copyable_v<Cell>);

 public:
  TableMemory() = default;
  ~TableMemory() { release(); }
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  TableMemory(TableMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  TableMemory& operator=(TableMemory&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  // Replaces the cells by `count` value-initialised ones; the old cells are
  // released first. Throws std::bad_alloc when the memory cannot be had (the
  // table is then empty).
  void allocate(std::size_t count) {
    release();
    if (count == 0) return;
    data_ = static_cast<Cell*>(map_zeroed_pages(bytes_of(count)));
    size_ = capacity_ = count;
  }

  // Replaces the cells by none, with room for up to `capacity` that extend()
  // adds without moving the cells. Throws std::bad_alloc when the room cannot
  // be had (the table is then empty).
  void reserve(std::size_t capacity) {
    release();
    if (capacity == 0) return;
    data_ = static_cast<Cell*>(reserve_pages(bytes_of(capacity)));
    capacity_ = capacity;
  }
  // Grows the table to `count` cells (at most the capacity); the new cells
  // are value-initialised.
  void extend(std::size_t count) {
    if (count <= size_) return;
    make_present(data_, capacity_ * sizeof(Cell), size_ * sizeof(Cell), count * sizeof(Cell));
    size_ = count;
  }
  // Keeps the first `count` cells (at most size()) and gives back the room
  // beyond them: `count` becomes the size and the capacity.
  void fit(std::size_t count) {
    if (count < size_) size_ = count;
    if (size_ == capacity_) return;
    if (size_ == 0) {
      release();
      return;
    }
    trim_pages(data_, capacity_ * sizeof(Cell), size_ * sizeof(Cell));
    capacity_ = size_;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  Cell* data() { return data_; }
  const Cell* data() const { return data_; }
  Cell& operator[](std::size_t i) { return data_[i]; }
  const Cell& operator[](std::size_t i) const { return data_[i]; }

 private:
  static std::size_t bytes_of(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(Cell)) throw std::bad_alloc();
    return count * sizeof(Cell);
  }
  void release() {
    if (data_ != nullptr) unmap_pages(data_, capacity_ * sizeof(Cell));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  Cell* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace run
