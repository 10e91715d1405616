// Number fields of free-form output in the form a results line keeps them:
// the field's text without the blanks around it.
#pragma once

#include <cstddef>

namespace text {

// The longest text of a 32-bit real field without its blanks: a sign, eight
// digits, the point, "E", the exponent's sign and two digits.
inline constexpr std::size_t real4_compact_length = 14;

// Writes the 32-bit real field (15, 7, 2) of `value` without its leading and
// trailing blanks (the field has none inside) into `out`, which must hold 16
// characters (those after the text are left undefined), and returns the
// length of the text (3 to 14). The text is exactly the field of
// format_real4_field with every blank removed.
std::size_t format_real4_compact(float value, char* out);

}  // namespace text
