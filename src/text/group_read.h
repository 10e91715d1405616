// The group-file reader: a lexer and a table-driven parser that fill the
// variables of one named group from a text file.
#pragma once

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
  std::span<char> text;            // Kind::text: the fixed-length variable
  std::int32_t* integer = nullptr; // Kind::integer
  double* real = nullptr;          // Kind::real
};

struct GroupDescription {
  std::string_view name;  // upper case
  std::span<const GroupVariable> variables;
};

// Reads from the unit's current line until the end of the wanted group,
// assigning each value as it is read. Every failure raises the fatal error
// report (17, 18, 19, 24, 64, or the file's own read error on its first line)
// with the unit's number and full name.
void read_group(run::Unit& unit, const GroupDescription& group);

// Hands the reader the records of its file one by one: returns 0 and sets
// `record` (valid until the next call), -1 at the end of the file, or the
// positive error number of a read that the system refuses.
using RecordSource = std::function<int(std::string_view& record)>;

// Receives the listing that a "?" or "=?" in the file asks for, one record
// per call.
using ListingSink = std::function<void(std::string_view record)>;

// The reader itself, for any source of records: reads until the end of the
// wanted group exactly as read_group does, writes listings to `listing`, and
// returns 0 once the group was read completely, or the error number that
// read_group raises (a refused read of the first record keeps its own
// number; one of a later record is 17). Variables assigned before a failure
// keep their new values. It never raises the report itself.
int scan_group(const RecordSource& source, const ListingSink& listing,
               const GroupDescription& group);

}  // namespace text
