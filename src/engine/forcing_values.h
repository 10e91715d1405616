// The numbers that the growth models see for forcing values worked out in
// 64-bit reals: kelvara-forcing writes each value of a column as the
// shortest decimal text of that value rounded to the column's decimals, and
// a run reads that text back into the very number it denotes (its decimal
// conversion is correctly rounded). The rounding is therefore the whole
// conversion, stated here once: kelvara-forcing, kelvara-grid and a forcing
// held in memory all take their values from forcing_values().
#pragma once

#include <span>

namespace kelvara {

// The significant digits kept of the largest term a column's values were
// worked out from: the digits beyond are the rounding of the conversion, not
// the data's (0 - 273.15 + 273.15 is written 0.0, not 5.7e-14).
inline constexpr int forcing_significant_digits = 12;
// The most decimals a column is written with.
inline constexpr int forcing_most_decimals = 300;

// The exponent of `size` in decimal, for a finite size above zero: the
// floor of the C library's log10 of it (which is the integer e with 10^e <=
// size < 10^(e+1), except within a few units in the last place below a power
// of ten, where the logarithm rounds up to it: 1e-11, whose 64-bit real lies
// just below 10^-11, has the exponent -11). The Python tools take the same
// log10 (math.log10), never numpy's, whose vector forms differ there from
// machine to machine.
int decimal_exponent(double size);

// The decimals of a column: forcing_significant_digits - 1 - the decimal
// exponent of `terms` + the largest magnitude among the finite `values`,
// held to 0 ... forcing_most_decimals; 0 when that size is 0 or not finite.
// `terms` is the size of the terms that the values were worked out from
// beyond the values themselves (the 273.15 of an offset, an accumulated
// total), 0 for none.
int forcing_decimals(double terms, std::span<const double> values);

// `value` rounded to `decimals` decimals (0 ... forcing_most_decimals) as the
// forcing file's text holds it: value * 10^decimals rounded to the nearest
// integer, ties to even, divided by 10^decimals, in 64-bit reals, where
// 10^decimals is 10^8 or less exactly and beyond that 10^9 times ten as often
// as needed, each product rounded; a negative zero becomes +0. NaN and the
// infinities stay as they are.
double forcing_rounded(double value, int decimals);

// The numbers the models see for the values of one column of one forcing:
// out[i] = forcing_rounded(values[i], forcing_decimals(terms, values)).
// `out` holds as many values as `values` and may be the same memory.
void forcing_values(std::span<const double> values, double terms, std::span<double> out);

}  // namespace kelvara
