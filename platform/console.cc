// Standard output as the programs write it: to the test's capture or to stdout, formatted here.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/console_sys.h"
#include "platform/seam.h"

// Offers each piece of text first to the test's capture, then to the system's own console call,
// and leaves it to stdout's buffer only when both decline. plat_print formats its text and sends
// it down the same path, and plat_flush_out tells at the end whether the output got through.
void plat_write_out(const char* text, size_t n) {
  if (plat_seam_write_out(text, n)) return;
  if (plat_console_write(text, n)) return;
  std::fwrite(text, 1, n, stdout);
}

void plat_print(const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminating null: 511 characters still fit in small, 512 go to the heap.
  if (static_cast<size_t>(n) < sizeof small) {
    plat_write_out(small, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) return;
  // The first vsnprintf used up ap, so the second pass must start the arguments afresh.
  va_start(ap, format);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  plat_write_out(big, static_cast<size_t>(n));
  std::free(big);
}

int16_t plat_flush_out() {
  if (plat_seam_output_captured()) return plat_seam_output_failed() ? -1 : 1;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return ok && !plat_seam_output_failed() ? 1 : -1;
}
