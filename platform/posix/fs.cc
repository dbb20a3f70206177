// POSIX implementation of the tools' file-system calls. Every path is walked from a descriptor
// under the rule for links (walk.h); the last step works relative to the directory reached.
#include "platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/walk.h"

namespace {

// Written by plat_mkdir alone, so plat_fs_error describes a failed plat_mkdir and no other call
// here.
int g_fs_errno = 0;

// The directory holding path's last name in *dir, and the name; 1, or -1 with errno set.
int16_t parent_of(const char* path, int* dir, char* name, size_t room, bool follow) {
  return plat_walk_parent(path, dir, name, room, follow) == PLAT_WALK_OK ? 1 : -1;
}

}  // namespace

// A missing name or parent is an answer, not a failure: the result is 1 with exists left 0. Other
// errors, such as a refused search, give -1.
int16_t plat_stat(const char* path, plat_fileinfo* info) {
  *info = plat_fileinfo{0, 0, 0, 0};
  int dir = -1;
  char name[NAME_MAX + 1];
  if (parent_of(path, &dir, name, sizeof name, true) != 1)
    return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  struct stat st;
  int r = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
  // Saved first, since close may change errno.
  int keep = errno;
  ::close(dir);
  if (r != 0) return keep == ENOENT || keep == ENOTDIR ? 1 : -1;
  info->exists = 1;
  info->isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->size = static_cast<int64_t>(st.st_size);
  return 1;
}

int16_t plat_mkdir(const char* path) {
  int dir = -1;
  char name[NAME_MAX + 1];
  if (parent_of(path, &dir, name, sizeof name, false) != 1) {
    g_fs_errno = errno;
    return -1;
  }
  // The umask still applies: 022 makes this 0755. A name already there fails with EEXIST.
  int r = ::mkdirat(dir, name, 0777);
  g_fs_errno = errno;
  ::close(dir);
  return r == 0 ? 1 : -1;
}

const char* plat_fs_error() {
  return std::strerror(g_fs_errno);
}

// An existing file at the new name is replaced in one step; names on different file systems fail
// with EXDEV.
int16_t plat_rename(const char* from, const char* to) {
  int fdir = -1, tdir = -1;
  char fname[NAME_MAX + 1], tname[NAME_MAX + 1];
  if (parent_of(from, &fdir, fname, sizeof fname, false) != 1) return -1;
  if (parent_of(to, &tdir, tname, sizeof tname, false) != 1) {
    ::close(fdir);
    return -1;
  }
  int r = ::renameat(fdir, fname, tdir, tname);
  ::close(fdir);
  ::close(tdir);
  return r == 0 ? 1 : -1;
}

// Removes a link itself, not its target; with flags 0 a directory is refused.
int16_t plat_unlink(const char* path) {
  int dir = -1;
  char name[NAME_MAX + 1];
  if (parent_of(path, &dir, name, sizeof name, false) != 1) return -1;
  int r = ::unlinkat(dir, name, 0);
  ::close(dir);
  return r == 0 ? 1 : -1;
}

int16_t plat_sync_dir(const char* path) {
  int walked = -1;
  if (plat_walk_dir(AT_FDCWD, path, &walked) != PLAT_WALK_OK) return -1;
  // fsync refuses an O_PATH descriptor, so the directory is reopened for reading through the one
  // the walk reached.
  int fd = ::openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(walked);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int c = ::close(fd);
  return r == 0 && c == 0 ? 1 : -1;
}

// "d" and "a" give "d/a", "/" gives "/a", and an empty dir leaves "a" relative.
std::string plat_path_in(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}
