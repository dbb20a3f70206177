// The Windows steps of replacing a file (replace_sys.h).
//
// The directory that holds the file is opened first and held, without sharing delete, so that
// neither it nor a directory above it can be renamed or removed while the run works: a path
// built from it names the same place until the end. The file is opened with its name as a link
// (FILE_FLAG_OPEN_REPARSE_POINT) and anything but a plain file on a disk is refused, symbolic
// links and junctions among them. The working file is made with CREATE_NEW, which never opens
// anything that stands at the name. Its identity (volume serial number and file index) is
// compared before it is renamed, and it is removed through its own handle.
//
// The lock is a byte-range lock (LockFileEx) on one byte far past the end of any index, so that
// it excludes other runs, and a board that takes the same byte, without stopping anyone's reads
// and writes of the index itself. It ends with the handle.
//
// The rename is done by handle with POSIX semantics where the system has them (an atomic
// replacement while other handles, the lock's among them, stay open on the old file). Elsewhere
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) does it; it cannot replace a
// file that is open, so the run's own handle on the old file, and with it the lock, is let go
// right before that rename. A file that another process holds open then stops the rename, and
// the old file stays as it was. There is no exchange of names, no mode and no switch of rights.
#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/replace_sys.h"
// <aclapi.h> needs <windows.h>, which win.h brings, before it.
// clang-format off
#include "platform/windows/win.h"
#include <aclapi.h>
// clang-format on

namespace {

int16_t failed(DWORD err, int16_t result) {
  return plat_sys_failed(err, result);
}

// Where the lock's byte stands: past the largest index (item offsets are 32-bit) by far.
constexpr DWORD PLAT_LOCK_HIGH = 0x40000000u;  // offset 2^62

HANDLE handle_of(int32_t slot) {
  return plat_win_handle(slot);
}

bool stamp_of(HANDLE h, plat_stamp* out, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  out->dev = info.dwVolumeSerialNumber;
  out->ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // In 100-nanosecond units since 1601; compared, never shown.
  out->mtime_ns =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime) *
      100;
  FILE_BASIC_INFO basic;
  out->ctime_ns = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                      ? static_cast<int64_t>(basic.ChangeTime.QuadPart) * 100
                      : 0;
  if (attributes) *attributes = info.dwFileAttributes;
  return true;
}

bool same_file(const plat_stamp& a, const plat_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// What stands at a path now, never following a link: 1 with its identity, 0 nothing, -1.
int16_t identity_at(const std::wstring& path, plat_stamp* id) {
  HANDLE h =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, PLAT_WIN_SHARE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0;
    return failed(err, -1);
  }
  bool ok = stamp_of(h, id);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  return ok ? 1 : failed(err, -1);
}

// The path of a name in the target's directory, as the system takes it.
std::wstring path_in(const plat_target* t, const char* name) {
  char joined[PLAT_PATH_ROOM];
  plat_join_path(t->dir_path, name, joined, sizeof joined);
  return plat_win_wide(joined);
}

// Gives the working file the original's DACL (inherited entries are taken from the directory
// again, as for any file made there) and its hidden, system and not-indexed attributes. The
// owner is not given: the working file belongs to whoever runs, as every file one makes does. A
// file system without ACLs has nothing to copy.
int16_t copy_security(HANDLE from, HANDLE to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd);
  if (err == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
    err = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
  }
  if (err != ERROR_SUCCESS && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION &&
      err != ERROR_CALL_NOT_IMPLEMENTED)
    return failed(err, -1);
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic)) return 1;
  DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((basic.FileAttributes & keep) == 0) return 1;
  FILE_BASIC_INFO given{};  // zero times: left as they are
  given.FileAttributes = (basic.FileAttributes & keep) | FILE_ATTRIBUTE_ARCHIVE;
  return ::SetFileInformationByHandle(to, FileBasicInfo, &given, sizeof given)
             ? 1
             : failed(::GetLastError(), -1);
}

// Removes whatever stands at the path, never following it: a file, a link, an empty directory.
// 1 when nothing is there now.
int16_t remove_name(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return 1;
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return 1;
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::RemoveDirectoryW(path.c_str())) return 1;
    err = ::GetLastError();  // a directory with something in it stops the run
  }
  return failed(err, -1);
}

// FileRenameInfoEx (Windows 10, 1607 on), which the headers name only for builds that need it.
constexpr FILE_INFO_BY_HANDLE_CLASS PLAT_RENAME_INFO_EX =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The layout it takes: flags in place of the older ReplaceIfExists byte.
struct rename_info {
  DWORD flags;
  HANDLE root;
  DWORD length;  // of the name, in bytes
  WCHAR name[PLAT_WIN_PATH_ROOM];
};

// Renames the open file to the path, replacing what stands there when replace is set, with POSIX
// semantics: 1 done; 0 the system has no such rename here; -1 failed.
int16_t rename_by_handle(HANDLE h, const std::wstring& to, bool replace) {
  static rename_info info;
  if (to.size() >= PLAT_WIN_PATH_ROOM) return failed(ERROR_FILENAME_EXCED_RANGE, -1);
  info.flags =
      FILE_RENAME_FLAG_POSIX_SEMANTICS | (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
  info.root = nullptr;
  info.length = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::memcpy(info.name, to.c_str(), (to.size() + 1) * sizeof(WCHAR));
  if (::SetFileInformationByHandle(h, PLAT_RENAME_INFO_EX, &info, sizeof info)) return 1;
  DWORD err = ::GetLastError();
  if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
      err == ERROR_INVALID_FUNCTION || err == ERROR_CALL_NOT_IMPLEMENTED)
    return 0;
  return failed(err, -1);
}

OVERLAPPED at_offset(int64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
  return ov;
}

}  // namespace

const plat_sys_traits plat_sys_system = {false, false, false};

uint32_t plat_sys_code(plat_sys_reason reason) {
  switch (reason) {
    case PLAT_SYS_DENIED:
      return ERROR_ACCESS_DENIED;
    case PLAT_SYS_BUSY:
      return ERROR_LOCK_VIOLATION;
    case PLAT_SYS_NOT_PERMITTED:
      return ERROR_PRIVILEGE_NOT_HELD;
    case PLAT_SYS_FULL:
      return ERROR_DISK_FULL;
    case PLAT_SYS_IO:
      return ERROR_IO_DEVICE;
    case PLAT_SYS_SHRANK:
      return ERROR_HANDLE_EOF;
    case PLAT_SYS_TOO_LONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case PLAT_SYS_NOT_THE_FILE:
      return ERROR_FILE_EXISTS;
    case PLAT_SYS_MISSING:
      return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_IO_DEVICE;
}

const char* plat_sys_error_text(uint32_t code) {
  return plat_win_error_text(code);
}

int64_t plat_sys_now_ms() {
  return static_cast<int64_t>(::GetTickCount64());
}

void plat_sys_pause_ms(int32_t ms) {
  ::Sleep(static_cast<DWORD>(ms));
}

int16_t plat_sys_open_dir(plat_target* t, const char* path) {
  char given[PLAT_PATH_ROOM];
  if (!plat_split_path(path, given, sizeof given, t->name, sizeof t->name))
    return failed(ERROR_FILENAME_EXCED_RANGE, PLAT_T_OPEN);
  // From here on the directory is named by its full path, which stays its own while it is held.
  wchar_t full[PLAT_WIN_PATH_ROOM];
  std::wstring wide_dir = plat_win_wide(given);
  DWORD n = ::GetFullPathNameW(wide_dir.c_str(), PLAT_WIN_PATH_ROOM, full, nullptr);
  if (n == 0 || n >= PLAT_WIN_PATH_ROOM)
    return failed(n == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE, PLAT_T_OPEN);
  if (!plat_win_utf8(full, t->dir_path, sizeof t->dir_path))
    return failed(ERROR_FILENAME_EXCED_RANGE, PLAT_T_OPEN);
  HANDLE dir = ::CreateFileW(full, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return failed(::GetLastError(), PLAT_T_OPEN);
  t->dir = plat_win_adopt(dir, false);
  if (t->dir < 0) return failed(ERROR_TOO_MANY_OPEN_FILES, PLAT_T_OPEN);
  return PLAT_T_OK;
}

// Windows has no switch to another account's rights: a run works with its own.
int16_t plat_sys_take_rights(plat_target*) {
  return 0;
}

const char* plat_rights_note() {
  return "";
}

// The file's name is opened as itself: a link there is refused, never followed.
int16_t plat_sys_follow_links(plat_target*, int32_t) {
  return PLAT_T_OK;
}

int16_t plat_sys_open_file(plat_target* t) {
  std::wstring file = path_in(t, t->name);
  DWORD access = GENERIC_READ | READ_CONTROL | (t->writing ? GENERIC_WRITE : 0);
  HANDLE h = ::CreateFileW(file.c_str(), access, PLAT_WIN_SHARE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return PLAT_SYS_ABSENT;
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
      return failed(err, PLAT_SYS_IN_USE);
    DWORD attrs = ::GetFileAttributesW(file.c_str());
    bool is_dir = err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
                  (attrs & FILE_ATTRIBUTE_DIRECTORY);
    return is_dir ? failed(ERROR_DIRECTORY, PLAT_T_SPECIAL) : failed(err, PLAT_T_OPEN);
  }
  DWORD err;
  int16_t regular = plat_win_regular(h, &err);
  if (regular != 1) {
    ::CloseHandle(h);
    return failed(err, regular == 0 ? PLAT_T_SPECIAL : PLAT_T_OPEN);
  }
  t->fd = plat_win_adopt(h, false);  // never written through: plat_writable says no
  if (t->fd < 0) return failed(ERROR_TOO_MANY_OPEN_FILES, PLAT_T_OPEN);
  return PLAT_SYS_OPENED;
}

int16_t plat_sys_lock(int32_t fd, bool exclusive, bool wait) {
  OVERLAPPED ov{};
  ov.OffsetHigh = PLAT_LOCK_HIGH;
  DWORD how = (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY) | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(handle_of(fd), how, 0, 1, 0, &ov)) return 1;
  DWORD err = ::GetLastError();
  return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? 0 : failed(err, -1);
}

int16_t plat_sys_unlock(int32_t fd) {
  OVERLAPPED ov{};
  ov.OffsetHigh = PLAT_LOCK_HIGH;
  ::UnlockFileEx(handle_of(fd), 0, 1, 0, &ov);
  return 1;
}

int16_t plat_sys_fd_stamp(int32_t fd, plat_stamp* stamp, uint32_t* mode) {
  DWORD attributes = 0;
  if (!stamp_of(handle_of(fd), stamp, &attributes)) return failed(::GetLastError(), -1);
  *mode = attributes & FILE_ATTRIBUTE_READONLY ? 0444u : 0666u;  // no mode bits here
  return 1;
}

int16_t plat_sys_name_stamp(const plat_target* t, const char* name, plat_stamp* stamp) {
  return identity_at(path_in(t, name), stamp);
}

// Where the directory takes no new files, making the working file says so (access denied).
int16_t plat_sys_clear_work_name(plat_target* t) {
  return remove_name(plat_win_wide(t->work_path));
}

// The rename here leaves no old file behind to keep.
int16_t plat_sys_keep(const plat_target*, const char*, const plat_stamp&, const char*) {
  return -1;
}

int16_t plat_sys_make_private(plat_target*) {
  return 0;  // the named working copy serves
}

int16_t plat_sys_make_work(plat_target* t) {
  std::wstring work = plat_win_wide(t->work_path);
  HANDLE h =
      ::CreateFileW(work.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                    PLAT_WIN_SHARE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return failed(err, err == ERROR_ACCESS_DENIED ? -4 : -1);
  }
  if (!stamp_of(h, &t->work_id)) {
    DWORD keep = ::GetLastError();
    ::CloseHandle(h);
    ::DeleteFileW(work.c_str());  // made just now, under the lock
    return failed(keep, -1);
  }
  t->work = plat_win_adopt(h, true);
  if (t->work < 0) {
    ::DeleteFileW(work.c_str());
    return failed(ERROR_TOO_MANY_OPEN_FILES, -1);
  }
  return 1;
}

int16_t plat_sys_give_owner(plat_target* t) {
  if (t->fd < 0) {  // a file made anew: the directory's inherited ACL, as any new file there
    t->mode = 0666;
    return 1;
  }
  if (copy_security(handle_of(t->fd), handle_of(t->work)) != 1) return -2;
  if (!stamp_of(handle_of(t->fd), &t->stamp)) return failed(::GetLastError(), -3);
  return 1;
}

// No mode bits: a read-only index is refused for changing when it is opened.
int16_t plat_sys_give_mode(plat_target*) {
  return 0;
}

int64_t plat_sys_copy_range(int32_t, int32_t, int64_t, int64_t) {
  return PLAT_SYS_NO_FORM;
}

int64_t plat_sys_read_at(int32_t fd, char* buf, int64_t n, int64_t at) {
  OVERLAPPED ov = at_offset(at);
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), buf, static_cast<DWORD>(n), &got, &ov) &&
      ::GetLastError() != ERROR_HANDLE_EOF)
    return failed(::GetLastError(), -1);
  return got;
}

int64_t plat_sys_write_at(int32_t fd, const char* buf, int64_t n, int64_t at) {
  OVERLAPPED ov = at_offset(at);
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), buf, static_cast<DWORD>(n), &put, &ov))
    return failed(::GetLastError(), -1);
  return put;
}

int16_t plat_sys_sync(int32_t fd) {
  return ::FlushFileBuffers(handle_of(fd)) ? 1 : failed(::GetLastError(), -1);
}

// No exchange of two names in one step here.
int16_t plat_sys_exchange(plat_target*) {
  return 0;
}

// There is no flush of a directory: renamed by handle, the file's metadata goes to the disk with
// a flush of the file; a rename written through is there already.
int16_t plat_sys_rename(plat_target* t, bool replace) {
  std::wstring to = path_in(t, t->name);
  // The file about to be replaced is kept by a second name made first: no rename here leaves the
  // old file behind to be renamed afterwards.
  if (replace && t->keep_name[0]) {
    std::wstring keep = path_in(t, t->keep_name);
    ::DeleteFileW(keep.c_str());
    t->kept = ::CreateHardLinkW(keep.c_str(), to.c_str(), nullptr) != 0;
  }
  int16_t renamed = rename_by_handle(handle_of(t->work), to, replace);
  if (renamed < 0) return -1;
  if (renamed == 1) {
    if (::FlushFileBuffers(handle_of(t->work))) return PLAT_SYS_ON_DISK;
    return failed(::GetLastError(), PLAT_SYS_NOT_ON_DISK);
  }
  if (replace) {  // the system will not replace a file open anywhere, here included
    plat_sys_unlock(t->fd);
    plat_sys_close(&t->fd);
  }
  DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(plat_win_wide(t->work_path).c_str(), to.c_str(), how))
    return failed(::GetLastError(), -1);
  return PLAT_SYS_ON_DISK;
}

// The file is removed through its own handle, so that only that file can go, whatever its name
// stands for now.
void plat_sys_remove_if(const plat_target*, const char*, const plat_stamp&, int32_t fd) {
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &gone, sizeof gone);
}

// Never asked for: every rename here puts its names on the disk itself (plat_sys_rename).
int16_t plat_sys_sync_names(plat_target*) {
  return 1;
}

int16_t plat_sys_dup(int32_t fd) {
  return fd < 0 ? -1 : plat_dup(fd);
}

void plat_sys_close(int32_t* fd) {
  if (*fd >= 0) plat_win_release(*fd);
  *fd = -1;
}

int16_t plat_create_new(const char* path) {
  std::wstring wide = plat_win_wide(path);
  if (wide.empty()) return failed(ERROR_INVALID_NAME, -1);
  // CREATE_NEW opens nothing that stands at the name, a link included.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, PLAT_WIN_SHARE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError(), -1);
  int16_t slot = plat_win_adopt(h, true);
  return slot < 0 ? failed(ERROR_TOO_MANY_OPEN_FILES, -1) : slot;
}

int16_t plat_open_locked(const char* path) {
  for (int tries = 0; tries < 32; ++tries) {
    int16_t fd = plat_open(path);
    if (fd < 0) return -1;
    plat_stamp held, at_name;
    bool locked = plat_sys_lock(fd, true, true) == 1;
    bool same = locked && stamp_of(handle_of(fd), &held) &&
                identity_at(plat_win_wide(path), &at_name) == 1 && same_file(held, at_name);
    if (same) return fd;
    plat_close(fd);
    if (!locked) return -1;
    // A run that held the lock put a new file in place meanwhile: lock that one.
  }
  return -1;
}
