// POSIX implementation of the calls for replacing a file safely, with their seam.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace {

// Provides the separate steps of replacing a file by way of a new copy: resolving the path,
// checking access, copying with owner and mode, syncing, and renaming into place. Creating,
// setting the owner, copying data, syncing and renaming first ask a hook, which can make them fail
// or, while data is copied, move less than was asked. A failure leaves its error number in
// g_file_errno, shared by the whole file, so plat_file_error has to be called before another
// failure overwrites it.
plat_file_hook_fn g_file_hook = nullptr;
void* g_file_hook_ctx = nullptr;
int g_file_errno = 0;

plat_verdict ask(plat_file_op op) {
  return g_file_hook ? g_file_hook(op, g_file_hook_ctx) : PLAT_PROCEED;
}

// The error a failure made on purpose by the seam stands for.
int simulated_errno(plat_file_op op) {
  switch (op) {
    case PLAT_FILE_CREATE: return EACCES;
    case PLAT_FILE_OWNER: return EPERM;
    case PLAT_FILE_WRITE: return ENOSPC;
    default: return EIO;
  }
}

// Records the error and hands back the caller's own code, so one return statement does both; the
// codes differ, as 0 in plat_resolve and -2 or -3 in plat_copy_new.
int16_t failed(int err, int16_t result) {
  g_file_errno = err;
  return result;
}

int16_t refused(plat_file_op op) { return failed(simulated_errno(op), -1); }

constexpr size_t COPY_CHUNK = 65536;

// Reads what it can, up to n bytes: the count, 0 at the end, -1 with g_file_errno set.
ssize_t copy_read(int fd, char* buf, size_t n) {
  plat_verdict v = ask(PLAT_FILE_READ);
  if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
  // A shortened read still asks for at least one byte, because a read of 0 would look like the end
  // of the file.
  if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno, -1);
    return r;
  }
}

// Writes all n bytes, in as many writes as the system takes; 1, or -1 with g_file_errno set.
int16_t copy_write(int fd, const char* buf, size_t n) {
  while (n > 0) {
    plat_verdict v = ask(PLAT_FILE_WRITE);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
    // The hook is asked again for what remains, so one that always answers PLAT_SHORT halves 65536
    // to 32768, 16384 and so on until one byte is left; half of that is 0, and the write fails as
    // on a full disk.
    size_t want = v == PLAT_SHORT ? n / 2 : n;
    if (want == 0) return refused(PLAT_FILE_WRITE);
    ssize_t r = ::write(fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno, -1);
    // Without this, a write that moves nothing would repeat forever.
    if (r == 0) return failed(ENOSPC, -1);
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

// Copies inside the kernel, a chunk a call; 1 at the end, -1 with g_file_errno set, 0 when the
// system cannot copy between these files this way and nothing was copied yet.
int16_t copy_in_kernel(int in, int out) {
  constexpr size_t KERNEL_CHUNK = size_t{1} << 20;
  for (bool first = true;; first = false) {
    plat_verdict v = ask(PLAT_FILE_READ);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
    size_t n = v == PLAT_SHORT ? KERNEL_CHUNK / 2 : KERNEL_CHUNK;
    v = ask(PLAT_FILE_WRITE);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
    // Short answers to both questions add up: 1 MiB becomes 256 KiB.
    if (v == PLAT_SHORT) n /= 2;
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // carries on where the last one ended.
    ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Only the very first call may fall back to plain reads and writes; later the same errors are
    // failures.
    if (r < 0 && first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                           errno == EOPNOTSUPP || errno == EBADF))
      return 0;
    if (r < 0) return failed(errno, -1);
    if (r == 0) return 1;
  }
}

int16_t copy_bytes(int in, int out) {
  // A result of 0 means no byte has moved, so both descriptors still stand at their start and the
  // loop below copies everything.
  int16_t fast = copy_in_kernel(in, out);
  if (fast != 0) return fast;
  char chunk[COPY_CHUNK];
  for (;;) {
    ssize_t got = copy_read(in, chunk, sizeof chunk);
    if (got < 0) return -1;
    if (got == 0) return 1;
    if (copy_write(out, chunk, static_cast<size_t>(got)) != 1) return -1;
  }
}

}  // namespace

int16_t plat_resolve(const char* path, char* out, size_t room) {
  char* real = ::realpath(path, nullptr);
  // A path that does not exist gives 0 rather than -1, so the caller can tell it from one that
  // could not be resolved.
  if (!real) return errno == ENOENT || errno == ENOTDIR ? failed(errno, 0) : failed(errno, -1);
  size_t len = std::strlen(real);
  // Strictly less, to leave room for the null: a path of 10 characters needs room for 11.
  int16_t r = len < room ? 1 : failed(ENAMETOOLONG, -1);
  if (r == 1) std::memcpy(out, real, len + 1);
  std::free(real);
  return r;
}

int16_t plat_can_update(const char* path) {
  // Neither O_CREAT nor O_TRUNC is given, so the test leaves the file as it was.
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return failed(errno, -1);
  ::close(fd);
  return 1;
}

int16_t plat_dir_writable(const char* dir) {
  // AT_EACCESS tests the effective user and group, which real file operations go by; adding or
  // renaming entries needs both write and search permission.
  return ::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 ? 1 : failed(errno, -1);
}

int16_t plat_copy_new(const char* from, const char* to) {
  struct stat st;
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed(errno, -3);
  if (::fstat(in, &st) != 0) {
    g_file_errno = errno;
    ::close(in);
    return -3;
  }
  int out = -1;
  if (ask(PLAT_FILE_CREATE) != PLAT_PROCEED) {
    g_file_errno = simulated_errno(PLAT_FILE_CREATE);
  } else {
    // O_EXCL refuses a name already taken, even by a dangling link, so the removal at the end
    // concerns a file made here. Mode 0600 keeps the copy private until its owner and mode are
    // set.
    out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) g_file_errno = errno;
  }
  if (out < 0) {
    ::close(in);
    return -1;
  }
  int16_t result = 1;
  // Owner and mode are set before any data is copied, and the owner first, since fchown can clear
  // the set-user-ID and set-group-ID bits.
  if (ask(PLAT_FILE_OWNER) != PLAT_PROCEED) {
    refused(PLAT_FILE_OWNER);
    result = -2;
  } else if (::fchown(out, st.st_uid, st.st_gid) != 0 || ::fchmod(out, st.st_mode & 07777) != 0) {
    result = failed(errno, -2);
  }
  if (result == 1 && copy_bytes(in, out) != 1) result = -3;
  // The copy is closed whatever happened, but a failed close counts only when nothing failed
  // earlier, so the first error is the one reported.
  if (::close(out) != 0 && result == 1) result = failed(errno, -3);
  ::close(in);
  if (result != 1) {
    // Saved around the removal, so that plat_file_error words the failure that led here.
    int keep = g_file_errno;
    plat_unlink(to);
    g_file_errno = keep;
  }
  return result;
}

int16_t plat_file_sync(const char* path) {
  if (ask(PLAT_FILE_SYNC) != PLAT_PROCEED) return refused(PLAT_FILE_SYNC);
  return plat_sync_path(path) == 1 ? 1 : failed(errno, -1);
}

int16_t plat_copy_mode(const char* from, const char* to) {
  plat_fileinfo info;
  if (plat_stat(from, &info) != 1 || !info.exists) return failed(errno, -1);
  return plat_chmod(to, info.mode) == 1 ? 1 : failed(errno, -1);
}

int16_t plat_file_replace(const char* from, const char* to) {
  if (ask(PLAT_FILE_RENAME) != PLAT_PROCEED) return refused(PLAT_FILE_RENAME);
  return plat_rename(from, to) == 1 ? 1 : failed(errno, -1);
}

int16_t plat_dir_sync(const char* dir) {
  if (ask(PLAT_FILE_SYNC_DIR) != PLAT_PROCEED) return refused(PLAT_FILE_SYNC_DIR);
  return plat_sync_dir(dir) == 1 ? 1 : failed(errno, -1);
}

const char* plat_file_error() { return std::strerror(g_file_errno); }

// A null hook lets every operation proceed. ctx is passed to the hook as it is, so it must stay
// valid while the hook is set.
void plat_set_file_hook(plat_file_hook_fn hook, void* ctx) {
  g_file_hook = hook;
  g_file_hook_ctx = ctx;
}
