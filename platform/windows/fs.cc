// Windows implementation of the tools' file-system calls. Paths take '\' and '/' alike.
#include "platform/fs.h"

#include "platform/windows/win.h"

int16_t plat_stat(const char* path, plat_fileinfo* info) {
  *info = plat_fileinfo{0, 0, 0, 0};
  std::wstring wide = plat_win_wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 1 : -1;
  }
  info->exists = 1;
  info->isdir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? 1 : 0;
  // No permission bits here: a read-only file reads as r--r--r--, any other as rw-rw-rw-.
  info->mode = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444u : 0666u;
  if (info->isdir) info->mode |= 0111u;
  info->size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return 1;
}

namespace {
DWORD g_fs_error = 0;
}  // namespace

int16_t plat_mkdir(const char* path) {
  std::wstring wide = plat_win_wide(path);
  if (!wide.empty() && ::CreateDirectoryW(wide.c_str(), nullptr)) return 1;
  g_fs_error = wide.empty() ? ERROR_INVALID_NAME : ::GetLastError();
  return -1;
}

const char* plat_fs_error() {
  return plat_win_error_text(g_fs_error);
}

int16_t plat_rename(const char* from, const char* to) {
  std::wstring f = plat_win_wide(from), t = plat_win_wide(to);
  if (f.empty() || t.empty()) return -1;
  return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 1
             : -1;
}

int16_t plat_unlink(const char* path) {
  std::wstring wide = plat_win_wide(path);
  return !wide.empty() && ::DeleteFileW(wide.c_str()) ? 1 : -1;
}

// A directory has no flush of its own here: a rename written through (MOVEFILE_WRITE_THROUGH)
// is on the disk when it returns. What is checked is that the directory is there.
int16_t plat_sync_dir(const char* path) {
  std::wstring wide = plat_win_wide(path);
  DWORD attrs = wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 1 : -1;
}

std::string plat_path_in(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return last == '\\' || last == '/' || (dir.size() == 2 && last == ':') ? dir + name
                                                                         : dir + "\\" + name;
}
