// The test seam, the same on every system: the hook, the fixed clock and the output capture.
#include "platform/seam.h"

namespace {

plat_hook_fn g_hook = nullptr;
void* g_hook_ctx = nullptr;

bool g_fixed_clock = false;
plat_time g_time;
plat_date g_date;

plat_out_fn g_out = nullptr;
void* g_out_ctx = nullptr;
bool g_out_failed = false;  // a test's stand-in for a standard output that cannot be written

}  // namespace

void plat_set_hook(plat_hook_fn hook, void* ctx) {
  g_hook = hook;
  g_hook_ctx = ctx;
}

plat_verdict plat_ask(plat_op op) {
  return g_hook ? g_hook(op, g_hook_ctx) : PLAT_PROCEED;
}

void plat_set_clock(const plat_time* t, const plat_date* d) {
  g_fixed_clock = t && d;
  if (g_fixed_clock) {
    g_time = *t;
    g_date = *d;
  }
}

bool plat_seam_clock(plat_time* t, plat_date* d) {
  if (!g_fixed_clock) return false;
  if (t) *t = g_time;
  if (d) *d = g_date;
  return true;
}

void plat_set_output(plat_out_fn out, void* ctx) {
  g_out = out;
  g_out_ctx = ctx;
}

void plat_fail_output(bool on) {
  g_out_failed = on;
}

bool plat_seam_write_out(const char* text, size_t n) {
  if (!g_out) return false;
  g_out(text, n, g_out_ctx);
  return true;
}

bool plat_seam_output_captured() {
  return g_out != nullptr;
}

bool plat_seam_output_failed() {
  return g_out_failed;
}

namespace {

plat_file_hook_fn g_file_hook = nullptr;
void* g_file_hook_ctx = nullptr;

}  // namespace

plat_verdict plat_file_ask(plat_file_op op) {
  return g_file_hook ? g_file_hook(op, g_file_hook_ctx) : PLAT_PROCEED;
}

void plat_set_file_hook(plat_file_hook_fn hook, void* ctx) {
  g_file_hook = hook;
  g_file_hook_ctx = ctx;
}
