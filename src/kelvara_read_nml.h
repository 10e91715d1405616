// The configuration: file names and parameters read from "file_path.nml"
// (group FPATH) and "model_param.nml" (group MPARA).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/fixed_text.h"
#include "text/group_read.h"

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

// The width to which a data file's path is padded with blanks where it is
// shown (a longer path is shown whole).
inline constexpr std::size_t shown_path_width = 100;

// The path of a data file: `directory` (infile or outfile) without its
// trailing blanks, "/", fname without its trailing blanks, and `suffix`
// ("_i.csv" or "_o.csv"). The joined path is never cut.
std::string data_path(const Configuration& config, const text::FixedText<200>& directory,
                      std::string_view suffix);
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

// The variables of group FPATH and of group MPARA, in the order of the
// group, each bound to its member of `config`: the one statement of what
// each group file may assign, for the run's reads and for the checker.
inline constexpr std::size_t fpath_count = 3;
inline constexpr std::size_t mpara_count = 8;
std::array<text::GroupVariable, fpath_count> fpath_variables(Configuration& config);
std::array<text::GroupVariable, mpara_count> mpara_variables(Configuration& config);
inline constexpr std::string_view fpath_group = "FPATH";
inline constexpr std::string_view mpara_group = "MPARA";
inline constexpr std::string_view file_path_name = "file_path.nml";
inline constexpr std::string_view model_param_name = "model_param.nml";

}  // namespace kelvara_read_nml
