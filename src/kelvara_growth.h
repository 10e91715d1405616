// The four growth models: exponential (mal), logistic (XM), logistic in
// daylight (XMD) and XMD with dilution by fresh snow (XMDF).
#pragma once

namespace kelvara_growth {

// Each call advances one model by one step. The forcing arguments are only
// read; the model's growth time, cell concentration and biomass are updated
// in place. Parameters come from kelvara_read_nml. IEEE double arithmetic in
// the order of the model's definition; nothing is validated.
void mal(const double& swe, const double& sst, double& grtime_mal, double& cell_mal,
         double& biomass_mal);
void xm(const double& swe, const double& sst, double& grtime_xm, double& cell_xm,
        double& biomass_xm);
void xmd(const double& swe, const double& sst, const double& swdown, double& grtime_xmd,
         double& cell_xmd, double& biomass_xmd);
void xmdf(const double& swe, const double& sst, const double& swdown, const double& snfall,
          double& grtime_xmdf, double& cell_xmdf, double& biomass_xmdf);

}  // namespace kelvara_growth
