// POSIX side of the console: the standard descriptors themselves.
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "platform/console_sys.h"
#include "platform/seam.h"

bool plat_out_is_terminal() {
  return !plat_seam_output_captured() && ::isatty(1) == 1;
}

bool plat_out_is_utf8() {
  if (plat_seam_output_captured()) return false;
  // The user's character type, looked up once; the process then returns to the locale it had, so
  // that nothing else follows the user's.
  static int known = -1;
  if (known < 0) {
    char was[256] = "C";
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    if (now && std::strlen(now) < sizeof was) std::strcpy(was, now);
    known = 0;
    if (std::setlocale(LC_CTYPE, "")) {
      const char* set = ::nl_langinfo(CODESET);
      known = set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0) ? 1 : 0;
    }
    std::setlocale(LC_CTYPE, was);
  }
  return known == 1;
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

bool plat_console_write(const char*, size_t) {
  return false;  // a terminal takes the bytes as they are
}
