// The four growth models: exponential (mal), logistic (XM), logistic in
// daylight (XMD) and XMD with dilution by fresh snow (XMDF). Each model is an
// object that owns its parameters and its three variables.
#pragma once

#include <cstdint>

#include "kelvara_global.h"
#include "kelvara_read_nml.h"

namespace kelvara_growth {

using kelvara_global::ModelState;
using kelvara_global::StepForcing;
using kelvara_read_nml::ModelParameters;

// The last value of a model's curve with the growth time it was worked out
// from, bit for bit: the value is a function of the growth time alone (the
// parameters belong to the model), and growth times often stay the same from
// one step to the next (at night, in the cold).
struct Curve {
  bool known = false;
  std::uint64_t g = 0;
  double value = 0.0;
};

// Each model starts from `start` (the state before a run's first step by
// default). Each step() advances its model by one step on the step's
// forcing, which it only reads, and updates the model's three variables
// (state()). IEEE double arithmetic in the order of the model's definition;
// nothing is validated.

// mal: exponential growth from the initial concentration.
class Mal {
 public:
  explicit Mal(const ModelParameters& p, const ModelState& start = {}) : p_(p), s_(start) {}
  void step(const StepForcing& f);
  const ModelState& state() const { return s_; }

 private:
  ModelParameters p_;
  ModelState s_;
  Curve last_;
};

// The logistic curve of XM, XMD and XMDF at a growth time g:
// K / (((K - N0) / N0) * exp(r * (-g)) + 1).
class Logistic {
 public:
  explicit Logistic(const ModelParameters& p) : p_(p), q_((p.capalg_s - p.inalg_s) / p.inalg_s) {}
  double at(double g);
  // (K - N0) / N0, the curve's ratio at growth time 0.
  double q() const { return q_; }

 private:
  ModelParameters p_;
  double q_;
  Curve last_;
};

// What XM, XMD and XMDF share: their parameters, their three variables and
// the logistic curve.
class LogisticModel {
 public:
  explicit LogisticModel(const ModelParameters& p, const ModelState& start = {})
      : p_(p), s_(start), curve_(p) {}
  const ModelState& state() const { return s_; }

 protected:
  ModelParameters p_;
  ModelState s_;
  Logistic curve_;
};

// XM: logistic growth towards the carrying capacity.
class Xm : public LogisticModel {
 public:
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

// XMD: logistic growth that advances only in daylight (swdown above 0).
class Xmd : public LogisticModel {
 public:
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

// XMDF: XMD, then dilution of the cells by fresh snow, never below the
// initial concentration, with the growth time rewound to the point of the
// curve that gives the diluted cells.
class Xmdf : public LogisticModel {
 public:
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

}  // namespace kelvara_growth
