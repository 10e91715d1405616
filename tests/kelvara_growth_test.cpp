// The four growth models on the worked single steps of their definition.
#include "kelvara_growth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvara_global.h"
#include "kelvara_read_nml.h"

namespace {

using kelvara_global::ModelState;
using kelvara_global::StepForcing;

// The parameters of the worked numbers.
const kelvara_read_nml::ModelParameters worked{1000.0, 0.01, 1000000.0, 0.000001, 0.0};

StepForcing forcing(double swe, double sst, double swdown, double snfall) {
  StepForcing f;
  f.swe = swe;
  f.sst = sst;
  f.swdown = swdown;
  f.snfall = snfall;
  return f;
}

// The three variables of one model.
struct Model {
  double g = 0.0, c = -9999.0, b = -9999.0;
};

Model of(const ModelState& s) { return {s.grtime, s.cell, s.biomass}; }

// The four models from the same growth time, one step each.
struct Four {
  Model mal, xm, xmd, xmdf;
};
Four step_all(const StepForcing& f, double g = 0.0, const kelvara_read_nml::ModelParameters& p = worked) {
  const ModelState start{g};
  kelvara_growth::Mal mal(p, start);
  kelvara_growth::Xm xm(p, start);
  kelvara_growth::Xmd xmd(p, start);
  kelvara_growth::Xmdf xmdf(p, start);
  mal.step(f);
  xm.step(f);
  xmd.step(f);
  xmdf.step(f);
  return {of(mal.state()), of(xm.state()), of(xmd.state()), of(xmdf.state())};
}

// One step of one model from growth time `g`.
template <typename M>
Model step_one(const StepForcing& f, double g) {
  M model(worked, ModelState{g});
  model.step(f);
  return of(model.state());
}

// Agreement to the 10 significant digits the worked numbers are given in.
void expect_digits(double actual, double expected) {
  EXPECT_NEAR(actual, expected, std::fabs(expected) * 1e-9 + 1e-300) << "expected " << expected;
}

TEST(Growth, FirstWarmDaylightStep) {
  const Four m = step_all(forcing(100.0, 0.0, 200.0, 0.0));
  EXPECT_EQ(m.mal.g, 1.0);
  expect_digits(m.mal.c, 1010.050167);
  expect_digits(m.mal.b, 1.010050167);
  for (const Model* l : {&m.xm, &m.xmd, &m.xmdf}) {
    EXPECT_EQ(l->g, 1.0);
    expect_digits(l->c, 1010.040016);
    expect_digits(l->b, 1.010040016);
  }
}

TEST(Growth, DarkStepHoldsDaylightModels) {
  const Four m = step_all(forcing(100.0, 0.0, 0.0, 0.0));
  EXPECT_EQ(m.mal.g, 1.0);
  expect_digits(m.mal.c, 1010.050167);
  EXPECT_EQ(m.xm.g, 1.0);
  expect_digits(m.xm.c, 1010.040016);
  for (const Model* l : {&m.xmd, &m.xmdf}) {
    EXPECT_EQ(l->g, 0.0);
    expect_digits(l->c, 1000.0);
    expect_digits(l->b, 1.0);
  }
}

TEST(Growth, XmdfDilutionRewindsGrowthTime) {
  const Model m = step_one<kelvara_growth::Xmdf>(forcing(100.0, 0.0, 200.0, 0.0001), 100.0);
  expect_digits(m.c, 2576.367644);
  expect_digits(m.g, 94.79597089);
  expect_digits(m.b, 2.576367644);
}

TEST(Growth, XmdfHeavySnowfallFloorsAtInitialConcentration) {
  const Model m = step_one<kelvara_growth::Xmdf>(forcing(100.0, 0.0, 200.0, 0.01), 100.0);
  EXPECT_EQ(m.c, 1000.0);
  EXPECT_EQ(m.g, 0.0);
  EXPECT_FALSE(std::signbit(m.g));
  expect_digits(m.b, 1.0);
}

TEST(Growth, BareGroundWithSnowfall) {
  const Four m = step_all(forcing(0.0, 0.0, 200.0, 0.0001), 5.0);
  for (const Model* l : {&m.mal, &m.xm, &m.xmd}) {
    EXPECT_EQ(l->g, 0.0);
    EXPECT_EQ(l->c, 0.0);
    EXPECT_EQ(l->b, 0.0);
  }
  EXPECT_EQ(m.xmdf.g, 0.0);
  EXPECT_FALSE(std::signbit(m.xmdf.g));
  EXPECT_EQ(m.xmdf.c, 1000.0);
  expect_digits(m.xmdf.b, 1.0);
}

TEST(Growth, ColdStepKeepsGrowthTime) {
  const Four m = step_all(forcing(100.0, -1.0, 200.0, 0.0), 10.0);
  for (const Model* l : {&m.mal, &m.xm, &m.xmd, &m.xmdf}) EXPECT_EQ(l->g, 10.0);
  expect_digits(m.mal.c, 1105.170918);
}

TEST(Growth, StateBeforeTheFirstStep) {
  const kelvara_growth::Xmdf model(worked);
  EXPECT_EQ(model.state().grtime, 0.0);
  EXPECT_EQ(model.state().cell, -9999.0);
  EXPECT_EQ(model.state().biomass, -9999.0);
}

TEST(Growth, GrowthTimeCarriesAcrossSteps) {
  kelvara_growth::Mal mal(worked);
  kelvara_growth::Xmdf xmdf(worked);
  for (int i = 0; i < 3; ++i) {
    mal.step(forcing(100.0, 0.0, 200.0, 0.0));
    xmdf.step(forcing(100.0, 0.0, 200.0, 0.0));
  }
  EXPECT_EQ(mal.state().grtime, 3.0);
  EXPECT_EQ(xmdf.state().grtime, 3.0);
}

TEST(Growth, NanForcingRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN snow water equivalent counts as snow present.
  EXPECT_EQ(step_one<kelvara_growth::Mal>(forcing(nan, 0.0, 0.0, 0.0), 2.0).g, 3.0);
  // A NaN surface temperature neither counts nor resets.
  EXPECT_EQ(step_one<kelvara_growth::Xm>(forcing(100.0, nan, 0.0, 0.0), 2.0).g, 2.0);
  // A NaN snowfall skips the dilution.
  const Model c = step_one<kelvara_growth::Xmdf>(forcing(100.0, 0.0, 200.0, nan), 100.0);
  const Model d = step_one<kelvara_growth::Xmd>(forcing(100.0, 0.0, 200.0, 0.0), 100.0);
  EXPECT_EQ(c.g, 101.0);
  EXPECT_EQ(c.c, d.c);
  expect_digits(c.c, 2740.816643);
}

TEST(Growth, IeeeLimits) {
  // exp overflows to Infinity for a long exponential growth.
  const Model m = step_one<kelvara_growth::Mal>(forcing(100.0, 0.0, 0.0, 0.0), 1.0e6);
  EXPECT_TRUE(std::isinf(m.c) && m.c > 0);
  EXPECT_TRUE(std::isinf(m.b) && m.b > 0);
  // The logistic at a large growth time equals K exactly; diluting it by a
  // vanishing fraction leaves K, whose log gives -Infinity and the growth
  // time +Infinity; the next step without snowfall gives K again.
  kelvara_growth::Xmdf x(worked, ModelState{1.0e6});
  x.step(forcing(100.0, 0.0, 200.0, 1.0e-300));
  EXPECT_EQ(x.state().cell, 1000000.0);
  EXPECT_TRUE(std::isinf(x.state().grtime) && x.state().grtime > 0);
  x.step(forcing(100.0, 0.0, 200.0, 0.0));
  EXPECT_EQ(x.state().cell, 1000000.0);
}

// The same growth time again, with each parameter changed in turn: every
// model's cells follow its own parameters, worked out by hand from the
// curves (exp(0.01) = 1.010050167, exp(0.02) = 1.020201340,
// exp(-0.01) = 0.9900498337, exp(-0.02) = 0.9801986733).
TEST(Growth, RepeatedGrowthTimeFollowsTheParameters) {
  struct Case {
    double inalg, gralg, capalg, mal_cells, logistic_cells;
  };
  // Each case changes one parameter of the case before.
  const Case cases[] = {
      {1000.0, 0.01, 1.0e6, 1010.050167, 1010.040016}, {1000.0, 0.01, 1.0e6, 1010.050167, 1010.040016},
      {1000.0, 0.02, 1.0e6, 1020.201340, 1020.180731}, {1000.0, 0.01, 1.0e6, 1010.050167, 1010.040016},
      {2000.0, 0.01, 1.0e6, 2020.100334, 2020.059730}, {1000.0, 0.01, 1.0e6, 1010.050167, 1010.040016},
      {1000.0, 0.01, 2.0e3, 1010.050167, 1004.999958},
  };
  for (const Case& c : cases) {
    const kelvara_read_nml::ModelParameters p{c.inalg, c.gralg, c.capalg, 0.000001, 0.0};
    const Four m = step_all(forcing(100.0, 0.0, 200.0, 0.0), 0.0, p);
    expect_digits(m.mal.c, c.mal_cells);
    for (const Model* l : {&m.xm, &m.xmd, &m.xmdf}) expect_digits(l->c, c.logistic_cells);
  }
}

// A model's last value is kept for its growth time: the next step at the
// same growth time gives the same cells, and one at another growth time its
// own (a warm step after a cold one, from growth time 1).
TEST(Growth, SameGrowthTimeAgainGivesTheSameCells) {
  kelvara_growth::Mal mal(worked, ModelState{1.0});
  kelvara_growth::Xm xm(worked, ModelState{1.0});
  mal.step(forcing(100.0, -1.0, 0.0, 0.0));
  xm.step(forcing(100.0, -1.0, 0.0, 0.0));
  expect_digits(mal.state().cell, 1010.050167);
  expect_digits(xm.state().cell, 1010.040016);
  mal.step(forcing(100.0, -1.0, 0.0, 0.0));
  xm.step(forcing(100.0, -1.0, 0.0, 0.0));
  expect_digits(mal.state().cell, 1010.050167);
  expect_digits(xm.state().cell, 1010.040016);
  mal.step(forcing(100.0, 0.0, 0.0, 0.0));
  xm.step(forcing(100.0, 0.0, 0.0, 0.0));
  expect_digits(mal.state().cell, 1020.201340);
  expect_digits(xm.state().cell, 1020.180731);
}

}  // namespace
