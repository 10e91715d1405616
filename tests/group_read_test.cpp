// Tests of the group-file reader: the lexical rules, the transitions, the value
// and end rules, the error numbers and the fatal error report they raise.
#include "text/group_read.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "run_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/endings.h"
#include "run/unit.h"
#include "text/fixed_text.h"

namespace {

using text::GroupVariable;
using Kind = GroupVariable::Kind;

// Splits a file's text into records as a file unit does: a line feed ends a
// line, one carriage return before it is dropped, a last unended line counts.
std::vector<std::string> records_of(const std::string& content) {
  // An empty content gives no records, and a line feed at the very end opens no further one: "a\n"
  // gives the single record "a", while "a\n\n" gives "a" and an empty record.
  std::vector<std::string> records;
  std::size_t begin = 0;
  while (begin < content.size()) {
    std::size_t end = content.find('\n', begin);
    // Remembers whether a line feed was found, because two later steps depend on it: a carriage
    // return is dropped only before a line feed, so an unended "a\r" keeps it, and the next search
    // skips the line feed only if there was one.
    const bool ended = end != std::string::npos;
    if (!ended) end = content.size();
    std::string line = content.substr(begin, end - begin);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    records.push_back(line);
    // On an unended last line this sets begin to content.size(), which stops the loop; otherwise
    // it steps over the line feed.
    begin = ended ? end + 1 : end;
  }
  return records;
}

// A source that hands out the records and, after `fail_after` of them,
// refuses the next read with error 39.
text::RecordSource memory_source(const std::string& content, std::size_t fail_after = SIZE_MAX) {
  // The records and the position live in shared pointers because the returned source outlives this
  // call. Copies of the source share one position, so a copy goes on where the other stopped
  // instead of starting again.
  auto records = std::make_shared<std::vector<std::string>>(records_of(content));
  auto next = std::make_shared<std::size_t>(0);
  return [records, next, fail_after](std::string_view& record) {
    // Tested before the end of the records, so a refusal wins when both fall on the same read.
    // With fail_after = 0 even the first read is refused; with 1 the first record is handed out
    // and the second read gives 39.
    if (*next >= fail_after) return 39;
    // -1 stands for the end of the file; the scan turns it into error 24 when the group is still
    // open or was not found.
    if (*next >= records->size()) return -1;
    // The view points into the shared vector, which is not changed after it is built, so earlier
    // views stay valid as long as the source does.
    record = (*records)[(*next)++];
    return 0;
  };
}

// A source that hands out the records in pieces of `size` characters, the
// last piece of each ending its line.
text::PieceSource piece_source(const std::string& content, std::size_t size) {
  // Three pieces of state are shared between copies of the source: the records, the index of the
  // current record and the offset within it.
  auto records = std::make_shared<std::vector<std::string>>(records_of(content));
  auto next = std::make_shared<std::size_t>(0);
  auto at = std::make_shared<std::size_t>(0);
  return [records, next, at, size](std::string_view& piece, bool& line_ends) {
    if (*next >= records->size()) return -1;
    const std::string& record = (*records)[*next];
    // The offset is at most the record's length here, since it goes back to 0 when a line ends;
    // substr therefore cannot throw. An empty record gives one empty piece that ends its line.
    piece = std::string_view(record).substr(*at, size);
    *at += piece.size();
    // True as soon as the last character is handed out, so no empty piece follows a record that
    // divides evenly. With size 2, "abcd" comes as "ab" and "cd", the latter ending the line;
    // "abcde" comes as "ab", "cd", "e".
    line_ends = *at == record.size();
    if (line_ends) {
      ++*next;
      *at = 0;
    }
    return 0;
  };
}

// Fills with blanks as an assignment to a text variable does. A value longer than the length is
// cut, and one that is already 200 long, such as the substring rows built with zero bytes, passes
// through unchanged.
std::string padded(std::string value, std::size_t length = 200) {
  value.resize(length, ' ');
  return value;
}

// A text variable starts as 200 zero bytes, while an assigned empty text leaves 200 blanks. That
// difference is how the tests tell "never assigned" from "assigned nothing".
const std::string never_assigned(200, '\0');

// Texts for the error numbers that the tests here expect. report_line builds the expected report
// from them, so a number that is new to the tables needs its text added here.
std::string message_of(int number) {
  switch (number) {
    case 17:
      return "syntax error in NAMELIST input";
    case 18:
      return "too many values for NAMELIST variable";
    case 19:
      return "invalid reference to variable in NAMELIST input";
    case 24:
      return "end-of-file during read";
    case 39:
      return "error during read";
    case 64:
      return "input conversion error";
    default:
      return "?";
  }
}

// The first line of the report for error `number` on unit 26 and `file`.
std::string report_line(int number, const std::string& file, int unit = 26) {
  // The default unit, 26, is the number the tests give to run::Unit; the two must agree for the
  // expected line to match.
  return kelvara_test::report_line_regex(number, message_of(number), unit, file);
}

// The two groups of the configuration, on variables of the test's own.
struct FpathVariables {
  // The texts must be declared before the array, and the array before the group: members are
  // initialised in the order of declaration, and each later one is built from the earlier ones.
  text::FixedText<200> fname, infile, outfile;
  std::array<GroupVariable, 3> variables{{
      {"FNAME", Kind::text, fname.span()},
      {"INFILE", Kind::text, infile.span()},
      {"OUTFILE", Kind::text, outfile.span()},
  }};
  text::GroupDescription group{"FPATH", variables};
};

// Integers start at -7 and reals at -7.5 so that "unchanged" shows.
struct MparaVariables {
  std::int32_t delt_t = -7, dtype = -7, cal_step = -7;
  double inalg_s = -7.5, gralg_s = -7.5, capalg_s = -7.5, volalg_s = -7.5, abstmp = -7.5;
  // Each row gives name, kind, text span, integer target and real target, with the targets that do
  // not fit the kind left empty. The pointers lead to the members of this very object, so a copy
  // of the struct would still store into the original. The order of the rows is also the order of
  // the names in a listing.
  std::array<GroupVariable, 8> variables{{
      {"DELT_T", Kind::integer, {}, &delt_t},
      {"DTYPE", Kind::integer, {}, &dtype},
      {"CAL_STEP", Kind::integer, {}, &cal_step},
      {"INALG_S", Kind::real, {}, nullptr, &inalg_s},
      {"GRALG_S", Kind::real, {}, nullptr, &gralg_s},
      {"CAPALG_S", Kind::real, {}, nullptr, &capalg_s},
      {"VOLALG_S", Kind::real, {}, nullptr, &volalg_s},
      {"ABSTMP", Kind::real, {}, nullptr, &abstmp},
  }};
  text::GroupDescription group{"MPARA", variables};
};

// Every case is also read from a real file: a failure must raise the report
// with the exact first line and exit status.
class GroupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal. If it fails, the ASSERT ends the set-up and the test body does
    // not run.
    char pattern[] = "/tmp/kelvara-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/group.nml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_file(const std::string& content) {
    // Binary mode keeps carriage returns and bytes such as 0xFF as the case spells them, and trunc
    // removes the content of the case before, as one test writes many cases to the same path. The
    // stream closes on return, so the content is in the file before a reader opens it.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Reads `group` from a file holding `content` through the unit; a failure
  // must end the process with `error` and its report line for this file.
  void expect_file_read(const std::string& content, const text::GroupDescription& group, int error) {
    // The two outcomes run in different places. A read that should succeed runs in this process,
    // so the caller can look at the variables afterwards. One that should fail runs in a child
    // process, and nothing it stores reaches the caller's variables; callers therefore compare
    // values only when the error is 0.
    write_file(content);
    if (error == 0) {
      run::Unit unit(26);
      unit.open_group_file(path_);
      text::read_group(unit, group);
      unit.close();
    } else {
      // run_and_exit turns the failure into the report on standard error and the exit status, and
      // EXPECT_EXIT checks both.
      EXPECT_EXIT(run::run_and_exit([&] {
                    run::Unit unit(26);
                    unit.open_group_file(path_);
                    text::read_group(unit, group);
                    // Reached only if the read did not fail. Leaving with 0 then misses the
                    // expected nonzero status, so a read that wrongly succeeds makes the test
                    // fail. _Exit also skips the exit handlers and static destructors in the
                    // child.
                    std::_Exit(0);
                  }),
                  ::testing::ExitedWithCode(error), report_line(error, path_));
    }
  }

  std::string dir_, path_;
};

// ---------------------------------------------------------------------------
// Text variables (group FPATH).

struct FpathCase {
  // The defaults let a row stop at the last variable it assigns. A row that ends in 0, "a" expects
  // FNAME to hold "a" and also expects INFILE and OUTFILE to be untouched, so it catches stray
  // stores as well.
  FpathCase(const char* label_, std::string content_, int error_ = 0, std::optional<std::string> fname_ = {},
            std::optional<std::string> infile_ = {}, std::optional<std::string> outfile_ = {})
      : label(label_),
        content(std::move(content_)),
        error(error_),
        fname(std::move(fname_)),
        infile(std::move(infile_)),
        outfile(std::move(outfile_)) {}
  const char* label;
  std::string content;
  int error;
  // Expected contents, blank-padded to 200; nullopt: never assigned.
  std::optional<std::string> fname, infile, outfile;
};

const std::vector<FpathCase>& fpath_cases() {
  // 250 characters overrun the 200 of the variable, so the text must be cut. The run of 5000 does
  // so without quotation marks and still has to fit the reader's look-ahead: its row expects 0,
  // where an undelimited text beyond the look-ahead gives 17.
  const std::string a250(250, 'a');
  const std::string long_run(5000, 'r');
  // Rows with an error also state what was stored before it: 'x' 'y' gives 18 and leaves "x". One
  // separator after a value belongs to that value, so 'x' , is fine, but a second one stands for a
  // second value and gives 18. A designator replaces just its part: 'abcdef' followed by
  // FNAME(2:4) = 'x' puts "x" and two blanks in places 2 to 4, which gives "ax  ef". FNAME(199:) =
  // 'xyz' has room for two characters and keeps "xy".
  static const std::vector<FpathCase> cases = {
      // Group starts.
      {"ampersand start", "&FPATH FNAME='a' /\n", 0, "a"},
      {"dollar start, lower case", "$fpath FNAME='a' /\n", 0, "a"},
      {"blanks after the delimiter", "&  Fpath FNAME='a' /\n", 0, "a"},
      {"start anywhere in a line", "   &FPATH FNAME='a' /\n", 0, "a"},
      {"delimiter alone on its line", "&\nFPATH FNAME='a' /\n", 24},
      {"second delimiter restarts nothing", "&&FPATH FNAME='a' /\n", 24},
      // Group ends; what follows is not read.
      {"ends with slash", "&FPATH FNAME='a' / INFILE='b'\nOUTFILE='c'\n", 0, "a"},
      {"ends with &END", "&FPATH FNAME='a' &END INFILE='b'\n", 0, "a"},
      {"ends with $END", "&FPATH FNAME='a' $END\n", 0, "a"},
      {"ends with a bare &", "&FPATH FNAME='a'\n&\n", 0, "a"},
      {"ends with a bare $", "&FPATH FNAME='a' $\n", 0, "a"},
      {"ends with the next group", "&FPATH FNAME='a' &OTHER INFILE='b' /\n", 0, "a"},
      {"rest of file never read", "&FPATH FNAME='a' / '''\n&FPATH FNAME='b' /\n", 0, "a"},
      {"no assignment", "&FPATH /\n", 0},
      {"group end right after =", "&FPATH FNAME = /\n", 0},
      // Text before the group.
      {"line ignored from a colon on", "see below: &FPATH FNAME='a' /\n", 24},
      {"colon line, group on next line", "see below: &FPATH FNAME='a' /\n&FPATH FNAME='b' /\n", 0, "b"},
      {"names, blanks and = read past", "x = y = z &FPATH FNAME='a' /\n", 0, "a"},
      {"byte-order mark hides the group", "\xEF\xBB\xBF&FPATH FNAME='a' /\n", 24},
      {"byte-order mark, group on next line", "\xEF\xBB\xBF\n&FPATH FNAME='a' /\n", 0, "a"},
      {"other group first", "&OTHER X = 1 /\n&FPATH FNAME = 'a' /\n", 0, "a"},
      {"other group on the same line", "&OTHER X = 1 / &FPATH FNAME = 'a' /\n", 24},
      {"other group read past, its & restarts", "&OTHER FNAME = &FPATH FNAME='a' /\n", 0, "a"},
      {"comment before the group", "! &FPATH FNAME='x' /\n&FPATH FNAME='a' /\n", 0, "a"},
      {"empty file", "", 24},
      {"no group at all", "just some words\n", 24},
      // Assignments.
      {"three on one line", "&FPATH FNAME = 'site1' INFILE = 'in' OUTFILE = 'out' /\n", 0, "site1", "in",
       "out"},
      {"three with commas", "&FPATH FNAME = 'site1', INFILE = 'in', OUTFILE = 'out', /\n", 0, "site1", "in",
       "out"},
      {"names in any case", "&FPATH fname='a' FName='b' OUTfile='c' /\n", 0, "b", std::nullopt, "c"},
      {"assignment over lines", "&FPATH FNAME\n=\n'a'\n/\n", 0, "a"},
      {"last assignment wins", "&FPATH FNAME='a' INFILE='i' FNAME='b' /\n", 0, "b", "i"},
      {"undelimited text", "&FPATH FNAME = site1\n/\n", 0, "site1"},
      {"undelimited text then names", "&FPATH FNAME = site1 INFILE = in OUTFILE=out/\n", 0, "site1", "in",
       "out"},
      {"undelimited path cut at slash", "&FPATH INFILE = ../in OUTFILE='o' /\n", 0, std::nullopt, ".."},
      {"undelimited digits and marks", "&FPATH FNAME = 30 INFILE = ab'c\"d /\n", 0, "30", "ab'c\"d"},
      {"undelimited text ends at ?", "&FPATH FNAME = ab?cd /\n", 19, "ab"},
      {"undelimited text never continues", "&FPATH FNAME = ab\ncd /\n", 18, "ab"},
      {"byte 255 is an ordinary character",
       "&FPATH FNAME = a\xFF"
       "b INFILE='\xFF' /\n",
       0,
       "a\xFF"
       "b",
       "\xFF"},
      // Quoted texts.
      {"doubled apostrophe", "&FPATH INFILE = 'it''s' /\n", 0, std::nullopt, "it's"},
      {"doubled quotation mark", "&FPATH INFILE = \"a\"\"b\" /\n", 0, std::nullopt, "a\"b"},
      {"blank, comma and slash kept", "&FPATH FNAME = \"a b,c/d!e&f$g=h'i\" /\n", 0, "a b,c/d!e&f$g=h'i"},
      {"quoted text over lines", "&FPATH FNAME = 'ab\ncd' /\n", 0, "abcd"},
      {"doubled mark split by a line end", "&FPATH FNAME = 'ab'\n'cd' /\n", 17},
      {"closing mark at line end", "&FPATH FNAME = 'ab'\nINFILE='cd' /\n", 0, "ab", "cd"},
      {"next token right after the mark", "&FPATH FNAME='a'INFILE='b'/\n", 0, "a", "b"},
      {"end of file inside a text", "&FPATH FNAME = 'abc\n", 24},
      {"empty text gives blanks", "&FPATH FNAME = '' /\n", 0, ""},
      {"250 characters keep 200", "&FPATH FNAME = '" + a250 + "' /\n", 0, a250.substr(0, 200)},
      {"long undelimited text", "&FPATH FNAME = " + long_run + " INFILE='i' /\n", 0, long_run.substr(0, 200),
       "i"},
      {"long look-ahead", "&FPATH FNAME = a INFILE" + std::string(3000, ' ') + "= 'i' /\n", 0, "a", "i"},
      // Null values and too many values.
      {"null value keeps content", "&FPATH FNAME = , INFILE='i' /\n", 0, std::nullopt, "i"},
      {"separator then line end", "&FPATH FNAME = 'x' ,\nINFILE='i' /\n", 0, "x", "i"},
      {"null value then a value", "&FPATH FNAME = , 'x' /\n", 18},
      {"value then two separators", "&FPATH FNAME = 'x', , /\n", 18, "x"},
      {"two separators across a line end", "&FPATH FNAME = 'x',\n, /\n", 18, "x"},
      {"two values", "&FPATH FNAME = 'x' 'y' /\n", 18, "x"},
      {"repeat count", "&FPATH FNAME = 2*'x' /\n", 18},
      {"repeat count, undelimited", "&FPATH FNAME = 2*x /\n", 18},
      {"repeat count of nulls", "&FPATH FNAME = 2* /\n", 18},
      // A repeat count directly followed by a name: the count alone, so 18.
      {"repeat count then a name", "&FPATH FNAME=2*INFILE='./forcing' /\n", 18},
      {"repeat count then a name, blanks", "&FPATH FNAME = 2*INFILE = 'x' /\n", 18},
      {"value, repeat count, unknown name", "&FPATH FNAME='a' 2*NFILE='x' /\n", 18, "a"},
      {"separator, repeat count, name", "&FPATH FNAME='a',2*INFILE='x' /\n", 18, "a"},
      {"repeat count then a withdrawn text", "&FPATH FNAME=2*a(1=2 /\n", 18},
      {"repeat count then a text without =", "&FPATH FNAME=2*INFILE /\n", 18},
      {"value kept before a failure", "&FPATH FNAME = 'x' FNAME = 'y' 'z' /\n", 18, "y"},
      // Out-of-place tokens and unknown names.
      {"two names in a row", "&FPATH FNAME INFILE = 'x' /\n", 17},
      {"unknown name", "&FPATH FNAMES = 'x' /\n", 19},
      {"assigned before an unknown name", "&FPATH FNAME='a' OOPS='x' /\n", 19, "a"},
      {"separator after the group name", "&FPATH, FNAME = 'x' /\n", 17},
      {"= without a name", "&FPATH = 'x' /\n", 17},
      {"value where a name is due", "&FPATH 'x' /\n", 17},
      {"undelimited text withdrawn at =", "&FPATH FNAME = 'x' a(1=2 /\n", 19, "x"},
      {"withdrawn text where a value is due", "&FPATH FNAME = a(1=2 /\n", 17},
      {"withdrawn text not a name", "&FPATH FNAME = ;= /\n", 17},
      {"stray character", "&FPATH FNAME = 'a' ; /\n", 18, "a"},
      {"stray character where a name is due", "&FPATH ; /\n", 17},
      {"group never closed", "&FPATH FNAME='a' INFILE='b' OUTFILE='c'\n", 24, "a", "b", "c"},
      // Designators.
      {"substring", "&FPATH FNAME(2:4) = 'xyzw' /\n", 0, std::string("\0xyz", 4) + std::string(196, '\0')},
      {"substring padded", "&FPATH FNAME = 'abcdef' FNAME(2:4) = 'x' /\n", 0, "ax  ef"},
      {"substring without bounds", "&FPATH FNAME( : ) = 'q' /\n", 0, "q"},
      {"substring to the end", "&FPATH FNAME(199:) = 'xyz' /\n", 0, std::string(198, '\0') + "xy"},
      {"substring first bound 0", "&FPATH FNAME(0:3) = 'x' /\n", 19},
      {"substring bounds reversed", "&FPATH FNAME(3:2) = 'x' /\n", 19},
      {"substring past the end", "&FPATH FNAME(1:201) = 'x' /\n", 19},
      {"huge substring bound", "&FPATH FNAME(1:99999999999999999999999) = 'x' /\n", 19},
      {"subscript on a scalar", "&FPATH FNAME(1) = 'x' /\n", 19},
      {"two designator items", "&FPATH FNAME(1:2,3) = 'x' /\n", 19},
      {"malformed designator", "&FPATH FNAME(a) = 'x' /\n", 17},
      {"designator not closed", "&FPATH FNAME(1:2 = 'x' /\n", 17},
      {"two designators", "&FPATH FNAME(1:2)(1:1) = 'x' /\n", 17},
      {"component mark", "&FPATH FNAME%INFILE = 'x' /\n", 19},
      {"component mark as a point", "&FPATH FNAME.INFILE = 'x' /\n", 19},
      // Other kinds of values.
      {"complex constant for a text", "&FPATH FNAME = (1.0, 2.0) /\n", 64},
      {"malformed complex constant", "&FPATH FNAME = (x) /\n", 17},
      {"( where no value may stand", "&FPATH (1:2) /\n", 17},
      // Comments and queries.
      {"comment after a value", "&FPATH FNAME = 'a' ! INFILE='b'\n/\n", 0, "a"},
      {"comment line inside the group", "&FPATH\n! FNAME='x'\nFNAME='a'\n/\n", 0, "a"},
      {"query where a value is due", "&FPATH FNAME = ? /\n", 17},
      // Line ends.
      {"carriage returns", "&FPATH\r\nFNAME = 'a'\r\nINFILE = b\r\n/\r\n", 0, "a", "b"},
      {"last line without a line feed", "&FPATH FNAME = 'a' /", 0, "a"},
  };
  return cases;
}

// Compares all 200 characters, so wrong padding shows too. An expected "" asks for 200 blanks,
// whereas nullopt asks for 200 zero bytes.
void expect_text(const std::optional<std::string>& expected, const text::FixedText<200>& actual,
                 const char* name) {
  if (expected) {
    EXPECT_EQ(std::string(actual.full()), padded(*expected)) << name;
  } else {
    EXPECT_EQ(std::string(actual.full()), never_assigned) << name;
  }
}

// Runs each row up to three ways: whole records from memory, the same records in small pieces, and
// a real file through the unit. All have to end with the same error number, so the result must not
// depend on how the text is cut.
TEST_F(GroupFile, TextGroupCases) {
  for (const FpathCase& c : fpath_cases()) {
    SCOPED_TRACE(c.label);
    // Each scan gets fresh variables; with reused ones, a value left by an earlier scan could pass
    // for one stored by this scan.
    FpathVariables v;
    const int status = text::scan_group(memory_source(c.content), {}, v.group);
    EXPECT_EQ(status, c.error);
    expect_text(c.fname, v.fname, "fname");
    expect_text(c.infile, v.infile, "infile");
    expect_text(c.outfile, v.outfile, "outfile");
    // A row that already gave the wrong status is reported once, and the remaining runs of it are
    // left out.
    if (status != c.error) continue;
    // Small sizes put piece borders inside tokens. With size 1, "&FPATH" arrives as six pieces and
    // the two marks of a doubled apostrophe come in different ones, although the line has not
    // ended between them.
    for (std::size_t size : {1, 2, 5}) {
      FpathVariables p;
      EXPECT_EQ(text::scan_group(piece_source(c.content, size), {}, p.group), c.error) << size;
      expect_text(c.fname, p.fname, "fname from pieces");
      expect_text(c.outfile, p.outfile, "outfile from pieces");
    }
    FpathVariables w;
    expect_file_read(c.content, w.group, c.error);
    if (c.error == 0) expect_text(c.fname, w.fname, "fname from the file");
  }
}

// ---------------------------------------------------------------------------
// Number variables (group MPARA).

struct MparaCase {
  // The order is dtype, abstmp, cal_step, which is not the order of the group. A row that expects
  // only CAL_STEP has to spell out the two unchanged values first, as in 0, -7, -7.5, 5.
  MparaCase(const char* label_, std::string content_, int error_ = 0, std::int32_t dtype_ = -7,
            double abstmp_ = -7.5, std::int32_t cal_step_ = -7)
      : label(label_),
        content(std::move(content_)),
        error(error_),
        dtype(dtype_),
        abstmp(abstmp_),
        cal_step(cal_step_) {}
  const char* label;
  std::string content;
  int error;
  std::int32_t dtype;  // -7, -7.5: unchanged
  double abstmp;
  std::int32_t cal_step;
};

const std::vector<MparaCase>& mpara_cases() {
  // An integer that begins with a point is read as a real and truncated: .95e1 is 9.5 and gives 9,
  // while .1e11 is 10000000000, beyond the 32-bit range, and gives 17. With a digit first, a point
  // is an error, so 30.0 gives 17. A second value is converted before it is counted as one too
  // many: 1 2 gives 18, but 1 2.5 gives 17, and both leave DTYPE at 1.
  static const std::vector<MparaCase> cases = {
      // Integers.
      {"integer", "&MPARA DTYPE = 30 /\n", 0, 30},
      {"plus sign dropped", "&MPARA DTYPE = +30 /\n", 0, 30},
      {"negative", "&MPARA DTYPE = -30 /\n", 0, -30},
      {"smallest", "&MPARA DTYPE = -2147483648 /\n", 0, std::numeric_limits<std::int32_t>::min()},
      {"largest", "&MPARA DTYPE = 2147483647 /\n", 0, 2147483647},
      {"leading zeros", "&MPARA DTYPE = " + std::string(3000, '0') + "7 /\n", 0, 7},
      {"lone plus gives 0", "&MPARA DTYPE = + /\n", 0, 0},
      {"lone minus gives 0", "&MPARA DTYPE = - /\n", 0, 0},
      {"point first: truncated real", "&MPARA DTYPE = .9 /\n", 0, 0},
      {"point first with exponent", "&MPARA DTYPE = .95e1 /\n", 0, 9},
      {"point first, too large", "&MPARA DTYPE = .1e11 /\n", 17},
      {"decimal point", "&MPARA DTYPE = 30.0 /\n", 17},
      {"exponent", "&MPARA DTYPE = 3E1 /\n", 17},
      {"out of range", "&MPARA DTYPE = 2147483648 /\n", 17},
      {"sign after a digit", "&MPARA DTYPE = 3+0 /\n", 17},
      {"quoted text for an integer", "&MPARA DTYPE = '30' /\n", 64},
      {"logical for an integer", "&MPARA DTYPE = T /\n", 17},
      {"dotted logical for an integer", "&MPARA DTYPE = .true. /\n", 17},
      {"complex for an integer", "&MPARA DTYPE = (1,2) /\n", 17},
      {"infinity for an integer", "&MPARA DTYPE = inf /\n", 17},
      {"repeat count", "&MPARA DTYPE = 2*5 /\n", 18},
      {"repeat count of nulls", "&MPARA DTYPE = 3*, /\n", 18},
      {"repeat count with a minus", "&MPARA DTYPE = -2*5 /\n", 17},
      {"repeat count then a name", "&MPARA DTYPE = 2*CAL_STEP = 5 /\n", 18},
      {"repeat count then a look-ahead name", "&MPARA DTYPE=1,2*INALG_S=2 /\n", 18, 1},
      {"repeat count then a letter", "&MPARA DTYPE = 2*x /\n", 17},
      {"second value", "&MPARA DTYPE = 1 2 /\n", 18, 1},
      {"second value, bad conversion", "&MPARA DTYPE = 1 2.5 /\n", 17, 1},
      {"null value", "&MPARA DTYPE = , CAL_STEP = 5 /\n", 0, -7, -7.5, 5},
      {"last assignment wins", "&MPARA DTYPE = 1 CAL_STEP=2 DTYPE = 3 /\n", 0, 3, -7.5, 2},
      {"names right after numbers", "&MPARA DTYPE=1,CAL_STEP=2/\n", 0, 1, -7.5, 2},
      {"name look-ahead for I", "&MPARA DTYPE = 1 INALG_S = 2 ABSTMP = 3 /\n", 0, 1, 3.0},
      {"unknown name after a value", "&MPARA DTYPE = 1 NOPE = 2 /\n", 19, 1},
      {"name where a value is due", "&MPARA DTYPE = CAL_STEP = 1 /\n", 17},
      {"comment after a value", "&MPARA CAL_STEP = 3600 ! one hour\n/\n", 0, -7, -7.5, 3600},
      {"comment line in the group", "&MPARA\n! DTYPE = 9\nDTYPE = 1\n/\n", 0, 1},
      {"substring of an integer", "&MPARA DTYPE(1:2) = 5 /\n", 19},
      {"never closed", "&MPARA DTYPE = 1 ABSTMP = 2\n", 24, 1, 2.0},
      // Reals.
      {"real from a whole number", "&MPARA ABSTMP = 0 /\n", 0, -7, 0.0},
      {"real 5", "&MPARA ABSTMP = 5 /\n", 0, -7, 5.0},
      {"D exponent", "&MPARA ABSTMP = -1.5D0 /\n", 0, -7, -1.5},
      {"e exponent with sign", "&MPARA ABSTMP = 1.5e+3 /\n", 0, -7, 1500.0},
      {"exponent without a letter", "&MPARA ABSTMP = 1.5+3 /\n", 0, -7, 1500.0},
      {"q exponent", "&MPARA ABSTMP = 1.5q2 /\n", 0, -7, 150.0},
      // Numbers are handled whole at any length.
      {"real of 2100 characters", "&MPARA ABSTMP = 1000." + std::string(2100, '0') + " /\n", 0, -7, 1000.0},
      {"long real that underflows", "&MPARA ABSTMP = 0." + std::string(3000, '0') + "1 /\n", 0, -7, 0.0},
      {"long real with a D exponent", "&MPARA ABSTMP = 1." + std::string(2500, '0') + "D2 /\n", 0, -7, 100.0},
      {"point first", "&MPARA ABSTMP = .25 /\n", 0, -7, 0.25},
      {"plus sign dropped", "&MPARA ABSTMP = +2.5 /\n", 0, -7, 2.5},
      {"number ends at a parenthesis", "&MPARA ABSTMP = 2.5) /\n", 17, -7, 2.5},
      {"two points", "&MPARA ABSTMP = 1.2.3 /\n", 17},
      {"letter in a number", "&MPARA ABSTMP = 1x /\n", 17},
      {"logical for a real", "&MPARA ABSTMP = T /\n", 17},
      {"logical F for a real", "&MPARA ABSTMP = F /\n", 17},
      {"complex for a real", "&MPARA ABSTMP = (1.0,2.0) /\n", 17},
      {"lone plus for a real", "&MPARA ABSTMP = + /\n", 17},
      {"lone minus for a real", "&MPARA ABSTMP = - /\n", 17},
      {"lone point for a real", "&MPARA ABSTMP = . /\n", 17},
      {"exponent letter first", "&MPARA ABSTMP = +e5 /\n", 17},
      {"two signs", "&MPARA ABSTMP = --1 /\n", 17},
      {"date-like text", "&MPARA ABSTMP = 2019-01-01 /\n", 17},
      {"quoted text for a real", "&MPARA ABSTMP = '1.5' /\n", 64},
      {"infinity", "&MPARA ABSTMP = -Infinity /\n", 0, -7, -std::numeric_limits<double>::infinity()},
      {"inf, any case", "&MPARA ABSTMP = iNf /\n", 0, -7, std::numeric_limits<double>::infinity()},
      {"half-spelled infinity", "&MPARA ABSTMP = Infin /\n", 17},
      {"infinity after two signs", "&MPARA ABSTMP = +-inf /\n", 17},
      {"carriage returns", "&MPARA\r\nABSTMP = 1.5\r\n/\r\n", 0, -7, 1.5},
  };
  return cases;
}

TEST_F(GroupFile, NumberGroupCases) {
  for (const MparaCase& c : mpara_cases()) {
    SCOPED_TRACE(c.label);
    MparaVariables v;
    const int status = text::scan_group(memory_source(c.content), {}, v.group);
    EXPECT_EQ(status, c.error);
    // Values are compared for failing rows as well, since an assignment completed before the error
    // must stay and the failed one must change nothing.
    EXPECT_EQ(v.dtype, c.dtype);
    EXPECT_EQ(v.cal_step, c.cal_step);
    // An exact comparison, which also holds for the infinities. It could not hold for a NaN, which
    // is unequal to itself, so that value has a test of its own.
    EXPECT_EQ(v.abstmp, c.abstmp);
    // No row assigns DELT_T, so it has to keep its starting value throughout; a change would mean
    // a store through the wrong pointer.
    EXPECT_EQ(v.delt_t, -7);
    if (status != c.error) continue;
    for (std::size_t size : {1, 2, 5}) {
      MparaVariables p;
      EXPECT_EQ(text::scan_group(piece_source(c.content, size), {}, p.group), c.error) << size;
      EXPECT_EQ(p.dtype, c.dtype);
      EXPECT_EQ(p.abstmp, c.abstmp);
    }
    MparaVariables w;
    // For this run only the error, or its absence, is checked; the stored numbers were compared in
    // the runs from memory.
    expect_file_read(c.content, w.group, c.error);
  }
}

TEST(GroupRead, NotANumberForAReal) {
  // Neither text ends in a line feed, so the closing slash is also the last character of the
  // input. The second form has to take the parenthesised part as belonging to the number and not
  // as the start of a complex constant.
  for (const char* content : {"&MPARA ABSTMP = NaN /", "&MPARA ABSTMP = nan(123) /"}) {
    SCOPED_TRACE(content);
    MparaVariables v;
    EXPECT_EQ(text::scan_group(memory_source(content), {}, v.group), 0);
    EXPECT_TRUE(std::isnan(v.abstmp));
  }
}

TEST(GroupRead, AllEightNumberVariables) {
  MparaVariables v;
  // Mixes the permitted layouts in one group: names in lower case, separators with and without
  // blanks, none at all between some assignments, and line ends between others. The values chosen
  // are exact in binary, so the comparisons below need no tolerance.
  EXPECT_EQ(text::scan_group(memory_source("&mpara delt_t=1, dtype=30, cal_step=3600,\n"
                                           " inalg_s=1.5 gralg_s=2.5\n capalg_s=1e3\n"
                                           " volalg_s=.5 abstmp=-1 /\n"),
                             {}, v.group),
            0);
  EXPECT_EQ(v.delt_t, 1);
  EXPECT_EQ(v.dtype, 30);
  EXPECT_EQ(v.cal_step, 3600);
  EXPECT_EQ(v.inalg_s, 1.5);
  EXPECT_EQ(v.gralg_s, 2.5);
  EXPECT_EQ(v.capalg_s, 1000.0);
  EXPECT_EQ(v.volalg_s, 0.5);
  EXPECT_EQ(v.abstmp, -1.0);
}

// ---------------------------------------------------------------------------
// Long lines: read in pieces from the file, held only as far as the reader
// looks ahead.

TEST_F(GroupFile, LongLines) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::size_t limit = text::look_ahead_limit;
  // Each repeat adds 6 characters, so 524288 repeats reach 3 MiB exactly, and the group begins
  // only after several buffers of the unit have been used up.
  std::string names;  // names and "=" signs, read past before the group
  while (names.size() < 3 * mib) names += "x = y ";
  // A carriage return as the last byte of the first piece the unit reads (a
  // whole buffer of 1 MiB), with the line feed first in the next one.
  std::string split = "&FPATH FNAME='a'";
  // Fills the line to 1048575 characters, so the carriage return appended next is byte 1048576,
  // the last of the first MiB, and the line feed is the first byte after it. If the unit's buffer
  // size changes, this length has to change with it, or the pair is no longer split.
  split.resize(mib - 1, ' ');
  split += "\r\n/\n";
  // The look-ahead limit applies to undelimited texts: limit - 1 characters are accepted and limit
  // characters give 17. A quoted text of more than 2 MiB is accepted and keeps its first 200
  // characters. The name of 1 MiB is read past before the group but is an unknown name, error 19,
  // inside it.
  const struct {
    const char* label;
    std::string content;
    int error;
    std::optional<std::string> fname;
  } cases[] = {
      {"many tokens before the group", names + "&FPATH FNAME='a' /\n", 0, "a"},
      {"blanks between name and value", "&FPATH FNAME=" + std::string(3 * mib, ' ') + "'a' /\n", 0, "a"},
      {"quoted text over 2 MiB keeps its start",
       "&FPATH FNAME='" + std::string(200, 'b') + std::string(2 * mib, 'c') + "' /\n", 0,
       std::string(200, 'b')},
      {"name of 1 MiB before the group", std::string(mib, 'n') + "\n&FPATH FNAME='a' /\n", 0, "a"},
      {"name of 1 MiB in the group", "&FPATH " + std::string(mib, 'N') + "='a' /\n", 19, {}},
      {"undelimited text just within the look-ahead", "&FPATH FNAME=" + std::string(limit - 1, 'u') + "\n/\n",
       0, std::string(200, 'u')},
      {"undelimited text beyond the look-ahead", "&FPATH FNAME=" + std::string(limit, 'u') + "\n/\n", 17, {}},
      {"carriage return before a line feed in the next piece", split, 0, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FpathVariables v;
    // These cases go through the file alone, because the borders under test are those of the
    // unit's own buffer.
    expect_file_read(c.content, v.group, c.error);
    if (c.error == 0) expect_text(c.fname, v.fname, "fname");
  }
}

TEST_F(GroupFile, LongNumbers) {
  const std::size_t limit = text::look_ahead_limit;
  // The first row has limit - 3 zeros and two digits, limit - 1 characters in all, and still gives
  // 30. The second has limit + 2 characters and gives 17, although its value would be 30 as well:
  // the length decides, not the value. The -7 in failing rows is not compared.
  const struct {
    const char* label;
    std::string content;
    int error;
    std::int32_t dtype;
  } cases[] = {
      {"leading zeros within the look-ahead", "&MPARA DTYPE=" + std::string(limit - 3, '0') + "30 /\n", 0,
       30},
      {"digits beyond the look-ahead", "&MPARA DTYPE=" + std::string(limit, '0') + "30 /\n", 17, -7},
      {"a number beyond the look-ahead after its point", "&MPARA DTYPE=." + std::string(limit, '5') + " /\n",
       17, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MparaVariables v;
    expect_file_read(c.content, v.group, c.error);
    if (c.error == 0) {
      EXPECT_EQ(v.dtype, c.dtype);
    }
  }
}

// ---------------------------------------------------------------------------
// Failures of the file itself.

TEST(GroupRead, RefusedFirstLineKeepsItsNumber) {
  FpathVariables v;
  // Refusing the very first read must give the source's own number, 39; the next test shows that a
  // refusal further on gives 17 instead.
  EXPECT_EQ(text::scan_group(memory_source("&FPATH FNAME='a' /\n", 0), {}, v.group), 39);
}

TEST(GroupRead, RefusedLaterLineIsSyntaxError) {
  FpathVariables v;
  // The blank after the closing mark matters. It shows that the mark is not doubled, so "a" is
  // stored before the second line is asked for and survives the failure.
  EXPECT_EQ(text::scan_group(memory_source("&FPATH FNAME='a' \n/\n", 1), {}, v.group), 17);
  EXPECT_EQ(std::string(v.fname.full()), padded("a"));
}

TEST(GroupRead, RefusedLineAfterTheGroupIsNeverRead) {
  FpathVariables v;
  // The second read would be refused, so a result of 0 shows that the reader asks for nothing more
  // once the slash has closed the group.
  EXPECT_EQ(text::scan_group(memory_source("&FPATH FNAME='a' /\n", 1), {}, v.group), 0);
}

// A closing mark at the end of a line makes the reader look at the next line
// for a doubled mark before the text is stored.
TEST(GroupRead, RefusedLineWhileCheckingASplitDoubledMark) {
  FpathVariables v;
  // Here the mark is the last character of its line, so the refusal comes while the text is still
  // undecided, and the variable must keep its zero bytes.
  EXPECT_EQ(text::scan_group(memory_source("&FPATH FNAME='a'\n/\n", 1), {}, v.group), 17);
  EXPECT_EQ(std::string(v.fname.full()), never_assigned);
}

TEST_F(GroupFile, RefusedFirstReadRaisesErrorDuringRead) {
  // The permissions of this file stop other users at the open, which would test a different
  // failure from a refused first read.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file that opens for writing but refuses reads";
  // As the superuser this opens for reading and writing, but refuses every read.
  const std::string path = "/proc/self/clear_refs";
  FpathVariables v;
  EXPECT_EXIT(run::run_and_exit([&] {
                run::Unit unit(26);
                unit.open_group_file(path);
                text::read_group(unit, v.group);
                std::_Exit(0);
              }),
              ::testing::ExitedWithCode(39), report_line(39, path));
}

// ---------------------------------------------------------------------------
// Listings.

std::vector<std::string> listing_of(const std::string& content, int expected_status) {
  std::vector<std::string> lines;
  FpathVariables v;
  // Copies each line into a string of its own, as the view handed to the sink need not outlast the
  // call.
  const text::ListingSink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  EXPECT_EQ(text::scan_group(memory_source(content), sink, v.group), expected_status);
  return lines;
}

TEST(GroupRead, QueryListsTheNames) {
  const std::vector<std::string> expected = {"&FPATH", " FNAME", " INFILE", " OUTFILE", "/"};
  // The query may stand inside the group or before it, with the same listing. In both places the
  // scan goes on afterwards and ends normally at the slash.
  EXPECT_EQ(listing_of("&FPATH ? /\n", 0), expected);
  EXPECT_EQ(listing_of("?\n&FPATH /\n", 0), expected);
}

TEST(GroupRead, ValueQueryListsTheValues) {
  // The apostrophe in the value is doubled again in the listing, so the line has the form of an
  // assignment. Variables that were not assigned hold zero bytes and are shown as empty texts.
  const std::vector<std::string> expected = {"&FPATH", " FNAME = 'it''s'", " INFILE = ''", " OUTFILE = ''",
                                             "/"};
  // In values, the query returns to the state in group: a name or the end.
  EXPECT_EQ(listing_of("&FPATH FNAME = 'it''s' =? /\n", 0), expected);
  // After the query a name or the end is due, so the value 'x' gives 17. The five lines, the group
  // name, three variables and the slash, have reached the sink before that error.
  EXPECT_EQ(listing_of("&FPATH FNAME = 'it''s' ? 'x' /\n", 17).size(), 5u);
}

TEST(GroupRead, ValueQueryShowsNumbers) {
  std::vector<std::string> lines;
  MparaVariables v;
  const text::ListingSink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  ASSERT_EQ(text::scan_group(memory_source("&MPARA DTYPE=30 ABSTMP=-7 =? /"), sink, v.group), 0);
  // The group name, eight variables and the slash make ten lines. Variables follow in the order of
  // the array, so DTYPE, the second, is at index 2 and ABSTMP, the eighth, at index 8. The ASSERT
  // keeps the indexing below within bounds.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], " DTYPE = 30");
  EXPECT_EQ(lines[8], " ABSTMP = -7");
}

TEST_F(GroupFile, ListingGoesToStandardOutput) {
  write_file("&FPATH ? /\n");
  FpathVariables v;
  ::testing::internal::CaptureStdout();
  run::Unit unit(26);
  unit.open_group_file(path_);
  text::read_group(unit, v.group);
  unit.close();
  // The listing goes through the run's own output object, so it has to be flushed before the
  // captured text is fetched; lines still held there would be missing from the comparison.
  run::standard_output().flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "&FPATH\n FNAME\n INFILE\n OUTFILE\n/\n");
}

}  // namespace
