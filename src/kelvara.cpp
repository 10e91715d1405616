// The main program: the run in the process's working directory, by the
// engine (engine/engine.h). Arguments are ignored.
#include "engine/engine.h"
#include "run/start_up.h"

int main() {
  run::open_closed_standard_descriptors();
  run::ignore_write_signals();
  return kelvara::run_program();
}
