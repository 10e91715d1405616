// The model state's storage: what the forcing reader hands over.
#include "kelvara_global.h"

namespace kelvara_global {

std::int32_t ttime = 0;

text::FixedText<40> date;
text::FixedText<10> ymd;
text::FixedText<8> time;

double swe = 0.0;
double sst = 0.0;
double swdown = 0.0;
double snfall = 0.0;

}  // namespace kelvara_global
