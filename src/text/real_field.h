// The number fields of free-form output: the integer field, the real fields
// of any width, digits and exponent digits, and the two kinds that the run
// writes, also in the form a results line keeps them (without the blanks
// around the text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace text {

// The 12-character field of a 32-bit integer.
std::string format_integer_field(std::int32_t value);
// The w-character field of a real with d digits and e exponent digits:
// (15, 7, 2) for 32-bit reals, (24, 15, 3) for 64-bit reals. A 32-bit real is
// passed as the double of the same value.
std::string format_real_field(double value, int w, int d, int e);

// The same fields written into `out`, which must hold 12 or w characters.
// A field whose text cannot fit in w characters (possible only for w, d, e
// other than the two kinds above, or a 64-bit value outside the 32-bit range
// given with e = 2) and a d outside 1 to 40 or an e outside 1 to 9 give w
// asterisks.
void format_integer_field(std::int32_t value, char* out);
void format_real_field(double value, int w, int d, int e, char* out);

// The 15-character field of a 32-bit real, (15, 7, 2), written into `out`:
// the same text as format_real_field(value, 15, 7, 2, out), by a path
// specialised for these digits.
void format_real4_field(float value, char* out);
// The 24-character field of a 64-bit real, (24, 15, 3), written into `out`.
void format_real8_field(double value, char* out);

// The longest text of a 32-bit real field without its blanks: a sign, eight
// digits, the point, "E", the exponent's sign and two digits.
inline constexpr std::size_t real4_compact_length = 14;

// Writes the 32-bit real field (15, 7, 2) of `value` without its leading and
// trailing blanks (the field has none inside) into `out`, which must hold 16
// characters (those after the text are left undefined), and returns the
// length of the text (3 to 14). The text is exactly the field of
// format_real4_field with every blank removed.
std::size_t format_real4_compact(float value, char* out);
// The two paths behind it, each giving the same text: the portable one,
// character by character, and (where SSE2 is) one that builds the text in
// two words and stores it in one piece of 16 bytes.
std::size_t format_real4_compact_portable(float value, char* out);
#if defined(__SSE2__)
std::size_t format_real4_compact_sse2(float value, char* out);
#endif

}  // namespace text
