// Fuzz target of the forcing file reader: any bytes, loaded as the forcing
// file by the load a run makes. The run's endings are caught here, so that a
// load that ends the run returns to the fuzzer with its exit status instead
// of ending the process.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "input_csv.h"
#include "kelvara_read_nml.h"
#include "run/endings.h"
#include "run/fatal.h"

namespace {

// The directory of the forcing file, one per fuzzing process.
const std::string& directory() {
  static const std::string dir = [] {
    char name[] = "/tmp/kelvara_forcing_fuzz_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = directory() + "/f_i.csv";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kelvara_read_nml::Configuration config;
  config.infile = directory();
  config.fname = "f";
  input_csv::Table<double> relema;
  input_csv::TextPairTable sheader;
  std::int32_t n1 = -7, ttime = -7;
  try {
    input_csv::data(config, relema, sheader, n1, ttime);
  } catch (const run::Ending& ended) {
    // The endings a load may reach: the stop with "Error!" (the counting
    // failed) and the conversion's fatal reports.
    switch (ended.status) {
      case 1:
      case 24:
      case 59:
      case 64:
        return 0;
      default:
        std::abort();
    }
  }
  // A load that returns has counted at most one record per line and holds
  // a row for every record counted; no text holds a line feed, which ends
  // every record.
  std::int64_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (ttime != n1 - 2 || n1 < 0 || n1 > lines) std::abort();
  if (relema.rows != n1 || sheader.rows != n1 || relema.columns != 4) std::abort();
  for (std::int32_t row = 1; row <= ttime; ++row) {
    for (std::int32_t column = 1; column <= 2; ++column) {
      if (sheader.at(row, column).full().find('\n') != std::string_view::npos) std::abort();
    }
    volatile double sum = 0.0;
    for (std::int32_t column = 1; column <= 4; ++column) sum = sum + relema.at(row, column);
  }
  return 0;
}
