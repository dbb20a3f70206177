// The seam's state as the implementations of the platform layer see it. Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/replace.h"

// The fixed clock, when a test set one: true after filling what is asked (either may be null).
bool plat_seam_clock(plat_time* t, plat_date* d);
// Standard output as a test captures it: true when the text went to the capture.
bool plat_seam_write_out(const char* text, size_t n);
// Whether standard output is captured now, and whether a test made it count as failing.
bool plat_seam_output_captured();
bool plat_seam_output_failed();
// The file-replacing seam's verdict on an operation (replace.h), asked before each one.
plat_verdict plat_file_ask(plat_file_op op);
// The count a read or write moves under a verdict other than PLAT_FAIL.
inline int32_t plat_shortened(int32_t n, plat_verdict v) {
  return v == PLAT_SHORT ? n / 2 : n;
}
