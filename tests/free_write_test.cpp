// Free-form output editing: number fields, record layout on file units and
// text variables, the run-log and results lines it builds, and its failures.
#include "text/free_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "run/endings.h"
#include "run/unit.h"
#include "text/fixed_text.h"

namespace {

using text::format_integer_field;
using text::format_real_field;

// ---------------------------------------------------------------- fields

struct IntegerCase {
  std::int32_t value;
  const char* field;
};

// The smallest value is the widest case: sign and 10 digits take 11 columns, so even that field
// keeps a leading blank and integers written side by side stay apart.
TEST(IntegerField, RightJustifiedInTwelve) {
  const IntegerCase cases[] = {
      {0, "           0"},          {-1, "          -1"},
      {7, "           7"},          {240, "         240"},
      {2147483647, "  2147483647"}, {std::numeric_limits<std::int32_t>::min(), " -2147483648"},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(format_integer_field(c.value), c.field) << c.value;
    char out[12];
    // Exactly 12 characters are filled, with no room for a terminating null, so the string below
    // is built with an explicit length.
    format_integer_field(c.value, out);
    EXPECT_EQ(std::string(out, 12), c.field) << c.value;
  }
}

// Expected fields are 15 characters wide. In the fixed form the last four columns are blank, where
// the exponent form puts E, a sign and two digits.
struct Real4Case {
  float value;
  const char* field;
};

// Gives the float with exactly these bits, for values whose decimal spelling would hide which
// neighbour is meant: 0x3dccccc6 and 0x3dccccc7 are adjacent, yet they print in different forms.
float float_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Every 32-bit real case is checked through both entry points: the general
// one given the double of the value, and the 32-bit one.
void expect_real4(const Real4Case& c) {
  // After the value come the field width, the digit count and the exponent digits. With 7, the
  // fixed form shows 7 significant digits (123.4560) and the exponent form 7 digits after the
  // point (5.0000001E-02). Hexfloat in the message names the exact value.
  EXPECT_EQ(format_real_field(static_cast<double>(c.value), 15, 7, 2), c.field) << std::hexfloat << c.value;
  char out[15];
  text::format_real4_field(c.value, out);
  EXPECT_EQ(std::string(out, 15), c.field) << std::hexfloat << c.value;
}

// Zero takes the exponent form and loses a minus sign. Otherwise the fixed form covers magnitudes
// that round to at least 0.1 and lie below 10 to the 7th: 9999999 is fixed, 10000000 is not. The
// ties 1048576.5 and 1048577.5 go to the even neighbours 1048576 and 1048578.
TEST(Real4Field, SampleFields) {
  const Real4Case cases[] = {
      {0.0f, "  0.0000000E+00"},
      {-0.0f, "  0.0000000E+00"},
      {1.0f, "   1.000000    "},
      {-1.0f, "  -1.000000    "},
      {0.5f, "  0.5000000    "},
      {0.1f, "  0.1000000    "},
      {0.09999999f, "  0.1000000    "},
      {0.05f, "  5.0000001E-02"},
      {0.001f, "  1.0000000E-03"},
      {123.456f, "   123.4560    "},
      {1010.0502f, "   1010.050    "},
      {-9999.0f, "  -9999.000    "},
      {1048576.5f, "   1048576.    "},
      {1048577.5f, "   1048578.    "},
      {9999999.0f, "   9999999.    "},
      {10000000.0f, "  1.0000000E+07"},
      {16777216.0f, "  1.6777216E+07"},
      {1.0e-5f, "  9.9999997E-06"},
      {0x1p-12f, "  2.4414062E-04"},
      {FLT_MAX, "  3.4028235E+38"},
      {std::numeric_limits<float>::denorm_min(), "  1.4012985E-45"},
      {std::numeric_limits<float>::quiet_NaN(), "            NaN"},
      {std::numeric_limits<float>::infinity(), "       Infinity"},
      {-std::numeric_limits<float>::infinity(), "      -Infinity"},
  };
  for (const Real4Case& c : cases) expect_real4(c);
}

// Exact values worked out from the bit patterns: ties go to the even digit in
// both forms; the rounding to 7 places decides the form near 0.1; a mantissa
// that rounds up to 10 carries into the exponent.
TEST(Real4Field, TiesBoundariesAndCarries) {
  // A minus sign takes the column just before the first digit, so the digits stand where they do
  // for the positive value. Not-a-number prints the same whatever its sign or payload bits.
  const Real4Case cases[] = {
      {1.0078125f, "   1.007812    "},  // 1.007812|5, 2 is even
      {1.0234375f, "   1.023438    "},  // 1.023437|5, 7 is odd
      {-1.0234375f, "  -1.023438    "},
      {0.0107421875f, "  1.0742188E-02"},           // 1.0742187|5
      {0.0126953125f, "  1.2695312E-02"},           // 1.2695312|5
      {float_bits(0x3dccccc7), "  0.1000000    "},  // 0.0999999567..., rounds to 0.1000000
      {float_bits(0x3dccccc6), "  9.9999949E-02"},  // 0.0999999493..., rounds to 0.0999999
      {float_bits(0x358637bd), "  1.0000000E-06"},  // 9.99999997...E-07 carries
      {float_bits(0x5368d4a5), "  1.0000000E+12"},  // 999999995904 carries
      {0.25f, "  0.2500000    "},
      {-0.001f, " -1.0000000E-03"},
      {-FLT_MAX, " -3.4028235E+38"},
      {0.0625f, "  6.2500000E-02"},
      {1234567.0f, "   1234567.    "},
      {-1234567.0f, "  -1234567.    "},
      {float_bits(0x7fc00001), "            NaN"},
      {float_bits(0xffc00000), "            NaN"},
  };
  for (const Real4Case& c : cases) expect_real4(c);
}

struct Real8Case {
  double value;
  const char* field;
};

// The upper limit of the fixed form is 10 to the 15th here. The places after the point are set
// before rounding: 9.999999999999998 gets 14 of them, rounds up to 10.00000000000000, and so shows
// 16 digits and starts one column further left than 1.0 does.
TEST(Real8Field, SampleFields) {
  const Real8Case cases[] = {
      {0.0, "  0.000000000000000E+000"},
      {-0.0, "  0.000000000000000E+000"},
      {1.0, "   1.00000000000000     "},
      {0.1, "  0.100000000000000     "},
      {0.01, "  1.000000000000000E-002"},
      {1000.0, "   1000.00000000000     "},
      {2.0 / 3.0, "  0.666666666666667     "},
      {123456789.0, "   123456789.000000     "},
      {999999999999999.0, "   999999999999999.     "},
      {1.0e15, "  1.000000000000000E+015"},
      {9.999999999999998, "  10.00000000000000     "},
      {std::numeric_limits<double>::denorm_min(), "  4.940656458412465E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "                     NaN"},
      // Worked out by hand: a tie, the boundary below 0.1, a carry into the
      // exponent, the extremes.
      {1.000030517578125, "   1.00003051757812     "},  // 1 + 2^-15, ...812|5
      {std::nextafter(0.1, 0.0), "  0.100000000000000     "},
      {std::nextafter(0.01, 0.0), "  9.999999999999998E-003"},  // ...998|47
      {1.0e-7, "  1.000000000000000E-007"},                     // 9.999999999999999|547...E-08 carries
      {-1000.0, "  -1000.00000000000     "},
      {DBL_MAX, "  1.797693134862316E+308"},
      {-DBL_MAX, " -1.797693134862316E+308"},
      {std::numeric_limits<double>::infinity(), "                Infinity"},
      {-std::numeric_limits<double>::infinity(), "               -Infinity"},
  };
  for (const Real8Case& c : cases) {
    EXPECT_EQ(format_real_field(c.value, 24, 15, 3), c.field) << std::hexfloat << c.value;
    char out[24];
    text::format_real8_field(c.value, out);
    EXPECT_EQ(std::string(out, 24), c.field) << std::hexfloat << c.value;
  }
}

// A 64-bit value given to the 32-bit field is rounded from its own exact
// value; one whose exponent needs three digits does not fit and gives
// asterisks.
TEST(RealField, OtherValuesAndFieldsThatDoNotFit) {
  // 0.0999999500001 times 10 to the 7th is 999999.500001, which rounds to 1000000, so the fixed
  // form is used; 0.0999999499999 gives 999999.499999, rounds to 999999 and takes the exponent
  // form.
  EXPECT_EQ(format_real_field(0.1, 15, 7, 2), "  0.1000000    ");
  EXPECT_EQ(format_real_field(0.0999999500001, 15, 7, 2), "  0.1000000    ");
  EXPECT_EQ(format_real_field(0.0999999499999, 15, 7, 2), "  9.9999950E-02");
  EXPECT_EQ(format_real_field(1.0e39, 15, 7, 2), "  1.0000000E+39");
  EXPECT_EQ(format_real_field(1.0e-100, 15, 7, 2), "***************");
  EXPECT_EQ(format_real_field(-1.0e100, 15, 7, 2), "***************");
  // A field too narrow for the number is filled to its own width with asterisks, so the record
  // keeps its layout; width 0 leaves an empty string.
  EXPECT_EQ(format_real_field(1.0, 5, 7, 2), "*****");
  EXPECT_EQ(format_real_field(1.0, 0, 7, 2), "");
}

// ---------------------------------------------------------------- records

using Item = std::variant<std::string, std::int32_t, float, double>;

// Sends each item to the write function of its type; a variant holds one alternative at a time, so
// just one of the four tests succeeds. The literal in a case therefore picks the field: 1 takes 12
// columns, 1.0f takes 15 and 1.0 takes 24.
void write_items(text::FreeWrite& w, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (const auto* s = std::get_if<std::string>(&item)) text::free_write_text(w, *s);
    if (const auto* i = std::get_if<std::int32_t>(&item)) text::free_write_integer(w, *i);
    if (const auto* f = std::get_if<float>(&item)) text::free_write_real4(w, *f);
    if (const auto* d = std::get_if<double>(&item)) text::free_write_real8(w, *d);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string lines(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r + "\n";
  return all;
}

std::string chars(std::size_t n, char c) { return std::string(n, c); }

// Cycles through the letters so that a misplaced cut shows.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class FileRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "free_write_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The text of the file after one free-form write of `items` onto it.
  std::string write(const std::vector<Item>& items) {
    // create_replace starts the file afresh, so a test may call this many times and see just the
    // last write. The file is read back only after free_write_end has finished the record and the
    // unit is closed.
    run::Unit unit(run::unit_run_log);
    EXPECT_EQ(unit.create_replace(path_), 0);
    text::FreeWrite w;
    text::free_write_begin(w, unit);
    write_items(w, items);
    text::free_write_end(w);
    unit.close();
    return read_file(path_);
  }

  std::string path_;
};

struct RecordCase {
  const char* what;
  std::vector<Item> items;
  std::vector<std::string> records;
};

// A file record holds 80 columns, the first left blank when a text opens it, which leaves 79 for
// the text. In the last case 21 columns are used when the 200 letters arrive, so they move to a
// new record and are cut into 79, 79 and 42.
TEST_F(FileRecords, WholeRecordExamples) {
  const std::string long20 = letters(20), long200 = letters(200);
  const RecordCase cases[] = {
      {"text and integer", {"start step = ", 1}, {" start step =            1"}},
      {"blank after a number only", {"a", 1, "b"}, {" a           1 b"}},
      {"text and 64-bit real", {"x =", 1.0}, {" x =   1.00000000000000     "}},
      {"long text moves whole, then continues",
       {long20, long200},
       {" " + long20, " " + long200.substr(0, 79), " " + long200.substr(79, 79), " " + long200.substr(158)}},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(write(c.items), lines(c.records)) << c.what;
}

// Whether a text fits is decided before the separator blank is counted. After "a" and an integer
// 66 columns are free: a text of 66 counts as fitting, the blank then takes one column, and 65
// letters stay while one goes on. After five integers 20 columns are free, so 25 letters move
// whole. A number is not cut: with 71 columns used it opens the next record in column 1.
TEST_F(FileRecords, FittingSplittingAndMoving) {
  const std::string t30 = letters(30), t49 = letters(49), t50 = letters(50), t66 = letters(66);
  const std::string t70 = letters(70), t79 = letters(79), t80 = letters(80), t81 = letters(81);
  const std::string t25 = letters(25);
  const RecordCase cases[] = {
      {"text equal to the free space stays", {t30, t49}, {" " + t30 + t49}},
      {"one longer moves whole", {t30, t50}, {" " + t30, " " + t50}},
      {"text equal to the space after a number is split",
       {"a", 1, t66},
       {" a           1 " + t66.substr(0, 65), " " + t66.substr(65)}},
      {"number that does not fit starts the record", {t70, 1}, {" " + t70, "           1"}},
      {"numbers side by side", {1, -2, 3.0f}, {"           1          -2   3.000000    "}},
      // The separator blank is placed before the text moves on, so it ends
      // the record it was placed in.
      {"separator stays when the text moves",
       {1, 2, 3, 4, 5, t25},
       {"           1           2           3           4           5 ", " " + t25}},
      {"79 characters fill one record", {t79}, {" " + t79}},
      {"80 characters need a second record", {t80}, {" " + t80.substr(0, 79), " " + t80.substr(79)}},
      {"81 characters", {t81}, {" " + t81.substr(0, 79), " " + t81.substr(79)}},
      {"an empty text is a blank", {std::string()}, {" "}},
      {"no items, an empty record", {}, {""}},
      {"trailing blanks of items stay", {"v", 1.0f, "w   "}, {" v   1.000000     w   "}},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(write(c.items), lines(c.records)) << c.what;
}

// Records of the run log that these rules lay out.
TEST_F(FileRecords, RunLogRecords) {
  text::FixedText<40> date("2019-01-01 00:00");
  const std::string date_full(date.full());
  const RecordCase cases[] = {
      {"record 1", {chars(44, '=')}, {" " + chars(44, '=')}},
      {"record 2", {"*"}, {" *"}},
      {"record 3", {"* Welcome to"}, {" * Welcome to"}},
      {"record 11", {chars(44, ' ')}, {chars(45, ' ')}},
      {"record 14", {"input file path = ", "./forcing"}, {" input file path = ./forcing"}},
      {"record 14, blank path", {"input file path = ", ""}, {" input file path = "}},
      {"record 17",
       {"initial cell conc. of snow algae", 1000.0},
       {" initial cell conc. of snow algae   1000.00000000000     "}},
      {"record 24", {"total time step = ", 240}, {" total time step =          240"}},
      {"record 24, no steps", {"total time step = ", 0}, {" total time step =            0"}},
      {"record S1", {chars(43, '-')}, {" " + chars(43, '-')}},
      {"record S2", {"start step = ", 1}, {" start step =            1"}},
      {"record S3", {"time = ", date_full}, {" time = 2019-01-01 00:00" + chars(24, ' ')}},
      {"record S8", {"end step = ", 1}, {" end step =            1"}},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(write(c.items), lines(c.records)) << c.what;
  // One leading blank, 7 characters of literal and 40 of padded date make 48, plus the line feed.
  EXPECT_EQ(write({"time = ", date_full}).size(), 48u + 1u);
}

// Record 14 takes two lines for a path of 62 to 79 characters, more beyond;
// record 15 from 54; the failure record always three.
TEST_F(FileRecords, LongPathsTakeMoreLines) {
  // The literal has 18 characters, so with the leading blank 19 columns are used and a path of up
  // to 61 stays on the line. A longer one moves to a record of its own, which takes 79; beyond
  // that it is cut.
  const std::string literal14 = "input file path = ";
  struct PathCase {
    std::size_t length;
    std::vector<std::string> (*records)(const std::string& literal, const std::string& path);
  };
  const auto one = [](const std::string& l, const std::string& p) {
    return std::vector<std::string>{" " + l + p};
  };
  const auto two = [](const std::string& l, const std::string& p) {
    return std::vector<std::string>{" " + l, " " + p};
  };
  const auto three = [](const std::string& l, const std::string& p) {
    return std::vector<std::string>{" " + l, " " + p.substr(0, 79), " " + p.substr(79)};
  };
  const PathCase cases14[] = {{61, one}, {62, two}, {79, two}, {80, three}, {158, three}};
  for (const PathCase& c : cases14) {
    const std::string path = "/" + letters(c.length - 1);
    EXPECT_EQ(write({literal14, path}), lines(c.records(literal14, path))) << c.length;
  }
  // This literal has 26 characters, so 27 columns are used and the limit drops from 61 to 53.
  const std::string literal15 = "output file path (snow) = ";
  const PathCase cases15[] = {{53, one}, {54, two}, {79, two}};
  for (const PathCase& c : cases15) {
    const std::string path = "/" + letters(c.length - 1);
    EXPECT_EQ(write({literal15, path}), lines(c.records(literal15, path))) << c.length;
  }
  // The path is written at its padded width of 100, so its own length does not matter: 100
  // characters cannot stand beside the literal and are cut into 79 and 21. For this short path the
  // last record is blanks only.
  text::FixedText<100> ofpath("/out/run_o.csv");
  const std::string full(ofpath.full());
  EXPECT_EQ(write({"Could noe create a file : ", full}),
            lines({" Could noe create a file : ", " " + full.substr(0, 79), " " + full.substr(79)}));
  EXPECT_EQ(full.substr(79), chars(21, ' '));
}

TEST(StandardOutput, RecordsGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  text::FreeWrite w;
  text::free_write_begin(w, run::standard_output());
  text::free_write_text(w, "Could not open file:");
  text::free_write_integer(w, 30);
  text::free_write_end(w);
  // Flushed before the captured text is fetched, since output still held by the unit would be
  // missing from it.
  run::standard_output().flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " Could not open file:          30\n");
}

// ---------------------------------------------------------------- variables

TEST(VariableRecord, FilledWithBlanksAndWrittenInPlace) {
  // An x left in the result shows a column that the write did not fill.
  std::string variable(40, 'x');
  text::FreeWrite w;
  // The record is laid straight into the string's storage, so the string's length is the record
  // length and does not grow. The items use 37 columns (5, 15, a separator, a comma, 15), and the
  // other 3 must be blank after free_write_end.
  text::free_write_begin(w, std::span<char>(variable));
  write_items(w, {"ymd", ",", 1.0f, ",", 0.0f});
  text::free_write_end(w);
  EXPECT_EQ(variable, " ymd,   1.000000     ,  0.0000000E+00" + chars(3, ' '));

  // A number as the first item starts in column 1; a write that exactly
  // fills the variable is one record.
  std::string exact(12, 'x');
  // The same FreeWrite is begun again on another variable. Nothing of the first write may carry
  // over, or the number would get a separator blank and no longer fit in 12 columns.
  text::free_write_begin(w, std::span<char>(exact));
  text::free_write_integer(w, -7);
  text::free_write_end(w);
  EXPECT_EQ(exact, "          -7");
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The results lines: date, time and twelve 32-bit reals, blanks removed.
TEST(VariableRecord, ResultsLines) {
  text::FixedText<512> linebuf;
  text::FixedText<10> ymd("2019-06-01");
  text::FixedText<8> time("12:00");
  const float first[12] = {1.0f, 1010.0502f, 1.0100502f, 1.0f, 1010.04f, 1.01004f,
                           1.0f, 1010.04f,   1.01004f,   1.0f, 1010.04f, 1.01004f};
  // Captures by reference, so the later change of time to 13:00 shows in the next line. The result
  // is taken after free_write_end, once the tail of the variable has been blanked and nothing of a
  // longer earlier line remains.
  const auto line = [&](const float(&values)[12]) {
    text::FreeWrite w;
    text::free_write_begin(w, linebuf.span());
    text::free_write_text(w, ymd.full());
    text::free_write_text(w, ",");
    text::free_write_text(w, time.full());
    text::free_write_text(w, ",");
    for (int j = 0; j < 12; ++j) {
      if (j > 0) text::free_write_text(w, ",");
      text::free_write_real4(w, values[j]);
    }
    text::free_write_end(w);
    return without_blanks(linebuf.full());
  };
  EXPECT_EQ(line(first),
            "2019-06-01,12:00,1.000000,1010.050,1.010050,1.000000,1010.040,1.010040,1.000000,"
            "1010.040,1.010040,1.000000,1010.040,1.010040");
  time = "13:00";
  const float second[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000.0f, 1.0f};
  EXPECT_EQ(line(second),
            "2019-06-01,13:00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,"
            "0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,"
            "0.0000000E+00,1000.000,1.000000");
  // The longest line: twelve negative exponent forms, 223 characters.
  const float widest[12] = {-1e10f, -1e10f, -1e10f, -1e10f, -1e10f, -1e10f,
                            -1e10f, -1e10f, -1e10f, -1e10f, -1e10f, -1e10f};
  // Without blanks: 10 for the date, 5 for the time, a comma after each, twelve values of 14
  // characters and 11 commas between them.
  EXPECT_EQ(line(widest).size(), 10u + 1 + 5 + 1 + 12 * 14 + 11);
  // With blanks: 21 up to the first value (leading blank, 10, comma, 8, comma), 12 fields of 15,
  // and 11 commas each after a separator blank, so 21 + 180 + 22. Only the blanks at the end are
  // trimmed.
  EXPECT_EQ(text::trim_blanks(linebuf.full()).size(), 223u);
}

// ---------------------------------------------------------------- failures

using FreeWriteDeathTest = ::testing::Test;

// Each block runs in a child process whose exit status and error output are checked, so the fatal
// end does not stop the test program. The parentheses in the message are escaped because it is
// matched as a regular expression.
TEST_F(FreeWriteDeathTest, VariableNeedingSecondRecordIsError66) {
  const char* message =
      "forrtl: severe \\(66\\): output statement overflows record, unit -5, file Internal "
      "List-Directed Write";
  EXPECT_EXIT(run::run_and_exit([&] {
                std::string variable(10, ' ');
                text::FreeWrite w;
                text::free_write_begin(w, std::span<char>(variable));
                text::free_write_text(w, letters(20));
                text::free_write_end(w);
              }),
              ::testing::ExitedWithCode(66), message);
  // The blank owed at the head takes a column: 5 characters do not fit in 5.
  EXPECT_EXIT(run::run_and_exit([&] {
                // No free_write_end is called here or in the next block: the overflow must be
                // raised by the item that does not fit, not put off to the end of the statement.
                std::string variable(5, ' ');
                text::FreeWrite w;
                text::free_write_begin(w, std::span<char>(variable));
                text::free_write_text(w, "abcde");
              }),
              ::testing::ExitedWithCode(66), message);
  // A field wider than the variable.
  EXPECT_EXIT(run::run_and_exit([&] {
                std::string variable(14, ' ');
                text::FreeWrite w;
                text::free_write_begin(w, std::span<char>(variable));
                text::free_write_real4(w, 1.0f);
              }),
              ::testing::ExitedWithCode(66), message);
}

// /dev/full opens like a file but refuses writes for lack of space, so the failure comes from
// writing and not from opening. Text may be held back before it reaches the device, so the block
// goes on through free_write_end and close, where an error still counts.
TEST_F(FreeWriteDeathTest, RefusedWriteIsError38OnTheUnit) {
  EXPECT_EXIT(run::run_and_exit([&] {
                run::Unit unit(run::unit_run_log);
                // Status 1 keeps a failed open apart from the expected 38.
                if (unit.create_replace("/dev/full") != 0) std::exit(1);
                text::FreeWrite w;
                text::free_write_begin(w, unit);
                text::free_write_text(w, "start step = ");
                text::free_write_integer(w, 1);
                text::free_write_end(w);
                unit.close();
              }),
              ::testing::ExitedWithCode(38),
              "forrtl: severe \\(38\\): error during write, unit 16, file /dev/full");
}

}  // namespace
