// POSIX side of the console: the standard descriptors themselves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/seam.h"

bool plat_out_is_terminal() {
  return !plat_seam_output_captured() && ::isatty(1) == 1;
}

void plat_guard_std_streams() {
  // A reader that went away and a file-size limit make writes fail, not end the run unseen.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void plat_main_args(int*, char***) {}  // the bytes as given, which is how paths are named here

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
    if (r <= 0) return;
    text += r;
    n -= static_cast<size_t>(r);
  }
}
