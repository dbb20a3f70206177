// Windows implementation of files by handle: positioned reads and writes, the flush to the disk,
// the close and the file's identity, and the position the tools' sequential calls keep per handle.
//
// A handle is a slot of the table below, which holds the system's HANDLE, whether the file may
// be written through it, and its position. Reads and writes at an offset go through OVERLAPPED
// offsets on synchronous handles, so that no handle moves another's position.
#include <cstring>

#include "platform/windows/win.h"

namespace {

constexpr int16_t PLAT_SLOTS = 1024;

struct slot {
  HANDLE h;
  bool used, writable;
  int64_t position;
};
slot g_slots[PLAT_SLOTS];

bool valid(int32_t fd) {
  return fd >= 0 && fd < PLAT_SLOTS && g_slots[fd].used;
}

OVERLAPPED at_offset(int64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
  return ov;
}

// Reads up to n bytes at offset at: the count, 0 at the end, -1.
int32_t read_at(HANDLE h, void* buf, int32_t n, int64_t at) {
  OVERLAPPED ov = at_offset(at);
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, &ov))
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<int32_t>(got);
}

int32_t write_at(HANDLE h, const void* buf, int32_t n, int64_t at) {
  OVERLAPPED ov = at_offset(at);
  DWORD put = 0;
  if (!::WriteFile(h, buf, static_cast<DWORD>(n), &put, &ov)) return -1;
  return static_cast<int32_t>(put);
}

}  // namespace

int16_t plat_win_adopt(HANDLE h, bool writable) {
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return -1;
  for (int16_t i = 0; i < PLAT_SLOTS; ++i) {
    if (g_slots[i].used) continue;
    g_slots[i] = slot{h, true, writable, 0};
    return i;
  }
  ::CloseHandle(h);
  ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return -1;
}

HANDLE plat_win_handle(int32_t fd) {
  return valid(fd) ? g_slots[fd].h : INVALID_HANDLE_VALUE;
}

int16_t plat_win_release(int32_t fd) {
  if (!valid(fd)) return -1;
  g_slots[fd].used = false;
  return ::CloseHandle(g_slots[fd].h) ? 1 : -1;
}

int16_t plat_win_regular(HANDLE h, DWORD* err) {
  *err = ERROR_BAD_FILE_TYPE;
  if (::GetFileType(h) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    *err = ::GetLastError();
    return -1;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    *err = ERROR_DIRECTORY;
    return 0;
  }
  return info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? 0 : 1;
}

int16_t plat_open(const char* path) {
  if (plat_ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  std::wstring wide = plat_win_wide(path);
  if (wide.empty()) return -1;
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, PLAT_WIN_SHARE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD err;
  if (plat_win_regular(h, &err) != 1) {
    ::CloseHandle(h);
    ::SetLastError(err);
    return -1;
  }
  return plat_win_adopt(h, true);
}

int16_t plat_dup(int32_t fd) {
  if (plat_ask(PLAT_OPEN) != PLAT_PROCEED || !valid(fd)) return -1;
  HANDLE self = ::GetCurrentProcess(), copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(self, g_slots[fd].h, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return -1;
  return plat_win_adopt(copy, g_slots[fd].writable);
}

bool plat_writable(int16_t fd) {
  return valid(fd) && g_slots[fd].writable;
}

int32_t plat_pread(int16_t fd, void* buf, int32_t n, int64_t at) {
  plat_verdict v = plat_ask(PLAT_READ);
  if (v == PLAT_FAIL || n < 0 || at < 0 || !valid(fd)) return -1;
  return read_at(g_slots[fd].h, buf, plat_shortened(n, v), at);
}

int32_t plat_pwrite(int16_t fd, const void* buf, int32_t n, int64_t at) {
  plat_verdict v = plat_ask(PLAT_WRITE);
  if (v == PLAT_FAIL || n < 0 || at < 0 || !valid(fd)) return -1;
  return write_at(g_slots[fd].h, buf, plat_shortened(n, v), at);
}

// The system has no gathered write for ordinary files: the parts are gathered here into runs of
// up to PLAT_GATHER bytes, each written in one call.
int64_t plat_pwrite_parts(int16_t fd, const plat_part* parts, int16_t count, int64_t at) {
  constexpr int16_t PLAT_PARTS = 64;
  constexpr int32_t PLAT_GATHER = 65536;
  static uint8_t run[PLAT_GATHER];
  if (count < 0 || count > PLAT_PARTS || at < 0 || !valid(fd)) return -1;
  if (plat_ask(PLAT_WRITEBACK) != PLAT_PROCEED) return -1;
  int64_t written = 0;
  int16_t i = 0;
  int32_t offset_in_part = 0;
  while (i < count) {
    int32_t filled = 0;
    const uint8_t* direct = nullptr;
    if (offset_in_part == 0 && parts[i].n >= PLAT_GATHER) {
      direct = static_cast<const uint8_t*>(parts[i].bytes);  // a large part goes as it is
      filled = parts[i].n;
      ++i;
    } else {
      while (i < count && filled < PLAT_GATHER) {
        int32_t take = parts[i].n - offset_in_part;
        if (take > PLAT_GATHER - filled) take = PLAT_GATHER - filled;
        std::memcpy(run + filled, static_cast<const uint8_t*>(parts[i].bytes) + offset_in_part,
                    static_cast<size_t>(take));
        filled += take;
        offset_in_part += take;
        if (offset_in_part == parts[i].n) {
          ++i;
          offset_in_part = 0;
        }
      }
    }
    const uint8_t* from = direct ? direct : run;
    for (int32_t done = 0; done < filled;) {
      int32_t r = write_at(g_slots[fd].h, from + done, filled - done, at + written);
      if (r <= 0) return written > 0 ? written : -1;
      done += r;
      written += r;
    }
  }
  return written;
}

int16_t plat_commit(int16_t fd) {
  if (plat_ask(PLAT_COMMIT) != PLAT_PROCEED || !valid(fd)) return -1;
  if (!g_slots[fd].writable) return 1;  // nothing written through it; the system flushes by writer
  return ::FlushFileBuffers(g_slots[fd].h) ? 1 : -1;
}

// The system writes cached data on its own schedule; FlushFileBuffers at the commit waits for it.
int16_t plat_start_writeback(int16_t fd) {
  if (plat_ask(PLAT_WRITEBACK) != PLAT_PROCEED || !valid(fd)) return -1;
  return 1;
}

int16_t plat_close(int16_t fd) {
  if (!valid(fd)) return -1;
  if (plat_ask(PLAT_CLOSE) != PLAT_PROCEED) {
    plat_win_release(fd);  // the handle is gone either way, as after a real failed close
    return -1;
  }
  return plat_win_release(fd);
}

int16_t plat_identify(int16_t fd, plat_file_id* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!valid(fd) || !::GetFileInformationByHandle(g_slots[fd].h, &info)) return -1;
  id->device = info.dwVolumeSerialNumber;
  id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 1;
}

int32_t plat_seek(int16_t fd, int32_t offset) {
  if (offset < 0 || plat_ask(PLAT_SEEK) != PLAT_PROCEED || !valid(fd)) return -1;
  g_slots[fd].position = offset;
  return offset;
}

int32_t plat_read(int16_t fd, void* buf, int32_t n) {
  if (!valid(fd)) return -1;
  int32_t r = plat_pread(fd, buf, n, g_slots[fd].position);
  if (r > 0) g_slots[fd].position += r;
  return r;
}

int32_t plat_write(int16_t fd, const void* buf, int32_t n) {
  if (!valid(fd)) return -1;
  int32_t r = plat_pwrite(fd, buf, n, g_slots[fd].position);
  if (r > 0) g_slots[fd].position += r;
  return r;
}
