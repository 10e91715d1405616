// The load of the forcing file: the one-pass load of the usual file and the
// two passes of any other, over the same row store.
#include "forcing/load.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>

#include "forcing/input_file.h"
#include "forcing/recent_number.h"
#include "forcing/record_cut.h"
#include "run/endings.h"
#include "run/file_identity.h"
#include "run/output_texts.h"
#include "run/unit.h"
#include "text/fixed_text.h"
#include "text/free_read.h"
#include "text/free_write.h"
#include "text/same_file_record.h"

namespace forcing {
namespace {

static_assert(InputFile::read_slack >= 64 + 32);

// The text an item keeps when the read gives it nothing.
const text::FixedText<30> unset("===");

// Writes "Could not open file:" and the path to standard output; after the
// first opening, a line of 30 equals signs before it.
void report_open_failure(const std::string& path, bool first) {
  text::FreeWrite w;
  if (first) {
    text::free_write_begin(w, run::standard_output());
    text::free_write_text(w, run::texts::forcing_rule);
    text::free_write_end(w);
  }
  text::free_write_begin(w, run::standard_output());
  text::free_write_text(w, run::texts::forcing_not_opened);
  text::free_write_text(w, path);
  text::free_write_end(w);
}

[[noreturn]] void open_failed(const std::string& path, bool first) {
  report_open_failure(path, first);
  run::quiet_stop();
}

// True when the forcing file just opened is an output that the run has open
// (the run log), after the record that says so on standard output and
// dropping that output (its file stays as it was: it is the input). The load
// then ends as for a file that cannot be opened.
bool is_run_output(const InputFile& file) {
  const std::optional<run::FileIdentity> identity = file.identity();
  if (!identity) return false;
  run::Unit* const output = run::open_output_of(*identity);
  if (output == nullptr) return false;
  text::write_same_file_record(run::standard_output(), run::unit_forcing, output->number());
  output->drop();
  return true;
}

// The rows of the tables as the reads fill them: data record k goes to row
// k, its date and time texts as they stand, its four numbers converted in
// file order.
class RowStore {
 public:
  RowStore(Table<double>& numbers, TextPairTable& texts) : numbers_(numbers), texts_(texts) {}

  // Stores the values that one record settled alone (32 bytes readable from
  // the start of each, as in every record of an InputFile) in row k. A text
  // that is no number ends the run with the conversion's report; when
  // `quiet`, nothing is reported and false returned instead.
  bool store(std::int32_t k, const RecordValues& v, bool quiet) {
    const bool date_null = (v.nulls & 1) != 0, time_null = (v.nulls & 2) != 0;
    const std::string_view date = date_null ? unset.full() : v.value[0];
    const std::string_view time = time_null ? unset.full() : v.value[1];
    if (!date_null && !time_null && time.data() == date.data() + date.size() + 1) {
      texts_.assign_joined(k, date.data(), date.size(), time.size());
    } else {
      texts_.assign(k, date, time);
    }
    double* const row = &numbers_.at(k, 1);
    for (std::size_t j = 0; j < 4; ++j) {
      const bool null = (v.nulls >> (j + 2) & 1) != 0;
      if (!null && number(j, v.value[j + 2], row[j])) continue;
      const std::string_view item =
          null ? unset.full() : v.value[j + 2].substr(0, text::FixedText<30>::length);
      if (!quiet) {
        text::free_read_real(item, row[j]);
      } else if (text::free_read_real_status(item, row[j]) != 0) {
        return false;
      }
    }
    return true;
  }

  // Stores the six items of a statement that the general read took.
  void store(std::int32_t k, const std::array<text::FixedText<30>, 6>& e) {
    texts_.assign(k, e[0].full(), e[1].full());
    for (std::int32_t j = 1; j <= 4; ++j) {
      text::free_read_real(e[static_cast<std::size_t>(j + 1)].full(), numbers_.at(k, j));
    }
  }

 private:
  // The value of a number text (32 readable bytes at its start) that is the
  // one of column j in the record before, or a plain number as the internal
  // read takes it from its item; false for any other text.
  bool number(std::size_t j, std::string_view token, double& value) {
    if (recent_[j].holds(token, value)) return true;
    if (token.size() > text::FixedText<30>::length) return false;
    if (!text::convert_short_decimal(token.data(), token.size(), value) &&
        !text::convert_plain_number(token, 32, value)) {
      return false;
    }
    recent_[j].keep(token, value);
    return true;
  }

  Table<double>& numbers_;
  TextPairTable& texts_;
  // The last short decimal of each number column with its value.
  std::array<RecentNumber, 4> recent_;
};

// Walks the whole records buffered in `file`, each cut by cut_record for a
// statement of `wanted` items, for as
// long as `take(values, line)` takes them (true); every record taken is
// passed over in the file. Returns 0 when every buffered record was taken
// (the caller asks for more), 1 when a record was left for the caller to read
// by read_record(), or the file's error.
template <class Take>
int sweep_buffered(InputFile& file, std::size_t wanted, Take&& take) {
  std::string_view bytes;
  if (const int status = file.buffered_records(bytes); status != 0) return status;
  if (bytes.empty()) return 1;
  std::size_t used = 0;
  std::int64_t records = 0;
  RecordValues values;
  while (used < bytes.size()) {
    const char* const line = bytes.data() + used;
    if (!cut_record(line, values, wanted) || !take(values, line)) break;
    used += values.length + 1;
    ++records;
  }
  file.skip_records(used, records);
  return used == bytes.size() ? 0 : 1;
}

// The six items of one statement of the general read, each "===" until the
// read assigns it; the read's status.
int read_six(InputFile& file, std::array<text::FixedText<30>, 6>& e) {
  for (auto& item : e) item = unset;
  return text::free_read_texts(
      file, {e[0].span(), e[1].span(), e[2].span(), e[3].span(), e[4].span(), e[5].span()});
}

// The one-pass load of the usual file: when every record is one statement of
// the counting pass and holds the whole statement of the second pass, with
// every number converted (records of blanks only may end the file), both
// passes would see the same records in the same order, so one pass fills the
// tables as the two would. The tables grow in room reserved for as many
// records as the file can hold. Nothing is reported on the way: at the first
// record that does not qualify (or a refused read, or room that cannot be
// had) it returns false, and the file is read again by the two passes, which
// then report whatever they meet, in their order.
class OnePass {
 public:
  OnePass(InputFile& file, Table<double>& numbers, TextPairTable& texts)
      : file_(file), numbers_(numbers), texts_(texts), store_(numbers, texts) {}

  bool run(std::int32_t& n1) {
    const std::int64_t size = file_.regular_file_size();
    if (size <= 0 || size / 2 + 1 >= std::numeric_limits<std::int32_t>::max()) return false;
    // Each record holds at least one character besides its line feed.
    capacity_ = static_cast<std::int32_t>(size / 2 + 1);
    try {
      texts_.reserve(capacity_);
      numbers_.reserve(capacity_, 4);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (;;) {
      if (!blank_seen_) {
        bool stored = true;
        const int swept = sweep_buffered(file_, 6, [&](const RecordValues& v, const char*) {
          if (next_ >= capacity_ || !v.complete()) return false;
          stored = take(v);
          return stored;
        });
        if (swept < 0 || swept > 1 || !stored) return false;
        if (swept == 0) continue;
      }
      const int next = next_record();
      if (next < 0) break;
      if (next > 0) return false;
    }
    n1 = next_ - 1;
    // The tables end with n1 rows, as the two passes allocate them; rows
    // made present ahead but not reached were never written.
    const std::int32_t rows = std::max(n1, 0);
    texts_.extend(rows);
    numbers_.extend(rows);
    texts_.fit(rows);
    numbers_.fit(rows);
    return true;
  }

 private:
  // Stores the statement `v` settled as statement next_ (header records are
  // not kept).
  bool take(const RecordValues& v) {
    if (next_ > 2) {
      room_for(next_ - 2);
      if (!store_.store(next_ - 2, v, true)) return false;
    }
    ++next_;
    return true;
  }

  // Takes the next record by read_record(): -1 at the end of the file, 0
  // when it qualified, 1 when it does not.
  int next_record() {
    std::string_view record;
    const int ios = file_.read_record(record);
    if (ios < 0) return -1;
    if (ios > 0 || next_ >= capacity_) return 1;
    RecordValues v;
    cut_values(record, v);
    // Records of blanks only count nothing, and the second pass never
    // reaches those that only such records follow: the file may end with
    // them.
    if (v.blank()) {
      blank_seen_ = true;
      return 0;
    }
    if (!v.settles_first() || blank_seen_) return 1;
    if (v.complete()) return take(v) ? 0 : 1;
    // A header record whose statement needs the general read qualifies when
    // that read takes this record alone; its values are not kept.
    if (next_ > 2) return 1;
    file_.unread_record();
    const std::int64_t before = file_.records_read();
    std::array<text::FixedText<30>, 6> e;
    if (read_six(file_, e) != 0 || file_.records_read() != before + 1) return 1;
    ++next_;
    return 0;
  }

  // Rows are made present well ahead of the records that fill them.
  void room_for(std::int32_t k) {
    constexpr std::int32_t rows_ahead = 1 << 16;
    if (k <= numbers_.rows) return;
    const auto rows =
        static_cast<std::int32_t>(std::min<std::int64_t>(capacity_, std::int64_t{k} + rows_ahead));
    texts_.extend(rows);
    numbers_.extend(rows);
  }

  InputFile& file_;
  Table<double>& numbers_;
  TextPairTable& texts_;
  RowStore store_;
  std::int32_t capacity_ = 0;
  std::int32_t next_ = 1;  // the next statement
  bool blank_seen_ = false;
};

// Counting: one statement of one value per record that holds a value. A
// record that settles its statement alone is counted as it is cut; any other
// goes back to the file and the general read takes the statement from it. A
// failed read stops the run with "Error!".
std::int32_t count_statements(InputFile& file) {
  std::int32_t n1 = 0;
  text::FixedText<20> buf;
  for (;;) {
    const int swept = sweep_buffered(file, 1, [&n1](const RecordValues& v, const char*) {
      if (v.blank()) return true;
      if (!v.settles_first() || n1 == std::numeric_limits<std::int32_t>::max()) return false;
      ++n1;
      return true;
    });
    if (swept == 0) continue;
    std::string_view record;
    int ios = file.read_record(record);
    if (ios == 0) {
      RecordValues v;
      cut_values(record, v, 1);
      if (v.blank()) continue;
      if (!v.settles_first()) {
        file.unread_record();
        ios = text::free_read_texts(file, {buf.span()});
      }
    }
    if (ios > 0) run::stop_with_text(run::texts::counting_failed);
    if (ios < 0) break;
    if (n1 == std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    ++n1;
  }
  return n1;
}

// Second pass: six values per statement, for the n1 statements counted, the
// first text that is no number ending the run with the conversion's report.
void read_statements(InputFile& file, RowStore& store, std::int32_t n1) {
  std::int32_t i = 1;
  while (i <= n1) {
    const int swept = sweep_buffered(file, 6, [&](const RecordValues& v, const char*) {
      if (i > n1 || !v.complete()) return false;
      if (i > 2) store.store(i - 2, v, false);
      ++i;
      return true;
    });
    if (swept == 0 || i > n1) continue;
    std::string_view record;
    if (file.read_record(record) == 0) {
      RecordValues v;
      cut_values(record, v);
      if (v.complete()) {
        if (i > 2) store.store(i - 2, v, false);
        ++i;
        continue;
      }
      file.unread_record();
    }
    std::array<text::FixedText<30>, 6> e;
    read_six(file, e);
    if (i > 2) store.store(i - 2, e);
    ++i;
  }
}

}  // namespace

void load(const std::string& path, Table<double>& numbers, TextPairTable& texts, std::int32_t& n1) {
  InputFile file(run::unit_forcing);
  if (file.open(path) != 0 || is_run_output(file)) open_failed(path, true);

  n1 = 0;
  if (OnePass(file, numbers, texts).run(n1)) {
    file.close();
    return;
  }
  numbers.allocate(0, 4);
  texts.allocate(0);
  if (!file.rewind()) {
    file.close();
    if (file.open(path) != 0 || is_run_output(file)) open_failed(path, true);
  }

  n1 = count_statements(file);
  const std::int32_t rows = std::max(n1, 0);
  texts.allocate(rows);
  numbers.allocate(rows, 4);
  // The second opening; a file that cannot be read twice gives the records
  // that the counting took from it again.
  if (file.reopen() != 0 || is_run_output(file)) open_failed(path, false);
  RowStore store(numbers, texts);
  read_statements(file, store, n1);
  file.close();
}

}  // namespace forcing
