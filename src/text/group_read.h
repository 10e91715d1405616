// The group-file reader: a lexer and a table-driven parser that fill the
// variables of one named group from a text file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace run {
class Unit;
}

namespace text {

// One variable of a group: its upper-case name, its kind and its storage.
struct GroupVariable {
  enum class Kind { text, integer, real };
  std::string_view name;
  Kind kind;
  std::span<char> text;             // Kind::text: the fixed-length variable
  std::int32_t* integer = nullptr;  // Kind::integer
  double* real = nullptr;           // Kind::real
};

struct GroupDescription {
  std::string_view name;  // upper case
  std::span<const GroupVariable> variables;
};

// The bounds of the reader's memory. A line is taken in pieces and held only
// from the lexer's position on, so a line of any length costs what the lexer
// looks ahead at: a look-ahead or a number that reaches look_ahead_limit
// characters is a syntax error (17), a name that long matches nothing, and a
// text keeps no more characters than the group's longest text variable. A
// line that runs on past line_limit bytes ends the read as memory that
// cannot be had does (41), so that an endless line ends the read too.
inline constexpr std::size_t look_ahead_limit = std::size_t{1} << 18;
inline constexpr std::uint64_t line_limit = std::uint64_t{1} << 30;

// Reads from the unit's current line until the end of the wanted group,
// assigning each value as it is read. Every failure raises the fatal error
// report (17, 18, 19, 24, 64, or the file's own read error on its first line)
// with the unit's number and full name; a line beyond line_limit raises the
// report of memory that cannot be had (41), which names no unit.
void read_group(run::Unit& unit, const GroupDescription& group);

// Hands the reader the records of its file one by one: returns 0 and sets
// `record` (valid until the next call), -1 at the end of the file, or the
// positive error number of a read that the system refuses.
using RecordSource = std::function<int(std::string_view& record)>;

// Hands the reader the lines of its file, each whole or in pieces: returns 0
// and sets `piece` (valid until the next call) and `line_ends` (the line ends
// after it), -1 at the end of the file (which ends a line that is going on),
// or the positive error number of a read that the system refuses.
using PieceSource = std::function<int(std::string_view& piece, bool& line_ends)>;

// Receives the listing that a "?" or "=?" in the file asks for, one record
// per call.
using ListingSink = std::function<void(std::string_view record)>;

// The reader itself, for any source of records: reads until the end of the
// wanted group exactly as read_group does, writes listings to `listing`, and
// returns 0 once the group was read completely, or the error number that
// read_group raises (a refused read of the first record keeps its own
// number; one of a later record is 17). Variables assigned before a failure
// keep their new values. It never raises the report itself. Whole records
// and the same lines in pieces of any sizes read alike.
int scan_group(const PieceSource& source, const ListingSink& listing, const GroupDescription& group);
int scan_group(const RecordSource& source, const ListingSink& listing, const GroupDescription& group);

// What a read tells beside its status, for a reader that wants to know
// where in the file things happened. Lines are numbered from 1, the first
// line the source hands.
struct ScanWatch {
  // Called, when set, each time a value is stored into variable number
  // `variable` (its place in the group's variables), with the line on which
  // the value ends. A read of the file's first L lines alone (the source
  // ending the file after them) stores exactly the values whose line is at
  // most L.
  std::function<void(std::size_t variable, std::int64_t line)> stored;
  // Set by the read: the line the reader was at when it ended, by its
  // group's end, a failure or the end of the file (0 before any line).
  std::int64_t line = 0;
};
// The reader as above, telling `watch` what it asks for.
int scan_group(const PieceSource& source, const ListingSink& listing, const GroupDescription& group,
               ScanWatch& watch);

}  // namespace text
