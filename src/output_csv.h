// The results output: the results table and the lines of the results file.
#pragma once

#include <cstdint>
#include <span>

namespace run {
class Unit;
}

namespace output_csv {

// Unit 36, the results file; opened and closed by the run driver.
run::Unit& results_unit();

// Allocates the results table with max(ttime, 0) rows and 12 columns.
void ini();
// Writes the header line to unit 36.
void header();
// Stores row `istep` of the results table and writes its line to unit 36.
void write(const std::int32_t& istep);
// Removes every blank (character 32) from `s` in place, padding with blanks.
void delspace(std::span<char> s);

}  // namespace output_csv
