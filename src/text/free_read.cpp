// Free-form input scanning (placeholder until the scanner lands).
#include "text/free_read.h"

#include "run/unit.h"

namespace text {

int free_read_texts(run::Unit&, std::initializer_list<std::span<char>>) { return status_eof; }
void free_read_real(std::string_view, double&) {}
int convert_real_field(std::string_view, double&) { return error_conversion; }

}  // namespace text
