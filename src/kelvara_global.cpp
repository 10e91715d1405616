// The model state's storage: the step count that the forcing reader hands over.
#include "kelvara_global.h"

namespace kelvara_global {

std::int32_t ttime = 0;

}  // namespace kelvara_global
