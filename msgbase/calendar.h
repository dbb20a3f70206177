// Calendar dates: day numbers (1 = 1 January 1900, 65535 = 4 June 2079) and their text forms.
//
// Every year whose offset from 1900 is divisible by 4 is a leap year, 1900 included, so the count
// agrees with the Gregorian calendar from 1 March 1900 on. The day number is what the message base
// stores; 0 means no date.
#pragma once

#include <array>
#include <cstdint>

constexpr int DATE_YEARS = 180;  // 1900 to 2079

struct date_rec {
  uint16_t daynum;    // 1 = 1 January 1900; 0 = no date
  uint16_t packtime;  // hour * 128 + minute
  int16_t year, month, day, hour, minute;
  char text[16];  // "mm/dd/yy hh:mm", written by date_format
};

// The local clock, time read before date.
struct date_clock {
  int16_t year, month, day, hour, minute;
};

// Month lengths; each conversion sets February for its year before reading it.
extern int16_t month_days[12];
// Entry k: days from 1 January 1900 to 1 January of 1900 + k.
extern const std::array<uint16_t, DATE_YEARS> year_start;

void read_clock(date_clock* clock);
// Every field from the clock; daynum 0 when today lies outside the calendar.
void date_now(date_rec* rec);
void date_format(date_rec* rec);
// Calendar fields and text from daynum and packtime; daynum 0 stands for now (date_now).
void date_unpack(date_rec* rec);
// Calendar fields and text from a packed DOS date (daynum) and DOS time (packtime).
void date_from_dos(date_rec* rec);
// Day number of a full year 1900..2079 or an offset 0..179, or 0 outside the calendar.
uint16_t date_daynum(int16_t year, int16_t month, int16_t day);
// Year, month and day from daynum; a daynum of 0 changes nothing.
void date_ymd(date_rec* rec);
// Day number of "month/day/year", or 0.
uint16_t date_parse(const char* text);
