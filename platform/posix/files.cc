// POSIX implementation of files by handle: positioned reads and writes, the sync, the close and
// the file's identity, and the position the tools' sequential calls keep per handle.
//
// A handle is the descriptor itself. The position of a handle below PLAT_POSITIONS is kept here,
// so that two handles on one file (plat_dup) do not move each other's; others use the kernel's.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/walk.h"
#include "platform/seam.h"

namespace {

constexpr int PLAT_POSITIONS = 256;
bool g_positioned[PLAT_POSITIONS];
int64_t g_position[PLAT_POSITIONS];

bool positioned(int16_t fd) {
  return fd >= 0 && fd < PLAT_POSITIONS && g_positioned[fd];
}

// A descriptor becomes a handle: it must fit the 16-bit field that records it.
int16_t as_handle(int fd) {
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    ::close(fd);
    return -1;
  }
  if (fd < PLAT_POSITIONS) {
    g_positioned[fd] = true;
    g_position[fd] = 0;
  }
  return static_cast<int16_t>(fd);
}

ssize_t pread_all(int fd, void* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pwrite_all(int fd, const void* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pwrite(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

namespace {

// The file at path walked under the rule for links and opened as a regular file, for reading and
// writing; its directory stays open in *dir for a look at the name.
int open_walked(const char* path, int* dir, char* name, size_t room) {
  if (plat_walk_parent(path, dir, name, room, true) != PLAT_WALK_OK) return -1;
  int fd = plat_open_regular(*dir, name, O_RDWR);
  if (fd < 0) {
    int keep = errno;
    ::close(*dir);
    *dir = -1;
    errno = keep;
  }
  return fd;
}

}  // namespace

int16_t plat_open(const char* path) {
  if (plat_ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  int dir = -1;
  char name[NAME_MAX + 1];
  int fd = open_walked(path, &dir, name, sizeof name);
  if (fd < 0) return -1;
  ::close(dir);
  return as_handle(fd);
}

int16_t plat_open_locked(const char* path) {
  for (int tries = 0; tries < PLAT_WALK_LINKS; ++tries) {
    if (plat_ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
    int dir = -1;
    char name[NAME_MAX + 1];
    int fd = open_walked(path, &dir, name, sizeof name);
    if (fd < 0) return -1;
    int r;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, at_name;
    bool same = r == 0 && ::fstat(fd, &held) == 0 &&
                ::fstatat(dir, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_dev == at_name.st_dev && held.st_ino == at_name.st_ino;
    int keep = errno;
    ::close(dir);
    if (same) return as_handle(fd);
    ::close(fd);
    if (r != 0) {
      errno = keep;
      return -1;
    }
    // A run that held the lock put a new file in place meanwhile: lock that one.
  }
  errno = ELOOP;
  return -1;
}

int16_t plat_dup(int32_t fd) {
  if (plat_ask(PLAT_OPEN) != PLAT_PROCEED) return -1;
  return as_handle(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

bool plat_writable(int16_t fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

int32_t plat_pread(int16_t fd, void* buf, int32_t n, int64_t at) {
  plat_verdict v = plat_ask(PLAT_READ);
  if (v == PLAT_FAIL || n < 0 || at < 0) return -1;
  ssize_t r = pread_all(fd, buf, static_cast<size_t>(plat_shortened(n, v)), static_cast<off_t>(at));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t plat_pwrite(int16_t fd, const void* buf, int32_t n, int64_t at) {
  plat_verdict v = plat_ask(PLAT_WRITE);
  if (v == PLAT_FAIL || n < 0 || at < 0) return -1;
  ssize_t r =
      pwrite_all(fd, buf, static_cast<size_t>(plat_shortened(n, v)), static_cast<off_t>(at));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int64_t plat_pwrite_parts(int16_t fd, const plat_part* parts, int16_t count, int64_t at) {
  constexpr int16_t PLAT_PARTS = 64;
  if (count < 0 || count > PLAT_PARTS || at < 0) return -1;
  if (plat_ask(PLAT_WRITEBACK) != PLAT_PROCEED) return -1;
  iovec iov[PLAT_PARTS];
  for (int16_t i = 0; i < count; ++i)
    iov[i] = {const_cast<void*>(parts[i].bytes), static_cast<size_t>(parts[i].n)};
  int64_t written = 0;
  for (int done = 0; done < count;) {
    ssize_t r = ::pwritev(fd, iov + done, count - done, static_cast<off_t>(at + written));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return written > 0 ? written : -1;
    written += r;
    for (size_t left = static_cast<size_t>(r); left > 0;) {
      size_t take = left < iov[done].iov_len ? left : iov[done].iov_len;
      iov[done].iov_base = static_cast<uint8_t*>(iov[done].iov_base) + take;
      iov[done].iov_len -= take;
      left -= take;
      if (iov[done].iov_len == 0) ++done;
    }
  }
  return written;
}

int16_t plat_commit(int16_t fd) {
  if (plat_ask(PLAT_COMMIT) != PLAT_PROCEED) return -1;
  return ::fsync(fd) == 0 ? 1 : -1;
}

int16_t plat_start_writeback(int16_t fd) {
  if (plat_ask(PLAT_WRITEBACK) != PLAT_PROCEED) return -1;
#if defined(__linux__)
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 1 : -1;
#else
  return fd >= 0 ? 1 : -1;
#endif
}

int16_t plat_close(int16_t fd) {
  if (positioned(fd)) g_positioned[fd] = false;
  if (plat_ask(PLAT_CLOSE) != PLAT_PROCEED) {
    ::close(fd);  // the handle is gone either way, as after a real failed close
    return -1;
  }
  return ::close(fd) == 0 ? 1 : -1;
}

int16_t plat_identify(int16_t fd, plat_file_id* id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return 1;
}

int32_t plat_seek(int16_t fd, int32_t offset) {
  if (offset < 0 || plat_ask(PLAT_SEEK) != PLAT_PROCEED) return -1;
  if (positioned(fd)) {
    g_position[fd] = offset;
    return offset;
  }
  off_t r = ::lseek(fd, offset, SEEK_SET);
  return r < 0 || r > INT32_MAX ? -1 : static_cast<int32_t>(r);
}

int32_t plat_read(int16_t fd, void* buf, int32_t n) {
  if (positioned(fd)) {
    int32_t r = plat_pread(fd, buf, n, g_position[fd]);
    if (r > 0) g_position[fd] += r;
    return r;
  }
  plat_verdict v = plat_ask(PLAT_READ);
  if (v == PLAT_FAIL || n < 0) return -1;
  ssize_t r = ::read(fd, buf, static_cast<size_t>(plat_shortened(n, v)));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t plat_write(int16_t fd, const void* buf, int32_t n) {
  if (positioned(fd)) {
    int32_t r = plat_pwrite(fd, buf, n, g_position[fd]);
    if (r > 0) g_position[fd] += r;
    return r;
  }
  plat_verdict v = plat_ask(PLAT_WRITE);
  if (v == PLAT_FAIL || n < 0) return -1;
  ssize_t r = ::write(fd, buf, static_cast<size_t>(plat_shortened(n, v)));
  return r < 0 ? -1 : static_cast<int32_t>(r);
}
