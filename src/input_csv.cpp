// The forcing file reader and the forcing selection per step.
#include "input_csv.h"

#include "kelvara_global.h"

namespace input_csv {

Table<text::FixedText<30>> sheader;
Table<double> relema;

void ini() {}
void data(Table<double>&, Table<text::FixedText<30>>&, std::int32_t&, std::int32_t&) {}
void main(const std::int32_t&) {}

}  // namespace input_csv
