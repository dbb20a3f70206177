// Windows implementation of the log and the current directory.
//
// The log is opened for appending only (FILE_APPEND_DATA), so that every write lands at the end
// even while another run appends too; a missing log gets the directory's inherited ACL.
#include "platform/append.h"

#include <string>

#include "platform/windows/win.h"

namespace {

DWORD g_append_error = 0;

int16_t failed(DWORD err) {
  g_append_error = err;
  return -1;
}

}  // namespace

int32_t plat_log_open(const char* path) {
  std::wstring wide = plat_win_wide(path);
  if (wide.empty()) return failed(ERROR_INVALID_NAME);
  // A link at the name is opened as itself and refused, never followed.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           PLAT_WIN_SHARE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
  DWORD err;
  if (plat_win_regular(h, &err) != 1) {
    ::CloseHandle(h);
    return failed(err);
  }
  // A second name may be a hard link planted to another file.
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || info.nNumberOfLinks != 1) {
    ::CloseHandle(h);
    g_append_error = ERROR_ACCESS_DENIED;
    return PLAT_LOG_NAMES;
  }
  int16_t slot = plat_win_adopt(h, true);
  return slot < 0 ? failed(ERROR_TOO_MANY_OPEN_FILES) : slot;
}

bool plat_log_is(int32_t log, const char* path) {
  std::wstring wide = plat_win_wide(path);
  if (wide.empty()) return false;
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, PLAT_WIN_SHARE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  bool same = ::GetFileInformationByHandle(h, &a) &&
              ::GetFileInformationByHandle(plat_win_handle(log), &b) &&
              a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
              a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(h);
  return same;
}

int16_t plat_log_write(int32_t log, const char* text, size_t n) {
  // The line ends in CR LF, as the console's lines do here.
  std::string line(text, n);
  if (!line.empty() && line.back() == '\n' && (line.size() < 2 || line[line.size() - 2] != '\r'))
    line.insert(line.size() - 1, 1, '\r');
  DWORD put = 0;
  if (!::WriteFile(plat_win_handle(log), line.data(), static_cast<DWORD>(line.size()), &put,
                   nullptr))
    return failed(::GetLastError());
  if (put != line.size()) return failed(ERROR_DISK_FULL);  // a line is never left half-written
  return 1;
}

int16_t plat_log_close(int32_t log) {
  return plat_win_release(log) == 1 ? 1 : failed(::GetLastError());
}

const char* plat_append_error() {
  return plat_win_error_text(g_append_error);
}

int16_t plat_current_dir(char* out, size_t room) {
  wchar_t wide[PLAT_WIN_PATH_ROOM];
  DWORD n = ::GetCurrentDirectoryW(PLAT_WIN_PATH_ROOM, wide);
  if (n == 0 || n >= PLAT_WIN_PATH_ROOM)
    return failed(n == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW);
  return plat_win_utf8(wide, out, room) ? 1 : failed(ERROR_BUFFER_OVERFLOW);
}
