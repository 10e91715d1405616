// Files of the run: the file-name rules, buffered units and their registry.
#include "run/unit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run/fatal.h"
#include "run/file_lock.h"

namespace run {
namespace {

// Room kept beyond a full chunk, so that the usual records fit without a
// flush of their own.
constexpr std::size_t record_slack = 1 << 16;
// Disk space ahead of a growing output file is reserved in pieces of this
// size.
constexpr std::uint64_t reserve_piece = std::uint64_t{8} << 20;
std::vector<Unit*>& registry() { return Session::current().units; }

void delist(Unit* unit, Session* session) {
  if (session == nullptr) return;
  auto& units = session->units;
  units.erase(std::remove(units.begin(), units.end(), unit), units.end());
}

bool is_directory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens a group file: reading and writing, created when missing; reading
// only when write access is refused, and for a named pipe, whose end of
// file would never come while the reader also held it for writing. Returns
// the descriptor, or -1 with errno set: an error of access (EACCES, EPERM,
// ENOENT, EROFS) when only the read-only opening failed that way.
int open_group(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  }
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno != EACCES && errno != EPERM && errno != EROFS) {
    errno = EIO;  // not an error of access
    return -1;
  }
  return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the file just opened on `fd` under `name` an output of the run, as
// create() gives: refused (same_file, the other unit in `clash`) when it is a
// regular file the run reads or writes; with `lock`, locked (in_use when
// another process or another open file holds the lock, no_lock when the file
// system takes no lock and runs without one are not allowed; the kind in
// `kind`, which is left empty for any other file), and with `hold` `held` when reached through a link;
// otherwise cut to nothing. Returns 0 or the refusal's status.
int claim(int fd, const std::string& name, bool lock, bool hold, bool& held, int& clash,
          std::optional<LockKind>& kind) {
  held = false;
  kind.reset();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const std::optional<FileIdentity> identity = regular_file_identity(st);
  if (!identity) return 0;  // a device or a pipe: nothing to cut
  if (const std::optional<int> input = noted_input(*identity)) {
    clash = *input;
    return Unit::same_file;
  }
  if (const Unit* const output = open_output_of(*identity)) {
    clash = output->number();
    return Unit::same_file;
  }
  if (lock) {
    const LockResult locked = lock_whole_file(fd);
    if (locked.outcome == LockOutcome::in_use) return Unit::in_use;
    if (locked.outcome == LockOutcome::unlockable) return Unit::no_lock;
    kind = locked.kind;
  }
  if (hold) {
    struct stat link {};
    held = st.st_nlink > 1 || (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    if (held) return 0;
  }
  // An empty file is left as it is: cutting it would change nothing but the
  // file system's view of it (ext4 takes a cut file for one being replaced
  // and writes it out when it is closed).
  while (st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool full_file_name(std::string_view name, std::string& full) {
  std::size_t begin = 0;
  while (begin < name.size() && name[begin] == ' ') ++begin;
  std::size_t end = name.size();
  while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\0')) --end;
  std::string_view trimmed = name.substr(begin, end - begin);
  full.clear();
  if (trimmed.empty()) return false;

  std::string expanded;
  if (trimmed.size() >= 2 && trimmed[0] == '~' && trimmed[1] == '/') {
    const std::optional<std::string> home = Session::current().home();
    if (home) expanded = *home;
    expanded.append(trimmed.substr(1));
  } else {
    expanded.assign(trimmed);
  }
  if (!expanded.empty() && expanded[0] == '/') {
    full = std::move(expanded);
  } else {
    // A working directory that cannot be named (it was removed, say) joins
    // with nothing: the name cannot be opened rather than taken from "/".
    full = Session::current().directory();
    if (full.empty()) {
      full = expanded;
      return false;
    }
    full.push_back('/');
    full.append(expanded);
  }
  return full.size() <= max_full_name;
}

Unit::Unit(int number) : number_(number) {}

Unit::~Unit() { close_quietly(); }

int Unit::create_replace(std::string_view name) { return create(name, Guard::none); }

int Unit::create_run_log(std::string_view name) { return create(name, Guard::lock_and_hold); }

int Unit::create_locked(std::string_view name) { return create(name, Guard::lock); }

int Unit::create(std::string_view name, Guard guard) {
  if (!full_file_name(name, name_)) return EINVAL;
  if (name_.find('\0') != std::string::npos) return EINVAL;
  // Opened as it is: the file is cut only once it is known to be no other
  // file of the run (and, for the run log, locked). A file that may be
  // locked is opened as a lock descriptor, which a forked child closes.
  const bool lock = guard != Guard::none;
  const int fd = lock ? open_lock_descriptor(name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)
                      : ::open(name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno != 0 ? errno : EIO;
  const int status = claim(fd, name_, lock, guard == Guard::lock_and_hold, held_, clash_, lock_kind_);
  if (status != 0) {
    lock ? close_lock_descriptor(fd) : ::close(fd);
    return status;
  }
  fd_ = fd;
  lock_descriptor_ = lock;
  output_ = true;
  written_ = false;
  reserving_ = !Session::current().reserving_refused && is_regular_file(fd);
  handed_ = reserved_end_ = 0;
  make_room(write_chunk + record_slack);
  enlist();
  return 0;
}

int Unit::open_existing(std::string_view name) {
  if (!full_file_name(name, name_)) return EINVAL;
  if (name_.find('\0') != std::string::npos) return EINVAL;
  const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : EIO;
  if (is_directory(fd)) {
    ::close(fd);
    return EISDIR;
  }
  fd_ = fd;
  in_.restart();
  records_read_ = 0;
  enlist();
  if (const auto identity = regular_file_identity(fd)) note_input(number_, *identity, name_);
  return 0;
}

void Unit::open_group_file(std::string_view name) {
  if (!full_file_name(name, name_) || name_.find('\0') != std::string::npos) {
    fatal(43, number_, name_);
  }
  const int fd = open_group(name_);
  if (fd < 0) {
    const bool access = errno == EACCES || errno == EPERM || errno == ENOENT || errno == EROFS;
    fatal(access ? 9 : 30, number_, name_);
  }
  if (is_directory(fd)) {
    ::close(fd);
    fatal(30, number_, name_);
  }
  fd_ = fd;
  in_.restart();
  records_read_ = 0;
  enlist();
  if (const auto identity = regular_file_identity(fd)) note_input(number_, *identity, name_);
}

bool Unit::rewind() {
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  in_.restart();
  records_read_ = 0;
  return true;
}

std::int64_t Unit::regular_file_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

int Unit::read_record(std::string_view& record) {
  if (fd_ < 0) return 39;
  // A line of any length is read whole: the buffer grows with it.
  switch (in_.take_record(fd_, record, static_cast<std::size_t>(-1))) {
    case RecordBuffer::Take::record:
      ++records_read_;
      return 0;
    case RecordBuffer::Take::end_of_file:
      return -1;
    default:
      return 39;
  }
}

int Unit::read_piece(std::string_view& piece, bool& line_ends) {
  if (fd_ < 0) return 39;
  switch (in_.take_piece(fd_, piece, line_ends, piece_limit)) {
    case RecordBuffer::Take::record:
      if (line_ends) ++records_read_;
      return 0;
    case RecordBuffer::Take::end_of_file:
      return -1;
    default:
      return 39;
  }
}

int Unit::buffered_records(std::string_view& bytes) {
  bytes = {};
  if (fd_ < 0) return 39;
  return in_.whole_records(fd_, bytes) ? 0 : 39;
}

void Unit::make_room(std::size_t count) {
  if (out_capacity_ - out_size_ >= count) return;
  if (out_size_ > 0 && !held_ && !flush_raw()) fatal(38, number_, name_);
  if (out_capacity_ - out_size_ < count) {  // a held unit keeps what it has
    const std::size_t capacity = std::max(out_size_ + count, write_chunk + record_slack);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (out_size_ > 0) std::memcpy(grown.get(), out_.get(), out_size_);
    out_ = std::move(grown);
    out_capacity_ = capacity;
  }
}

void Unit::flush_full() {
  if (held_) return;
  if (!flush_raw()) fatal(38, number_, name_);
  written_ = true;
}

void Unit::release() {
  if (!held_) return;
  if (!flush_raw()) fatal(38, number_, name_);
  written_ = true;
}

void Unit::drop() {
  if (!held_ || fd_ < 0) return;
  out_size_ = 0;
  held_ = false;
  close_descriptor();
  fd_ = -1;
  delist(this, session_);
  session_ = nullptr;
}

std::optional<FileIdentity> Unit::identity() const {
  if (fd_ < 0) return std::nullopt;
  return regular_file_identity(fd_);
}

void Unit::unread_record() {
  in_.begin = in_.last_record_begin;
  --records_read_;
}

void Unit::write_record(std::string_view text) {
  char* at = reserve(text.size() + 1);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\n';
  commit(text.size() + 1);
}

void Unit::reserve_ahead(std::size_t count) {
  if (handed_ + count <= reserved_end_ || handed_ < write_chunk) return;
  const std::uint64_t from = std::max(reserved_end_, handed_);
  const std::uint64_t end = handed_ + count + reserve_piece;
  // A refused request may still have reserved a part: it is given back too.
  reserved_end_ = end;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(end - from)) != 0) {
    // A file system that is full or does not reserve: every unit gives its
    // reserve back and writes on without one, so that from here the space
    // goes as if nothing had been reserved.
    session_->reserving_refused = true;
    for (Unit* unit : session_->units) {
      unit->reserving_ = false;
      if (unit->fd_ >= 0) unit->release_reserve();
    }
  }
}

void Unit::release_reserve() {
  if (reserved_end_ == 0) return;
  reserved_end_ = 0;
  // Cutting the file at its own size gives back the space beyond it.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    while (::ftruncate(fd_, st.st_size) != 0 && errno == EINTR) {
    }
  }
}

bool Unit::flush_raw() {
  if (sink_ != nullptr) {
    sink_->append(out_.get(), out_size_);
    out_size_ = 0;
    return true;
  }
  std::size_t done = 0;
  bool ok = true;
  if (held_ && fd_ >= 0) {
    // The hold ends: the file is cut before the records held reach it.
    held_ = false;
    while (regular_file_size() != 0 && ::ftruncate(fd_, 0) != 0) {
      if (errno == EINTR) continue;
      out_size_ = 0;
      return false;
    }
  }
  if (reserving_ && fd_ >= 0) reserve_ahead(out_size_);
  while (done < out_size_) {
    if (fd_ < 0) {
      ok = false;
      break;
    }
    const ssize_t put = ::write(fd_, out_.get() + done, out_size_ - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      handed_ += static_cast<std::uint64_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
      break;
    }
  }
  out_size_ = 0;
  return ok;
}

void Unit::flush() {
  if (!flush_raw()) fatal(38, number_, name_);
}

void Unit::close() {
  if (fd_ < 0) return;
  if (!flush_raw()) fatal(38, number_, name_);
  if (adopted_) return;
  release_reserve();
  const int fd = fd_;
  fd_ = -1;
  delist(this, session_);
  session_ = nullptr;
  in_.bytes.clear();
  in_.bytes.shrink_to_fit();
  const bool lock = lock_descriptor_;
  lock_descriptor_ = false;
  if ((lock ? close_lock_descriptor(fd) : ::close(fd)) != 0 && errno != EINTR) fatal(38, number_, name_);
}

void Unit::close_descriptor() {
  if (lock_descriptor_) {
    close_lock_descriptor(fd_);
  } else {
    ::close(fd_);
  }
  lock_descriptor_ = false;
}

void Unit::close_quietly() {
  if (fd_ < 0) return;
  flush_raw();
  if (adopted_) return;
  release_reserve();
  close_descriptor();
  fd_ = -1;
  delist(this, session_);
  session_ = nullptr;
}

Unit& standard_output() { return Session::current().standard_output(); }

void Unit::enlist() {
  session_ = &Session::current();
  session_->units.push_back(this);
}

void flush_all() {
  for (Unit* unit : registry()) unit->flush_quietly();
  standard_output().flush_quietly();
}

Unit* open_output_of(FileIdentity identity) {
  for (Unit* unit : registry()) {
    if (unit->output_ && unit->identity() == identity) return unit;
  }
  return nullptr;
}

void close_all() {
  // Closing removes a unit from the registry, so work on a copy.
  const std::vector<Unit*> units = registry();
  for (Unit* unit : units) unit->close_quietly();
  standard_output().close_quietly();
}

}  // namespace run
