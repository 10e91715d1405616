// The results table and the results file.
#include "output_csv.h"

#include "kelvara_global.h"
#include "run/unit.h"

namespace output_csv {

run::Unit& results_unit() {
  static run::Unit unit(run::unit_results);
  return unit;
}

void ini() {}
void header() {}
void write(const std::int32_t&) {}
void delspace(std::span<char>) {}

}  // namespace output_csv
