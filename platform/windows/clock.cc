// Windows clock: local time of day and date, unless a test fixed them.
#include "platform/windows/win.h"

void plat_clock_time(plat_time* t) {
  if (plat_seam_clock(t, nullptr)) return;
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  t->hour = static_cast<int16_t>(now.wHour);
  t->minute = static_cast<int16_t>(now.wMinute);
  t->second = static_cast<int16_t>(now.wSecond);
  t->hundredths = static_cast<int16_t>(now.wMilliseconds / 10);
}

void plat_clock_date(plat_date* d) {
  if (plat_seam_clock(nullptr, d)) return;
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  d->year = static_cast<int16_t>(now.wYear);
  d->month = static_cast<int16_t>(now.wMonth);
  d->day = static_cast<int16_t>(now.wDay);
  d->weekday = static_cast<int16_t>(now.wDayOfWeek);  // 0 is Sunday, as on every system here
}
