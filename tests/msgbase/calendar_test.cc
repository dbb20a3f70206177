/*
 * Checks the conversions between dates, 16-bit day numbers, packed times and text, mostly against
 * counts made here by stepping through the months. Day 1 is 1 January 1900 and day 65535 is 4 June
 * 2079; 0 answers a date without a number, but unpacking a record with day 0 takes the clock's
 * present. The clock is shared state, so tests that need a known present hold a FixedClock while
 * they convert.
 */
#include "msgbase/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Days of a month counted without the calendar's tables: every year divisible by 4 is leap.
int days_in(int year, int month) {
  // The rule makes 1900 a leap year, which gives 29 February 1900 the number 60. The month must be
  // 1 to 12.
  static const int k[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && year % 4 == 0 ? 29 : k[month - 1];
}

// Presets the fields to -1, which no valid day gives, so a caller can tell fields left alone from
// fields set to 0.
date_rec ymd_of(uint16_t daynum) {
  date_rec r{};
  r.daynum = daynum;
  r.year = -1;
  r.month = -1;
  r.day = -1;
  date_ymd(&r);
  return r;
}

// Holds the clock at one moment for a scope. The destructor runs even when an ASSERT leaves the
// test early, so the setting does not reach the next test.
class FixedClock {
 public:
  FixedClock(int16_t y, int16_t mo, int16_t d, int16_t h, int16_t mi) {
    plat_time t{h, mi, 0, 0};
    plat_date dt{y, mo, d, 0};
    plat_set_clock(&t, &dt);
  }
  ~FixedClock() { plat_set_clock(nullptr, nullptr); }
};

TEST(Calendar, EveryDayOfTheRangeMatchesAnIndependentCount) {
  // Starting at 30 December 1899 makes up for the 29 February 1900 that only the day numbers have:
  // 1 March 1900 is 61 days on, the same as its number.
  const auto gregorian_zero =
      std::chrono::sys_days{std::chrono::year{1899} / std::chrono::December / std::chrono::day{30}};
  int32_t count = 0;
  for (int y = 1900; y <= 2079; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= days_in(y, m); ++d) {
        ++count;
        auto y16 = static_cast<int16_t>(y), m16 = static_cast<int16_t>(m),
             d16 = static_cast<int16_t>(d);
        // Past the range the result must be 0, not the count's low 16 bits: 6 June 2079 would be
        // 65537, which wraps to 1.
        if (count > 65535) {
          ASSERT_EQ(date_daynum(y16, m16, d16), 0) << y << "-" << m << "-" << d;
          continue;
        }
        ASSERT_EQ(date_daynum(y16, m16, d16), count) << y << "-" << m << "-" << d;
        ASSERT_EQ(date_daynum(static_cast<int16_t>(y - 1900), m16, d16), count);
        if (count >= 61) {  // the Gregorian count agrees from 1 March 1900 on
          std::chrono::year_month_day g{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
          ASSERT_EQ((std::chrono::sys_days{g} - gregorian_zero).count(), count);
        }
        date_rec r = ymd_of(static_cast<uint16_t>(count));
        ASSERT_EQ(r.year, y);
        ASSERT_EQ(r.month, m);
        ASSERT_EQ(r.day, d);
      }
    }
  }
  // 26 days of June and 184 from July to December make the 210; the sum also shows that the loops
  // covered the whole range.
  EXPECT_EQ(count, 65535 + 210);  // 5 June to 31 December 2079 lie beyond the 16-bit count
}

// Fixed numbers that do not rest on days_in. The rows cover both forms of a year (119 is 2019, 179
// is 2079), the last day and the one after it, and months and days that do not exist, which give
// 0.
TEST(Calendar, KnownDays) {
  struct Case {
    int16_t year, month, day;
    uint16_t daynum;
  } cases[] = {
      {1900, 1, 1, 1},      {1900, 2, 28, 59},  {1900, 2, 29, 60},     {1900, 3, 1, 61},
      {1994, 3, 15, 34408}, {94, 3, 15, 34408}, {2000, 2, 29, 36585},  {2018, 12, 31, 43465},
      {2019, 1, 1, 43466},  {119, 1, 1, 43466}, {2026, 12, 22, 46378}, {2079, 6, 4, 65535},
      {179, 6, 4, 65535},   {2079, 6, 5, 0},    {2080, 1, 1, 0},       {180, 1, 1, 0},
      {1899, 12, 31, 0},    {-1, 1, 1, 0},      {2000, 0, 1, 0},       {2000, 13, 1, 0},
      {2000, 1, 0, 0},      {2000, 1, 32, 0},   {2001, 2, 29, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_daynum(c.year, c.month, c.day), c.daynum)
        << c.year << "-" << c.month << "-" << c.day;
  EXPECT_EQ(year_start[0], 0);
  // An entry counts the days before 1 January of 1900 plus its index: 31 December 2018 is 43465,
  // so 1 January 2019 is 43466.
  EXPECT_EQ(year_start[119], 43465);
  EXPECT_EQ(year_start[179], 65380);
}

TEST(Calendar, DayZeroLeavesTheFieldsAlone) {
  date_rec r = ymd_of(0);
  EXPECT_EQ(r.year, -1);
  EXPECT_EQ(r.month, -1);
  EXPECT_EQ(r.day, -1);
}

TEST(Calendar, TextFormHasTwoDigitYears) {
  struct Case {
    int16_t year, month, day, hour, minute;
    const char* text;
  } cases[] = {
      {2000, 1, 1, 10, 30, "01/01/00 10:30"},
      {1994, 3, 15, 10, 30, "03/15/94 10:30"},
      {1900, 12, 31, 0, 0, "12/31/00 00:00"},
      {2079, 6, 4, 23, 59, "06/04/79 23:59"},
  };
  for (const auto& c : cases) {
    // The day number stays 0 here, so the text has to come from the separate fields.
    date_rec r{};
    r.year = c.year;
    r.month = c.month;
    r.day = c.day;
    r.hour = c.hour;
    r.minute = c.minute;
    date_format(&r);
    EXPECT_STREQ(r.text, c.text);
  }
}

// The text of every day number, stated plainly: the day counted from 1 January 1900 month by
// month, each field printed as its last two digits; day 0 is the clock's today.
TEST(Calendar, TextOfEveryDayNumberMatchesAPlainCount) {
  FixedClock clock(2026, 12, 22, 7, 5);
  // Starting at day 0 lets the step for n = 1 land on 1 January; n = 0 takes no step.
  int y = 1900, m = 1, d = 0;
  for (int32_t n = 0; n <= 65535; ++n) {
    if (n > 0 && ++d > days_in(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    date_rec r{};
    r.daynum = static_cast<uint16_t>(n);
    // Hour times 128 plus minute: n = 61 gives 13 * 128 + 1 = 1665, read back as 13:01. For n = 0
    // this is 0, yet the clock's 07:05 is wanted.
    r.packtime = static_cast<uint16_t>((n % 24) * 128 + n % 60);
    // A filler other than zero lets the check of the last byte notice a stray terminating zero as
    // well.
    std::memset(r.text, 'x', sizeof r.text);
    date_unpack(&r);
    char want[32];
    if (n == 0)
      std::snprintf(want, sizeof want, "12/22/26 07:05");
    else
      std::snprintf(want, sizeof want, "%02d/%02d/%02d %02d:%02d", m, d, y % 100, n % 24, n % 60);
    ASSERT_STREQ(r.text, want) << n;
    ASSERT_EQ(r.text[sizeof r.text - 1], 'x') << n;  // nothing written past the text's end
    // The table is shared and changed by each unpack, so it is checked right after one; day 0
    // lands in 2026, which has 28.
    ASSERT_EQ(month_days[1], n == 0 ? 28 : days_in(y, 2)) << n;  // February set for the year
  }
}

// Fields outside 0..99, as a packed DOS date or a caller may give them: their last two digits.
TEST(Calendar, TextOfFieldsOutsideTwoDigits) {
  for (int v : {-32768, -101, -100, -99, -1, 0, 9, 10, 99, 100, 107, 1999, 2107, 32767}) {
    date_rec r{};
    r.year = r.month = r.day = r.hour = r.minute = static_cast<int16_t>(v);
    date_format(&r);
    // C++ keeps the sign in a remainder, so 100 is added before the second one: -101 gives -1,
    // then 99, and -32768 gives -68, then 32.
    const int k = (v % 100 + 100) % 100;
    char want[32];
    std::snprintf(want, sizeof want, "%02d/%02d/%02d %02d:%02d", k, k, k, k, k);
    EXPECT_STREQ(r.text, want) << v;
  }
}

// The conversions that fill every field of a record, from stored numbers or from the clock; only
// day 0 and date_now may read the fixed clock, which differs from every stored date here.
TEST(Calendar, ConversionsFillEveryField) {
  struct Clock {
    int16_t year, month, day, hour, minute;
  };
  struct Case {
    const char* what;
    void (*convert)(date_rec*);
    Clock clock;
    uint16_t daynum, packtime;  // the record's fields before the conversion
    uint16_t want_daynum, want_packtime;
    int16_t year, month, day, hour, minute;
    const char* text;
  };
  // A DOS date keeps the years since 1980 from bit 9, the month from bit 5 and the day in the low
  // five bits.
  const uint16_t dos_day = ((2000 - 1980) << 9) | (2 << 5) | 29;
  // Hours start at bit 11 and minutes at bit 5; the low five bits count two-second steps, so 7 is
  // 14 seconds, which the text does not show.
  const uint16_t dos_time = (10 << 11) | (30 << 5) | 7;
  const uint16_t dos_last_day = ((1999 - 1980) << 9) | (12 << 5) | 31;
  const uint16_t dos_last_time = (23 << 11) | (59 << 5) | 29;
  const Case cases[] = {
      {"unpack reads the day and the packed time",
       date_unpack,
       {2026, 12, 22, 23, 59},
       34408,
       10 * 128 + 30,
       34408,
       10 * 128 + 30,
       1994,
       3,
       15,
       10,
       30,
       "03/15/94 10:30"},
      {"day zero unpacks to now",
       date_unpack,
       {2026, 12, 22, 23, 59},
       0,
       0,
       46378,
       23 * 128 + 59,
       2026,
       12,
       22,
       23,
       59,
       "12/22/26 23:59"},
      {"a clock outside the range has no day number",
       date_now,
       {2080, 1, 1, 8, 0},
       7,
       0,
       0,
       8 * 128,
       2080,
       1,
       1,
       8,
       0,
       "01/01/80 08:00"},
      {"DOS date and time; the DOS values stay",
       date_from_dos,
       {2026, 12, 22, 23, 59},
       dos_day,
       dos_time,
       dos_day,
       dos_time,
       2000,
       2,
       29,
       10,
       30,
       "02/29/00 10:30"},
      {"unpack of the last day, the last minute",
       date_unpack,
       {2026, 12, 22, 9, 15},
       65535,
       23 * 128 + 59,
       65535,
       23 * 128 + 59,
       2079,
       6,
       4,
       23,
       59,
       "06/04/79 23:59"},
      {"DOS fields at their widest",
       date_from_dos,
       {2026, 12, 22, 9, 15},
       dos_last_day,
       dos_last_time,
       dos_last_day,
       dos_last_time,
       1999,
       12,
       31,
       23,
       59,
       "12/31/99 23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, because the 2080 row needs a present that has no day number: its
    // preset 7 must become 0.
    FixedClock clock(c.clock.year, c.clock.month, c.clock.day, c.clock.hour, c.clock.minute);
    date_rec r{};
    r.daynum = c.daynum;
    r.packtime = c.packtime;
    c.convert(&r);
    EXPECT_EQ(r.daynum, c.want_daynum);
    EXPECT_EQ(r.packtime, c.want_packtime);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.month, c.month);
    EXPECT_EQ(r.day, c.day);
    EXPECT_EQ(r.hour, c.hour);
    EXPECT_EQ(r.minute, c.minute);
    EXPECT_STREQ(r.text, c.text);
  }
}

// Spaces may follow a slash but not come before one, and the year 94 is 1994. Whatever cannot be
// read gives 0, and so do too many digits, which must not wrap round to a valid date.
TEST(Calendar, ParseMonthDayYear) {
  struct Case {
    const char* text;
    uint16_t daynum;
  } cases[] = {
      {"3/15/1994", 34408},  {"03/15/94", 34408},    {"3/ 15/ 1994", 34408},
      {"12/22/2026", 46378}, {"6/4/2079", 65535},    {"6/5/2079", 0},
      {"3/15", 0},           {"3/15/", 0},           {"", 0},
      {"3 /15/1994", 0},     {"3x15/1994", 0},       {"x/1/2000", 0},
      {"2/30/2000", 0},      {"1/1/99999999999", 0}, {"99999999999/1/2000", 0},
      {"1/1/-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(date_parse(c.text), c.daynum) << '"' << c.text << '"';
}

}  // namespace
