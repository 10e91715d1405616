// The forcing file as the reader reads it: records in order, in bounded
// memory whatever the file holds, and again from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forcing/long_record.h"
#include "run/file_identity.h"
#include "run/record_buffer.h"
#include "text/free_read.h"

namespace forcing {

// The forcing file, opened for reading. Records are the file's lines without
// their line feeds and without one carriage return right before one; a last
// line that no line feed ends is a record too. A record of up to half a
// megabyte is read whole; a longer one is kept as a LongRecord, which every
// read statement reads alike, so that no record takes more memory than that
// (a file of zero bytes with no line feed ends at its first value).
//
// A file that is not a regular file (a pipe, a character device, a socket)
// cannot be read twice: every record taken from it is kept, and the first
// rewind() or reopen() after records were taken gives those records again,
// then what follows them; from there on nothing is kept, and a further one
// fails. Such a file is thus read from the system once, and the memory it
// takes grows with what was read of it.
class InputFile final : public text::RecordReader {
 public:
  // Readable bytes behind every record and behind buffered_records().
  static constexpr std::size_t read_slack = run::RecordBuffer::slack;

  // A file read as unit `unit` (for the notes of the run's files by identity,
  // run/file_identity.h).
  explicit InputFile(int unit) : unit_(unit) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the file whose name (in a text, by the file-name rules) is `name`,
  // for reading only; never creates it, and notes a regular file as the
  // input of the unit. Returns 0, or a nonzero status when the name is
  // invalid, the file cannot be opened or is a directory.
  int open(std::string_view name);
  // Starts again at the first record, as a second opening of the same name
  // would: a regular file is closed and opened again by its name (and may
  // fail as open() does); any other file is rewound (and gives 39 when that
  // fails).
  int reopen();
  // Closes the file; what was kept of a file that cannot be read twice goes.
  void close();
  bool is_open() const { return fd_ >= 0; }
  // The full name of the file.
  const std::string& name() const { return name_; }
  // The identity of the regular file open; none when the file is closed or
  // no regular file.
  std::optional<run::FileIdentity> identity() const;

  // Reads the next record: returns 0 and sets `record` (valid until the next
  // call on the file, read_slack readable bytes behind it), -1 at the end of
  // the file, or 39 when the system refuses the read.
  int read_record(std::string_view& record) override;
  // Steps back before the record that the last read_record() returned, so
  // that the next read returns it again. Only directly after a successful
  // read_record().
  void unread_record();
  // The whole records that follow the read position in the buffer: the bytes
  // up to and including the last line feed buffered, read from the file first
  // when less than half a megabyte is buffered. Returns 0 and sets
  // `bytes` (empty when no whole record is buffered: the next record is then
  // for read_record()), or 39 when the system refuses the read. read_slack
  // readable bytes follow `bytes`; the view stays valid until the next call
  // on the file.
  int buffered_records(std::string_view& bytes);
  // Moves the read position on past the first `count` bytes of the view that
  // buffered_records() returned last, which hold `records` whole records.
  void skip_records(std::size_t count, std::int64_t records);
  // Goes back to the first record without opening the file again: a regular
  // file from its start, any other from what was kept of it (see above). A
  // rewind before anything was taken changes nothing. False when the system
  // refuses it, or for a second replay of a file that cannot be read twice.
  bool rewind();
  // The size of the file in bytes when it is a regular file, else -1.
  std::int64_t regular_file_size() const;
  // Number of records read so far (the line number of the last record).
  std::int64_t records_read() const { return records_read_; }

 private:
  int open_descriptor();
  // Reads the rest of a record whose end a LongRecord did not need.
  bool skip_rest();
  int read_long(std::string_view& record);
  // Keeps `bytes` (whole records) of a file that cannot be read twice.
  void keep(std::string_view bytes);

  int unit_;
  int fd_ = -1;
  bool regular_ = false;
  std::string name_;
  run::RecordBuffer in_;
  std::int64_t records_read_ = 0;
  // The last record was a LongRecord; it is given again after an unread, and
  // the rest of it is still in the file.
  LongRecord long_;
  bool last_long_ = false, long_again_ = false, rest_pending_ = false;
  // A file that cannot be read twice: the records taken so far, each ended by
  // a line feed, and the length of the last one.
  std::vector<char> kept_;
  std::size_t last_kept_ = 0;
  bool replayed_ = false;
};

}  // namespace forcing
