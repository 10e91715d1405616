// The configuration module: the eleven variables and the two group reads.
#include "kelvara_read_nml.h"

#include <array>
#include <string_view>

#include "run/file_identity.h"
#include "run/unit.h"
#include "text/group_read.h"

namespace kelvara_read_nml {

Configuration run_configuration;
text::FixedText<200>& fname = run_configuration.fname;
text::FixedText<200>& infile = run_configuration.infile;
text::FixedText<200>& outfile = run_configuration.outfile;
std::int32_t& delt_t = run_configuration.delt_t;
std::int32_t& dtype = run_configuration.dtype;
std::int32_t& cal_step = run_configuration.cal_step;
double& inalg_s = run_configuration.parameters.inalg_s;
double& gralg_s = run_configuration.parameters.gralg_s;
double& capalg_s = run_configuration.parameters.capalg_s;
double& volalg_s = run_configuration.parameters.volalg_s;
double& abstmp = run_configuration.parameters.abstmp;

namespace {

using Kind = text::GroupVariable::Kind;

constexpr std::string_view file_path_name = "file_path.nml";
constexpr std::string_view model_param_name = "model_param.nml";

// Opens the group file on its unit, reads the group and closes the unit;
// every failure ends the run with the fatal error report.
void read_file(int unit_number, std::string_view file, const text::GroupDescription& group) {
  run::Unit unit(unit_number);
  unit.open_group_file(file);
  text::read_group(unit, group);
  unit.close();
}

}  // namespace

std::string data_path(const Configuration& config, const text::FixedText<200>& directory,
                      std::string_view suffix) {
  std::string path(directory.trimmed());
  path.push_back('/');
  path.append(config.fname.trimmed());
  path.append(suffix);
  return path;
}

std::string data_path(const text::FixedText<200>& directory, std::string_view suffix) {
  return data_path(run_configuration, directory, suffix);
}

std::string shown_path(std::string path) {
  if (path.size() < shown_path_width) path.resize(shown_path_width, ' ');
  return path;
}

void note_files() {
  run::note_input_name(run::unit_file_path, file_path_name);
  run::note_input_name(run::unit_model_param, model_param_name);
}

void fpath(Configuration& config) {
  const std::array<text::GroupVariable, 3> variables{{
      {"FNAME", Kind::text, config.fname.span()},
      {"INFILE", Kind::text, config.infile.span()},
      {"OUTFILE", Kind::text, config.outfile.span()},
  }};
  read_file(run::unit_file_path, file_path_name, {"FPATH", variables});
}

void mpara(Configuration& config) {
  ModelParameters& p = config.parameters;
  const std::array<text::GroupVariable, 8> variables{{
      {"DELT_T", Kind::integer, {}, &config.delt_t},
      {"DTYPE", Kind::integer, {}, &config.dtype},
      {"CAL_STEP", Kind::integer, {}, &config.cal_step},
      {"INALG_S", Kind::real, {}, nullptr, &p.inalg_s},
      {"GRALG_S", Kind::real, {}, nullptr, &p.gralg_s},
      {"CAPALG_S", Kind::real, {}, nullptr, &p.capalg_s},
      {"VOLALG_S", Kind::real, {}, nullptr, &p.volalg_s},
      {"ABSTMP", Kind::real, {}, nullptr, &p.abstmp},
  }};
  read_file(run::unit_model_param, model_param_name, {"MPARA", variables});
}

void fpath() { fpath(run_configuration); }

void mpara() { mpara(run_configuration); }

}  // namespace kelvara_read_nml
