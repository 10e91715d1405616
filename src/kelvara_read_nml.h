// The configuration: file names and parameters read from "file_path.nml"
// (group FPATH) and "model_param.nml" (group MPARA).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/fixed_text.h"

namespace kelvara_read_nml {

// Texts hold 200 zero bytes until their group assigns them.
extern text::FixedText<200> fname;
extern text::FixedText<200> infile;
extern text::FixedText<200> outfile;

extern std::int32_t delt_t;
extern std::int32_t dtype;
extern std::int32_t cal_step;

extern double inalg_s;
extern double gralg_s;
extern double capalg_s;
extern double volalg_s;
extern double abstmp;

// The path of a data file: `directory` (infile or outfile) without its
// trailing blanks, "/", fname without its trailing blanks, and `suffix`
// ("_i.csv" or "_o.csv"). The joined path is never cut.
std::string data_path(const text::FixedText<200>& directory, std::string_view suffix);

// Notes the two group files as inputs of the run (run/file_identity.h),
// before the run log is created, so that it is never created over them.
void note_files();

// Opens "file_path.nml" as unit 26 (created empty when missing), reads group
// FPATH into fname, infile and outfile, closes the unit. Every failure raises
// the fatal error report.
void fpath();

// Opens "model_param.nml" as unit 27 and reads group MPARA into delt_t,
// dtype, cal_step, inalg_s, gralg_s, capalg_s, volalg_s and abstmp.
void mpara();

}  // namespace kelvara_read_nml
