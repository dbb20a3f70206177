// Reading a file through a window of bytes, so that a record's length word and its body come
// in one system read: the same for every system, given its positioned read. Internal to the
// platform layer.
#pragma once

#include <cstdint>

constexpr int32_t PLAT_WINDOW = 4096;      // holds a length word and the longest examined body
constexpr int32_t PLAT_WINDOW_FILL = 512;  // read at least this much: most records are smaller

struct plat_window {
  int64_t start = 0;  // file offset of bytes[0]
  int32_t len = 0;    // bytes held; 0 when empty
  uint8_t bytes[PLAT_WINDOW];
};

// Reads up to n bytes at offset at into buf: the count, 0 at the end, -1.
typedef int32_t (*plat_read_at_fn)(void* file, void* buf, int32_t n, int64_t at);

// Fills buf with up to want bytes from *pos on, as fread does, and moves *pos past them: the
// count (short only at the end of the file or on a failed read after some bytes), or -1.
int32_t plat_window_read(plat_window* w, int64_t* pos, uint8_t* buf, int32_t want,
                         plat_read_at_fn read_at, void* file);
