// The forcing file: records in bounded memory, and again from the start.
#include "forcing/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "run/unit.h"

namespace forcing {
namespace {

// Input is read in pieces of this size. A record with no line feed in the
// first half of a piece is a long one: the buffer never grows past a piece.
constexpr std::size_t read_chunk = std::size_t{1} << 20;
constexpr std::size_t long_record = read_chunk / 2;
static_assert(long_record > InputFile::read_slack);
constexpr int refused_read = 39;

}  // namespace

InputFile::~InputFile() { close(); }

int InputFile::open(std::string_view name) {
  close();
  if (!run::full_file_name(name, name_)) return EINVAL;
  return open_descriptor();
}

int InputFile::open_descriptor() {
  if (name_.find('\0') != std::string::npos) return EINVAL;
  const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  if (const auto identity = run::regular_file_identity(st)) run::note_input(unit_, *identity, name_);
  in_begin_ = in_end_ = last_record_begin_ = 0;
  in_eof_ = false;
  records_read_ = 0;
  last_long_ = long_again_ = rest_pending_ = false;
  kept_.clear();
  last_kept_ = 0;
  replayed_ = false;
  return 0;
}

int InputFile::reopen() {
  if (!regular_ && fd_ >= 0) return rewind() ? 0 : refused_read;
  close();
  return open_descriptor();
}

void InputFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  in_.clear();
  in_.shrink_to_fit();
  in_begin_ = in_end_ = 0;
  kept_.clear();
  kept_.shrink_to_fit();
}

bool InputFile::fill() {
  // Keep the unread tail at the front, then read behind it.
  if (in_begin_ > 0) {
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_begin_),
              in_.begin() + static_cast<std::ptrdiff_t>(in_end_), in_.begin());
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // The last read_slack bytes are never filled: they stay readable behind
  // every record.
  if (in_.size() - in_end_ < read_chunk / 2) {
    in_.resize(std::max(in_.size() * 2, read_chunk + read_slack));
  }
  for (;;) {
    const ssize_t got = ::read(fd_, in_.data() + in_end_, in_.size() - read_slack - in_end_);
    if (got > 0) {
      in_end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      in_eof_ = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

void InputFile::keep(std::string_view bytes) {
  if (regular_ || replayed_) return;
  kept_.insert(kept_.end(), bytes.begin(), bytes.end());
}

bool InputFile::skip_rest() {
  while (rest_pending_) {
    const void* const lf = std::memchr(in_.data() + in_begin_, '\n', in_end_ - in_begin_);
    if (lf != nullptr) {
      in_begin_ = static_cast<std::size_t>(static_cast<const char*>(lf) - in_.data()) + 1;
      rest_pending_ = false;
    } else {
      in_begin_ = in_end_;
      if (in_eof_) {
        rest_pending_ = false;
      } else if (!fill()) {
        return false;
      }
    }
  }
  return true;
}

int InputFile::read_long(std::string_view& record) {
  long_.start();
  for (;;) {
    const char* const begin = in_.data() + in_begin_;
    const std::size_t pending = in_end_ - in_begin_;
    const void* const lf = std::memchr(begin, '\n', pending);
    if (lf != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
      long_.add(begin, length);
      in_begin_ += length + 1;
      record = long_.finish(true);
      return 0;
    }
    const bool room = long_.add(begin, pending);
    in_begin_ = in_end_;
    if (!room) {
      rest_pending_ = true;
      record = long_.finish(false);
      return 0;
    }
    if (in_eof_) {
      record = long_.finish(false);
      return 0;
    }
    if (!fill()) return refused_read;
  }
}

int InputFile::read_record(std::string_view& record) {
  if (fd_ < 0) return refused_read;
  if (long_again_) {
    long_again_ = false;
    record = long_.kept();
  } else {
    if (!skip_rest()) return refused_read;
    last_long_ = false;
    std::size_t scanned = in_begin_;
    for (;;) {
      const char* base = in_.data();
      const void* lf = in_end_ > scanned ? std::memchr(base + scanned, '\n', in_end_ - scanned) : nullptr;
      if (lf != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        std::size_t end = at;
        if (end > in_begin_ && base[end - 1] == '\r') --end;
        record = std::string_view(base + in_begin_, end - in_begin_);
        last_record_begin_ = in_begin_;
        in_begin_ = at + 1;
        break;
      }
      if (in_eof_) {
        if (in_end_ == in_begin_) return -1;
        record = std::string_view(base + in_begin_, in_end_ - in_begin_);
        last_record_begin_ = in_begin_;
        in_begin_ = in_end_;
        break;
      }
      const std::size_t pending = in_end_ - in_begin_;  // all of it scanned
      if (pending >= long_record) {
        const int status = read_long(record);
        if (status != 0) return status;
        last_long_ = true;
        break;
      }
      if (!fill()) return refused_read;
      scanned = in_begin_ + pending;
    }
  }
  ++records_read_;
  if (!regular_ && !replayed_) {
    keep(record);
    keep("\n");
    last_kept_ = record.size() + 1;
  }
  return 0;
}

void InputFile::unread_record() {
  if (last_long_) {
    long_again_ = true;
  } else {
    in_begin_ = last_record_begin_;
  }
  --records_read_;
  if (!regular_ && !replayed_) kept_.resize(kept_.size() - last_kept_);
}

int InputFile::buffered_records(std::string_view& bytes) {
  bytes = {};
  if (fd_ < 0) return refused_read;
  if (long_again_) return 0;
  if (!skip_rest()) return refused_read;
  if (!in_eof_ && in_end_ - in_begin_ < read_chunk / 2 && !fill()) return refused_read;
  if (in_end_ == in_begin_) return 0;
  const char* const begin = in_.data() + in_begin_;
  const void* const lf = ::memrchr(begin, '\n', in_end_ - in_begin_);
  if (lf != nullptr) {
    bytes = std::string_view(begin, static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1);
  }
  return 0;
}

void InputFile::skip_records(std::size_t count, std::int64_t records) {
  keep(std::string_view(in_.data() + in_begin_, count));
  in_begin_ += count;
  records_read_ += records;
  last_long_ = false;
}

bool InputFile::rewind() {
  if (fd_ < 0) return false;
  if (regular_) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    in_begin_ = in_end_ = 0;
    in_eof_ = false;
  } else {
    if (records_read_ == 0 && !long_again_ && !rest_pending_ && kept_.empty()) return true;
    if (replayed_ || !skip_rest()) return false;
    // The records kept (and one given back by unread_record()), then what
    // was read behind them.
    if (long_again_) {
      const std::string_view record = long_.kept();
      kept_.insert(kept_.end(), record.begin(), record.end());
      kept_.push_back('\n');
    }
    kept_.insert(kept_.end(), in_.begin() + static_cast<std::ptrdiff_t>(in_begin_),
                 in_.begin() + static_cast<std::ptrdiff_t>(in_end_));
    in_end_ = kept_.size();
    kept_.resize(in_end_ + read_slack);
    in_.swap(kept_);
    kept_.clear();
    kept_.shrink_to_fit();
    in_begin_ = 0;
    replayed_ = true;
  }
  last_record_begin_ = 0;
  records_read_ = 0;
  last_long_ = long_again_ = rest_pending_ = false;
  return true;
}

std::optional<run::FileIdentity> InputFile::identity() const {
  if (fd_ < 0) return std::nullopt;
  return run::regular_file_identity(fd_);
}

std::int64_t InputFile::regular_file_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace forcing
