// POSIX implementation of the data stream: a read-only file mapped into memory where the system
// can, so that a record costs a copy and no system call; elsewhere read through a window of
// PLAT_WINDOW bytes, so that a record's length word and body come in one call.
//
// A mapped file that shrinks under the reader would end it with SIGBUS on the first page past
// the new end. Copies out of the mapping run under a handler that turns that into a failed read,
// and plat_stream_intact tells the caller that the file is no longer what it was.
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/walk.h"
#include "platform/seam.h"
#include "platform/window.h"

namespace {

// The copy out of a mapping that is under way, for the SIGBUS handler.
thread_local sigjmp_buf* volatile g_copy_jump = nullptr;
thread_local const uint8_t* volatile g_copy_from = nullptr;
thread_local volatile size_t g_copy_len = 0;
struct sigaction g_old_bus;
bool g_bus_installed = false;

void on_bus(int sig, siginfo_t* info, void* context) {
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (g_copy_jump && at >= g_copy_from && at < g_copy_from + g_copy_len)
    siglongjmp(*g_copy_jump, 1);
  // Not ours: as the process would have without this handler.
  if (g_old_bus.sa_flags & SA_SIGINFO) {
    g_old_bus.sa_sigaction(sig, info, context);
    return;
  }
  ::sigaction(SIGBUS, &g_old_bus, nullptr);
  ::raise(sig);
}

bool install_bus_handler() {
  if (g_bus_installed) return true;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // not blocked after the jump out of the handler
  ::sigemptyset(&sa.sa_mask);
  g_bus_installed = ::sigaction(SIGBUS, &sa, &g_old_bus) == 0;
  return g_bus_installed;
}

// Copies n bytes out of the mapping; false when the pages are gone (the file shrank).
bool copy_mapped(uint8_t* to, const uint8_t* from, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    g_copy_jump = nullptr;
    return false;
  }
  g_copy_from = from;
  g_copy_len = n;
  g_copy_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler sees the three set
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_copy_jump = nullptr;
  return true;
}

// A positioned read of the descriptor file points at: the count, 0 at the end, -1.
int32_t read_at(void* file, void* buf, int32_t n, int64_t at) {
  for (;;) {
    ssize_t r = ::pread(*static_cast<int*>(file), buf, static_cast<size_t>(n), at);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<int32_t>(r);
  }
}

}  // namespace

struct plat_stream {
  int fd;
  off_t pos;           // where the next read starts
  off_t size;          // the file's size when it was opened
  const uint8_t* map;  // the whole file mapped, or null
  bool faulted;        // a read found pages of the mapping gone
  plat_window window;  // reads where the file is not mapped
};

namespace {
int g_stream_errno = 0;

plat_stream* stream_failed(int err) {
  g_stream_errno = err;
  return nullptr;
}
}  // namespace

const char* plat_stream_error() {
  return std::strerror(g_stream_errno);
}

plat_stream* plat_stream_open(const char* path) {
  if (plat_ask(PLAT_STREAM_OPEN) != PLAT_PROCEED) return stream_failed(EACCES);
  // Walked from a descriptor under the rule for links, and opened without blocking, so that a
  // FIFO or a device is refused before anything waits on it.
  int dir = -1;
  char name[NAME_MAX + 1];
  if (plat_walk_parent(path, &dir, name, sizeof name, true) != PLAT_WALK_OK)
    return stream_failed(errno);
  int fd = plat_open_regular(dir, name, O_RDONLY);
  int keep = errno;
  ::close(dir);
  if (fd < 0) return stream_failed(keep);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    keep = errno;
    ::close(fd);
    return stream_failed(keep);
  }
  auto* s = static_cast<plat_stream*>(std::malloc(sizeof(plat_stream)));
  if (!s) {
    ::close(fd);
    return stream_failed(ENOMEM);
  }
  s->fd = fd;
  s->pos = 0;
  s->size = st.st_size;
  s->map = nullptr;
  s->faulted = false;
  s->window.start = 0;
  s->window.len = 0;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= SIZE_MAX && install_bus_handler()) {
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) s->map = static_cast<const uint8_t*>(m);
  }
  return s;
}

int16_t plat_stream_seek(plat_stream* s, int32_t offset) {
  if (offset < 0 || plat_ask(PLAT_STREAM_SEEK) != PLAT_PROCEED) return -1;
  s->pos = offset;
  return 1;
}

int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n) {
  plat_verdict v = plat_ask(PLAT_STREAM_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  int32_t want = plat_shortened(n, v);
  if (s->map) {
    if (s->pos >= s->size) return 0;
    const off_t left = s->size - s->pos;
    const auto take = static_cast<int32_t>(left < want ? left : want);
    if (!copy_mapped(p, s->map + s->pos, static_cast<size_t>(take))) {
      s->faulted = true;
      return -1;
    }
    s->pos += take;
    return take;
  }
  int64_t pos = s->pos;
  int32_t got = plat_window_read(&s->window, &pos, p, want, read_at, &s->fd);
  s->pos = pos;
  return got;
}

void plat_stream_prefetch(plat_stream* s, int32_t offset) {
  // A prefetch never faults, but an address past the mapping is still kept out of it.
  if (s->map && offset >= 0 && offset < s->size) __builtin_prefetch(s->map + offset);
}

bool plat_stream_intact(plat_stream* s) {
  struct stat st;
  return !s->faulted && ::fstat(s->fd, &st) == 0 && st.st_size >= s->size;
}

void plat_stream_close(plat_stream* s) {
  if (!s) return;
  if (s->map) ::munmap(const_cast<uint8_t*>(s->map), static_cast<size_t>(s->size));
  ::close(s->fd);
  std::free(s);
}
