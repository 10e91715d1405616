// The load of the forcing file into its tables: in one pass when the file is
// usual, else in the two passes of counting and reading.
#pragma once

#include <cstdint>
#include <string>

#include "forcing/tables.h"

namespace forcing {

// Loads the forcing file `path` (a name in a text, by the file-name rules;
// shown as it stands in messages): `numbers` and `texts` receive n1 rows,
// n1 the number of records that hold a value (the two header records
// included), row k the values of data record k (record k + 2 counted).
// Returns only when the whole file was read and converted. A file that
// cannot be opened makes a quiet stop (with "Could not open file:" and the
// path on standard output); a counting read that fails, a stop with
// "Error!"; a number text that is no number, its fatal report.
void load(const std::string& path, Table<double>& numbers, TextPairTable& texts, std::int32_t& n1);

}  // namespace forcing
