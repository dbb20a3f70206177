// The platform layer: the only code that talks to the operating system.
//
// Clock, files by handle, the data file as a read-only stream, the console and heap allocation.
// No type of the system shows here. The system's side lives in platform/posix/; the seam for
// tests (platform/seam.cc) is the same for every system: a fixed clock, an output capture, and a
// hook that sees every file operation and every allocation and may make it fail.
#pragma once

#include <cstddef>
#include <cstdint>

// The compiler checks the arguments of a printf-like routine where it can.
#if defined(__GNUC__) || defined(__clang__)
#define PLAT_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define PLAT_PRINTF_FORMAT(fmt, first)
#endif

// ---- Clock: local time of day and date, read separately (time first).
struct plat_time {
  int16_t hour, minute, second, hundredths;
};
struct plat_date {
  int16_t year, month, day, weekday;
};
void plat_clock_time(plat_time* t);
void plat_clock_date(plat_date* d);

// ---- Files by handle. Handles are signed 16-bit; -1 is none.
// Opens an existing regular file for reading and writing in binary mode; never creates one.
int16_t plat_open(const char* path);
// The same, for a writer beside other runs: an exclusive lock on the file is taken (waiting for
// it), and when the name no longer stands for the locked file once it is granted (a run that held
// it renamed a new file in), the name is opened again. The lock lasts until the handle closes.
int16_t plat_open_locked(const char* path);
// Another handle on the file behind an open descriptor (replace.h hands those out), closed on
// its own.
int16_t plat_dup(int32_t fd);
// Whether the handle was opened for writing.
bool plat_writable(int16_t fd);
// Reads or writes up to n bytes at offset at; returns the count moved, or -1.
int32_t plat_pread(int16_t fd, void* buf, int32_t n, int64_t at);
int32_t plat_pwrite(int16_t fd, const void* buf, int32_t n, int64_t at);
// Writes the parts one after another from offset at, in as few calls as the system takes: the
// bytes written from the start (fewer than all of them when the system stopped), or -1.
struct plat_part {
  const void* bytes;
  int32_t n;
};
int64_t plat_pwrite_parts(int16_t fd, const plat_part* parts, int16_t count, int64_t at);
// Puts the file's data on the disk (fsync); 1 or -1.
int16_t plat_commit(int16_t fd);
// Starts putting the file's written data on the disk without waiting for it (on Linux
// sync_file_range with SYNC_FILE_RANGE_WRITE; nothing where the system has no such call), so that
// a later plat_commit mostly waits. Asked of the hook as a write-back. 1 or -1.
int16_t plat_start_writeback(int16_t fd);
// Closes; 1 or -1 (the handle is gone either way).
int16_t plat_close(int16_t fd);
// What tells two handles on one file apart from handles on two files; 1, or -1.
struct plat_file_id {
  uint64_t device, inode;
};
int16_t plat_identify(int16_t fd, plat_file_id* id);

// The same files read and written in order, for the tools: a position kept per handle, moved
// by plat_seek (from the start of the file) and by what plat_read and plat_write move.
int32_t plat_seek(int16_t fd, int32_t offset);  // the position reached, or -1
int32_t plat_read(int16_t fd, void* buf, int32_t n);
int32_t plat_write(int16_t fd, const void* buf, int32_t n);

// ---- The data file: a read-only binary stream.
struct plat_stream;
plat_stream* plat_stream_open(const char* path);  // null when it cannot be opened
const char* plat_stream_error();  // why the last plat_stream_open failed, as the system words it
int16_t plat_stream_seek(plat_stream* s, int32_t offset);        // 1 or -1 (offset from the start)
int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n);  // bytes read, 0 at the end, -1
// Asks the processor to fetch the bytes at offset into its cache where the file is mapped:
// no read, no fault, no change of position, and nothing outside the file. Never fails.
void plat_stream_prefetch(plat_stream* s, int32_t offset);
// False when the file shrank since it was opened (or a read found part of it gone): what was
// read from it may not be what it holds.
bool plat_stream_intact(plat_stream* s);
void plat_stream_close(plat_stream* s);

// ---- Console: standard output, error and input.
void plat_write_out(const char* text, size_t n);
void plat_print(const char* format, ...) PLAT_PRINTF_FORMAT(1, 2);
// Whether standard output is a terminal (never while it is captured), where text from posters
// is shown escaped.
bool plat_out_is_terminal();
// Whether what reaches standard output is read as UTF-8: the user's locale says so (POSIX), the
// console's output code page is UTF-8 (Windows). Never while output is captured, so that tests
// see one rule whatever their locale.
bool plat_out_is_utf8();
// 1, or -1 when some of what was written could not reach standard output.
int16_t plat_flush_out();
// Makes sure that descriptors 0, 1 and 2 are open (on /dev/null), so that no file opened later
// gets one of their numbers and receives what is meant for a standard stream; and makes a write
// to a closed pipe or past the file-size limit a failed write instead of a signal that ends the
// process. Call it first.
void plat_guard_std_streams();
// The command line's arguments in UTF-8, for a main to call first: where the system hands them
// over in another encoding (Windows), *argv is replaced by a UTF-8 copy that lives as long as the
// process; elsewhere nothing changes.
void plat_main_args(int* argc, char*** argv);
// Standard input: the bytes read, 0 at the end, -1.
int32_t plat_read_in(void* buf, int32_t n);
// Standard error, written whole where the system lets it.
void plat_write_err(const char* text, size_t n);

// ---- Heap.
void* plat_alloc(size_t n);  // null on failure
void plat_free(void* p);

// ---- The seam for tests.
enum plat_op : int16_t {
  PLAT_OPEN,       // plat_open, plat_dup
  PLAT_SEEK,       // plat_seek
  PLAT_READ,       // a read of a file by handle
  PLAT_WRITE,      // a write of a file by handle
  PLAT_COMMIT,     // plat_commit
  PLAT_CLOSE,      // plat_close
  PLAT_WRITEBACK,  // plat_pwrite_parts: held index blocks reaching the file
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
// The hook's verdict on an operation. A layer that answers a read or write of a file itself,
// without the system (the index's block store), asks here, so that tests see and fail the
// operation as if it had reached the file.
plat_verdict plat_ask(plat_op op);

// A fixed clock for tests; null returns to the system clock.
void plat_set_clock(const plat_time* t, const plat_date* d);

// Captures standard output; null returns to the real stdout.
typedef void (*plat_out_fn)(const char* text, size_t n, void* ctx);
void plat_set_output(plat_out_fn out, void* ctx);
// Makes the captured standard output count as failing (a full disk), for tests.
void plat_fail_output(bool on);
