// The configuration: file names and parameters read from "file_path.nml"
// (group FPATH) and "model_param.nml" (group MPARA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/fixed_text.h"

namespace kelvara_read_nml {

// The parameters of the growth models, from group MPARA.
struct ModelParameters {
  double inalg_s = 0.0;   // N0: initial cell concentration; floor of the XMDF dilution
  double gralg_s = 0.0;   // r: growth rate per unit of growth time
  double capalg_s = 0.0;  // K: carrying capacity of the logistic models
  double volalg_s = 0.0;  // V: cell volume; (c * V) * 1000 is the biomass of c cells
  double abstmp = 0.0;    // T: snow surface temperature from which growth time counts
};

// What the two groups assign; a variable that its group leaves out keeps its
// initial content: texts hold 200 zero bytes (not blanks), numbers 0.
struct Configuration {
  text::FixedText<200> fname;    // base name of the forcing and the results file
  text::FixedText<200> infile;   // directory of the forcing file
  text::FixedText<200> outfile;  // directory of the results file
  std::int32_t delt_t = 0;       // read and kept; nothing uses it
  std::int32_t dtype = 0;        // minutes between two forcing records
  std::int32_t cal_step = 0;     // seconds of one model step
  ModelParameters parameters;
};

// The configuration of this process's run: the driver reads it and hands it
// on. The forcing reader and the checker reach its members under the names
// below, which are that value's own.
extern Configuration run_configuration;
extern text::FixedText<200>& fname;
extern text::FixedText<200>& infile;
extern text::FixedText<200>& outfile;
extern std::int32_t& delt_t;
extern std::int32_t& dtype;
extern std::int32_t& cal_step;
extern double& inalg_s;
extern double& gralg_s;
extern double& capalg_s;
extern double& volalg_s;
extern double& abstmp;

// The width to which a data file's path is padded with blanks where it is
// shown (a longer path is shown whole).
inline constexpr std::size_t shown_path_width = 100;

// The path of a data file: `directory` (infile or outfile) without its
// trailing blanks, "/", fname without its trailing blanks, and `suffix`
// ("_i.csv" or "_o.csv"). The joined path is never cut.
std::string data_path(const Configuration& config, const text::FixedText<200>& directory,
                      std::string_view suffix);
// The same with the fname of run_configuration.
std::string data_path(const text::FixedText<200>& directory, std::string_view suffix);
// `path` padded with blanks to shown_path_width, as messages show it.
std::string shown_path(std::string path);

// Notes the two group files as inputs of the run (run/file_identity.h),
// before the run log is created, so that it is never created over them.
void note_files();

// Opens "file_path.nml" as unit 26 (created empty when missing), reads group
// FPATH into the file names of `config`, closes the unit. Every failure
// raises the fatal error report; a variable assigned before the failure
// stays assigned.
void fpath(Configuration& config);

// Opens "model_param.nml" as unit 27 and reads group MPARA into delt_t,
// dtype, cal_step and the model parameters of `config`, as fpath() does.
void mpara(Configuration& config);

// The same two reads into run_configuration.
void fpath();
void mpara();

}  // namespace kelvara_read_nml
