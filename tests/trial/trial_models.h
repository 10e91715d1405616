// The model list of the trial build: the four models and a fifth, XMlag, which every tool is to
// take from the statement of the results columns like the others (tests/trial/CMakeLists.txt).
#pragma once

#include <string_view>

namespace kelvara_growth {

// XMlag: XM with its growth held back by a fixed lag: the cells of the logistic curve at the
// growth time less lag_hours (0 before it), the growth time itself as XM counts it.
class XmLag {
 public:
  static constexpr std::string_view name = "XMlag";
  static constexpr double lag_hours = 2.0;
  explicit XmLag(const ModelParameters& p, const ModelState& start = {}) : p_(p), xm_(p, start), curve_(p) {}
  void step(const StepForcing& f) {
    xm_.step(f);
    s_ = xm_.state();
    const double g = s_.grtime > lag_hours ? s_.grtime - lag_hours : 0.0;
    s_.cell = f.swe <= 0.0 ? 0.0 : curve_.at(g);
    s_.biomass = (s_.cell * p_.volalg_s) * 1000.0;
  }
  const ModelState& state() const { return s_; }

 private:
  ModelParameters p_;
  Xm xm_;
  Logistic curve_;
  ModelState s_;
};

using Models = ModelSet<Mal, Xm, Xmd, Xmdf, XmLag>;

}  // namespace kelvara_growth
