// The four growth models: exponential (mal), logistic (XM), logistic in
// daylight (XMD) and XMD with dilution by fresh snow (XMDF). Each model is an
// object that owns its parameters and its three variables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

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
  static constexpr std::string_view name = "mal";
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
  static constexpr std::string_view name = "XM";
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

// XMD: logistic growth that advances only in daylight (swdown above 0).
class Xmd : public LogisticModel {
 public:
  static constexpr std::string_view name = "XMD";
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

// XMDF: XMD, then dilution of the cells by fresh snow, never below the
// initial concentration, with the growth time rewound to the point of the
// curve that gives the diluted cells.
class Xmdf : public LogisticModel {
 public:
  static constexpr std::string_view name = "XMDF";
  using LogisticModel::LogisticModel;
  void step(const StepForcing& f);
};

// The models of a run side by side, each from the same parameters: a model
// is a class with a `name`, a constructor from the parameters, step() and
// state(). They step in the order of the list, which is the order of their
// columns in the results file.
template <typename... Model>
class ModelSet {
 public:
  static constexpr std::size_t count = sizeof...(Model);
  static constexpr std::array<std::string_view, count> names{Model::name...};

  explicit ModelSet(const ModelParameters& p) : models_(Model(p)...) {}

  // Advances every model by one step on `f`.
  void step(const StepForcing& f) {
    std::apply([&f](Model&... model) { (model.step(f), ...); }, models_);
  }
  // Advances only the models whose bit (1 << index in the list) is set in
  // `which`; the others keep their state.
  void step(const StepForcing& f, unsigned which) {
    std::size_t i = 0;
    std::apply([&](Model&... model) { ((((which >> i++) & 1u) != 0 ? model.step(f) : void()), ...); },
               models_);
  }
  // The three variables of every model, model by model: growth time, cell
  // concentration, biomass.
  std::array<double, 3 * count> values() const {
    std::array<double, 3 * count> out{};
    std::size_t i = 0;
    std::apply(
        [&](const Model&... model) {
          ((out[i] = model.state().grtime, out[i + 1] = model.state().cell,
            out[i + 2] = model.state().biomass, i += 3),
           ...);
        },
        models_);
    return out;
  }
  // The state of the model at `index` in the list.
  const ModelState& state(std::size_t index) const {
    const ModelState* found = nullptr;
    std::size_t i = 0;
    std::apply(
        [&](const Model&... model) { ((i++ == index ? (void)(found = &model.state()) : void()), ...); },
        models_);
    return *found;
  }

 private:
  std::tuple<Model...> models_;
};

}  // namespace kelvara_growth

// The models of a run: the one list that the run driver, the engine and the
// checker step. A model more costs its class and its entry here, and its
// three columns in the statement of the results columns. The trial build of
// the tests (tests/trial/) steps a list of its own, with a fifth model.
#ifdef KELVARA_TRIAL_MODELS
#include "trial_models.h"
#else
namespace kelvara_growth {
using Models = ModelSet<Mal, Xm, Xmd, Xmdf>;
}  // namespace kelvara_growth
#endif
