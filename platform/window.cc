// Reading through a window of bytes.
#include "platform/window.h"

#include <algorithm>
#include <cstring>

// Each turn of the loop copies what the window holds at *pos, or else reads a large remainder
// straight into buf, or refills the window for the next turn to copy from.
int32_t plat_window_read(plat_window* w, int64_t* pos, uint8_t* buf, int32_t want,
                         plat_read_at_fn read_at, void* file) {
  int32_t got = 0;
  while (got < want) {
    const int64_t in = *pos - w->start;
    if (w->len > 0 && in >= 0 && in < w->len) {
      const int32_t take = std::min(want - got, static_cast<int32_t>(w->len - in));
      std::memcpy(buf + got, w->bytes + in, static_cast<size_t>(take));
      got += take;
      *pos += take;
      continue;
    }
    // With 100 bytes held and 5000 wanted, 4900 remain after the copy and bypass the window, which
    // keeps its old range.
    if (want - got >= PLAT_WINDOW) {  // too big for the window: straight into the caller's bytes
      const int32_t r = read_at(file, buf + got, want - got, *pos);
      if (r < 0) return got > 0 ? got : -1;
      if (r == 0) break;
      got += r;
      *pos += r;
      continue;
    }
    // The remainder is below PLAT_WINDOW here, so the read fits in bytes; a want of 4 still
    // fetches up to 512.
    const int32_t r = read_at(file, w->bytes, std::max(want - got, PLAT_WINDOW_FILL), *pos);
    if (r < 0) return got > 0 ? got : -1;
    if (r == 0) break;
    // Neither got nor *pos moves yet; the next turn finds in at 0 and copies.
    w->start = *pos;
    w->len = r;
  }
  return got;
}
