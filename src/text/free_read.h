// Free-form input scanning: records cut into values, text items from file
// units, 64-bit reals from texts, and the number forms shared with the group
// reader.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace run {
class Unit;
}

namespace text {

// Read status: 0 success, -1 end of file, otherwise a positive error number.
inline constexpr int status_ok = 0;
inline constexpr int status_eof = -1;
inline constexpr int error_eof = 24;     // end-of-file during read
inline constexpr int error_syntax = 59;  // list-directed I/O syntax error
inline constexpr int error_conversion = 64;  // input conversion error

// The longest value a free-form read takes.
inline constexpr std::size_t max_value_length = 2049;

// The records of a file, one after another, as a read statement takes them.
class RecordReader {
 public:
  // Reads the next record: returns 0 and sets `record` (valid until the next
  // call), -1 at the end of the file, or a positive error number.
  virtual int read_record(std::string_view& record) = 0;

 protected:
  ~RecordReader() = default;
};

// One sequential read statement of text items from a file unit, starting at
// the unit's next record; the rest of the last record touched is skipped.
// Items are assigned as their values are found (cut or blank-padded to their
// length); a null value, a slash or a failure leaves items unchanged.
// Returns the read status and writes nothing.
int free_read_texts(run::Unit& unit, std::initializer_list<std::span<char>> items);
// The same statement on the records of `reader`.
int free_read_texts(RecordReader& reader, std::initializer_list<std::span<char>> items);

// Internal read of one 64-bit real from a text (a single record), with the
// read status returned: 0 after success, a null value or a slash (`item` is
// then unchanged), -1 when the text holds no value, 59 or 64 for a field that
// is not a number. `item` is changed only by a successful conversion.
int free_read_real_status(std::string_view record, double& item);

// Internal read of one 64-bit real from a text (a single record). A null
// value or a slash leaves `item` unchanged; every failure raises the fatal
// error report with unit -5 and "Internal List-Directed Read" (24, 59 or 64).
void free_read_real(std::string_view record, double& item);

// Whether a sign before NaN ("-NaN", "+nan(x)") is taken as NaN. The number
// forms give the optional sign to Inf and Infinity only: the internal read
// refuses it (64); the group reader takes it as NaN, as it always has.
enum class SignedNan { refused, taken };

// Checks a number field (already cut at its separator) against the character
// rules and converts it by the number forms. Returns 0 and sets `value`, 59
// when a character rule is broken (a field longer than 2049 characters
// included), 64 when the field is not a number form. A number beyond the
// 64-bit real range and an exponent letter with no digits after it are not
// number forms (64); a number too small for the range takes the nearest
// representable value, subnormals and zero included. A sign before NaN is
// taken or refused (64) as `signed_nan` says. `value` is left unchanged
// unless 0 is returned.
int convert_real_field(std::string_view field, double& value, SignedNan signed_nan = SignedNan::taken);

}  // namespace text
