// POSIX implementation of the platform layer, with the test seam.
//
// Index files keep their position here, not in the kernel: a seek only records it, and reads and
// writes go through the block store (block_store.h), which answers most of them without a system
// call. The data stream reads through a window of PLAT_WINDOW bytes, so a record's length word
// and body come in one call.
#include "platform/platform.h"

#include "platform/block_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

plat_hook_fn g_hook = nullptr;
void* g_hook_ctx = nullptr;

// Positions of the index files open now, by handle; handles beyond the table use the kernel's.
bool g_tracked[PLAT_TRACKED];
off_t g_position[PLAT_TRACKED];

constexpr int32_t PLAT_WINDOW = 4096;  // holds a length word and the longest examined body
constexpr int32_t PLAT_WINDOW_FILL = 512;  // read at least this much: most records are smaller

bool tracked(int16_t fd) { return fd >= 0 && fd < PLAT_TRACKED && g_tracked[fd]; }

bool g_fixed_clock = false;
plat_time g_time;
plat_date g_date;

plat_out_fn g_out = nullptr;
void* g_out_ctx = nullptr;
bool g_out_failed = false;  // a test's stand-in for a standard output that cannot be written

plat_verdict ask(plat_op op) { return g_hook ? g_hook(op, g_hook_ctx) : PLAT_PROCEED; }

int32_t shortened(int32_t n, plat_verdict v) { return v == PLAT_SHORT ? n / 2 : n; }

bool local_now(std::tm* out) {
  std::time_t now = std::time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

}  // namespace

struct plat_stream {
  int fd;
  off_t pos;           // where the next read starts
  off_t window_start;  // file offset of window[0]
  int32_t window_len;  // bytes held; 0 when empty
  uint8_t window[PLAT_WINDOW];
};

void plat_clock_time(plat_time* t) {
  if (g_fixed_clock) {
    *t = g_time;
    return;
  }
  std::tm tm{};
  local_now(&tm);
  t->hour = static_cast<int16_t>(tm.tm_hour);
  t->minute = static_cast<int16_t>(tm.tm_min);
  t->second = static_cast<int16_t>(tm.tm_sec);
  t->hundredths = 0;
}

void plat_clock_date(plat_date* d) {
  if (g_fixed_clock) {
    *d = g_date;
    return;
  }
  std::tm tm{};
  local_now(&tm);
  d->year = static_cast<int16_t>(tm.tm_year + 1900);
  d->month = static_cast<int16_t>(tm.tm_mon + 1);
  d->day = static_cast<int16_t>(tm.tm_mday);
  d->weekday = static_cast<int16_t>(tm.tm_wday);
}

namespace {

// A descriptor becomes an index file handle: it must fit the 16-bit field that records it.
int16_t plat_track(int fd) {
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    ::close(fd);
    return -1;
  }
  if (fd < PLAT_TRACKED) {
    g_tracked[fd] = true;
    g_position[fd] = 0;
    plat_store_opened(fd);
  }
  return static_cast<int16_t>(fd);
}

}  // namespace

int16_t plat_open(const char* path) {
  if (ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return plat_track(fd);
}

int16_t plat_adopt(int32_t fd, bool hold_writes) {
  if (ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return -1;
  plat_hold_writes(hold_writes);
  int16_t h = plat_track(copy);
  plat_hold_writes(false);
  return h;
}

bool plat_writable(int16_t fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

void plat_guard_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

int32_t plat_seek(int16_t fd, int32_t offset) {
  if (offset < 0 || ask(PLAT_SEEK) != PLAT_PROCEED) return -1;
  if (tracked(fd)) {
    g_position[fd] = offset;
    return offset;
  }
  off_t r = ::lseek(fd, offset, SEEK_SET);
  return r < 0 || r > INT32_MAX ? -1 : static_cast<int32_t>(r);
}

namespace {

// A read or write of an index file: through the block store for a handle this layer tracks,
// straight to the system otherwise.
template <typename B>
int32_t plat_transfer(plat_op op, int16_t fd, B buf, int32_t n,
                      int32_t (*store)(int, off_t, B, int32_t, bool),
                      ssize_t (*direct)(int, B, size_t)) {
  plat_verdict v = ask(op);
  if (v == PLAT_FAIL || n < 0) return -1;
  int32_t want = shortened(n, v);
  if (tracked(fd)) {
    int32_t r = store(fd, g_position[fd], buf, want, v == PLAT_PROCEED);
    if (r > 0) g_position[fd] += r;
    return r;
  }
  ssize_t r = direct(fd, buf, static_cast<size_t>(want));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

}  // namespace

int32_t plat_read(int16_t fd, void* buf, int32_t n) {
  return plat_transfer<void*>(PLAT_READ, fd, buf, n, plat_store_read, ::read);
}

int32_t plat_write(int16_t fd, const void* buf, int32_t n) {
  return plat_transfer<const void*>(PLAT_WRITE, fd, buf, n, plat_store_write, ::write);
}

// Held writes are made first, so that the sync covers every write made before the call.
int16_t plat_commit(int16_t fd) {
  int16_t written = tracked(fd) ? plat_store_flush(fd) : 1;
  if (ask(PLAT_COMMIT) != PLAT_PROCEED) return -1;
  return ::fsync(fd) == 0 && written == 1 ? 1 : -1;
}

int16_t plat_close(int16_t fd) {
  int16_t written = 1;
  if (tracked(fd)) {
    g_tracked[fd] = false;
    written = plat_store_closing(fd);
  }
  if (ask(PLAT_CLOSE) != PLAT_PROCEED) {
    ::close(fd);  // the handle is gone either way, as after a real failed close
    return -1;
  }
  return ::close(fd) == 0 && written == 1 ? 1 : -1;
}

plat_stream* plat_stream_open(const char* path) {
  if (ask(PLAT_STREAM_OPEN) != PLAT_PROCEED) return nullptr;
  // Without blocking, so that a FIFO or a device is refused before anything waits on it.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  auto* s = static_cast<plat_stream*>(std::malloc(sizeof(plat_stream)));
  if (!s) {
    ::close(fd);
    return nullptr;
  }
  s->fd = fd;
  s->pos = 0;
  s->window_start = 0;
  s->window_len = 0;
  return s;
}

int16_t plat_stream_seek(plat_stream* s, int32_t offset) {
  if (offset < 0 || ask(PLAT_STREAM_SEEK) != PLAT_PROCEED) return -1;
  s->pos = offset;
  return 1;
}

int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n) {
  plat_verdict v = ask(PLAT_STREAM_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  int32_t want = shortened(n, v), got = 0;
  while (got < want) {  // a stream read fills what it can, like fread
    off_t in = s->pos - s->window_start;
    if (s->window_len > 0 && in >= 0 && in < s->window_len) {
      int32_t take = std::min(want - got, static_cast<int32_t>(s->window_len - in));
      std::memcpy(p + got, s->window + in, static_cast<size_t>(take));
      got += take;
      s->pos += take;
      continue;
    }
    if (want - got >= PLAT_WINDOW) {  // too big for the window: straight into the caller's bytes
      ssize_t r = ::pread(s->fd, p + got, static_cast<size_t>(want - got), s->pos);
      if (r < 0) return got > 0 ? got : -1;
      if (r == 0) break;
      got += static_cast<int32_t>(r);
      s->pos += r;
      continue;
    }
    size_t fill = static_cast<size_t>(std::max(want - got, PLAT_WINDOW_FILL));
    ssize_t r = ::pread(s->fd, s->window, fill, s->pos);
    if (r < 0) return got > 0 ? got : -1;
    if (r == 0) break;
    s->window_start = s->pos;
    s->window_len = static_cast<int32_t>(r);
  }
  return got;
}

void plat_stream_close(plat_stream* s) {
  if (!s) return;
  ::close(s->fd);
  std::free(s);
}

void plat_write_out(const char* text, size_t n) {
  if (g_out) {
    g_out(text, n, g_out_ctx);
    return;
  }
  std::fwrite(text, 1, n, stdout);
}

void plat_print(const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    plat_write_out(small, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) return;
  va_start(ap, format);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  plat_write_out(big, static_cast<size_t>(n));
  std::free(big);
}

bool plat_out_is_terminal() { return !g_out && ::isatty(1) == 1; }

int16_t plat_flush_out() {
  if (g_out) return g_out_failed ? -1 : 1;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return ok && !g_out_failed ? 1 : -1;
}

void plat_fail_output(bool on) { g_out_failed = on; }

void* plat_alloc(size_t n) {
  if (ask(PLAT_ALLOC) != PLAT_PROCEED) return nullptr;
  return std::malloc(n);
}

void plat_free(void* p) { std::free(p); }

void plat_set_hook(plat_hook_fn hook, void* ctx) {
  g_hook = hook;
  g_hook_ctx = ctx;
}

void plat_set_clock(const plat_time* t, const plat_date* d) {
  g_fixed_clock = t && d;
  if (g_fixed_clock) {
    g_time = *t;
    g_date = *d;
  }
}

void plat_set_output(plat_out_fn out, void* ctx) {
  g_out = out;
  g_out_ctx = ctx;
}

plat_verdict plat_ask(plat_op op) { return ask(op); }
