// POSIX implementation of the log and the current directory.
#include "platform/append.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/walk.h"

namespace {

int g_append_errno = 0;

int16_t failed(int err, int16_t result = -1) {
  g_append_errno = err;
  return result;
}

}  // namespace

int32_t plat_log_open(const char* path) {
  int dir = -1;
  char name[NAME_MAX + 1];
  int walked = plat_walk_parent(path, &dir, name, sizeof name, true);
  if (walked == PLAT_WALK_LINK) return failed(EPERM, PLAT_LOG_LINK);
  if (walked != PLAT_WALK_OK) return failed(errno);
  // Made now, or one that is already there; never through a link, never blocking on a FIFO.
  int fd = plat_open_regular(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0640);
  bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = plat_open_regular(dir, name, O_WRONLY | O_APPEND);
  int keep = errno;
  ::close(dir);
  if (fd < 0) return failed(keep);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    keep = errno;
    ::close(fd);
    return failed(keep);
  }
  // A second name may be a hard link planted to another file; another's file is not ours to
  // append to.
  int32_t refused = !made && st.st_nlink != 1           ? PLAT_LOG_NAMES
                    : !made && st.st_uid != ::geteuid() ? PLAT_LOG_OWNER
                                                        : 0;
  if (refused != 0) {
    ::close(fd);
    return failed(EPERM, refused);
  }
  return fd;
}

bool plat_log_is(int32_t log, const char* path) {
  struct stat held, st;
  if (::fstat(log, &held) != 0) return false;
  int dir = -1;
  char name[NAME_MAX + 1];
  if (plat_walk_parent(path, &dir, name, sizeof name, false) != PLAT_WALK_OK) return false;
  bool same = false;
  // The name itself, and what a link there leads to.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    same = st.st_dev == held.st_dev && st.st_ino == held.st_ino;
  if (!same && ::fstatat(dir, name, &st, 0) == 0)
    same = st.st_dev == held.st_dev && st.st_ino == held.st_ino;
  ::close(dir);
  return same;
}

int16_t plat_log_write(int32_t log, const char* text, size_t n) {
  for (;;) {
    ssize_t r = ::write(log, text, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno);
    if (static_cast<size_t>(r) != n) return failed(ENOSPC);  // a line is never left half-written
    return 1;
  }
}

int16_t plat_log_close(int32_t log) {
  return ::close(log) == 0 ? 1 : failed(errno);
}

const char* plat_append_error() {
  return std::strerror(g_append_errno);
}

int16_t plat_current_dir(char* out, size_t room) {
  return ::getcwd(out, room) != nullptr ? 1 : failed(errno);
}
