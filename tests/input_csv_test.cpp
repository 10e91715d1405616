// The forcing file reader's tables and the forcing selection, in process.
#include "input_csv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "run/endings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kelvara_global.h"
#include "kelvara_read_nml.h"
#include "run_fixture.h"

namespace {

using kelvara_test::WorkDir;

class ForcingTables : public ::testing::Test {
 protected:
  // Loads `content` as the forcing file dir/site_i.csv.
  void load(const std::string& content) {
    dir_.write("site_i.csv", content);
    read();
  }
  // Reads dir/site_i.csv as it stands.
  void read() {
    config_.infile = dir_.path().string();
    config_.fname = "site";
    input_csv::data(config_, relema_, sheader_, n1_, ttime_);
  }
  std::string date(int row) { return std::string(sheader_.at(row, 1).trimmed()); }
  std::string time(int row) { return std::string(sheader_.at(row, 2).trimmed()); }

  WorkDir dir_;
  kelvara_read_nml::Configuration config_;
  input_csv::Table<double> relema_;
  input_csv::TextPairTable sheader_;
  std::int32_t n1_ = -7, ttime_ = -7;
};

TEST_F(ForcingTables, CountsRecordsThatHoldValues) {
  load(
      "h,h,h,h,h,h\nh,h,h,h,h,h\n\n2019-06-01,00:00,1,2,3,4\n  \t\n2019-06-01,01:00,5,6,7,8\r\n"
      "2019-06-01,02:00,9,10,11,12,13,14\n\n\r\n\n\n");
  EXPECT_EQ(n1_, 5);
  EXPECT_EQ(ttime_, 3);
  EXPECT_EQ(sheader_.rows, 5);
  EXPECT_EQ(relema_.rows, 5);
  EXPECT_EQ(date(1), "2019-06-01");
  EXPECT_EQ(time(3), "02:00");
  const double expected[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(relema_.at(i, j), expected[i - 1][j - 1]);
  }
}

TEST_F(ForcingTables, LongValuesKeepTheirFirst30Characters) {
  load(
      "h,h,h,h,h,h\nh/\n2019-06-01T00:00:00.000000000000Z,12:00:00.5,"
      "123456789012345678901234567890123,-2,.5,1.5+3\n");
  EXPECT_EQ(date(1), "2019-06-01T00:00:00.0000000000");
  EXPECT_EQ(time(1), "12:00:00.5");
  EXPECT_DOUBLE_EQ(relema_.at(1, 1), 1.23456789012345678901234567890e29);
  EXPECT_EQ(relema_.at(1, 2), -2.0);
  EXPECT_EQ(relema_.at(1, 3), 0.5);
  EXPECT_EQ(relema_.at(1, 4), 1500.0);
}

TEST_F(ForcingTables, EmptyOrSlashCutDateTextsBecomeTripleEquals) {
  load("h,h,h,h,h,h\nh/\n,00:00,1,2,3,4\n\"2019 06 01\",,1,2,3,4\n");
  EXPECT_EQ(date(1), "===");
  EXPECT_EQ(time(1), "00:00");
  EXPECT_EQ(date(2), "2019 06 01");
  EXPECT_EQ(time(2), "===");
}

TEST_F(ForcingTables, QuotedCommaAsANumberAssignsNothing) {
  load("h,h,h,h,h,h\nh/\nd,t,1,\",\",3,4\n");
  EXPECT_EQ(relema_.at(1, 2), 0.0);
  EXPECT_EQ(relema_.at(1, 3), 3.0);
}

TEST_F(ForcingTables, ShortHeaderShiftsRowsAndEndsInTheLastRow) {
  EXPECT_EXIT(run::run_and_exit([&] { load("a,b,c\nh,h,h,h,h,h\nd,t,1,2,3,4\nd,t,1,2,3,4\n"); }),
              ::testing::ExitedWithCode(59),
              "^forrtl: severe \\(59\\): list-directed I/O syntax error, unit -5, file Internal "
              "List-Directed Read\n");
}

TEST_F(ForcingTables, SlashInHeaderEndsOnlyThatRecord) {
  load("date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\nd,t,1,2,3,4\n");
  EXPECT_EQ(ttime_, 1);
  EXPECT_EQ(relema_.at(1, 4), 4.0);
}

// Plain records and records that only the general read can take (repeat
// counts, quoted values, a count of one, values after a slash or beyond the
// sixth), mixed in one file: every row as the free-form read gives it.
TEST_F(ForcingTables, PlainAndGeneralRecordsInOneFile) {
  load(
      "h,h,h,h,h,h\nh/x\nd1 t1 1 2 3 4\n  \t\r\nd2,t2,4*2.5\n'd 3',\"t,3\",1,2,3,4\n"
      "2*,1,2,3,4\nd4,t4,1,2,3,4/\nd5,t5,1*1,2,3,4\nd6 , t6 ,1 ,2, 3 , 4,5,6,7\n");
  EXPECT_EQ(n1_, 9);
  ASSERT_EQ(ttime_, 7);
  const char* const texts[7][2] = {{"d1", "t1"}, {"d2", "t2"}, {"d 3", "t,3"}, {"===", "==="},
                                   {"d4", "t4"}, {"d5", "t5"}, {"d6", "t6"}};
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(date(i), texts[i - 1][0]) << i;
    EXPECT_EQ(time(i), texts[i - 1][1]) << i;
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(relema_.at(i, j), i == 2 ? 2.5 : j) << i << "," << j;
  }
}

// Characters that are ordinary in a value although they sort below the
// digits or above 127 (the fast cut looks again at records that hold them).
TEST_F(ForcingTables, OrdinaryCharactersBelowDigitsAndAbove127) {
  load("h,h,h,h,h,h\nh,h,h,h,h,h\nd#1!,t(2),+1,2,3,4\n\xc3\xa9t\xc3\xa9,\x01\x7f,1,2,3,-4\n");
  ASSERT_EQ(ttime_, 2);
  EXPECT_EQ(date(1), "d#1!");
  EXPECT_EQ(time(1), "t(2)");
  EXPECT_EQ(date(2), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(time(2), "\x01\x7f");
  EXPECT_EQ(relema_.at(1, 1), 1.0);
  EXPECT_EQ(relema_.at(2, 4), -4.0);
}

// Numbers of every plain decimal shape (signs, points first and last, up to
// 19 digits and beyond, exponents), in records cut both ways (plain records
// and records over 64 characters): each value is the correctly rounded one,
// as the C library's strtod gives it, and each text keeps its first 30
// characters.
TEST_F(ForcingTables, NumbersAreCorrectlyRoundedWhateverTheirShape) {
  std::uint64_t state = 0x2545f4914f6cdd1du;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto number = [&next] {
    std::string t;
    if (next() % 3 == 0) t.push_back('-');
    const int digits = 1 + static_cast<int>(next() % 22);
    const int point = static_cast<int>(next() % (digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) t.push_back('.');
      t.push_back(static_cast<char>('0' + next() % 10));
    }
    if (point == digits) t.push_back('.');
    if (next() % 8 == 0) {
      t.push_back('e');
      t += std::to_string(static_cast<int>(next() % 41) - 20);
    }
    return t;
  };
  std::string file = "h,h,h,h,h,h\nh,h,h,h,h,h\n";
  std::vector<std::string> texts;
  constexpr int rows = 3000;
  for (int i = 0; i < rows; ++i) {
    std::string record = "2019-06-01," + std::string(i % 5 == 0 ? 40 : 5, 't');
    for (int j = 0; j < 4; ++j) {
      texts.push_back(number());
      record += "," + texts.back();
    }
    file += record + "\n";
  }
  load(file);
  ASSERT_EQ(ttime_, rows);
  for (int i = 1; i <= rows; ++i) {
    EXPECT_EQ(time(i), std::string(i % 5 == 1 ? 30 : 5, 't'));
    for (int j = 1; j <= 4; ++j) {
      const std::string& t = texts[static_cast<std::size_t>((i - 1) * 4 + j - 1)];
      const double want = std::strtod(t.substr(0, 30).c_str(), nullptr);
      ASSERT_EQ(relema_.at(i, j), want) << t;
      ASSERT_EQ(std::signbit(relema_.at(i, j)), std::signbit(want)) << t;
    }
  }
}

// A file of several read pieces whose records take every road of the
// reader in turn: plain records, CRLF endings, blanks inside, blank lines,
// null texts, long texts, a quoted text over two records, a slash after the
// sixth value.
// Records fall across the pieces' ends at every offset; each row holds the
// numbers written for it.
TEST_F(ForcingTables, EveryRecordFormAcrossReadPieces) {
  std::string file = "date,time,swe,sst,swdown,snfall\r\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n";
  struct Row {
    std::string date, time;
    double values[4];
  };
  std::vector<Row> rows;
  for (int i = 0; file.size() < 3u << 20; ++i) {
    Row r{"2019-03-" + std::to_string(10 + i % 20),
          std::to_string(i % 24) + ":00",
          {static_cast<double>(i % 1000), -0.25 * (i % 7), 0.5 * (i % 3), static_cast<double>(i)}};
    const std::string v0 = std::to_string(i % 1000),
                      v1 = i % 7 == 0 ? "-0" : "-" + std::to_string(0.25 * (i % 7));
    const std::string v2 = std::to_string(0.5 * (i % 3)), v3 = std::to_string(i);
    switch (i % 9) {
      case 0:
        file += r.date + "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + "\r\n";
        break;
      case 1:
        file += " " + r.date + " , " + r.time + ", " + v0 + "\t" + v1 + " " + v2 + "," + v3 + " \n\n";
        break;
      case 2:
        r.date = "===";
        file += "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + ",extra\n";
        break;
      case 3:
        r.date = std::string(40, 'd');
        file += r.date + "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + "\n";
        r.date.resize(30);
        break;
      case 4:
        file += "'" + r.date.substr(0, 4) + "\n" + r.date.substr(4) + "'," + r.time + "," + v0 + "," + v1 +
                "," + v2 + "," + v3 + "\n";
        break;
      case 5:
        file += r.date + "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + "/,9\n";
        break;
      case 6:
        r.date = "2019-03-01T" + std::to_string(i % 24) + ":00:00";
        r.time = "00:00:00.000";
        file += r.date + "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + "\n";
        break;
      default:
        file += r.date + "," + r.time + "," + v0 + "," + v1 + "," + v2 + "," + v3 + "\n";
    }
    rows.push_back(r);
  }
  load(file);
  ASSERT_EQ(ttime_, static_cast<std::int32_t>(rows.size()));
  for (int i = 1; i <= ttime_; ++i) {
    const Row& r = rows[static_cast<std::size_t>(i - 1)];
    ASSERT_EQ(date(i), r.date) << i;
    ASSERT_EQ(time(i), r.time) << i;
    for (int j = 1; j <= 4; ++j) ASSERT_EQ(relema_.at(i, j), r.values[j - 1]) << i << "," << j;
  }
  EXPECT_TRUE(std::signbit(relema_.at(1, 2)));  // "-0" keeps its sign
}

// What a load leaves: the counts and every byte of both tables.
struct Loaded {
  std::int32_t n1 = 0, ttime = 0;
  std::vector<std::uint64_t> numbers;  // bit patterns, row by row
  std::vector<std::string> texts;      // both 30-character cells, row by row
  bool operator==(const Loaded&) const = default;
};

// Records of every form that a file read once may hold (plain, CRLF, blanks
// inside, extra values, texts too long to share a row, numbers that only the
// internal read converts), many more than the rows made present at a time.
std::string plain_forcing(int records) {
  std::string file = "date,time,swe,sst,swdown,snfall\r\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n";
  for (int i = 0; i < records; ++i) {
    const std::string d = "2019-03-" + std::to_string(10 + i % 20), t = std::to_string(i % 24) + ":00";
    const std::string v = std::to_string(i % 1000) + "," +
                          (i % 7 == 0 ? "-0" : "-" + std::to_string(i % 7) + ".25") + "," +
                          std::to_string(i % 3) + ".5," + std::to_string(i);
    switch (i % 7) {
      case 0:
        file += d + "," + t + "," + v + "\r\n";
        break;
      case 1:
        file += " " + d + " , " + t + "\t" + v + " \n";
        break;
      case 2:
        file += d + "," + t + "," + v + ",extra,9\n";
        break;
      case 3:
        file += std::string(35, 'd') + "," + t + "," + v + "\n";
        break;
      case 4:
        file += d + "T" + t + ":00.000," + t + ":00.000000," + v + "\n";
        break;
      case 5:
        file += d + "," + t + ",1.5+3,2e3,+7," + std::to_string(i) + "\n";
        break;
      default:
        file += d + "," + t + "," + v + "\n";
    }
  }
  return file;
}

// Numbers that repeat the text of the record before, or differ from it in a
// single character anywhere in their first 17, or in length: each row holds
// its own text's value.
TEST_F(ForcingTables, RepeatedAndNearlyRepeatedNumbers) {
  const std::vector<std::string> texts = {"900.000",
                                          "900.000",
                                          "900.001",
                                          "800.001",
                                          "800.001",
                                          "-0",
                                          "-0",
                                          "0",
                                          "0.0",
                                          "0.00",
                                          "1234567.12345678",
                                          "1234567.12345678",
                                          "1234567.12345679",
                                          "2234567.12345679",
                                          "1234567.123456789",
                                          "1234567.123456789",
                                          "1234567.123456780",
                                          "1.5+3",
                                          "1.5+3",
                                          "1.5",
                                          "1.5"};
  std::string file = "h,h,h,h,h,h\nh,h,h,h,h,h\n";
  for (const auto& t : texts) file += "d,t," + t + "," + t + ",7," + t + "\n";
  load(file);
  ASSERT_EQ(ttime_, static_cast<std::int32_t>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const double want = texts[i] == "1.5+3" ? 1500.0 : std::strtod(texts[i].c_str(), nullptr);
    for (const std::int32_t j : {1, 2, 4}) {
      const double got = relema_.at(static_cast<std::int32_t>(i + 1), j);
      EXPECT_EQ(got, want) << texts[i];
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << texts[i];
    }
  }
}

// A forcing file that the reader takes in one pass gives the tables that the
// two passes give for the same records: the two passes are forced by a blank
// record among the records, after many rows were filled; blank records that
// end the file count nothing and hold nothing either way.
TEST_F(ForcingTables, OnePassAndTwoPassesGiveTheSameTables) {
  const auto loaded = [this](const std::string& content) {
    load(content);
    Loaded l{n1_, ttime_, {}, {}};
    EXPECT_EQ(relema_.rows, n1_ > 0 ? n1_ : 0);
    EXPECT_EQ(sheader_.rows, n1_ > 0 ? n1_ : 0);
    for (std::int32_t row = 1; row <= relema_.rows; ++row) {
      for (std::int32_t column = 1; column <= 4; ++column) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &relema_.at(row, column), sizeof bits);
        l.numbers.push_back(bits);
      }
      for (std::int32_t column = 1; column <= 2; ++column) {
        l.texts.emplace_back(sheader_.at(row, column).full());
      }
    }
    return l;
  };
  const std::string file = plain_forcing(150000);
  const Loaded once = loaded(file);
  ASSERT_EQ(once.ttime, 150000);
  EXPECT_EQ(once.texts[2 * 3], std::string(30, 'd'));
  EXPECT_EQ(once.texts[2 * 4], "2019-03-14T4:00:00.000        ");
  EXPECT_EQ(once.texts[2 * 4 + 1], "4:00:00.000000                ");
  EXPECT_EQ(once.texts.back(), std::string(30, '\0'));  // the last two rows are never assigned
  EXPECT_TRUE(once == loaded(file + "\n \r\n\t\n"));
  const std::size_t middle = file.find('\n', file.size() - 100000) + 1;
  EXPECT_TRUE(once == loaded(file.substr(0, middle) + "\n" + file.substr(middle)));
  EXPECT_TRUE(once == loaded(file.substr(0, middle) + " \n" + file.substr(middle) + "\n\n"));
  // A last record without its line feed, and headers only.
  EXPECT_TRUE(loaded(file.substr(0, file.size() - 1)) == loaded(file.substr(0, file.size() - 1) + "\n\n"));
  EXPECT_TRUE(loaded("h,h,h,h,h,h\nh/\n") == loaded("h,h,h,h,h,h\nh/\n\n"));
}

// Whatever the one pass met before it gave up is not reported: a number
// that cannot be converted, far into the file, ends the run with the report
// of the conversion; one before a record that the counting refuses leaves
// the counting's message alone.
TEST_F(ForcingTables, ReportsComeInTheOrderOfTheTwoPasses) {
  const std::string file = plain_forcing(100000);
  EXPECT_EXIT(run::run_and_exit([&] { load(file + "d,t,1,2,3,4..5\n"); }), ::testing::ExitedWithCode(59),
              "^forrtl: severe \\(59\\): list-directed I/O syntax error, unit -5, file Internal "
              "List-Directed Read\n");
  EXPECT_EXIT(run::run_and_exit([&] {
                load(file + "d,t,1,x,3,4\n" + file.substr(file.size() - 1000) + "\"d,t,1,2,3,4\n");
              }),
              ::testing::ExitedWithCode(1), "^Error!\n$");
}

// The table keeps short pairs in its rows and long ones whole; a row never
// assigned reads as zero bytes, and a row may change between the two forms.
TEST(TextPairTable, KeepsEveryPairOfTexts) {
  input_csv::TextPairTable t;
  t.allocate(3);
  EXPECT_EQ(t.at(2, 1).full(), std::string(30, '\0'));
  EXPECT_EQ(t.at(2, 2).full(), std::string(30, '\0'));
  const std::string long_date = std::string(25, 'd') + "  x";
  const struct {
    std::string date, time, want_date, want_time;
  } cases[] = {
      {"2019-03-01", "00:00", "2019-03-01", "00:00"},
      {"", "", "", ""},
      {std::string(29, 'a'), "", std::string(29, 'a'), ""},
      {std::string(29, 'a'), "b", std::string(29, 'a'), "b"},  // one too many to share a row
      {"2019-03-01T00:00:00", "00:00:00", "2019-03-01T00:00:00", "00:00:00"},
      {long_date, std::string(35, 't'), long_date, std::string(30, 't')},
      {" a  ", " b", " a", " b"},
      {std::string(3, '\0'), "t", std::string(3, '\0'), "t"},
  };
  for (const auto& c : cases) {
    t.assign(2, c.date, c.time);
    EXPECT_EQ(t.at(2, 1).trimmed(), c.want_date) << c.date;
    EXPECT_EQ(t.at(2, 2).trimmed(), c.want_time) << c.date;
    EXPECT_EQ(t.at(2, 1).full(), text::FixedText<30>(c.want_date).full());
    EXPECT_EQ(t.at(1, 1).full(), std::string(30, '\0'));
    EXPECT_EQ(t.at(3, 2).full(), std::string(30, '\0'));
  }
  char date[32], time[32];
  std::size_t date_length = 0, time_length = 0;
  const std::string record = "2019-03-01,12:00,1,2,3" + std::string(30, ' ');  // 30 readable bytes
  t.assign_joined(3, record.data(), 10, 5);
  t.get(3, date, date_length, time, time_length);
  EXPECT_EQ(std::string(date, 32), "2019-03-01" + std::string(22, ' '));
  EXPECT_EQ(std::string(time, 32), "12:00" + std::string(27, ' '));
  EXPECT_EQ(date_length, 10u);
  EXPECT_EQ(time_length, 5u);
}

// The counting read refuses a value longer than 2049 characters and a quoted
// value that the file does not close; a quoted value over two records is one
// record counted.
TEST_F(ForcingTables, CountingErrorsStopWithText) {
  EXPECT_EXIT(run::run_and_exit([&] { load("h\nh\n" + std::string(2050, '1') + ",t,1,2,3,4\n"); }),
              ::testing::ExitedWithCode(1), "^Error!\n$");
  EXPECT_EXIT(run::run_and_exit([&] { load("h\nh\n\"d,t,1,2,3,4\n"); }), ::testing::ExitedWithCode(1),
              "^Error!\n$");
  load("h,h,h,h,h,h\nh,h,h,h,h,h\n'2019\n06',t,1,2,3,4\n" + std::string(2049, '5') + ",t,1,2,3,4\n");
  EXPECT_EQ(n1_, 4);
  EXPECT_EQ(date(1), "201906");
  EXPECT_EQ(relema_.at(2, 1), 1.0);
  EXPECT_EQ(date(2), std::string(30, '5'));
}

// Values that break the number forms or the free-form rules, in records that
// the fast cut takes and in records that only the general read can take: a
// sign before NaN is a conversion error (64); a zero repeat count is a syntax
// error, in the counting pass ("Error!") when it is a record's first value,
// else in the second pass, whose items from there on keep "===" (59).
TEST_F(ForcingTables, SignedNanAndZeroRepeatCountEndTheRun) {
  const std::string header = "h,h,h,h,h,h\nh,h,h,h,h,h\nd,t,1,2,3,4\n";
  const std::string pad(70, ' ');
  const std::string report59 =
      "^forrtl: severe \\(59\\): list-directed I/O syntax error, unit -5, file Internal List-Directed Read\n";
  const std::string report64 =
      "^forrtl: severe \\(64\\): input conversion error, unit -5, file Internal List-Directed Read\n";
  struct Case {
    std::string record;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"d,t,1,-NaN,3,4", 64, report64},       {"d,t,1,2,3,+nan", 64, report64},
      {"d,t,1,2,-nan(x),4", 64, report64},    {"d,t,1,'-NaN',3,4", 64, report64},
      {"d,t,1,-NaN,3,4" + pad, 64, report64}, {"2019-03-01,00:00,900.0,0*5,100.0,0.0,7.0", 59, report59},
      {"d,t,1,2,3,0*", 59, report59},         {"d t 1 2 0*5 4" + pad, 59, report59},
      {"0*,d,t,1,2,3,4", 1, "^Error!\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run::run_and_exit([&] { load(header + c.record + "\nd,t,1,2,3,4\n"); }),
                ::testing::ExitedWithCode(c.status), c.output)
        << c.record;
  }
  // The values before them are numbers as usual: a signed Inf stays one.
  load(header + "d,t,-Inf,+Infinity,-0,+5\n");
  EXPECT_EQ(relema_.at(2, 1), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(relema_.at(2, 2), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::signbit(relema_.at(2, 3)));
  EXPECT_EQ(relema_.at(2, 4), 5.0);
}

// A forcing file that cannot be read twice (a FIFO here) is read from the
// system once and gives the tables a regular file gives, also when its
// records need both passes (a quoted value over two records, blank records,
// values beyond the sixth).
TEST_F(ForcingTables, FileThatCannotBeReadTwiceIsReadOnce) {
  const std::string content = "h,h,h,h,h,h\nh/\n\n'2019\n06',t1,1,2,3,4\n \t\n2019-06-02,t2,5,6,7,8,9\r\n\n";
  const auto path = dir_.path() / "site_i.csv";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&path, &content] { std::ofstream(path, std::ios::binary) << content; });
  read();
  writer.join();
  EXPECT_EQ(n1_, 4);
  ASSERT_EQ(ttime_, 2);
  EXPECT_EQ(date(1), "201906");
  EXPECT_EQ(time(1), "t1");
  EXPECT_EQ(date(2), "2019-06-02");
  for (int j = 1; j <= 4; ++j) {
    EXPECT_EQ(relema_.at(1, j), j);
    EXPECT_EQ(relema_.at(2, j), j + 4);
  }
}

// A forcing file of zero bytes with no line feed (the zero device, or a
// large file of them) ends the counting at its first value, too long to be
// one: "Error!", in a moment and in little memory.
TEST_F(ForcingTables, EndlessRecordOfZeroBytesStopsWithText) {
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "site_i.csv");
  EXPECT_EXIT(run::run_and_exit([&] { read(); }), ::testing::ExitedWithCode(1), "^Error!\n$");
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    forcing_.sheader.allocate(4);
    forcing_.relema.allocate(4, 4);
    for (int i = 1; i <= 2; ++i) {
      forcing_.relema.at(i, 1) = i;
      forcing_.relema.at(i, 2) = 10 * i;
      forcing_.relema.at(i, 3) = 100 * i;
      forcing_.relema.at(i, 4) = 1000 * i;
    }
    forcing_.ttime = 2;
    config_.dtype = 60;
    config_.cal_step = 3600;
  }
  // The forcing of step `step` under the settings of config_.
  kelvara_global::StepForcing at(std::int32_t step) const {
    return input_csv::main(step, forcing::RowMapping(config_.dtype, config_.cal_step), forcing_);
  }

  input_csv::Forcing forcing_;
  kelvara_read_nml::Configuration config_;
};

TEST_F(Selection, JoinsAndCutsTheTexts) {
  kelvara_global::StepForcing f;
  forcing_.sheader.assign(1, "2019-01-01", "12:00");
  forcing_.sheader.assign(2, "2019-01-01T00", "12:00:00.5");
  f = at(1);
  EXPECT_EQ(f.date.full(), "2019-01-01 12:00" + std::string(24, ' '));
  EXPECT_EQ(f.ymd.full(), "2019-01-01");
  EXPECT_EQ(f.time.full(), "12:00   ");
  EXPECT_EQ(f.swe, 1.0);
  EXPECT_EQ(f.snfall, 1000.0);
  f = at(2);
  EXPECT_EQ(f.ymd.full(), "2019-01-01");
  EXPECT_EQ(f.time.full(), "12:00:00");
  EXPECT_EQ(f.date.full(), "2019-01-01T00 12:00:00.5" + std::string(16, ' '));
  EXPECT_EQ(f.sst, 20.0);

  // The usual ten-character date with the longest and the shortest time
  // that share its row.
  forcing_.sheader.assign(1, "2019-01-01", "12:00:00.5555555555");
  forcing_.sheader.assign(2, "2019-01-02", "");
  f = at(1);
  EXPECT_EQ(f.date.full(), "2019-01-01 12:00:00.5555555555" + std::string(10, ' '));
  EXPECT_EQ(f.time.full(), "12:00:00");
  f = at(2);
  EXPECT_EQ(f.date.full(), "2019-01-02" + std::string(30, ' '));
  EXPECT_EQ(f.ymd.full(), "2019-01-02");
  EXPECT_EQ(f.time.full(), std::string(8, ' '));

  // Rows taken straight from records, the rest of the record behind the
  // time: times of 1, 5 (the usual 16 characters in all), 6 and 19
  // characters.
  struct Joined {
    std::string record, time;
  };
  const Joined joined[] = {{"2019-01-04,7,1,2,3,4,5,6,7,8,9,10,11,12", "7"},
                           {"2019-01-05,12:00,900.000,-10.79,0.00", "12:00"},
                           {"2019-01-06,12:00Z,900.000,-10.79,0.00", "12:00Z"},
                           {"2019-01-07,12:00:00.5555555555,900.000,-10.79", "12:00:00.5555555555"}};
  for (const Joined& j : joined) {
    forcing_.sheader.assign_joined(1, j.record.data(), 10, j.time.size());
    f = at(1);
    const std::string date = j.record.substr(0, 10);
    EXPECT_EQ(f.date.full(), date + " " + j.time + std::string(29 - j.time.size(), ' '));
    EXPECT_EQ(f.ymd.full(), date);
    EXPECT_EQ(f.time.full(), (j.time + std::string(8, ' ')).substr(0, 8));
    EXPECT_EQ(forcing_.sheader.at(1, 2).trimmed(), j.time);
  }

  const std::string thirty(30, 'x');
  forcing_.sheader.assign(1, " " + thirty, thirty);  // a leading blank stays; 30 characters kept
  f = at(1);
  EXPECT_EQ(f.date.full(), " " + std::string(29, 'x') + " " + std::string(9, 'x'));
  EXPECT_EQ(f.ymd.full(), " " + std::string(9, 'x'));
}

// The settings of the configuration passed decide: a step past the rows
// loaded, and a model step shorter than a minute, end the run at that step.
TEST_F(Selection, SettingsThatSelectNoRowEndTheRun) {
  EXPECT_EXIT(run::run_and_exit([&] { at(3); }), ::testing::ExitedWithCode(1),
              "^Error! step 3: forcing row 3 is outside 1 \\.\\.\\. 2; check dtype and cal_step in "
              "model_param\\.nml\n$");
  config_.cal_step = 30;
  EXPECT_EXIT(run::run_and_exit([&] { at(1); }), ::testing::ExitedWithCode(1),
              "^Error! step 1: cal_step = 30 in model_param\\.nml gives a model step of 0 minutes "
              "\\(it must be 60 seconds or more\\)\n$");
}

}  // namespace
