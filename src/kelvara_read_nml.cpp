// The configuration module: the eleven variables and the two group reads.
#include "kelvara_read_nml.h"

#include <array>
#include <string_view>

#include "run/file_identity.h"
#include "run/unit.h"
#include "text/group_read.h"

namespace kelvara_read_nml {

namespace {

using Kind = text::GroupVariable::Kind;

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
  // The directory comes from the caller, while the base name is always fname, so the forcing and
  // results paths differ only in directory and suffix: "data" and "site" with "_i.csv" give
  // "data/site_i.csv".
  std::string path(directory.trimmed());
  path.push_back('/');
  path.append(config.fname.trimmed());
  path.append(suffix);
  return path;
}

std::string shown_path(std::string path) {
  // The guard is needed because resize would cut a longer path down to the width. The 15
  // characters of "data/site_i.csv" gain 85 blanks; a path of 100 or more stays as it is.
  if (path.size() < shown_path_width) path.resize(shown_path_width, ' ');
  return path;
}

void note_files() {
  run::note_input_name(run::unit_file_path, file_path_name);
  run::note_input_name(run::unit_model_param, model_param_name);
}

// The spans refer to the texts inside `config`, so a group read assigns them in place and `config`
// must outlive the returned array.
std::array<text::GroupVariable, fpath_count> fpath_variables(Configuration& config) {
  return {{
      {"FNAME", Kind::text, config.fname.span()},
      {"INFILE", Kind::text, config.infile.span()},
      {"OUTFILE", Kind::text, config.outfile.span()},
  }};
}

std::array<text::GroupVariable, mpara_count> mpara_variables(Configuration& config) {
  ModelParameters& p = config.parameters;
  // Kind and pointer must agree: an integer fills the fourth member, a real leaves that null and
  // fills the fifth.
  return {{
      {"DELT_T", Kind::integer, {}, &config.delt_t},
      {"DTYPE", Kind::integer, {}, &config.dtype},
      {"CAL_STEP", Kind::integer, {}, &config.cal_step},
      {"INALG_S", Kind::real, {}, nullptr, &p.inalg_s},
      {"GRALG_S", Kind::real, {}, nullptr, &p.gralg_s},
      {"CAPALG_S", Kind::real, {}, nullptr, &p.capalg_s},
      {"VOLALG_S", Kind::real, {}, nullptr, &p.volalg_s},
      {"ABSTMP", Kind::real, {}, nullptr, &p.abstmp},
  }};
}

void fpath(Configuration& config) {
  // The named array stays alive until read_file returns, so the group description may refer to it
  // throughout the read.
  const auto variables = fpath_variables(config);
  read_file(run::unit_file_path, file_path_name, {fpath_group, variables});
}

void mpara(Configuration& config) {
  const auto variables = mpara_variables(config);
  read_file(run::unit_model_param, model_param_name, {mpara_group, variables});
}

}  // namespace kelvara_read_nml
