// The fatal error report: heading, message templates, traceback layout and
// exit status.
#include "run/fatal.h"
#include "kelvara_log.h"
#include "run/endings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run/unit.h"

namespace {

TEST(FatalMessage, TemplatesFilled) {
  struct Case {
    int number, unit;
    const char* file;
    const char* line;
  };
  // The row for 41 passes unit 0 and an empty file name, and its text stops after the message. The
  // other rows end in ", unit N, file NAME", where a negative unit such as -5 is printed with its
  // sign.
  const Case cases[] = {
      {24, 27, "/work/run/model_param.nml",
       "forrtl: severe (24): end-of-file during read, unit 27, file /work/run/model_param.nml"},
      {9, 26, "/w/file_path.nml",
       "forrtl: severe (9): permission to access file denied, unit 26, file /w/file_path.nml"},
      {17, 26, "/w/f", "forrtl: severe (17): syntax error in NAMELIST input, unit 26, file /w/f"},
      {18, 26, "/w/f", "forrtl: severe (18): too many values for NAMELIST variable, unit 26, file /w/f"},
      {19, 27, "/w/f",
       "forrtl: severe (19): invalid reference to variable in NAMELIST input, unit 27, file /w/f"},
      {30, 26, "/w/f", "forrtl: severe (30): open failure, unit 26, file /w/f"},
      {38, -1, "/dev/stdout", "forrtl: severe (38): error during write, unit -1, file /dev/stdout"},
      {39, 26, "/w/f", "forrtl: severe (39): error during read, unit 26, file /w/f"},
      {41, 0, "", "forrtl: severe (41): insufficient virtual memory"},
      {43, 26, "/w/f", "forrtl: severe (43): file name specification error, unit 26, file /w/f"},
      {59, -5, "Internal List-Directed Read",
       "forrtl: severe (59): list-directed I/O syntax error, unit -5, file Internal List-Directed Read"},
      {64, -5, "Internal List-Directed Read",
       "forrtl: severe (64): input conversion error, unit -5, file Internal List-Directed Read"},
      {66, -5, "Internal List-Directed Write",
       "forrtl: severe (66): output statement overflows record, unit -5, file Internal List-Directed Write"},
  };
  for (const auto& c : cases) EXPECT_EQ(run::fatal_message(c.number, c.unit, c.file), c.line);
}

TEST(Traceback, HeadingIs87Characters) {
  const std::string heading = run::traceback_heading();
  // The columns add up to this width: 19 for Image, 18 for PC, 19 for Routine, 12 for Line and 19
  // for Source, whose padding counts too.
  EXPECT_EQ(heading.size(), 87u);
  EXPECT_EQ(heading,
            "Image              PC                Routine            Line        Source             ");
}

TEST(Traceback, FrameLayout) {
  // The address 0x404F2A fills 16 upper-case hexadecimal digits with leading zeros. The line
  // number is set right and ends two blanks before the source, which begins in column 69, under
  // the heading's Source.
  EXPECT_EQ(run::traceback_line("kelvara", 0x404F2A, "input_csv::data", 123, "input_csv.cpp"),
            "kelvara            0000000000404F2A  input_csv::data           123  input_csv.cpp");
  // Long names are cut at 17 characters; what is unknown says so.
  EXPECT_EQ(run::traceback_line("a-very-long-image-name.so", 0xABCDEF0123456789ULL, "", 0, ""),
            "a-very-long-image  ABCDEF0123456789  Unknown               Unknown  Unknown");
}

TEST(FatalReport, WritesReportAndExitsWithNumber) {
  // EXPECT_EXIT runs the statement in a child process and matches what that writes to standard
  // error. The counts in braces are the blanks after each heading word.
  EXPECT_EXIT(run::run_and_exit([&] { run::fatal(64, -5, run::internal_read_name); }),
              ::testing::ExitedWithCode(64),
              "^forrtl: severe \\(64\\): input conversion error, unit -5, file Internal "
              "List-Directed Read\nImage {14}PC {16}Routine {12}Line {8}Source {13}\n");
  EXPECT_EXIT(run::run_and_exit([&] { run::fatal(41); }), ::testing::ExitedWithCode(41),
              "^forrtl: severe \\(41\\): insufficient virtual memory\nImage");
}

// Deep recursion makes more frames than the report may hold.
[[noreturn]] void recurse(int depth) {
  // recurse(400) has 401 calls of this function on the stack when depth reaches 0 and the error is
  // raised.
  if (depth == 0) run::fatal(24, 27, "/w/model_param.nml");
  recurse(depth - 1);
  asm volatile("");  // keep the frames
}

TEST(FatalReport, LongTracebackIsCutWithNotice) {
  // The pattern leaves the frames unchecked and fixes the end of the report: a blank line, the
  // notice, then nothing.
  EXPECT_EXIT(run::run_and_exit([&] { recurse(400); }), ::testing::ExitedWithCode(24),
              "\n\nStack trace buffer overflow; further frames not shown.\n$");
}

// The records that a unit still holds reach its file before the report is
// written: a report whose write ends the process (standard error a pipe
// without a reader, SIGPIPE not ignored) leaves every record in the file.
TEST(FatalReport, BufferedRecordsReachTheirFilesBeforeTheReport) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kelvara-fatal-" + std::to_string(::getpid()));
  std::string expected;
  for (int i = 1; i <= 23; ++i) expected += "record " + std::to_string(i) + "\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The pipe is made after the fork, so once the child closes its read end no process holds one,
    // and the next write to standard error raises SIGPIPE.
    int gone[2];
    // A failed preparation ends the child with 100 or 101. It then was not killed by a signal, so
    // the check in the parent fails and prints the raw status, 25600 for 100.
    if (::pipe(gone) != 0) ::_exit(100);
    ::close(gone[0]);
    ::dup2(gone[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    run::run_and_exit([&] {
      run::Unit& unit = kelvara_log::log_unit();
      if (unit.create_replace(path.string()) != 0) ::_exit(101);
      // Nothing here flushes or closes the unit, so records still held after this loop depend on
      // fatal() to reach the file.
      for (int i = 1; i <= 23; ++i) unit.write_record("record " + std::to_string(i));
      run::fatal(59, run::unit_internal, run::internal_read_name);
    });
  }
  int raw = 0;
  // Waiting for the child's end comes before the file is read, so that its content is final.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGPIPE) << raw;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), expected);
  std::filesystem::remove(path);
}

}  // namespace
