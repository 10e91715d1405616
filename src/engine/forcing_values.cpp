// The forcing values as the forcing file's texts give them to a run.
#include "engine/forcing_values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kelvara {
namespace {

// 10^n as the rounding scales by it: exact to 10^8, then 10^9 times ten n - 9
// times, each product rounded.
double scale_of(int n) {
  static constexpr std::array<double, 9> exact{1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (n < 9) return exact[static_cast<std::size_t>(n)];
  double scale = 1e9;
  for (int k = 9; k < n; ++k) scale *= 10.0;
  return scale;
}

}  // namespace

int decimal_exponent(double size) { return static_cast<int>(std::floor(std::log10(size))); }

int forcing_decimals(double terms, std::span<const double> values) {
  double largest = 0.0;
  for (const double v : values) {
    // An infinity is left out here, since it would make the size infinite and cost the whole
    // column its decimals.
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  const double size = terms + largest;
  // The negated comparison also catches a NaN from `terms`; a size of 0 must not reach the
  // logarithm, whose minus infinity has no int value.
  if (!(size > 0.0) || !std::isfinite(size)) return 0;
  // A size of 273.15 has exponent 2, so 12 - 1 - 2 = 9 decimals; from 1e12 up the difference is
  // negative and is held to 0.
  const int decimals = forcing_significant_digits - 1 - decimal_exponent(size);
  return std::clamp(decimals, 0, forcing_most_decimals);
}

double forcing_rounded(double value, int decimals) {
  // A negative count would index outside the table in scale_of().
  if (decimals < 0 || decimals > forcing_most_decimals) throw std::out_of_range("decimals outside 0 to 300");
  // Adding +0.0 turns -0.0 into +0.0 and changes no other value.
  if (decimals == 0) return std::nearbyint(value) + 0.0;
  const double scale = scale_of(decimals);
  return std::nearbyint(value * scale) / scale + 0.0;
}

void forcing_values(std::span<const double> values, double terms, std::span<double> out) {
  if (out.size() != values.size()) throw std::invalid_argument("one output a value");
  // Taken from the whole column before the first write, because `out` may be the same memory as
  // `values`.
  const int decimals = forcing_decimals(terms, values);
  if (decimals == 0) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::nearbyint(values[i]) + 0.0;
    return;
  }
  const double scale = scale_of(decimals);
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::nearbyint(values[i] * scale) / scale + 0.0;
}

}  // namespace kelvara
