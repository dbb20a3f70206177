// POSIX clock: local time of day and date, unless a test fixed them.
#include <ctime>

#include "platform/seam.h"

namespace {

bool local_now(std::tm* out) {
  std::time_t now = std::time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

}  // namespace

void plat_clock_time(plat_time* t) {
  if (plat_seam_clock(t, nullptr)) return;
  // Zeroed first, so the fields read below are defined even when local_now fails.
  std::tm tm{};
  local_now(&tm);
  t->hour = static_cast<int16_t>(tm.tm_hour);
  t->minute = static_cast<int16_t>(tm.tm_min);
  t->second = static_cast<int16_t>(tm.tm_sec);
  // std::time counts whole seconds here, so there is no fraction to report.
  t->hundredths = 0;
}

void plat_clock_date(plat_date* d) {
  if (plat_seam_clock(nullptr, d)) return;
  std::tm tm{};
  local_now(&tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1. The weekday stays 0
  // for Sunday.
  d->year = static_cast<int16_t>(tm.tm_year + 1900);
  d->month = static_cast<int16_t>(tm.tm_mon + 1);
  d->day = static_cast<int16_t>(tm.tm_mday);
  d->weekday = static_cast<int16_t>(tm.tm_wday);
}
