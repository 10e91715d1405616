// The model state's storage and initial values.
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

double grtime_mal = 0.0, cell_mal = -9999.0, biomass_mal = -9999.0;
double grtime_xm = 0.0, cell_xm = -9999.0, biomass_xm = -9999.0;
double grtime_xmd = 0.0, cell_xmd = -9999.0, biomass_xmd = -9999.0;
double grtime_xmdf = 0.0, cell_xmdf = -9999.0, biomass_xmdf = -9999.0;

ResultsTable rout;

}  // namespace kelvara_global
