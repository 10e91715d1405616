// The fixed texts that a run writes: the records of the run log, the
// messages on the console and the templates of the fatal error report.
//
// EVERY TEXT HERE STAYS EXACTLY AS IT STANDS, spelling, blanks and case
// included ("paramater", "noe", "nomal", "wirte" among them): users compare
// the run log and the console of one run with those of earlier runs line by
// line, and scripts look for these texts. A text that reads wrong is still
// the right text.
#pragma once

#include <array>
#include <string_view>

namespace run::texts {

// Run log records, in the order a run writes them.
inline constexpr std::string_view welcome = "* Welcome to";
inline constexpr std::string_view star = "*";
inline constexpr std::string_view model_name = "* Kelvara Model";
inline constexpr std::string_view model_version = "* Kelvara.v1";
inline constexpr std::string_view credit = "* Kelvara developers, 2026";
inline constexpr std::string_view read_namelist = "1. read namelist";
inline constexpr std::string_view input_file_path = "input file path = ";
inline constexpr std::string_view output_file_path = "output file path (snow) = ";
inline constexpr std::string_view algal_parameters = "=== algal paramater ===";
inline constexpr std::string_view initial_cells = "initial cell conc. of snow algae";
inline constexpr std::string_view growth_rate = "growth rate of snow algae";
inline constexpr std::string_view carrying_capacity = "carrying capacity of snow algae";
inline constexpr std::string_view cell_volume = "cell volume of snow algae";
inline constexpr std::string_view read_forcing = "2. read forcing data";
inline constexpr std::string_view total_time_step = "total time step = ";
inline constexpr std::string_view set_output_file = "3. set output file";
inline constexpr std::string_view results_not_created = "Could noe create a file : ";
inline constexpr std::string_view integration_start = "4. time integration start";
inline constexpr std::string_view normal_end = "*. nomal end, thank you for waiting.";
inline constexpr std::string_view check_log = "check log.txt, and ./ directory.";
// The step block.
inline constexpr std::string_view start_step = "start step = ";
inline constexpr std::string_view step_time = "time = ";
inline constexpr std::string_view algal_calculation = "6.1 algal abundance calculation (snow)";
inline constexpr std::string_view write_output = "7. wirte output data";
inline constexpr std::string_view end_step = "end step = ";
// Rules: rows of one character.
inline constexpr std::string_view equals44 = "============================================";
inline constexpr std::string_view equals23 = "=======================";
inline constexpr std::string_view blanks44 = "                                            ";
inline constexpr std::string_view hyphens43 = "-------------------------------------------";
static_assert(equals44.size() == 44 && equals23.size() == 23 && blanks44.size() == 44 &&
              hyphens43.size() == 43);

// Console messages.
inline constexpr std::string_view log_not_created = "Could not create a file : log.txt";
inline constexpr std::string_view forcing_rule = "==============================";  // 30
inline constexpr std::string_view forcing_not_opened = "Could not open file:";
inline constexpr std::string_view counting_failed = "Error!";
// The records that say why an output was refused, before its failure record.
inline constexpr std::string_view same_file_as = " is the same file as ";
inline constexpr std::string_view log_in_use = "another run is using this directory: log.txt is locked";
inline constexpr std::string_view results_in_use = "another run is writing the results file: it is locked";
inline constexpr std::string_view log_no_lock =
    "log.txt cannot be locked on this file system: KELVARA_NO_LOCK=1 runs unlocked";
inline constexpr std::string_view results_no_lock =
    "the results file cannot be locked here: KELVARA_NO_LOCK=1 runs unlocked";
// The records of the run log that say how an output is locked where it is
// not by flock (by flock, nothing is said). Each is one record (79
// characters at most).
inline constexpr std::string_view log_locked_by_fcntl =
    "log.txt is locked by fcntl: this file system refuses flock";
inline constexpr std::string_view results_locked_by_fcntl =
    "the results file is locked by fcntl: this file system refuses flock";
inline constexpr std::string_view log_unlocked =
    "log.txt is not locked (KELVARA_NO_LOCK=1): other runs are not kept out";
inline constexpr std::string_view results_unlocked =
    "the results file is not locked (KELVARA_NO_LOCK=1): no other run is kept out";
// The names that the same-file record gives the files of the run.
inline constexpr std::string_view role_run_log = "log.txt";
inline constexpr std::string_view role_file_path = "file_path.nml";
inline constexpr std::string_view role_model_param = "model_param.nml";
inline constexpr std::string_view role_forcing = "the forcing file";
inline constexpr std::string_view role_results = "the results file";
inline constexpr std::string_view role_other = "a file of the run";

// The fatal error report: its heading, the error table ("%d" takes the unit
// number, "%s" the file name) and the words of the traceback.
inline constexpr std::string_view report_heading = "forrtl: severe (";  // then "N): "
struct ErrorText {
  int number;
  std::string_view text;
};
inline constexpr std::array<ErrorText, 13> error_table{{
    {9, "permission to access file denied, unit %d, file %s"},
    {17, "syntax error in NAMELIST input, unit %d, file %s"},
    {18, "too many values for NAMELIST variable, unit %d, file %s"},
    {19, "invalid reference to variable in NAMELIST input, unit %d, file %s"},
    {24, "end-of-file during read, unit %d, file %s"},
    {30, "open failure, unit %d, file %s"},
    {38, "error during write, unit %d, file %s"},
    {39, "error during read, unit %d, file %s"},
    {41, "insufficient virtual memory"},
    {43, "file name specification error, unit %d, file %s"},
    {59, "list-directed I/O syntax error, unit %d, file %s"},
    {64, "input conversion error, unit %d, file %s"},
    {66, "output statement overflows record, unit %d, file %s"},
}};
inline constexpr std::string_view unknown_error = "unknown error, unit %d, file %s";
inline constexpr std::string_view out_of_memory_report = "forrtl: severe (41): insufficient virtual memory\n";
inline constexpr std::array<std::string_view, 5> traceback_columns{"Image", "PC", "Routine", "Line",
                                                                   "Source"};
inline constexpr std::string_view unknown = "Unknown";
inline constexpr std::string_view traceback_overflow =
    "Stack trace buffer overflow; further frames not shown.";
inline constexpr std::string_view traceback_abnormal = "Stack trace terminated abnormally.";

}  // namespace run::texts
