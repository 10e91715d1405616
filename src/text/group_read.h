// The group-file reader: a lexer and a table-driven parser that fill the
// variables of one named group from a text file.
#pragma once

#include <cstdint>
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

}  // namespace text
