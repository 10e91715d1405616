// The four growth models on the worked single steps of their definition.
#include "kelvara_growth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvara_read_nml.h"

namespace {

// The three variables of one model.
struct Model {
  double g = 0.0, c = -9999.0, b = -9999.0;
};

struct Forcing {
  double swe, sst, swdown, snfall;
};

class GrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvara_read_nml::inalg_s = 1000.0;
    kelvara_read_nml::gralg_s = 0.01;
    kelvara_read_nml::capalg_s = 1000000.0;
    kelvara_read_nml::volalg_s = 0.000001;
    kelvara_read_nml::abstmp = 0.0;
  }
  static void run_all(const Forcing& f, Model& mal, Model& xm, Model& xmd, Model& xmdf) {
    kelvara_growth::mal(f.swe, f.sst, mal.g, mal.c, mal.b);
    kelvara_growth::xm(f.swe, f.sst, xm.g, xm.c, xm.b);
    kelvara_growth::xmd(f.swe, f.sst, f.swdown, xmd.g, xmd.c, xmd.b);
    kelvara_growth::xmdf(f.swe, f.sst, f.swdown, f.snfall, xmdf.g, xmdf.c, xmdf.b);
  }
};

// Agreement to the 10 significant digits the worked numbers are given in.
void expect_digits(double actual, double expected) {
  EXPECT_NEAR(actual, expected, std::fabs(expected) * 1e-9 + 1e-300) << "expected " << expected;
}

TEST_F(GrowthTest, FirstWarmDaylightStep) {
  Model mal, xm, xmd, xmdf;
  run_all({100.0, 0.0, 200.0, 0.0}, mal, xm, xmd, xmdf);
  EXPECT_EQ(mal.g, 1.0);
  expect_digits(mal.c, 1010.050167);
  expect_digits(mal.b, 1.010050167);
  for (const Model* m : {&xm, &xmd, &xmdf}) {
    EXPECT_EQ(m->g, 1.0);
    expect_digits(m->c, 1010.040016);
    expect_digits(m->b, 1.010040016);
  }
}

TEST_F(GrowthTest, DarkStepHoldsDaylightModels) {
  Model mal, xm, xmd, xmdf;
  run_all({100.0, 0.0, 0.0, 0.0}, mal, xm, xmd, xmdf);
  EXPECT_EQ(mal.g, 1.0);
  expect_digits(mal.c, 1010.050167);
  EXPECT_EQ(xm.g, 1.0);
  expect_digits(xm.c, 1010.040016);
  for (const Model* m : {&xmd, &xmdf}) {
    EXPECT_EQ(m->g, 0.0);
    expect_digits(m->c, 1000.0);
    expect_digits(m->b, 1.0);
  }
}

TEST_F(GrowthTest, XmdfDilutionRewindsGrowthTime) {
  Model m{100.0, 0.0, 0.0};
  kelvara_growth::xmdf(100.0, 0.0, 200.0, 0.0001, m.g, m.c, m.b);
  expect_digits(m.c, 2576.367644);
  expect_digits(m.g, 94.79597089);
  expect_digits(m.b, 2.576367644);
}

TEST_F(GrowthTest, XmdfHeavySnowfallFloorsAtInitialConcentration) {
  Model m{100.0, 0.0, 0.0};
  kelvara_growth::xmdf(100.0, 0.0, 200.0, 0.01, m.g, m.c, m.b);
  EXPECT_EQ(m.c, 1000.0);
  EXPECT_EQ(m.g, 0.0);
  EXPECT_FALSE(std::signbit(m.g));
  expect_digits(m.b, 1.0);
}

TEST_F(GrowthTest, BareGroundWithSnowfall) {
  Model mal{5.0}, xm{5.0}, xmd{5.0}, xmdf{5.0};
  run_all({0.0, 0.0, 200.0, 0.0001}, mal, xm, xmd, xmdf);
  for (const Model* m : {&mal, &xm, &xmd}) {
    EXPECT_EQ(m->g, 0.0);
    EXPECT_EQ(m->c, 0.0);
    EXPECT_EQ(m->b, 0.0);
  }
  EXPECT_EQ(xmdf.g, 0.0);
  EXPECT_FALSE(std::signbit(xmdf.g));
  EXPECT_EQ(xmdf.c, 1000.0);
  expect_digits(xmdf.b, 1.0);
}

TEST_F(GrowthTest, ColdStepKeepsGrowthTime) {
  Model mal{10.0}, xm{10.0}, xmd{10.0}, xmdf{10.0};
  run_all({100.0, -1.0, 200.0, 0.0}, mal, xm, xmd, xmdf);
  for (const Model* m : {&mal, &xm, &xmd, &xmdf}) EXPECT_EQ(m->g, 10.0);
  expect_digits(mal.c, 1105.170918);
}

TEST_F(GrowthTest, GrowthTimeCarriesAcrossSteps) {
  Model mal, xm, xmd, xmdf;
  for (int i = 0; i < 3; ++i) run_all({100.0, 0.0, 200.0, 0.0}, mal, xm, xmd, xmdf);
  EXPECT_EQ(mal.g, 3.0);
  EXPECT_EQ(xmdf.g, 3.0);
}

TEST_F(GrowthTest, NanForcingRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN snow water equivalent counts as snow present.
  Model a{2.0};
  kelvara_growth::mal(nan, 0.0, a.g, a.c, a.b);
  EXPECT_EQ(a.g, 3.0);
  // A NaN surface temperature neither counts nor resets.
  Model b{2.0};
  kelvara_growth::xm(100.0, nan, b.g, b.c, b.b);
  EXPECT_EQ(b.g, 2.0);
  // A NaN snowfall skips the dilution.
  Model c{100.0}, d{100.0};
  kelvara_growth::xmdf(100.0, 0.0, 200.0, nan, c.g, c.c, c.b);
  kelvara_growth::xmd(100.0, 0.0, 200.0, d.g, d.c, d.b);
  EXPECT_EQ(c.g, 101.0);
  EXPECT_EQ(c.c, d.c);
  expect_digits(c.c, 2740.816643);
}

TEST_F(GrowthTest, IeeeLimits) {
  // exp overflows to Infinity for a long exponential growth.
  Model m{1.0e6};
  kelvara_growth::mal(100.0, 0.0, m.g, m.c, m.b);
  EXPECT_TRUE(std::isinf(m.c) && m.c > 0);
  EXPECT_TRUE(std::isinf(m.b) && m.b > 0);
  // The logistic at a large growth time equals K exactly; diluting it by a
  // vanishing fraction leaves K, whose log gives -Infinity and the growth
  // time +Infinity; the next step without snowfall gives K again.
  Model x{1.0e6};
  kelvara_growth::xmdf(100.0, 0.0, 200.0, 1.0e-300, x.g, x.c, x.b);
  EXPECT_EQ(x.c, 1000000.0);
  EXPECT_TRUE(std::isinf(x.g) && x.g > 0);
  kelvara_growth::xmdf(100.0, 0.0, 200.0, 0.0, x.g, x.c, x.b);
  EXPECT_EQ(x.c, 1000000.0);
}

}  // namespace

namespace {

// The same growth time again, with each parameter changed in turn: every
// model's cells follow the parameters of the step, worked out by hand from
// the curves (exp(0.01) = 1.010050167, exp(0.02) = 1.020201340,
// exp(-0.01) = 0.9900498337, exp(-0.02) = 0.9801986733).
TEST_F(GrowthTest, RepeatedGrowthTimeFollowsTheParameters) {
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
    kelvara_read_nml::inalg_s = c.inalg;
    kelvara_read_nml::gralg_s = c.gralg;
    kelvara_read_nml::capalg_s = c.capalg;
    Model mal{0.0}, xm{0.0}, xmd{0.0}, xmdf{0.0};
    run_all({100.0, 0.0, 200.0, 0.0}, mal, xm, xmd, xmdf);
    expect_digits(mal.c, c.mal_cells);
    for (const Model* m : {&xm, &xmd, &xmdf}) expect_digits(m->c, c.logistic_cells);
  }
}

}  // namespace
