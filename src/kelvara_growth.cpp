// The four growth models, each one step at a time on the shared model state.
#include "kelvara_growth.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "kelvara_read_nml.h"

namespace kelvara_growth {
namespace {

using kelvara_read_nml::abstmp;
using kelvara_read_nml::capalg_s;
using kelvara_read_nml::gralg_s;
using kelvara_read_nml::inalg_s;
using kelvara_read_nml::volalg_s;

constexpr double growth_increment = 1.0;
constexpr double biomass_factor = 1000.0;

// The last value of a model's curve with the growth time and parameters it
// was worked out from, bit for bit: the value is a function of them alone,
// and growth times often stay the same from one step to the next (at night,
// in the cold).
struct Curve {
  bool known = false;
  std::uint64_t g = 0, r = 0, k = 0, n0 = 0;
  double value = 0.0;
  bool holds(double at) const {
    return known && g == std::bit_cast<std::uint64_t>(at) && r == std::bit_cast<std::uint64_t>(gralg_s) &&
           k == std::bit_cast<std::uint64_t>(capalg_s) && n0 == std::bit_cast<std::uint64_t>(inalg_s);
  }
  double keep(double at, double worked_out) {
    known = true;
    g = std::bit_cast<std::uint64_t>(at);
    r = std::bit_cast<std::uint64_t>(gralg_s);
    k = std::bit_cast<std::uint64_t>(capalg_s);
    n0 = std::bit_cast<std::uint64_t>(inalg_s);
    value = worked_out;
    return worked_out;
  }
};

// The logistic curve at growth time g: K / (((K - N0) / N0) * exp(r * (-g)) + 1).
double logistic(double g, Curve& last) {
  if (last.holds(g)) return last.value;
  const double a = gralg_s * (-g);
  const double e = std::exp(a);
  const double q = (capalg_s - inalg_s) / inalg_s;
  return last.keep(g, capalg_s / (q * e + 1.0));
}

// Step 1 of every model: the growth time restarts when the snow is gone and
// grows by one on a step that counts (a NaN comparison never counts).
void advance(double& g, double swe, bool counts) {
  if (swe <= 0.0) {
    g = 0.0;
  } else if (counts) {
    g = g + growth_increment;
  }
}

double biomass_of(double c) { return (c * volalg_s) * biomass_factor; }

}  // namespace

void mal(const double& swe, const double& sst, double& grtime_mal, double& cell_mal,
         double& biomass_mal) {
  advance(grtime_mal, swe, sst >= abstmp);
  static Curve last;
  if (swe <= 0.0) {
    cell_mal = 0.0;
  } else if (last.holds(grtime_mal)) {
    cell_mal = last.value;
  } else {
    const double a = gralg_s * grtime_mal;
    cell_mal = last.keep(grtime_mal, inalg_s * std::exp(a));
  }
  biomass_mal = biomass_of(cell_mal);
}

void xm(const double& swe, const double& sst, double& grtime_xm, double& cell_xm,
        double& biomass_xm) {
  advance(grtime_xm, swe, sst >= abstmp);
  static Curve last;
  cell_xm = swe <= 0.0 ? 0.0 : logistic(grtime_xm, last);
  biomass_xm = biomass_of(cell_xm);
}

void xmd(const double& swe, const double& sst, const double& swdown, double& grtime_xmd,
         double& cell_xmd, double& biomass_xmd) {
  advance(grtime_xmd, swe, sst >= abstmp && swdown > 0.0);
  static Curve last;
  cell_xmd = swe <= 0.0 ? 0.0 : logistic(grtime_xmd, last);
  biomass_xmd = biomass_of(cell_xmd);
}

void xmdf(const double& swe, const double& sst, const double& swdown, const double& snfall,
          double& grtime_xmdf, double& cell_xmdf, double& biomass_xmdf) {
  advance(grtime_xmdf, swe, sst >= abstmp && swdown > 0.0);
  static Curve last;
  cell_xmdf = swe <= 0.0 ? 0.0 : logistic(grtime_xmdf, last);

  // Fresh snow dilutes the cells, never below the initial concentration, and
  // the growth time is rewound to the point of the curve that gives them.
  if (snfall > 0.0) {
    const double x = ((snfall * 3600.0) * 1000.0) / 6000.0;
    const double dpfct = x < 1.0 ? x : 1.0;
    const double y = cell_xmdf * (1.0 - dpfct);
    cell_xmdf = y > inalg_s ? y : inalg_s;
    const double q = (capalg_s - inalg_s) / inalg_s;
    const double l = std::log((capalg_s / cell_xmdf - 1.0) / q);
    const double g = -(l / gralg_s);
    grtime_xmdf = g > 0.0 ? g : 0.0;
  }
  biomass_xmdf = biomass_of(cell_xmdf);
}

}  // namespace kelvara_growth
