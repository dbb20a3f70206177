// Calendar arithmetic on day numbers, the clock, and the text forms the driver prints.
#include "msgbase/calendar.h"

#include "platform/platform.h"

namespace {

constexpr std::array<uint16_t, DATE_YEARS> make_year_start() {
  std::array<uint16_t, DATE_YEARS> t{};
  for (int k = 0; k + 1 < DATE_YEARS; ++k)
    t[k + 1] = static_cast<uint16_t>(t[k] + (k % 4 == 0 ? 366 : 365));
  return t;
}

constexpr std::array<uint16_t, DATE_YEARS> k_year_start = make_year_start();
static_assert(k_year_start[DATE_YEARS - 1] == 65380, "1 January 2079 is day 65381");

// "00" to "99", two characters an entry, so that each field of the text form is one copy.
constexpr char k_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The last two decimal digits, so that every field of the text form takes exactly two places.
char* put_two_digits(char* p, int16_t v) {
  const int k = v >= 0 && v < 100 ? v : (v % 100 + 100) % 100;
  p[0] = k_pairs[2 * k];
  p[1] = k_pairs[2 * k + 1];
  return p + 2;
}

// Entry [leap][m]: days from 1 January to the first of month m + 1 (entry 12: the year's length).
constexpr int16_t k_month_start[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

void set_february(int offset) {
  month_days[1] = offset % 4 == 0 ? 29 : 28;
}

// Reads one decimal number as "%d" does: blanks, a sign, then at least one digit.
const char* parse_number(const char* p, int32_t* out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return nullptr;
  int32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (v < 100000) v = v * 10 + (*p - '0');  // anything larger is out of every range
  *out = negative ? -v : v;
  return p;
}

}  // namespace

int16_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const std::array<uint16_t, DATE_YEARS> year_start = k_year_start;

void read_clock(date_clock* clock) {
  plat_time t;
  plat_date d;
  plat_clock_time(&t);
  plat_clock_date(&d);
  clock->year = d.year;
  clock->month = d.month;
  clock->day = d.day;
  clock->hour = t.hour;
  clock->minute = t.minute;
}

void date_now(date_rec* rec) {
  date_clock c;
  read_clock(&c);
  rec->year = c.year;
  rec->month = c.month;
  rec->day = c.day;
  rec->hour = c.hour;
  rec->minute = c.minute;
  rec->daynum = date_daynum(c.year, c.month, c.day);
  rec->packtime = static_cast<uint16_t>((c.hour & 0x1f) * 128 + (c.minute & 0x3f));
  date_format(rec);
}

void date_format(date_rec* rec) {
  // "mm/dd/yy hh:mm", every field two digits.
  char* p = put_two_digits(rec->text, rec->month);
  *p++ = '/';
  p = put_two_digits(p, rec->day);
  *p++ = '/';
  p = put_two_digits(p, rec->year);
  *p++ = ' ';
  p = put_two_digits(p, rec->hour);
  *p++ = ':';
  p = put_two_digits(p, rec->minute);
  *p = 0;
}

void date_unpack(date_rec* rec) {
  if (rec->daynum == 0) {
    date_now(rec);
    return;
  }
  date_ymd(rec);
  rec->minute = static_cast<int16_t>(rec->packtime & 0x3f);
  rec->hour = static_cast<int16_t>((rec->packtime >> 7) & 0x1f);
  date_format(rec);
}

void date_from_dos(date_rec* rec) {
  uint16_t d = rec->daynum, t = rec->packtime;
  rec->year = static_cast<int16_t>((d >> 9) + 1980);
  rec->month = static_cast<int16_t>((d >> 5) & 0x0f);
  rec->day = static_cast<int16_t>(d & 0x1f);
  rec->minute = static_cast<int16_t>((t >> 5) & 0x3f);
  rec->hour = static_cast<int16_t>(t >> 11);
  date_format(rec);
}

uint16_t date_daynum(int16_t year, int16_t month, int16_t day) {
  int y = year >= 1900 ? year - 1900 : year;
  if (y < 0 || y >= DATE_YEARS || month < 1 || month > 12) return 0;
  set_february(y);
  if (day < 1 || day > month_days[month - 1]) return 0;
  int32_t n = year_start[static_cast<size_t>(y)];
  for (int m = 0; m + 1 < month; ++m) n += month_days[m];
  n += day;
  return n > 65535 ? 0 : static_cast<uint16_t>(n);
}

void date_ymd(date_rec* rec) {
  if (rec->daynum == 0) return;
  const int32_t d = rec->daynum - 1;
  // Every fourth year from 1900 on is leap, so four years are 1461 days, the first of them 366.
  const int y = 4 * d / 1461;
  set_february(y);
  const int32_t in_year = d - year_start[static_cast<size_t>(y)];
  const int16_t* start = k_month_start[y % 4 == 0 ? 1 : 0];
  // No month is longer than 31 days, so in_year / 32 is at most one short of the month.
  int m = in_year / 32;
  if (in_year >= start[m + 1]) ++m;
  rec->day = static_cast<int16_t>(in_year - start[m] + 1);
  rec->month = static_cast<int16_t>(m + 1);
  rec->year = static_cast<int16_t>(y + 1900);
}

uint16_t date_parse(const char* text) {
  int32_t month, day, year;
  const char* p = parse_number(text, &month);
  if (!p || *p != '/') return 0;
  p = parse_number(p + 1, &day);
  if (!p || *p != '/') return 0;
  if (!parse_number(p + 1, &year)) return 0;
  if (year < 0 || year > 9999 || month < 0 || month > 99 || day < 0 || day > 99) return 0;
  return date_daynum(static_cast<int16_t>(year), static_cast<int16_t>(month),
                     static_cast<int16_t>(day));
}
