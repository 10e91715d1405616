// Files of the run: full names by the file-name rules, units known by number
// and full name, and the open units of the run (its session, session.h) that
// every ending closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/file_identity.h"
#include "run/file_lock.h"
#include "run/record_buffer.h"
#include "run/session.h"

namespace run {

// Unit numbers of the run.
inline constexpr int unit_run_log = 16;
inline constexpr int unit_file_path = 26;
inline constexpr int unit_model_param = 27;
inline constexpr int unit_forcing = 30;
inline constexpr int unit_results = 36;
inline constexpr int unit_stdout = -1;
inline constexpr int unit_stderr = 0;
inline constexpr int unit_internal = -5;

inline constexpr std::string_view internal_read_name = "Internal List-Directed Read";
inline constexpr std::string_view internal_write_name = "Internal List-Directed Write";

// The longest full name that can be opened.
inline constexpr std::size_t max_full_name = 4096;

// Builds the full name of a file from a name held in a text: leading blanks
// are skipped, trailing blanks and NUL bytes removed; a leading "~/" takes
// HOME in place of "~" (nothing when HOME is unset, so the name starts at
// "/"); a name that does not then begin with "/" is joined to the working
// directory with one "/". The working directory and HOME are those of the
// calling thread's session (session.h). Nothing else is rewritten. `full` always receives
// the name built so far, for messages. Returns false when the trimmed name is
// empty, the full name is longer than 4096 characters (error 43), or the name
// is relative and the working directory cannot be determined.
bool full_file_name(std::string_view name, std::string& full);

// One file of the run, known by its unit number and its full name. A unit is
// open between a successful open or create and close(); while open it is
// among the units of the session it was opened in, which close_all() walks. Output is buffered after the
// unit's first write (which goes to the system at once); every record written is in the file once the unit is
// flushed or closed, and every ending of the run flushes and closes all open units.
class Unit {
 public:
  explicit Unit(int number);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  int number() const { return number_; }
  // The full name of the file, as fatal error reports show it.
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }

  // Creation rule "replace": an existing file is replaced by a new, empty one,
  // a missing one is created. Returns 0 on success and a nonzero status when
  // the name is invalid or the file cannot be created. Before anything is
  // cut: a name that leads to a regular file the run reads (a noted input,
  // file_identity.h) or writes (an open output) is refused with `same_file`,
  // the unit of that file in clash(), and its file stays as it was.
  int create_replace(std::string_view name);
  // The same for the run log, which also guards the working directory: a
  // regular file is locked for the unit's whole life (an exclusive lock,
  // flock else fcntl, released when the process ends; file_lock.h), and when
  // another process holds the lock nothing is changed and `in_use` returned;
  // when the file system takes no lock (and KELVARA_NO_LOCK=1 is not set),
  // nothing is changed and `no_lock` returned. A regular file reached
  // through a link (a symbolic link, or a file of several names) may be an
  // input not met yet: the unit is then held, its file neither cut nor
  // written until release().
  int create_run_log(std::string_view name);
  // The same for the results file: a regular file is locked as the run log
  // is, before it is cut, and `in_use` returned when another process (or
  // another run of this one) holds the lock; it is never held.
  int create_locked(std::string_view name);
  static constexpr int same_file = -2;
  static constexpr int in_use = -3;
  static constexpr int no_lock = -4;
  // How the regular file of a unit created by create_run_log() or
  // create_locked() is locked: flock, fcntl, or none (a file system without
  // locks, under KELVARA_NO_LOCK=1); nothing for any other unit or file.
  std::optional<LockKind> lock_kind() const { return lock_kind_; }
  // The unit of the file that the last `same_file` refusal met.
  int clash() const { return clash_; }
  // Ends the hold of a held unit: the file is cut to nothing and the records
  // held go to the system as the unit's first write; a refusal raises error
  // 38. Nothing for a unit that is not held. Every flush ends the hold too.
  void release();
  // Closes a held unit without touching its file; the records held are
  // dropped. Nothing for a unit that is not held.
  void drop();
  // The identity of the regular file open on the unit; none when the unit is
  // closed or its file is no regular file.
  std::optional<FileIdentity> identity() const;

  // Opens an existing file for reading only. Returns 0 on success and a
  // nonzero status otherwise (never creates the file).
  int open_existing(std::string_view name);

  // Opens a group file: reading and writing, created empty (mode 0666 less
  // the umask) when missing; read-only when write access is refused, and for
  // a named pipe, so that the end of what its writer sends arrives. Any
  // failure raises the fatal error report: 43 for an invalid name, 9 when
  // access is denied, 30 for any other reason (a directory, for instance).
  void open_group_file(std::string_view name);

  // Reads the next record: the line without its line feed and without one
  // carriage return directly before it. A last line that no line feed ends is
  // a record too. Returns 0 and sets `record` (valid until the next call),
  // -1 at the end of the file, or 39 when the system refuses the read. The
  // read_slack bytes that follow the end of `record` are readable memory too
  // (of unspecified content), so that a record can be scanned in blocks.
  int read_record(std::string_view& record);
  static constexpr std::size_t read_slack = RecordBuffer::slack;
  // Reads the next piece of the current record, so that a line of any length
  // is read in bounded memory: the rest of the record as read_record() reads
  // it, with `line_ends` set, or the next piece_limit bytes or so of a record
  // that goes on (never empty; a carriage return that may end the record is
  // kept for the next piece), with `line_ends` clear. Returns 0 and sets
  // `piece` (valid until the next call), -1 at the end of the file, or 39
  // when the system refuses the read.
  int read_piece(std::string_view& piece, bool& line_ends);
  static constexpr std::size_t piece_limit = RecordBuffer::chunk / 2;
  // Output is handed to the system in pieces of this size or at a flush.
  static constexpr std::size_t write_chunk = std::size_t{1} << 20;
  // Steps back before the record that the last read_record() returned, so
  // that the next read returns it again. Only directly after a successful
  // read_record(); the record's view stays valid until the next read.
  void unread_record();
  // The whole records that follow the read position in the buffer: the
  // bytes up to and including the last line feed buffered, read from the
  // file first when less than half a chunk is buffered. Returns 0 and sets
  // `bytes` (empty when no whole record is buffered: the next record is then
  // for read_record()), or 39 when the system refuses the read. read_slack
  // readable bytes follow `bytes`; the view stays valid until the next read.
  int buffered_records(std::string_view& bytes);
  // Moves the read position on past the first `count` bytes of the view that
  // buffered_records() returned last, which hold `records` records.
  void skip_records(std::size_t count, std::int64_t records) {
    in_.begin += count;
    records_read_ += records;
  }
  // Goes back to the start of the file, as if it had just been opened;
  // false when the file cannot be read from its start again (a pipe, say).
  bool rewind();
  // The size of the file in bytes when it is a regular file, else -1.
  std::int64_t regular_file_size() const;
  // Number of records read so far (the line number of the last record).
  std::int64_t records_read() const { return records_read_; }

  // Writes `text` and a line feed as one record. A refused write raises the
  // fatal error report 38 on this unit.
  void write_record(std::string_view text);
  // Writes raw bytes (records already ended by their line feeds).
  void write_bytes(std::string_view bytes) {
    if (bytes.empty()) return;
    char* at = reserve(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    commit(bytes.size());
  }
  // Room for `count` more bytes at the end of the pending output, valid until
  // the next call on this unit; commit() then keeps the first `used` of them
  // (at most `count`). Bytes reserved but not committed are never written. A
  // refused write while making room raises the fatal error report 38.
  char* reserve(std::size_t count) {
    if (out_capacity_ - out_size_ < count) make_room(count);
    return out_.get() + out_size_;
  }
  void commit(std::size_t used) {
    out_size_ += used;
    if (out_size_ >= write_chunk || !written_) flush_full();  // nothing while held
  }
  // Hands every buffered byte to the system; a refusal raises error 38.
  void flush();
  // Flushes and closes the unit; a refusal raises error 38.
  void close();

  // Closes without raising anything: used by the run endings.
  void close_quietly();
  // Hands every buffered byte to the system, ignoring a refusal; the unit
  // stays open.
  void flush_quietly() { flush_raw(); }

 private:
  // Makes the unit one of the current session's open units.
  void enlist();
  // How a creation guards the file: not at all, by the lock, or by the lock
  // and the hold of a file reached through a link.
  enum class Guard { none, lock, lock_and_hold };
  int create(std::string_view name, Guard guard);
  // Closes fd_ as it was opened (a lock descriptor or not); fd_ is kept.
  void close_descriptor();
  bool flush_raw();
  void make_room(std::size_t count);
  // Hands the pending output to the system (a full chunk, or the unit's
  // first write).
  void flush_full();
  // Before `count` more bytes are written: once a regular file has grown
  // past its first chunk, the disk space ahead of the end of the file is
  // reserved a piece at a time, without changing the file's size, so that the
  // file system allocates it once rather than block by block. A refusal ends
  // the reserving; the writes go on as before.
  void reserve_ahead(std::size_t count);
  // Returns the space reserved beyond the end of the file to the file system.
  void release_reserve();

  int number_;
  int fd_ = -1;
  bool adopted_ = false;  // standard output: never closed by the program
  std::string name_;
  std::unique_ptr<char[]> out_;  // pending output: out_size_ of out_capacity_ bytes
  std::size_t out_size_ = 0;
  std::size_t out_capacity_ = 0;
  RecordBuffer in_;
  std::int64_t records_read_ = 0;
  // The first write of a unit goes to the system at once, so that a file
  // that refuses every write fails at its first record; later writes are
  // gathered into large pieces.
  bool written_ = false;
  // Output files only: bytes handed to the system so far, and the end of the
  // space reserved for the file (0 while nothing is reserved).
  bool reserving_ = false;
  std::uint64_t handed_ = 0;
  std::uint64_t reserved_end_ = 0;
  bool output_ = false;  // created by this unit
  bool held_ = false;    // an output whose file is neither cut nor written yet
  int clash_ = 0;
  std::optional<LockKind> lock_kind_;
  bool lock_descriptor_ = false;  // fd_ came from open_lock_descriptor()

  Session* session_ = nullptr;   // the session whose units it is among while open
  std::string* sink_ = nullptr;  // a captured standard output: flushes append here

  friend class Session;
  friend Unit* open_output_of(FileIdentity identity);
};

// Unit -1, standard output of the calling thread's session: open from the
// start, never closed.
Unit& standard_output();

// The open output unit whose file is the regular file `identity`; nullptr
// when there is none.
Unit* open_output_of(FileIdentity identity);

// Hands the buffered records of every open unit of the calling thread's
// session and of its standard output to the system, ignoring failures; the
// units stay open.
void flush_all();

// Flushes and closes every open unit of the calling thread's session,
// ignoring failures; flushes its standard output. Every ending of the run calls this before the process ends.
void close_all();

}  // namespace run
