// POSIX implementation of the log and the current directory.
#include "platform/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int g_append_errno = 0;

int16_t failed(int err) {
  g_append_errno = err;
  return -1;
}

}  // namespace

int32_t plat_log_open(const char* path) {
  int fd = ::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) return failed(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int keep = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return failed(keep);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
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
