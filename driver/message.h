// Message records of msgbase.dat and the test that finds a dead thread.
//
// A record at byte offset p: uint16 L, the body length, then L body bytes. Body fields read
// (little-endian, offsets from the first body byte):
//   0 int16  folder (from 0)     4 uint16 last-update day     8 subject, zero-terminated
//   2 int16  message number      6 uint16 last-update time   68 uint16 replies
// Bodies longer than MSG_BODY_MAX are not examined.
#pragma once

#include <cstdint>

#include "driver/calendar.h"
#include "platform/platform.h"

constexpr int32_t MSG_BODY_MAX = 4070;

// Reads the record at byte offset item; when its thread was last updated before the cutoff's day,
// prints the thread's two report lines and returns 1, otherwise 0 (also when the record cannot be
// read, its length exceeds MSG_BODY_MAX or its day is 0).
int16_t check_message(plat_stream* data, const date_rec* cutoff, int32_t item);
