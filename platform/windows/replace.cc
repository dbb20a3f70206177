// Windows implementation of replacing a file safely, with its seam.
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
// the old file stays as it was.
#include "platform/replace.h"

#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/seam.h"
// <aclapi.h> needs <windows.h>, which win.h brings, before it.
// clang-format off
#include "platform/windows/win.h"
#include <aclapi.h>
// clang-format on

namespace {

DWORD g_file_error = 0;

// Where the lock's byte stands: past the largest index (item offsets are 32-bit) by far.
constexpr DWORD PLAT_LOCK_HIGH = 0x40000000u;  // offset 2^62

// The error a failure made on purpose by the seam stands for.
DWORD simulated_error(plat_file_op op) {
  switch (op) {
    case PLAT_FILE_OPEN:
      return ERROR_ACCESS_DENIED;
    case PLAT_FILE_LOCK:
      return ERROR_LOCK_VIOLATION;
    case PLAT_FILE_CREATE:
      return ERROR_ACCESS_DENIED;
    case PLAT_FILE_OWNER:
      return ERROR_PRIVILEGE_NOT_HELD;
    case PLAT_FILE_WRITE:
      return ERROR_DISK_FULL;
    default:
      return ERROR_IO_DEVICE;
  }
}

int16_t failed(DWORD err, int16_t result) {
  g_file_error = err;
  return result;
}

int16_t refused(plat_file_op op, int16_t result = -1) {
  return failed(simulated_error(op), result);
}

void release(int32_t* slot) {
  if (*slot >= 0) plat_win_release(*slot);
  *slot = -1;
}

HANDLE handle_of(int32_t slot) {
  return plat_win_handle(slot);
}

bool stamp_of(HANDLE h, plat_stamp* out) {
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
  return true;
}

bool same_file(const plat_stamp& a, const plat_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

bool same_stamp(const plat_stamp& a, const plat_stamp& b) {
  return same_file(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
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

// Takes the lock on t->fd, waiting until wait_ms have passed since start; then makes sure that
// the name still stands for the locked file (a run that held the lock may have renamed a new
// file in). 1 locked; 0 the name now stands for another file (reopen); PLAT_T_BUSY.
int16_t take_lock(plat_target* t, ULONGLONG start, ULONGLONG wait_ms) {
  HANDLE h = handle_of(t->fd);
  for (;;) {
    bool got;
    DWORD err = ERROR_LOCK_VIOLATION;
    if (plat_file_ask(PLAT_FILE_LOCK) != PLAT_PROCEED) {
      got = false;
    } else {
      OVERLAPPED ov{};
      ov.OffsetHigh = PLAT_LOCK_HIGH;
      DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (t->writing ? LOCKFILE_EXCLUSIVE_LOCK : 0);
      got = ::LockFileEx(h, how, 0, 1, 0, &ov) != 0;
      if (!got) err = ::GetLastError();
    }
    if (got) break;
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return failed(err, PLAT_T_OPEN);
    if (::GetTickCount64() - start >= wait_ms) return failed(ERROR_LOCK_VIOLATION, PLAT_T_BUSY);
    ::Sleep(50);
  }
  plat_stamp held, at_name;
  BY_HANDLE_FILE_INFORMATION info;
  if (!stamp_of(h, &held) || !::GetFileInformationByHandle(h, &info))
    return failed(::GetLastError(), PLAT_T_OPEN);
  int16_t found = identity_at(path_in(t, t->name), &at_name);
  if (found < 0) return PLAT_T_OPEN;
  if (found == 0 || !same_file(held, at_name)) return 0;
  t->stamp = held;
  t->mode = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444u : 0666u;  // no mode bits here
  return 1;
}

void unlock(int32_t slot) {
  OVERLAPPED ov{};
  ov.OffsetHigh = PLAT_LOCK_HIGH;
  ::UnlockFileEx(handle_of(slot), 0, 1, 0, &ov);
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

constexpr DWORD COPY_CHUNK = 65536;

// Copies the first size bytes of in to out (the size the file had when it was opened).
int16_t copy_bytes(HANDLE in, HANDLE out, int64_t size) {
  static char chunk[COPY_CHUNK];
  int64_t at = 0;
  while (at < size) {
    DWORD want =
        size - at < static_cast<int64_t>(COPY_CHUNK) ? static_cast<DWORD>(size - at) : COPY_CHUNK;
    plat_verdict v = plat_file_ask(PLAT_FILE_READ);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
    if (v == PLAT_SHORT) want = want / 2 > 0 ? want / 2 : 1;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    DWORD got = 0;
    if (!::ReadFile(in, chunk, want, &got, &ov) && ::GetLastError() != ERROR_HANDLE_EOF)
      return failed(::GetLastError(), -1);
    if (got == 0) return failed(ERROR_HANDLE_EOF, -1);  // the file shrank under the copy
    for (DWORD done = 0; done < got;) {
      v = plat_file_ask(PLAT_FILE_WRITE);
      if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
      DWORD n = v == PLAT_SHORT ? (got - done) / 2 : got - done;
      if (n == 0) return refused(PLAT_FILE_WRITE);
      OVERLAPPED wov{};
      int64_t to = at + done;
      wov.Offset = static_cast<DWORD>(static_cast<uint64_t>(to) & 0xFFFFFFFFu);
      wov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(to) >> 32);
      DWORD put = 0;
      if (!::WriteFile(out, chunk + done, n, &put, &wov)) return failed(::GetLastError(), -1);
      if (put == 0) return failed(ERROR_DISK_FULL, -1);
      done += put;
    }
    at += got;
  }
  return 1;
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

}  // namespace

int16_t plat_target_open(plat_target* t, const char* path, int16_t writing, int32_t wait_seconds) {
  *t = plat_target{};
  t->writing = writing;
  const ULONGLONG start = ::GetTickCount64();
  const ULONGLONG wait_ms = static_cast<ULONGLONG>(wait_seconds < 0 ? 0 : wait_seconds) * 1000;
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

  for (;;) {
    if (plat_file_ask(PLAT_FILE_OPEN) != PLAT_PROCEED) {
      plat_target_close(t);
      return refused(PLAT_FILE_OPEN, PLAT_T_OPEN);
    }
    // The file itself is only ever read; one to be replaced must be one this process may change.
    std::wstring file = path_in(t, t->name);
    DWORD access = GENERIC_READ | READ_CONTROL | (writing ? GENERIC_WRITE : 0);
    HANDLE h = ::CreateFileW(file.c_str(), access, PLAT_WIN_SHARE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND && writing == PLAT_T_CREATE) break;  // made anew
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        // Held open by a program that shares it with nobody: in use, as a held lock is.
        if (::GetTickCount64() - start < wait_ms) {
          ::Sleep(50);
          continue;
        }
        plat_target_close(t);
        return failed(err, PLAT_T_BUSY);
      }
      DWORD attrs = ::GetFileAttributesW(file.c_str());
      bool is_dir = err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
                    (attrs & FILE_ATTRIBUTE_DIRECTORY);
      plat_target_close(t);
      return is_dir ? failed(ERROR_DIRECTORY, PLAT_T_SPECIAL) : failed(err, PLAT_T_OPEN);
    }
    DWORD err;
    int16_t regular = plat_win_regular(h, &err);
    if (regular != 1) {
      ::CloseHandle(h);
      plat_target_close(t);
      return failed(err, regular == 0 ? PLAT_T_SPECIAL : PLAT_T_OPEN);
    }
    t->fd = plat_win_adopt(h, false);  // never written through: plat_writable says no
    if (t->fd < 0) {
      plat_target_close(t);
      return failed(ERROR_TOO_MANY_OPEN_FILES, PLAT_T_OPEN);
    }
    int16_t locked = take_lock(t, start, wait_ms);
    if (locked == 1) break;
    release(&t->fd);
    if (locked != 0) {
      DWORD keep = g_file_error;
      plat_target_close(t);
      return failed(keep, locked);
    }
  }
  return PLAT_T_OK;
}

int16_t plat_target_make_work(plat_target* t, const char* suffix, int16_t copy) {
  size_t len = std::strlen(t->name);
  if (len + std::strlen(suffix) >= sizeof t->work_name)
    return failed(ERROR_FILENAME_EXCED_RANGE, -1);
  std::memcpy(t->work_name, t->name, len);
  std::strcpy(t->work_name + len, suffix);
  plat_join_path(t->dir_path, t->work_name, t->work_path, sizeof t->work_path);
  std::wstring work = plat_win_wide(t->work_path);
  // Only the lock holder gets here, so whatever has the working name was left by a killed run.
  if (remove_name(work) != 1) return -1;

  if (plat_file_ask(PLAT_FILE_CREATE) != PLAT_PROCEED) return refused(PLAT_FILE_CREATE);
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
  if (t->fd < 0) {  // a file made anew: the directory's inherited ACL, as any new file there
    t->mode = 0666;
    return 1;
  }
  int16_t result = 1;
  if (plat_file_ask(PLAT_FILE_OWNER) != PLAT_PROCEED) {
    result = refused(PLAT_FILE_OWNER, -2);
  } else if (copy_security(handle_of(t->fd), handle_of(t->work)) != 1) {
    result = -2;
  } else if (!stamp_of(handle_of(t->fd),
                       &t->stamp)) {  // what is copied is compared before the rename
    result = failed(::GetLastError(), -3);
  } else if (copy && copy_bytes(handle_of(t->fd), handle_of(t->work), t->stamp.size) != 1) {
    result = -3;
  }
  if (result != 1) {
    DWORD keep = g_file_error;
    plat_target_discard(t);
    g_file_error = keep;
  }
  return result;
}

int16_t plat_target_work_handle(plat_target* t) {
  return t->work < 0 ? -1 : plat_dup(t->work);
}

int16_t plat_target_handle(plat_target* t) {
  return t->fd < 0 ? -1 : plat_dup(t->fd);
}

bool plat_target_unchanged(const plat_target* t) {
  plat_stamp held, at_name;
  int16_t found = identity_at(path_in(t, t->name), &at_name);
  if (t->fd < 0) return found == 0;
  if (found != 1 || !stamp_of(handle_of(t->fd), &held)) return false;
  return same_stamp(t->stamp, held) && same_file(t->stamp, at_name);
}

int16_t plat_target_replace(plat_target* t, const char** step) {
  *step = nullptr;
  int16_t result = PLAT_R_OK;
  plat_stamp at_work;
  if (plat_file_ask(PLAT_FILE_SYNC) != PLAT_PROCEED) {
    refused(PLAT_FILE_SYNC);
    *step = "put the new index on the disk";
  } else if (!::FlushFileBuffers(handle_of(t->work))) {
    failed(::GetLastError(), -1);
    *step = "put the new index on the disk";
  } else if (plat_file_ask(PLAT_FILE_CHECK) != PLAT_PROCEED) {
    refused(PLAT_FILE_CHECK);
    *step = "check the old index before replacing it";
  } else if (!plat_target_unchanged(t)) {
    result = PLAT_R_CHANGED;
  } else if (identity_at(plat_win_wide(t->work_path), &at_work) != 1 ||
             !same_file(t->work_id, at_work)) {
    failed(ERROR_FILE_EXISTS, -1);
    *step = "find the new index under its working name";
  } else if (plat_file_ask(PLAT_FILE_RENAME) != PLAT_PROCEED) {
    refused(PLAT_FILE_RENAME);
    *step = "rename the new index over the old one";
  } else {
    std::wstring to = path_in(t, t->name);
    const bool replace = t->fd >= 0;  // a file made anew never replaces one that appeared
    int16_t renamed = rename_by_handle(handle_of(t->work), to, replace);
    const bool by_handle = renamed == 1;
    if (renamed == 0) {
      if (replace) {  // the system will not replace a file open anywhere, here included
        unlock(t->fd);
        release(&t->fd);
      }
      DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
      renamed = ::MoveFileExW(plat_win_wide(t->work_path).c_str(), to.c_str(), how)
                    ? 1
                    : failed(::GetLastError(), -1);
    }
    if (renamed != 1) {
      *step = "rename the new index over the old one";
    } else {
      // Renamed by handle, the file's metadata goes to the disk with a flush of the file; a
      // rename written through is there already.
      bool synced = !by_handle || ::FlushFileBuffers(handle_of(t->work));
      DWORD err = synced ? 0 : ::GetLastError();
      release(&t->work);
      t->work_name[0] = 0;
      if (plat_file_ask(PLAT_FILE_SYNC_DIR) != PLAT_PROCEED)
        return refused(PLAT_FILE_SYNC_DIR, PLAT_R_NODIRSYNC);
      if (!synced) return failed(err, PLAT_R_NODIRSYNC);
      return PLAT_R_OK;
    }
  }
  if (*step) result = PLAT_R_FAILED;
  DWORD keep = g_file_error;
  plat_target_discard(t);
  g_file_error = keep;
  return result;
}

// The working file is removed through its own handle, so that only the file that was made can go,
// whatever its name stands for now.
void plat_target_discard(plat_target* t) {
  if (t->work >= 0 && t->work_name[0]) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(handle_of(t->work), FileDispositionInfo, &gone, sizeof gone);
  }
  release(&t->work);
}

void plat_target_close(plat_target* t) {
  plat_target_discard(t);
  if (t->fd >= 0) unlock(t->fd);
  release(&t->fd);
  release(&t->dir);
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
    OVERLAPPED ov{};
    ov.OffsetHigh = PLAT_LOCK_HIGH;
    plat_stamp held, at_name;
    bool locked = ::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
    bool same = locked && stamp_of(handle_of(fd), &held) &&
                identity_at(plat_win_wide(path), &at_name) == 1 && same_file(held, at_name);
    if (same) return fd;
    plat_close(fd);
    if (!locked) return -1;
    // A run that held the lock put a new file in place meanwhile: lock that one.
  }
  return -1;
}

// Windows has no switch to another account's rights: a run works with its own.
const char* plat_rights_note() {
  return "";
}

const char* plat_file_error() {
  return plat_win_error_text(g_file_error);
}
