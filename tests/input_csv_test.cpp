// The forcing file reader's tables and the forcing selection, in process.
#include "input_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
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
    kelvara_read_nml::infile = dir_.path().string();
    kelvara_read_nml::fname = "site";
    input_csv::data(relema_, sheader_, n1_, ttime_);
  }
  std::string date(int row) { return std::string(sheader_.at(row, 1).trimmed()); }
  std::string time(int row) { return std::string(sheader_.at(row, 2).trimmed()); }

  WorkDir dir_;
  input_csv::Table<double> relema_;
  input_csv::Table<text::FixedText<30>> sheader_;
  std::int32_t n1_ = -7, ttime_ = -7;
};

TEST_F(ForcingTables, CountsRecordsThatHoldValues) {
  load("h,h,h,h,h,h\nh,h,h,h,h,h\n\n2019-06-01,00:00,1,2,3,4\n  \t\n2019-06-01,01:00,5,6,7,8\r\n"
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
  load("h,h,h,h,h,h\nh/\n2019-06-01T00:00:00.000000000000Z,12:00:00.5,"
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
  EXPECT_EXIT(load("a,b,c\nh,h,h,h,h,h\nd,t,1,2,3,4\nd,t,1,2,3,4\n"),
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
// counts, quoted values, a count of zero, values after a slash or beyond the
// sixth), mixed in one file: every row as the free-form read gives it.
TEST_F(ForcingTables, PlainAndGeneralRecordsInOneFile) {
  load("h,h,h,h,h,h\nh/x\nd1 t1 1 2 3 4\n  \t\r\nd2,t2,4*2.5\n'd 3',\"t,3\",1,2,3,4\n"
       "2*,1,2,3,4\nd4,t4,1,2,3,4/\n0*,d5,t5,1,2,3,4\nd6 , t6 ,1 ,2, 3 , 4,5,6,7\n");
  EXPECT_EQ(n1_, 9);
  ASSERT_EQ(ttime_, 7);
  const char* const texts[7][2] = {{"d1", "t1"}, {"d2", "t2"},   {"d 3", "t,3"}, {"===", "==="},
                                   {"d4", "t4"}, {"d5", "t5"}, {"d6", "t6"}};
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(date(i), texts[i - 1][0]) << i;
    EXPECT_EQ(time(i), texts[i - 1][1]) << i;
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(relema_.at(i, j), i == 2 ? 2.5 : j) << i << "," << j;
  }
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

// The counting read refuses a value longer than 2049 characters and a quoted
// value that the file does not close; a quoted value over two records is one
// record counted.
TEST_F(ForcingTables, CountingErrorsStopWithText) {
  EXPECT_EXIT(load("h\nh\n" + std::string(2050, '1') + ",t,1,2,3,4\n"), ::testing::ExitedWithCode(1),
              "^Error!\n$");
  EXPECT_EXIT(load("h\nh\n\"d,t,1,2,3,4\n"), ::testing::ExitedWithCode(1), "^Error!\n$");
  load("h,h,h,h,h,h\nh,h,h,h,h,h\n'2019\n06',t,1,2,3,4\n" + std::string(2049, '5') + ",t,1,2,3,4\n");
  EXPECT_EQ(n1_, 4);
  EXPECT_EQ(date(1), "201906");
  EXPECT_EQ(relema_.at(2, 1), 1.0);
  EXPECT_EQ(date(2), std::string(30, '5'));
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    input_csv::sheader = {};
    input_csv::relema = {};
    input_csv::sheader.rows = 4;
    input_csv::sheader.columns = 2;
    input_csv::sheader.cells.resize(8);
    input_csv::relema.rows = 4;
    input_csv::relema.columns = 4;
    input_csv::relema.cells.resize(16);
    for (int i = 1; i <= 2; ++i) {
      input_csv::relema.at(i, 1) = i;
      input_csv::relema.at(i, 2) = 10 * i;
      input_csv::relema.at(i, 3) = 100 * i;
      input_csv::relema.at(i, 4) = 1000 * i;
    }
    kelvara_global::ttime = 2;
    kelvara_read_nml::dtype = 60;
    kelvara_read_nml::cal_step = 3600;
  }
};

TEST_F(Selection, JoinsAndCutsTheTexts) {
  input_csv::sheader.at(1, 1) = "2019-01-01";
  input_csv::sheader.at(1, 2) = "12:00";
  input_csv::sheader.at(2, 1) = "2019-01-01T00";
  input_csv::sheader.at(2, 2) = "12:00:00.5";
  input_csv::main(1);
  EXPECT_EQ(kelvara_global::date.full(), "2019-01-01 12:00" + std::string(24, ' '));
  EXPECT_EQ(kelvara_global::ymd.full(), "2019-01-01");
  EXPECT_EQ(kelvara_global::time.full(), "12:00   ");
  EXPECT_EQ(kelvara_global::swe, 1.0);
  EXPECT_EQ(kelvara_global::snfall, 1000.0);
  input_csv::main(2);
  EXPECT_EQ(kelvara_global::ymd.full(), "2019-01-01");
  EXPECT_EQ(kelvara_global::time.full(), "12:00:00");
  EXPECT_EQ(kelvara_global::date.full(), "2019-01-01T00 12:00:00.5" + std::string(16, ' '));
  EXPECT_EQ(kelvara_global::sst, 20.0);

  const std::string thirty(30, 'x');
  input_csv::sheader.at(1, 1) = " " + thirty;  // a leading blank stays; 30 characters kept
  input_csv::sheader.at(1, 2) = thirty;
  input_csv::main(1);
  EXPECT_EQ(kelvara_global::date.full(), " " + std::string(29, 'x') + " " + std::string(9, 'x'));
  EXPECT_EQ(kelvara_global::ymd.full(), " " + std::string(9, 'x'));
}

}  // namespace
