// POSIX implementation of the data stream: a read-only file read through a window of
// PLAT_WINDOW bytes, so that a record's length word and body come in one call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/seam.h"

namespace {

constexpr int32_t PLAT_WINDOW = 4096;  // holds a length word and the longest examined body
constexpr int32_t PLAT_WINDOW_FILL = 512;  // read at least this much: most records are smaller

}  // namespace

struct plat_stream {
  int fd;
  off_t pos;           // where the next read starts
  off_t window_start;  // file offset of window[0]
  int32_t window_len;  // bytes held; 0 when empty
  uint8_t window[PLAT_WINDOW];
};

plat_stream* plat_stream_open(const char* path) {
  if (plat_ask(PLAT_STREAM_OPEN) != PLAT_PROCEED) return nullptr;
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
  if (offset < 0 || plat_ask(PLAT_STREAM_SEEK) != PLAT_PROCEED) return -1;
  s->pos = offset;
  return 1;
}

int32_t plat_stream_read(plat_stream* s, void* buf, int32_t n) {
  plat_verdict v = plat_ask(PLAT_STREAM_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  int32_t want = plat_shortened(n, v), got = 0;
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
