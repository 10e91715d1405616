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

// A record with no line feed in the first half of a piece read is a long
// one: the buffer never grows past a piece.
constexpr std::size_t read_chunk = run::RecordBuffer::chunk;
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
  // c_str() would end the name at a zero byte and open a different file, so such a name is
  // refused.
  if (name_.find('\0') != std::string::npos) return EINVAL;
  const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  // The fallback to EIO keeps a failed opening from returning 0, which means success.
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat st {};
  // Opening a directory for reading can succeed, so it has to be refused here. A failing fstat
  // gives the same status.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  // The members change only once the checks have passed; after a failure fd_ is still -1, as both
  // callers close the file first.
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  if (const auto identity = run::regular_file_identity(st)) run::note_input(unit_, *identity, name_);
  in_.restart();
  records_read_ = 0;
  last_long_ = long_again_ = rest_pending_ = false;
  kept_.clear();
  last_kept_ = 0;
  replayed_ = false;
  return 0;
}

int InputFile::reopen() {
  // regular_ keeps its value after close(), so the descriptor is tested too: a closed file of
  // either kind is opened again by name.
  if (!regular_ && fd_ >= 0) return rewind() ? 0 : refused_read;
  close();
  return open_descriptor();
}

void InputFile::close() {
  // A second close does nothing. name_ is left in place, since reopen() needs it.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  in_.bytes.clear();
  in_.bytes.shrink_to_fit();
  in_.begin = in_.end = 0;
  kept_.clear();
  kept_.shrink_to_fit();
}

void InputFile::keep(std::string_view bytes) {
  if (regular_ || replayed_) return;
  kept_.insert(kept_.end(), bytes.begin(), bytes.end());
}

bool InputFile::skip_rest() {
  while (rest_pending_) {
    const void* const lf = std::memchr(in_.bytes.data() + in_.begin, '\n', in_.end - in_.begin);
    if (lf != nullptr) {
      in_.begin = static_cast<std::size_t>(static_cast<const char*>(lf) - in_.bytes.data()) + 1;
      rest_pending_ = false;
    } else {
      // The buffered bytes are dropped before more are read, so skipping a rest of any length
      // takes no more memory. If the read is refused, rest_pending_ stays set and the next call
      // goes on from there.
      in_.begin = in_.end;
      if (in_.eof) {
        rest_pending_ = false;
      } else if (!in_.fill(fd_)) {
        return false;
      }
    }
  }
  return true;
}

int InputFile::read_long(std::string_view& record) {
  long_.start();
  for (;;) {
    const char* const begin = in_.bytes.data() + in_.begin;
    const std::size_t pending = in_.end - in_.begin;
    const void* const lf = std::memchr(begin, '\n', pending);
    if (lf != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
      long_.add(begin, length);
      in_.begin += length + 1;
      record = long_.finish(true);
      return 0;
    }
    // The pending bytes hold no line feed here, so all of them belong to this record. When the
    // LongRecord takes no more, the record is returned at once and skip_rest() later looks for its
    // end.
    const bool room = long_.add(begin, pending);
    in_.begin = in_.end;
    if (!room) {
      rest_pending_ = true;
      record = long_.finish(false);
      return 0;
    }
    // The last bytes were added above, so a final line without a line feed is complete here.
    if (in_.eof) {
      record = long_.finish(false);
      return 0;
    }
    if (!in_.fill(fd_)) return refused_read;
  }
}

int InputFile::read_record(std::string_view& record) {
  if (fd_ < 0) return refused_read;
  // The buffer has already moved past a long record, so it is given again from long_. last_long_
  // stays set, which lets it be unread once more.
  if (long_again_) {
    long_again_ = false;
    record = long_.kept();
  } else {
    if (!skip_rest()) return refused_read;
    last_long_ = false;
    switch (in_.take_record(fd_, record, long_record)) {
      case run::RecordBuffer::Take::record:
        break;
      case run::RecordBuffer::Take::end_of_file:
        // The end of the file returns before the count and the keeping below, so neither changes.
        return -1;
      case run::RecordBuffer::Take::too_long:
        if (const int status = read_long(record); status != 0) return status;
        last_long_ = true;
        break;
      case run::RecordBuffer::Take::refused:
        return refused_read;
    }
  }
  ++records_read_;
  if (!regular_ && !replayed_) {
    // The record is kept with a line feed, even if the file had none there: a record of 3
    // characters makes last_kept_ 4, the number of bytes unread_record() takes off again.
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
    in_.begin = in_.last_record_begin;
  }
  --records_read_;
  // Without this the next read would keep the same record twice, and a replay would give it twice.
  if (!regular_ && !replayed_) kept_.resize(kept_.size() - last_kept_);
}

int InputFile::buffered_records(std::string_view& bytes) {
  bytes = {};
  if (fd_ < 0) return refused_read;
  // A long record waiting to be given again is no longer in the buffer; handing out the bytes
  // behind it would skip it. The empty view sends the caller to read_record().
  if (long_again_) return 0;
  if (!skip_rest()) return refused_read;
  return in_.whole_records(fd_, bytes) ? 0 : refused_read;
}

void InputFile::skip_records(std::size_t count, std::int64_t records) {
  // The bytes are kept before the position moves, line feeds included. last_kept_ is not updated,
  // so unread_record() must not follow a skip.
  keep(std::string_view(in_.bytes.data() + in_.begin, count));
  in_.begin += count;
  records_read_ += records;
  last_long_ = false;
}

bool InputFile::rewind() {
  if (fd_ < 0) return false;
  if (regular_) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    in_.begin = in_.end = 0;
    in_.eof = false;
  } else {
    // Nothing was taken, so the buffer still begins at the first record and the single replay is
    // not used up.
    if (records_read_ == 0 && !long_again_ && !rest_pending_ && kept_.empty()) return true;
    // The rest of a long record must go first, or the replay would give its tail as a record of
    // its own.
    if (replayed_ || !skip_rest()) return false;
    // The records kept (and one given back by unread_record()), then what
    // was read behind them.
    if (long_again_) {
      // unread_record() took this record off kept_, so it is added again. A shorter record given
      // back needs no such step: the read position was moved back before it in the buffer.
      const std::string_view record = long_.kept();
      kept_.insert(kept_.end(), record.begin(), record.end());
      kept_.push_back('\n');
    }
    kept_.insert(kept_.end(), in_.bytes.begin() + static_cast<std::ptrdiff_t>(in_.begin),
                 in_.bytes.begin() + static_cast<std::ptrdiff_t>(in_.end));
    // The end is set before the slack is added, so the slack is readable but not data: 1000 bytes
    // kept and 200 buffered give an end of 1200.
    in_.end = kept_.size();
    kept_.resize(in_.end + read_slack);
    // The descriptor and in_.eof are left alone: once the replayed bytes are used up, reading goes
    // on where the system's stream stood.
    in_.bytes.swap(kept_);
    kept_.clear();
    kept_.shrink_to_fit();
    in_.begin = 0;
    replayed_ = true;
  }
  in_.last_record_begin = 0;
  records_read_ = 0;
  last_long_ = long_again_ = rest_pending_ = false;
  return true;
}

std::optional<run::FileIdentity> InputFile::identity() const {
  if (fd_ < 0) return std::nullopt;
  // Asked of the descriptor and not of the name, so the answer is about the file being read even
  // if the name has since come to mean another.
  return run::regular_file_identity(fd_);
}

std::int64_t InputFile::regular_file_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace forcing
