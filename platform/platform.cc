// POSIX implementation of the platform layer, with the test seam.
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

plat_hook_fn g_hook = nullptr;
void* g_hook_ctx = nullptr;

bool g_fixed_clock = false;
plat_time g_time;
plat_date g_date;

plat_out_fn g_out = nullptr;
void* g_out_ctx = nullptr;

plat_verdict ask(plat_op op) { return g_hook ? g_hook(op, g_hook_ctx) : PLAT_PROCEED; }

int32_t shortened(int32_t n, plat_verdict v) { return v == PLAT_SHORT ? n / 2 : n; }

bool local_now(std::tm* out) {
  std::time_t now = std::time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

}  // namespace

struct plat_stream {
  int fd;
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

int16_t plat_open(const char* path) {
  if (ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {  // the handle must fit the 16-bit field that records it
    ::close(fd);
    return -1;
  }
  return static_cast<int16_t>(fd);
}

int32_t plat_seek(int16_t fd, int32_t offset) {
  if (offset < 0 || ask(PLAT_SEEK) != PLAT_PROCEED) return -1;
  off_t r = ::lseek(fd, offset, SEEK_SET);
  return r < 0 || r > INT32_MAX ? -1 : static_cast<int32_t>(r);
}

int32_t plat_read(int16_t fd, void* buf, int32_t n) {
  plat_verdict v = ask(PLAT_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  ssize_t r = ::read(fd, buf, static_cast<size_t>(shortened(n, v)));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t plat_write(int16_t fd, const void* buf, int32_t n) {
  plat_verdict v = ask(PLAT_WRITE);
  if (v == PLAT_FAIL || n < 0) return -1;
  ssize_t r = ::write(fd, buf, static_cast<size_t>(shortened(n, v)));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int16_t plat_commit(int16_t fd) {
  if (ask(PLAT_COMMIT) != PLAT_PROCEED) return -1;
  return ::fsync(fd) == 0 ? 1 : -1;
}

int16_t plat_close(int16_t fd) {
  if (ask(PLAT_CLOSE) != PLAT_PROCEED) {
    ::close(fd);  // the handle is gone either way, as after a real failed close
    return -1;
  }
  return ::close(fd) == 0 ? 1 : -1;
}

plat_stream* plat_stream_open(const char* path) {
  if (ask(PLAT_STREAM_OPEN) != PLAT_PROCEED) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* s = static_cast<plat_stream*>(std::malloc(sizeof(plat_stream)));
  if (!s) {
    ::close(fd);
    return nullptr;
  }
  s->fd = fd;
  return s;
}

int16_t plat_stream_seek(plat_stream* s, int32_t offset) {
  if (offset < 0 || ask(PLAT_STREAM_SEEK) != PLAT_PROCEED) return -1;
  return ::lseek(s->fd, offset, SEEK_SET) == offset ? 1 : -1;
}

int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n) {
  plat_verdict v = ask(PLAT_STREAM_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  auto* p = static_cast<char*>(buf);
  int32_t want = shortened(n, v), got = 0;
  while (got < want) {  // a stream read fills what it can, like fread
    ssize_t r = ::read(s->fd, p + got, static_cast<size_t>(want - got));
    if (r < 0) return got > 0 ? got : -1;
    if (r == 0) break;
    got += static_cast<int32_t>(r);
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

void plat_flush_out() {
  if (!g_out) std::fflush(stdout);
}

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
