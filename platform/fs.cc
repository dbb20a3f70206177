// POSIX implementation of the tools' file-system calls.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Takes ownership of fd: a descriptor that doesn't fit is closed here, so the caller has nothing
// to release on -1.
int16_t as_handle(int fd) {
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {  // handles travel as 16-bit numbers
    ::close(fd);
    return -1;
  }
  return static_cast<int16_t>(fd);
}

// Closes the descriptor even when fsync fails, and counts a failed close as a failed sync. A
// failed open comes through as -1, so callers pass open's result straight in.
int16_t sync_fd(int fd) {
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int c = ::close(fd);
  return r == 0 && c == 0 ? 1 : -1;
}

}  // namespace

int16_t plat_stat(const char* path, plat_fileinfo* info) {
  *info = plat_fileinfo{0, 0, 0, 0};
  struct stat st;
  // A missing name is an answer, not an error: info stays zeroed and the result is 1. ENOTDIR
  // covers "a/b" where a is a plain file.
  if (::stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  info->exists = 1;
  info->isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  // Drops the file type but keeps the set-id and sticky bits: 0100644 becomes 0644.
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->size = static_cast<int64_t>(st.st_size);
  return 1;
}

int16_t plat_create(const char* path, int16_t exclusive) {
  // Exclusive creation fails when the name exists; otherwise an existing file is emptied.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  return as_handle(::open(path, flags, 0666));
}

int16_t plat_mkdir(const char* path) {
  return ::mkdir(path, 0777) == 0 ? 1 : -1;
}

int16_t plat_rename(const char* from, const char* to) {
  return ::rename(from, to) == 0 ? 1 : -1;
}

int16_t plat_unlink(const char* path) {
  return ::unlink(path) == 0 ? 1 : -1;
}

int16_t plat_chmod(const char* path, uint32_t mode) {
  return ::chmod(path, static_cast<mode_t>(mode)) == 0 ? 1 : -1;
}

int16_t plat_sync_path(const char* path) {
  return sync_fd(::open(path, O_RDWR | O_CLOEXEC));
}

int16_t plat_sync_dir(const char* path) {
  return sync_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int32_t plat_read_in(void* buf, int32_t n) {
  if (n < 0) return -1;
  for (;;) {
    ssize_t r = ::read(0, buf, static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<int32_t>(r);
  }
}

void plat_write_err(const char* text, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(2, text, n);
    if (r < 0 && errno == EINTR) continue;
    // Gives up silently on an error; stopping at 0 too keeps the loop from spinning without
    // progress.
    if (r <= 0) return;
    text += r;
    n -= static_cast<size_t>(r);
  }
}
