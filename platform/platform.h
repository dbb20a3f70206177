// The platform layer: the only code that talks to the operating system.
//
// Clock, index files by handle, the data file as a read-only stream, standard output and heap
// allocation. Tests reach in through the seam at the bottom: a fixed clock, an output capture,
// and a hook that sees every file operation and every allocation and may make it fail.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Clock: local time of day and date, read separately (time first).
struct plat_time {
  int16_t hour, minute, second, hundredths;
};
struct plat_date {
  int16_t year, month, day, weekday;
};
void plat_clock_time(plat_time* t);
void plat_clock_date(plat_date* d);

// ---- Index files by operating-system handle. Handles are signed 16-bit; -1 is none.
// Opens an existing regular file for reading and writing in binary mode; never creates one.
int16_t plat_open(const char* path);
// A handle of its own on a file this layer opened elsewhere (replace.h), for the index library.
// With hold_writes, whole-block writes are held as under plat_hold_writes.
int16_t plat_adopt(int32_t fd, bool hold_writes);
// Whether the handle was opened for writing.
bool plat_writable(int16_t fd);
// Seeks from the start of the file; returns the position reached, or -1.
int32_t plat_seek(int16_t fd, int32_t offset);
// Reads or writes up to n bytes at the current position; returns the count moved, or -1.
int32_t plat_read(int16_t fd, void* buf, int32_t n);
int32_t plat_write(int16_t fd, const void* buf, int32_t n);
// Makes the held writes, then puts the file's data on the disk (fsync); 1 or -1.
int16_t plat_commit(int16_t fd);
// Makes the held writes and closes; 1 or -1.
int16_t plat_close(int16_t fd);
// Index files opened while this is on hold their writes of whole blocks and make them later, at
// the latest at the commit or close, which fail when one cannot be made; reads see them at once.
// For a scratch copy that is used only once closed whole: it saves most writes.
void plat_hold_writes(bool on);

// ---- The data file: a read-only binary stream.
struct plat_stream;
plat_stream* plat_stream_open(const char* path);  // null when it cannot be opened
int16_t plat_stream_seek(plat_stream* s, int32_t offset);  // 1 or -1 (offset from the start)
int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n);  // bytes read, 0 at the end, -1
void plat_stream_close(plat_stream* s);

// ---- Standard output.
void plat_write_out(const char* text, size_t n);
void plat_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether standard output is a terminal (never while it is captured), where text from posters
// is shown escaped.
bool plat_out_is_terminal();
// 1, or -1 when some of what was written could not reach standard output.
int16_t plat_flush_out();
// Makes sure that descriptors 0, 1 and 2 are open (on /dev/null), so that no file opened later
// gets one of their numbers and receives what is meant for a standard stream. Call it first.
void plat_guard_std_streams();

// ---- Heap.
void* plat_alloc(size_t n);  // null on failure
void plat_free(void* p);

// ---- The seam for tests.
enum plat_op : int16_t {
  PLAT_OPEN,
  PLAT_SEEK,
  PLAT_READ,
  PLAT_WRITE,
  PLAT_COMMIT,
  PLAT_CLOSE,
  PLAT_WRITEBACK,  // a held index write reaching the file (the first two are asked at the call)
  PLAT_STREAM_OPEN,
  PLAT_STREAM_SEEK,
  PLAT_STREAM_READ,
  PLAT_ALLOC,
};

// What a hook tells the layer to do with an operation.
enum plat_verdict : int16_t {
  PLAT_PROCEED = 0,  // do it
  PLAT_FAIL = 1,     // fail it outright, doing nothing
  PLAT_SHORT = 2,    // reads and writes: move fewer bytes than asked (half, rounded down)
};

// Called before every operation; null restores normal working.
typedef plat_verdict (*plat_hook_fn)(plat_op op, void* ctx);
void plat_set_hook(plat_hook_fn hook, void* ctx);

// A fixed clock for tests; null returns to the system clock.
void plat_set_clock(const plat_time* t, const plat_date* d);

// Captures standard output; null returns to the real stdout.
typedef void (*plat_out_fn)(const char* text, size_t n, void* ctx);
void plat_set_output(plat_out_fn out, void* ctx);
// Makes the captured standard output count as failing (a full disk), for tests.
void plat_fail_output(bool on);
