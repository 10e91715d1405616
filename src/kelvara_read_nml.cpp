// The configuration module: the eleven variables and the two group reads.
#include "kelvara_read_nml.h"

#include <array>

#include "run/unit.h"
#include "text/group_read.h"

namespace kelvara_read_nml {

text::FixedText<200> fname;
text::FixedText<200> infile;
text::FixedText<200> outfile;

std::int32_t delt_t = 0;
std::int32_t dtype = 0;
std::int32_t cal_step = 0;

double inalg_s = 0.0;
double gralg_s = 0.0;
double capalg_s = 0.0;
double volalg_s = 0.0;
double abstmp = 0.0;

void fpath() {}
void mpara() {}

}  // namespace kelvara_read_nml
