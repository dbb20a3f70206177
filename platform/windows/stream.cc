// Windows implementation of the data stream: a read-only file read through a window of
// PLAT_WINDOW bytes, so that a record's length word and body come in one call. Reads are
// positioned (OVERLAPPED offsets); the handle's own position is never used. The size at the open
// is kept, so that a file that shrank under the reader is told apart.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/window.h"
#include "platform/windows/win.h"

namespace {

// Reads up to n bytes at offset at: the count, 0 at the end, -1.
int32_t read_at(void* file, void* buf, int32_t n, int64_t at) {
  HANDLE h = static_cast<HANDLE>(file);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, &ov))
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<int32_t>(got);
}

}  // namespace

struct plat_stream {
  HANDLE h;
  int64_t pos;   // where the next read starts
  int64_t size;  // the file's size when it was opened
  plat_window window;
};

namespace {
DWORD g_stream_error = 0;
}  // namespace

const char* plat_stream_error() {
  return plat_win_error_text(g_stream_error);
}

plat_stream* plat_stream_open(const char* path) {
  g_stream_error = ERROR_ACCESS_DENIED;
  if (plat_ask(PLAT_STREAM_OPEN) != PLAT_PROCEED) return nullptr;
  std::wstring wide = plat_win_wide(path);
  if (wide.empty()) return nullptr;
  // A device, a pipe or a directory is refused before anything reads from it.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, PLAT_WIN_SHARE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    g_stream_error = ::GetLastError();
    return nullptr;
  }
  DWORD err;
  if (plat_win_regular(h, &err) != 1) {
    ::CloseHandle(h);
    ::SetLastError(err);
    g_stream_error = err;
    return nullptr;
  }
  LARGE_INTEGER size;
  auto* s = ::GetFileSizeEx(h, &size) ? static_cast<plat_stream*>(std::malloc(sizeof(plat_stream)))
                                      : nullptr;
  if (!s) {
    ::CloseHandle(h);
    return nullptr;
  }
  s->h = h;
  s->pos = 0;
  s->size = size.QuadPart;
  s->window.start = 0;
  s->window.len = 0;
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
  return plat_window_read(&s->window, &s->pos, p, want, read_at, s->h);
}

// The file is read through a window, not mapped: there is nothing to fetch ahead.
void plat_stream_prefetch(plat_stream*, int32_t) {}

bool plat_stream_intact(plat_stream* s) {
  LARGE_INTEGER now;
  return ::GetFileSizeEx(s->h, &now) && now.QuadPart >= s->size;
}

void plat_stream_close(plat_stream* s) {
  if (!s) return;
  ::CloseHandle(s->h);
  std::free(s);
}
