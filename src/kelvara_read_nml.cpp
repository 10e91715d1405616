// The configuration module: the eleven variables and the two group reads.
#include "kelvara_read_nml.h"

#include <array>
#include <string_view>

#include "run/file_identity.h"
#include "run/unit.h"
#include "text/group_read.h"

namespace kelvara_read_nml {

text::FixedText<200> fname;
text::FixedText<200> infile;
text::FixedText<200> outfile;

std::int32_t delt_t = 0;
std::int32_t dtype = 0;
std::int32_t cal_step = 0;

double inalg_s = 0.0;
double gralg_s = 0.0;
double capalg_s = 0.0;
double volalg_s = 0.0;
double abstmp = 0.0;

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

std::string data_path(const text::FixedText<200>& directory, std::string_view suffix) {
  std::string path(directory.trimmed());
  path.push_back('/');
  path.append(fname.trimmed());
  path.append(suffix);
  return path;
}

void note_files() {
  run::note_input_name(run::unit_file_path, file_path_name);
  run::note_input_name(run::unit_model_param, model_param_name);
}

void fpath() {
  const std::array<text::GroupVariable, 3> variables{{
      {"FNAME", Kind::text, fname.span()},
      {"INFILE", Kind::text, infile.span()},
      {"OUTFILE", Kind::text, outfile.span()},
  }};
  read_file(run::unit_file_path, file_path_name, {"FPATH", variables});
}

void mpara() {
  const std::array<text::GroupVariable, 8> variables{{
      {"DELT_T", Kind::integer, {}, &delt_t},
      {"DTYPE", Kind::integer, {}, &dtype},
      {"CAL_STEP", Kind::integer, {}, &cal_step},
      {"INALG_S", Kind::real, {}, nullptr, &inalg_s},
      {"GRALG_S", Kind::real, {}, nullptr, &gralg_s},
      {"CAPALG_S", Kind::real, {}, nullptr, &capalg_s},
      {"VOLALG_S", Kind::real, {}, nullptr, &volalg_s},
      {"ABSTMP", Kind::real, {}, nullptr, &abstmp},
  }};
  read_file(run::unit_model_param, model_param_name, {"MPARA", variables});
}

}  // namespace kelvara_read_nml
