// The record that says two files of a run are one, before the record of the
// creation or opening that this refused.
#pragma once

namespace run {
class Unit;
}

namespace text {

// Writes to `to` the free-form record "<role of unit> is the same file as
// <role of other>", the roles as run::file_role() names them.
void write_same_file_record(run::Unit& to, int unit, int other);

}  // namespace text
