// The main program: the run driver and the run log.
#include <new>

#include "run/endings.h"
#include "run/fatal.h"

int main() {
  try {
    return run::normal_end();
  } catch (const std::bad_alloc&) {
    run::fatal(41);
  }
}
