// The four growth models, each one step at a time on its own variables.
#include "kelvara_growth.h"

#include <bit>
#include <cmath>

namespace kelvara_growth {
namespace {

constexpr double growth_increment = 1.0;  // per step that counts
constexpr double biomass_factor = 1000.0;

// XMDF's dilution reads the snowfall as a rate in metres per second: the
// fraction of the cells that a step's fresh snow removes is the snowfall in
// millimetres per hour over the rate that removes them all, at most 1.
constexpr double seconds_per_hour = 3600.0;       // s h-1
constexpr double millimetres_per_metre = 1000.0;  // mm m-1
constexpr double removing_all_cells = 6000.0;     // mm h-1
constexpr double most_removed = 1.0;              // the whole of the cells

// The value kept in `last` when it was worked out from growth time `g`.
bool holds(const Curve& last, double g) { return last.known && last.g == std::bit_cast<std::uint64_t>(g); }

double keep(Curve& last, double g, double value) {
  last.known = true;
  last.g = std::bit_cast<std::uint64_t>(g);
  last.value = value;
  return value;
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

double biomass_of(double c, const ModelParameters& p) { return (c * p.volalg_s) * biomass_factor; }

}  // namespace

double Logistic::at(double g) {
  if (holds(last_, g)) return last_.value;
  const double a = p_.gralg_s * (-g);
  const double e = std::exp(a);
  return keep(last_, g, p_.capalg_s / (q_ * e + 1.0));
}

void Mal::step(const StepForcing& f) {
  advance(s_.grtime, f.swe, f.sst >= p_.abstmp);
  if (f.swe <= 0.0) {
    s_.cell = 0.0;
  } else if (holds(last_, s_.grtime)) {
    s_.cell = last_.value;
  } else {
    const double a = p_.gralg_s * s_.grtime;
    s_.cell = keep(last_, s_.grtime, p_.inalg_s * std::exp(a));
  }
  s_.biomass = biomass_of(s_.cell, p_);
}

void Xm::step(const StepForcing& f) {
  advance(s_.grtime, f.swe, f.sst >= p_.abstmp);
  s_.cell = f.swe <= 0.0 ? 0.0 : curve_.at(s_.grtime);
  s_.biomass = biomass_of(s_.cell, p_);
}

void Xmd::step(const StepForcing& f) {
  advance(s_.grtime, f.swe, f.sst >= p_.abstmp && f.swdown > 0.0);
  s_.cell = f.swe <= 0.0 ? 0.0 : curve_.at(s_.grtime);
  s_.biomass = biomass_of(s_.cell, p_);
}

void Xmdf::step(const StepForcing& f) {
  advance(s_.grtime, f.swe, f.sst >= p_.abstmp && f.swdown > 0.0);
  s_.cell = f.swe <= 0.0 ? 0.0 : curve_.at(s_.grtime);
  if (f.snfall > 0.0) {
    const double x = ((f.snfall * seconds_per_hour) * millimetres_per_metre) / removing_all_cells;
    const double dpfct = x < most_removed ? x : most_removed;
    const double y = s_.cell * (1.0 - dpfct);
    s_.cell = y > p_.inalg_s ? y : p_.inalg_s;
    const double l = std::log((p_.capalg_s / s_.cell - 1.0) / curve_.q());
    const double g = -(l / p_.gralg_s);
    s_.grtime = g > 0.0 ? g : 0.0;
  }
  s_.biomass = biomass_of(s_.cell, p_);
}

}  // namespace kelvara_growth
