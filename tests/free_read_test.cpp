// Free-form input scanning: text reads from files, internal real reads, number forms and their errors.
#include "text/free_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "run/endings.h"
#include "run/unit.h"

namespace {

// Every item starts as "===" so that an item the read leaves alone shows.
constexpr const char* untouched = "===";

// One read statement and what it must give: the status and every item,
// trailing blanks removed.
struct Statement {
  // The number of items in the read list. `values` needs as many entries, since expect() compares
  // the whole list, with "===" for an item left alone.
  std::size_t items;
  int status;
  std::vector<std::string> values;
};

// Removes blanks and nothing else, so a tab or carriage return wrongly kept in an item still
// shows. An item that received an empty value becomes "", which differs from "===".
std::string trimmed(const std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// A temporary file opened on unit 30, read by statements of text items.
class FileReader {
 public:
  explicit FileReader(const std::string& contents) {
    // A writable array, because mkstemp replaces the six X characters in place with those of the
    // name it created.
    char name[] = "/tmp/kelvara_free_read_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // The stream is a temporary that is destroyed at the end of this statement, so the contents
    // are written out and the file closed before the unit opens it.
    std::ofstream(path_, std::ios::binary) << contents;
    EXPECT_EQ(unit_.open_existing(path_), 0);
  }
  ~FileReader() {
    unit_.close_quietly();
    std::remove(path_.c_str());
  }

  // Reads `count` (1 to 6) items of `length` characters in one statement.
  // Returns the status; `full` receives every item in full.
  int read(std::size_t count, std::vector<std::string>& full, std::size_t length = 30) {
    // Each item starts as the mark padded with blanks to `length`, 3 + 27 for the usual 30. The
    // length must be at least 3, as the unsigned subtraction would wrap below that.
    full.assign(count, std::string(untouched) + std::string(length - 3, ' '));
    // The spans point into the strings of `full`, so the read writes there directly and the
    // strings must not be resized before it returns.
    auto s = [&](std::size_t i) { return std::span<char>(full[i].data(), length); };
    // The items are passed as a braced list, whose length is fixed where it is written, so each
    // count needs a case of its own. The default takes six spans and needs `full` to hold six
    // items.
    switch (count) {
      case 1:
        return text::free_read_texts(unit_, {s(0)});
      case 2:
        return text::free_read_texts(unit_, {s(0), s(1)});
      case 3:
        return text::free_read_texts(unit_, {s(0), s(1), s(2)});
      case 4:
        return text::free_read_texts(unit_, {s(0), s(1), s(2), s(3)});
      case 5:
        return text::free_read_texts(unit_, {s(0), s(1), s(2), s(3), s(4)});
      default:
        return text::free_read_texts(unit_, {s(0), s(1), s(2), s(3), s(4), s(5)});
    }
  }

  // Runs the statements in order and checks each one.
  void expect(const std::vector<Statement>& statements) {
    // All statements share one unit, so each begins where the one before it stopped. That is how a
    // case shows what a statement consumed: after "a,b,c" read into two items, the next statement
    // gives the following record, not "c".
    for (std::size_t k = 0; k < statements.size(); ++k) {
      const Statement& want = statements[k];
      std::vector<std::string> full;
      const int status = read(want.items, full);
      EXPECT_EQ(status, want.status) << "statement " << k + 1;
      std::vector<std::string> got;
      for (const auto& item : full) got.push_back(trimmed(item));
      EXPECT_EQ(got, want.values) << "statement " << k + 1;
    }
  }

  run::Unit& unit() { return unit_; }

 private:
  run::Unit unit_{run::unit_forcing};
  std::string path_;
};

struct FileCase {
  const char* what;
  std::string contents;
  std::vector<Statement> statements;
};

// Every case gets a file and a unit of its own, removed at the end of its turn, so a failed read
// cannot shift the records of the next case.
void run_cases(const std::vector<FileCase>& cases) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    FileReader reader(c.contents);
    reader.expect(c.statements);
  }
}

TEST(FreeReadTexts, ValueSeparators) {
  // A slash ends the statement with status 0 and leaves the remaining items as they were:
  // "2019/01/01,12:00" gives "2019" and nothing for the second item. Only digits before an
  // asterisk form a repeat count, so "a*2" is plain text.
  run_cases({
      {"blanks around commas", "a, b ,c\n", {{3, 0, {"a", "b", "c"}}}},
      {"blanks only", "a  b c\n", {{3, 0, {"a", "b", "c"}}}},
      {"tabs and carriage returns are blanks", "a\t\rb\t,\tc\r\n", {{3, 0, {"a", "b", "c"}}}},
      {"record end separates", "a\nb\nc\n", {{3, 0, {"a", "b", "c"}}}},
      {"slash ends the statement", "2019/01/01,12:00\n", {{2, 0, {"2019", untouched}}}},
      {"slash after a separator", "a, /b\n", {{3, 0, {"a", untouched, untouched}}}},
      {"mark inside an undelimited value", "ab'c d\"e\n", {{2, 0, {"ab'c", "d\"e"}}}},
      {"asterisk without a count is ordinary", "*a a*2 1.5*\n", {{3, 0, {"*a", "a*2", "1.5*"}}}},
  });
}

TEST(FreeReadTexts, NullValues) {
  // A record end counts as a blank, so one comma beside it separates two values, while "a,", a new
  // record and ",b" have two commas and a null value between. In ",,," three items are null with
  // status 0; a fourth must look for its value in the next record and meets the end of the file,
  // -1.
  run_cases({
      {"record begins with a comma", ",b\n", {{2, 0, {untouched, "b"}}}},
      {"two commas", "a,,c\n", {{3, 0, {"a", untouched, "c"}}}},
      {"two commas with a blank between", "a, ,c\n", {{3, 0, {"a", untouched, "c"}}}},
      {"commas only", ",,,\n", {{3, 0, {untouched, untouched, untouched}}}},
      {"commas only, one item more", ",,,\n", {{4, -1, {untouched, untouched, untouched, untouched}}}},
      {"record ending with a comma, then a value", "a,\nb\n", {{2, 0, {"a", "b"}}}},
      {"value, then a record beginning with a comma", "a\n,b\n", {{2, 0, {"a", "b"}}}},
      {"comma at both record sides", "a,\n,b\n", {{3, 0, {"a", untouched, "b"}}}},
      {"blank record between the commas", "a,\n \t\n,b\n", {{3, 0, {"a", untouched, "b"}}}},
      {"statement beginning after blank records", "\n  \n,b\n", {{2, 0, {untouched, "b"}}}},
  });
}

TEST(FreeReadTexts, RepeatCounts) {
  // A count followed by a blank, comma or record end stands for null values. In "a,2*,,d" the
  // first comma after the count closes the two nulls and the second adds another, so d is the
  // fifth item. A count larger than the list, 5 for two items, carries nothing into the next
  // statement.
  run_cases({
      {"value repeated", "3*x\n", {{3, 0, {"x", "x", "x"}}}},
      {"null values repeated", "2*,c\n", {{3, 0, {untouched, untouched, "c"}}}},
      {"null values at the record end", "a 2*\nc\n", {{4, 0, {"a", untouched, untouched, "c"}}}},
      {"delimited value repeated", "2*'x y' z\n", {{3, 0, {"x y", "x y", "z"}}}},
      {"count beyond the list is dropped", "5*x\ny\n", {{2, 0, {"x", "x"}}, {1, 0, {"y"}}}},
      {"count then a separator comma", "a,2*,,d\n", {{5, 0, {"a", untouched, untouched, untouched, "d"}}}},
  });
}

// A count of zero would give its value to no item: it breaks the rules (59),
// wherever it stands and whatever follows it; the items before it keep their
// values.
TEST(FreeReadTexts, ZeroRepeatCountIsASyntaxError) {
  // The last case also shows that a failed statement uses up its record: "c" is not given to the
  // fourth item, and the next statement starts at "d".
  run_cases({
      {"zero count of a value", "0*x y\n", {{1, 59, {untouched}}}},
      {"zero count of null values", "0*,y\n", {{1, 59, {untouched}}}},
      {"zero count at the record end", "0*\ny\n", {{1, 59, {untouched}}}},
      {"zero written with two digits", "00*5\n", {{1, 59, {untouched}}}},
      {"after values of the statement",
       "a,b,0*5,c\nd\n",
       {{4, 59, {"a", "b", untouched, untouched}}, {1, 0, {"d"}}}},
  });
}

TEST(FreeReadTexts, DelimitedValues) {
  // A delimited value runs over a record end with nothing put in between, so 'ab and cd' become
  // "abcd". A mark that ends one record and a mark that begins the next are not a doubled mark,
  // otherwise 'ab' and 'cd' would join into one value. A value still open at the end of the file
  // is a syntax error, 59, and not an end of file, -1.
  run_cases({
      {"doubled apostrophe", "'it''s'\n", {{1, 0, {"it's"}}}},
      {"doubled quotation mark", "\"say \"\"hi\"\"\"\n", {{1, 0, {"say \"hi\""}}}},
      {"comma, blank and slash inside", "\"a, b/c\" d\n", {{2, 0, {"a, b/c", "d"}}}},
      {"other mark inside", "'a\"b' \"c'd\"\n", {{2, 0, {"a\"b", "c'd"}}}},
      {"over the end of a record", "'ab\ncd' e\nf\n", {{2, 0, {"abcd", "e"}}, {1, 0, {"f"}}}},
      {"over a carriage return line end", "'ab\r\ncd'\r\n", {{1, 0, {"abcd"}}}},
      {"leading blanks kept", "'  x'\n", {{1, 0, {"  x"}}}},
      {"empty delimited value", "'' b\n", {{2, 0, {"", "b"}}}},
      {"unclosed before the end of the file", "a 'bc\nd\n", {{3, 59, {"a", untouched, untouched}}}},
      {"a mark ending a record closes the value", "'ab'\n'cd'\n", {{1, 0, {"ab"}}, {1, 0, {"cd"}}}},
      {"text right after the closing mark is the next value", "'ab'cd\n", {{2, 0, {"ab", "cd"}}}},
  });
}

TEST(FreeReadTexts, RecordsAndStatements) {
  // Each statement begins with a new record and drops what it leaves of its last one. Three items
  // from "a b" and "c d" take a, b and c; d is lost and the next statement gives e. At the end of
  // the file the items already read keep their values, and reading again gives -1 once more.
  run_cases({
      {"values beyond the list ignored", "a,b,c\nd e\n", {{2, 0, {"a", "b"}}, {1, 0, {"d"}}}},
      {"blank records skipped", " \t \n\r\n\nx\n", {{1, 0, {"x"}}}},
      {"nothing but blank records", " \t\n\r\n", {{1, -1, {untouched}}}},
      {"empty file", "", {{1, -1, {untouched}}}},
      {"end of file part way", "a b\n", {{3, -1, {"a", "b", untouched}}, {1, -1, {untouched}}}},
      {"last line without a line feed", "a\nb", {{1, 0, {"a"}}, {1, 0, {"b"}}, {1, -1, {untouched}}}},
      {"carriage return line ends", "a,b\r\nc\r\n", {{2, 0, {"a", "b"}}, {1, 0, {"c"}}}},
      {"a record cut by a slash", "u/W/m2\nv\n", {{2, 0, {"u", untouched}}, {1, 0, {"v"}}}},
      {"fewer values take the next record", "a b\nc d\ne\n", {{3, 0, {"a", "b", "c"}}, {1, 0, {"e"}}}},
  });
}

TEST(FreeReadTexts, AssignmentCutsAndPads) {
  FileReader reader("abcdefghijklmnopqrstuvwxy xyz\n");
  std::vector<std::string> full;
  EXPECT_EQ(reader.read(2, full, 20), 0);
  EXPECT_EQ(full[0], "abcdefghijklmnopqrst");
  // Compared without trimming: the 17 blanks must also overwrite what the item held before.
  EXPECT_EQ(full[1], "xyz" + std::string(17, ' '));
}

TEST(FreeReadTexts, ValueLengthLimit) {
  const std::string longest(text::max_value_length, 'v');
  const std::string too_long(text::max_value_length + 1, 'v');
  // The doubled mark counts as one character of the value: 2048 letters and one apostrophe make
  // 2049, which is still accepted, while one letter more makes 2050 and fails.
  const std::string doubled = "'" + std::string(text::max_value_length - 1, 'v') + "'''";
  const std::string doubled_too_long = "'" + std::string(text::max_value_length, 'v') + "'''";
  run_cases({
      {"2049 characters", longest + " b\n", {{2, 0, {longest.substr(0, 30), "b"}}}},
      {"2050 characters", too_long + " b\n", {{2, 59, {untouched, untouched}}}},
      {"2049 delimited over two records",
       "'" + longest.substr(0, 1000) + "\n" + longest.substr(1000) + "' b\n",
       {{2, 0, {longest.substr(0, 30), "b"}}}},
      {"2050 delimited", "'" + too_long + "'\n", {{1, 59, {untouched}}}},
      {"2049 with a doubled mark last", doubled + "\n", {{1, 0, {longest.substr(0, 30)}}}},
      {"2050 with a doubled mark last", doubled_too_long + "\n", {{1, 59, {untouched}}}},
  });
}

TEST(FreeReadTexts, RefusedReadGivesItsStatus) {
  // The first read of this file is refused by the system.
  run::Unit unit(run::unit_forcing);
  ASSERT_EQ(unit.open_existing("/proc/self/mem"), 0);
  std::string item(30, '=');
  // Opening the file works, but a read at its start asks for memory at address 0, which is not
  // mapped. The failure thus arises in the read itself and must come back as 39, not as an end of
  // file.
  EXPECT_EQ(text::free_read_texts(unit, {std::span<char>(item.data(), item.size())}), 39);
  EXPECT_EQ(item, std::string(30, '='));
}

// A 30-character text holding `value`, blank-padded.
std::string padded(const std::string& value) {
  // A longer text is returned whole, not cut, so a case may exceed the usual item length.
  return value.size() >= 30 ? value : value + std::string(30 - value.size(), ' ');
}

// No table of cases here expects this number as a result, so finding it afterwards means that
// nothing was assigned.
constexpr double keep = -777.0;  // the item's value before the read
constexpr double inf = std::numeric_limits<double>::infinity();

struct RealCase {
  std::string text;
  int status;
  double value;  // for a NaN: any NaN
};

void check_reals(const std::vector<RealCase>& cases, bool pad = true) {
  for (const RealCase& c : cases) {
    const std::string record = pad ? padded(c.text) : c.text;
    double item = keep;
    const int status = text::free_read_real_status(record, item);
    EXPECT_EQ(status, c.status) << '"' << c.text << '"';
    // A NaN is unequal to itself and needs a test of its own. For other values the sign bit is
    // compared as well, since -0.0 == 0.0 would hide a lost sign.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(item)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(item, c.value) << '"' << c.text << '"';
      EXPECT_EQ(std::signbit(item), std::signbit(c.value)) << '"' << c.text << '"';
    }
  }
}

TEST(FreeReadReal, NumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An exponent may follow its sign without a letter, so "1.5+3" is 1500, and D and Q serve as E
  // does. The 30-digit integer fills the record to its last character, so its end is the end of
  // the record and not a blank.
  check_reals({
      {"1.5", 0, 1.5},
      {"-2", 0, -2.0},
      {".5", 0, 0.5},
      {"5.", 0, 5.0},
      {"+.5", 0, 0.5},
      {"1e3", 0, 1000.0},
      {"1.5D-2", 0, 0.015},
      {"1.5d-2", 0, 0.015},
      {"1.5q2", 0, 150.0},
      {"1.5Q2", 0, 150.0},
      {"1.5+3", 0, 1500.0},
      {"1.5-3", 0, 0.0015},
      {"1.5E+03", 0, 1500.0},
      {"1.e5", 0, 1e5},
      {"-0", 0, -0.0},
      {"0.0001", 0, 0.0001},
      {"123.4", 0, 123.4},
      {"-2.5", 0, -2.5},
      {"-9999", 0, -9999.0},
      {"+1.5D+3", 0, 1500.0},
      {"007", 0, 7.0},
      {"-Infinity", 0, -inf},
      {"inf", 0, inf},
      {"+INF", 0, inf},
      {"iNfInItY", 0, inf},
      {"NaN", 0, nan},
      {"nan(abc_1)", 0, nan},
      {"NaN()", 0, nan},
      {"123456789012345678901234567890", 0, 123456789012345678901234567890.0},
      {"0.1000000000000000055511151231257827", 0, 0.1},
  });
}

TEST(FreeReadReal, FieldEnds) {
  // Status 0 does not mean that the item was assigned: a null value, as in ",5" or "3* 7", also
  // gives 0 and leaves the item alone. In "3*7" the single item takes 7 and the other two repeats
  // are dropped.
  check_reals({
      {"1,5", 0, 1.0},
      {"1.5 junk", 0, 1.5},
      {"\t 2.5\t", 0, 2.5},
      {"1.5)", 0, 1.5},
      {"2/3", 0, 2.0},
      {"3*7", 0, 7.0},
      {"2*-1.5e1", 0, -15.0},
      {"nan(x) 1", 0, std::nan("")},
      {",5", 0, keep},
      {"/5", 0, keep},
      {"3* 7", 0, keep},
      {"  , 5", 0, keep},
      {"3*", 0, keep},
      {"2*/", 0, keep},
  });
}

TEST(FreeReadReal, Failures) {
  // Every failure leaves the item unchanged. "2019-01-01" starts like 2019 with the exponent -01
  // and goes on with a second sign, which gives 64, while the colon in "12:00" gives 59. A
  // carriage return is no blank here, unlike in reads from files. A record of blanks alone gives
  // -1.
  check_reals({
      {"12:00", 59, keep}, {"1.2.3", 59, keep},   {"--1", 59, keep},      {"+-1", 59, keep},
      {"e5", 59, keep},    {"-e5", 59, keep},     {".e5", 59, keep},      {".", 59, keep},
      {"+", 59, keep},     {"1e+", 59, keep},     {"1d-", 59, keep},      {"1+", 59, keep},
      {"1e+-5", 59, keep}, {"1e5e5", 59, keep},   {"1x", 59, keep},       {"1i", 59, keep},
      {"===", 59, keep},   {"'1.5'", 59, keep},   {"*5", 59, keep},       {"3**", 59, keep},
      {")", 59, keep},     {"1.5\r", 59, keep},   {"x", 59, keep},        {"2019-01-01", 64, keep},
      {"1-2.5", 64, keep}, {"1e5.5", 64, keep},   {".+1", 64, keep},      {"1+2e3", 64, keep},
      {"Infin", 64, keep}, {"infinit", 64, keep}, {"nan(x", 64, keep},    {"nan(a)b", 64, keep},
      {"-nanx", 64, keep}, {"1e", 64, keep},      {"1.5D", 64, keep},     {"1e400", 64, keep},
      {"-NaN", 64, keep},  {"+nan", 64, keep},    {"-nan(x)", 64, keep},  {"+NaN()", 64, keep},
      {"0*5 7", 59, keep}, {"0* 7", 59, keep},    {"-1.8e308", 64, keep}, {"", -1, keep},
      {"\t\t", -1, keep},
  });
}

TEST(FreeReadReal, UnderflowTakesTheNearestValue) {
  // Too small a number is no error, while one too large gives 64. The smallest positive double is
  // about 4.94e-324 and half of it about 2.47e-324, so 3e-324 rounds up to it and 2e-324 down to
  // zero. The exponent of twenty nines does not fit in 64 bits and must still give zero.
  check_reals({
      {"1e-310", 0, 1e-310},
      {"4.9e-324", 0, std::numeric_limits<double>::denorm_min()},
      {"3e-324", 0, std::numeric_limits<double>::denorm_min()},
      {"2e-324", 0, 0.0},
      {"-1e-400", 0, -0.0},
      {"1e-99999999999999999999", 0, 0.0},
      {"2.2250738585072014D-308", 0, std::numeric_limits<double>::min()},
  });
}

TEST(FreeReadReal, LongTexts) {
  const std::string digits(text::max_value_length, '1');
  // Trailing blanks do not count towards the length limit. The second text is 15 times 10 to the
  // power -2002 + 2000, thus 0.15, although its digits alone would underflow. A 1 with 2048 zeros
  // keeps to the limit and fails for its size, 64; one character beyond the limit gives 59.
  check_reals(
      {
          {"1.5" + std::string(5000, ' '), 0, 1.5},
          {"0." + std::string(2000, '0') + "15e2000", 0, 0.15},
          {"1" + std::string(text::max_value_length - 1, '0'), 64, keep},
          {digits + "1", 59, keep},
      },
      false);
}

TEST(ConvertRealField, FieldAsAWhole) {
  struct Case {
    const char* field;
    int status;
    double value;
  };
  // Nothing may follow the number here: "1 " and "1," are refused, though a free-form read would
  // end the value there. An empty field is a syntax error, 59, and not the -1 of an empty record.
  const Case cases[] = {
      {"5", 0, 5.0},  {"+1.5", 0, 1.5}, {"1.5+3", 0, 1500.0}, {"-1.5D0", 0, -1.5},
      {"", 59, keep}, {"1 ", 59, keep}, {"1,", 59, keep},     {"1.5-3-", 59, keep},
  };
  for (const Case& c : cases) {
    double value = keep;
    EXPECT_EQ(text::convert_real_field(c.field, value), c.status) << c.field;
    EXPECT_EQ(value, c.value) << c.field;
  }
}

// A sign before NaN is no number form: refused (64) where asked, taken as NaN
// where the caller keeps it; a sign before Inf stays a number either way.
TEST(ConvertRealField, SignedNan) {
  for (const char* field : {"-NaN", "+nan", "-nan(x)"}) {
    double value = keep;
    EXPECT_EQ(text::convert_real_field(field, value, text::SignedNan::refused), 64) << field;
    EXPECT_EQ(value, keep) << field;
    EXPECT_EQ(text::convert_real_field(field, value, text::SignedNan::taken), 0) << field;
    EXPECT_TRUE(std::isnan(value)) << field;
  }
  double value = keep;
  EXPECT_EQ(text::convert_real_field("-Inf", value, text::SignedNan::refused), 0);
  EXPECT_EQ(value, -inf);
  EXPECT_EQ(text::convert_real_field("NaN", value, text::SignedNan::refused), 0);
  EXPECT_TRUE(std::isnan(value));
}

TEST(FreeReadReal, AssignsWithoutStatus) {
  double item = keep;
  text::free_read_real(padded("1.5D-2"), item);
  EXPECT_EQ(item, 0.015);
  // The null value before the comma leaves the result of the previous read in place.
  text::free_read_real(padded(",1"), item);
  EXPECT_EQ(item, 0.015);
}

// Decimal texts of every length up to 19 digits and beyond, with and without
// a point and an exponent, near the edges of exactness (2^53, 10^22): each
// gives the correctly rounded value, as the C library's strtod does.
TEST(FreeReadReal, DecimalTextsAreCorrectlyRounded) {
  // A fixed start makes every run try the same texts. It must not be zero, as shifts and exclusive
  // ors would then give zero for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
  // 9007199254740992. 1e22 is the largest power of ten that a double holds exactly; 1e23 already
  // needs rounding.
  std::vector<std::string> texts = {"9007199254740992",
                                    "9007199254740993",
                                    "9007199254740993e-5",
                                    "1e22",
                                    "1e23",
                                    "9e22",
                                    "123456789012345678e-22",
                                    "0.30000000000000004",
                                    "-0.0",
                                    "0e400",
                                    "00000000000000000001.5"};
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    if (next() % 4 == 0) t.push_back('-');
    const int digits = 1 + static_cast<int>(next() % 21);
    // The position runs from -1 to `digits`, and both ends give no point. With three digits, 0
    // gives ".123" and 2 gives "12.3", while 3 is not reached by the loop below.
    const int point = static_cast<int>(next() % (digits + 2)) - 1;  // -1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) t.push_back('.');
      t.push_back(static_cast<char>('0' + next() % 10));
    }
    if (next() % 2 == 0) {
      t.push_back(next() % 2 == 0 ? 'e' : 'E');
      // Exponents run from -30 to 30, so with at most 21 digits no value overflows and status 0
      // can be demanded of every text. The longest text has 27 characters and fits the 30 of
      // padded().
      const int exponent = static_cast<int>(next() % 61) - 30;
      if (exponent >= 0 && next() % 2 == 0) t.push_back('+');
      t += std::to_string(exponent);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const double want = std::strtod(t.c_str(), nullptr);
    double got = keep;
    ASSERT_EQ(text::free_read_real_status(padded(t), got), 0) << t;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << t;
    ASSERT_EQ(got, want) << t;
  }
}

// The form without a status turns each failure into the fatal report and the exit code: an empty
// record, -1 as a status, becomes error 24, while 59 and 64 keep their numbers.
TEST(FreeReadRealDeathTest, FailuresRaiseTheFatalReport) {
  double item = 0.0;
  EXPECT_EXIT(run::run_and_exit([&] { text::free_read_real(std::string(30, ' '), item); }),
              ::testing::ExitedWithCode(24),
              "^forrtl: severe \\(24\\): end-of-file during read, unit -5, file Internal "
              "List-Directed Read\n");
  EXPECT_EXIT(run::run_and_exit([&] { text::free_read_real(padded("==="), item); }),
              ::testing::ExitedWithCode(59),
              "^forrtl: severe \\(59\\): list-directed I/O syntax error, unit -5, file Internal "
              "List-Directed Read\n");
  EXPECT_EXIT(run::run_and_exit([&] { text::free_read_real(padded("2019-01-01"), item); }),
              ::testing::ExitedWithCode(64),
              "^forrtl: severe \\(64\\): input conversion error, unit -5, file Internal "
              "List-Directed Read\n");
}

}  // namespace

namespace {

// The fast path for plain number texts gives the value of the internal read
// on the same text, with its shortest decimals read as one word of digits
// (whatever lies behind them) and every other plain text too; texts that
// are not plain numbers are left to the read.
TEST(ConvertPlainNumber, ShortestDecimalsAndTheRest) {
  struct Case {
    const char* token;
    bool plain;
    double value;
  };
  // `plain` is the expected return value. False does not mean a bad number: "1.5D2" and "+1" are
  // valid for the internal read but are left to it, as is "1e400", which overflows. "1e-400" is
  // taken and gives zero.
  const Case cases[] = {
      {"0", true, 0.0},
      {"-0.0", true, -0.0},
      {"12345678", true, 12345678.0},
      {"1234.5678", true, 1234.5678},
      {".12345678", true, 0.12345678},
      {"12345678.", true, 12345678.0},
      {"-15.30", true, -15.3},
      {"900.000", true, 900.0},
      {"0.000125", true, 0.000125},
      {"123456789", true, 123456789.0},
      {"1.5E+03", true, 1500.0},
      {"1e-400", true, 0.0},
      {"12.34.5", false, keep},
      {"1.5D2", false, keep},
      {"+1", false, keep},
      {".", false, keep},
      {"-", false, keep},
      {"", false, keep},
      {"1x", false, keep},
      {"--1", false, keep},
      {"1e400", false, keep},
      {"NaN", false, keep},
  };
  for (const Case& c : cases) {
    for (const char* behind : {"", ",12345678901234567890", "9999999999999999999", ".........."}) {
      // The view ends with the token although more digits or points follow it in the buffer, so a
      // conversion that looks beyond the token's end would change the result. The second call
      // below passes the token's own length instead.
      const std::string buffer = std::string(c.token) + behind + std::string(32, '7');
      const std::string_view token(buffer.data(), std::strlen(c.token));
      double value = keep;
      EXPECT_EQ(text::convert_plain_number(token, buffer.size(), value), c.plain) << c.token << behind;
      EXPECT_EQ(value, c.value) << c.token << behind;
      EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.token;
      value = keep;
      EXPECT_EQ(text::convert_plain_number(token, token.size(), value), c.plain) << c.token;
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
}

// Random plain texts of up to 11 characters: the one-word path, the short
// path and the general conversion all agree with the internal read.
TEST(ConvertPlainNumber, AgreesWithTheInternalRead) {
  std::uint64_t state = 0x2545f4914f6cdd1du;
  const char chars[] = "0123456789.-";
  for (int k = 0; k < 200000; ++k) {
    // Both draws use the upper bits, as the low bits of such a generator repeat after short
    // periods. The top four bits give 0 to 15, and the remainder by 11 makes lengths of 1 to 11.
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::string token;
    const std::size_t length = 1 + (state >> 60) % 11;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      // The remainder by 12 covers the characters of the literal and leaves out its closing null.
      token.push_back(chars[(state >> 33) % 12]);
    }
    const std::string buffer = token + "," + std::string(32, '5');
    double fast = keep, read = keep;
    const bool plain = text::convert_plain_number(std::string_view(buffer.data(), token.size()), 32, fast);
    const int status = text::free_read_real_status(padded(token), read);
    // The comparison goes one way: a text taken as plain must read the same, but one that is
    // refused may still be a number. "1-5", for instance, is 1 with the exponent -5 for the
    // internal read.
    if (plain) {
      ASSERT_EQ(status, 0) << token;
      ASSERT_EQ(fast, read) << token;
      ASSERT_EQ(std::signbit(fast), std::signbit(read)) << token;
    } else {
      ASSERT_EQ(fast, keep) << token;
    }
  }
}

}  // namespace
