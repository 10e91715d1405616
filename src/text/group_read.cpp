// The group-file reader (placeholder until the reader lands).
#include "text/group_read.h"

#include "run/fatal.h"
#include "run/unit.h"

namespace text {

void read_group(run::Unit& unit, const GroupDescription&) { run::fatal(24, unit.number(), unit.name()); }

}  // namespace text
