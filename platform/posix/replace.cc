// POSIX implementation of replacing a file safely, with its seam.
#include "platform/replace.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path.h"
#include "platform/posix/walk.h"
#include "platform/seam.h"

namespace {

int g_file_errno = 0;

// The error a failure made on purpose by the seam stands for.
int simulated_errno(plat_file_op op) {
  switch (op) {
    case PLAT_FILE_OPEN:
      return EACCES;
    case PLAT_FILE_LOCK:
      return EWOULDBLOCK;
    case PLAT_FILE_CREATE:
      return EACCES;
    case PLAT_FILE_OWNER:
      return EPERM;
    case PLAT_FILE_WRITE:
      return ENOSPC;
    default:
      return EIO;
  }
}

int16_t failed(int err, int16_t result) {
  g_file_errno = err;
  return result;
}

int16_t refused(plat_file_op op, int16_t result = -1) {
  return failed(simulated_errno(op), result);
}

void close_fd(int32_t* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

plat_stamp stamp_of(const struct stat& st) {
  return plat_stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool same_file(const plat_stamp& a, const struct stat& st) {
  return a.dev == static_cast<uint64_t>(st.st_dev) && a.ino == static_cast<uint64_t>(st.st_ino);
}

bool same_stamp(const plat_stamp& a, const plat_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// Whose rights a run by root took, for messages: " (working as NAME, the owner of DIR)".
char g_rights[PLAT_PATH_ROOM + 160] = "";

// Run by root on a directory another user owns: that user's rights from here on, so that no
// name the user controls can lead root to a file the user could not change. An owner without a
// passwd entry gets no supplementary groups and the directory's group, never root's.
int16_t act_as_owner(int dir) {
  if (::geteuid() != 0) return 1;
  struct stat st;
  if (::fstat(dir, &st) != 0) return failed(errno, -1);
  if (st.st_uid == 0) return 1;
  constexpr gid_t OVERFLOW_GID = 65534;
  gid_t groups[256];
  int count = 0;
  struct passwd* pw = ::getpwuid(st.st_uid);
  gid_t primary = pw ? pw->pw_gid : st.st_gid != 0 ? st.st_gid : OVERFLOW_GID;
  char who[96];
  if (pw) {
    std::snprintf(who, sizeof who, "%.80s", pw->pw_name);
    int n = 256;
    if (::getgrouplist(pw->pw_name, primary, groups, &n) >= 0) count = n;
    if (count == 0) groups[count++] = primary;
  } else {
    std::snprintf(who, sizeof who, "user %lu", static_cast<unsigned long>(st.st_uid));
  }
  char where[PLAT_PATH_ROOM];
  plat_dir_path(dir, where, sizeof where);
  std::snprintf(g_rights, sizeof g_rights, " (working as %s, the owner of %s)", who, where);
  if (::setgroups(static_cast<size_t>(count), count ? groups : nullptr) != 0 ||
      ::setegid(primary) != 0 || ::seteuid(st.st_uid) != 0)
    return failed(errno, -1);
  return 1;
}

// Runs step with root's rights for a moment when a run by root took another user's and the
// step was refused with them: for giving a file the run made itself, through its descriptor,
// the owner and mode that user may not give. The step's result; errno as it left it.
template <typename F>
int with_root_rights(F step) {
  int r = step();
  if (r == 0 || errno != EPERM || ::getuid() != 0 || ::geteuid() == 0) return r;
  const uid_t as = ::geteuid();
  if (::seteuid(0) != 0) return r;
  r = step();
  int keep = errno;
  if (::seteuid(as) != 0) std::abort();  // never go on with root's rights by mistake
  errno = keep;
  return r;
}

// The descriptor of an O_PATH directory made one that can be synced and read.
int16_t usable_dir(int32_t* dir) {
  int fd = ::openat(*dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno, -1);
  ::close(*dir);
  *dir = fd;
  return 1;
}

// Follows a link at the file's name as far as the link's owner may lead (see walk.h), and
// makes the directory the file is in the run's.
int16_t follow_links(plat_target* t) {
  const int32_t was = t->dir;
  int r = plat_walk_name(&t->dir, t->name, sizeof t->name);
  if (r == PLAT_WALK_LINK) return failed(errno, PLAT_T_LINK);
  if (r != PLAT_WALK_OK) return failed(errno, errno == ELOOP ? PLAT_T_LINK : PLAT_T_OPEN);
  if (t->dir == was) return PLAT_T_OK;
  if (usable_dir(&t->dir) != 1) return PLAT_T_OPEN;
  plat_dir_path(t->dir, t->dir_path, sizeof t->dir_path);
  return PLAT_T_OK;
}

// Takes the lock on t->fd, waiting up to the deadline; then makes sure that the name still
// stands for the locked file (a run that held the lock may have renamed a new file in).
// 1 locked; 0 the name now stands for another file (reopen); PLAT_T_BUSY.
int16_t take_lock(plat_target* t, int32_t wait_seconds) {
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int how = (t->writing ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    bool got;
    if (plat_file_ask(PLAT_FILE_LOCK) != PLAT_PROCEED) {
      got = false;
      errno = EWOULDBLOCK;
    } else {
      got = ::flock(t->fd, how) == 0;
    }
    if (got) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno, PLAT_T_OPEN);
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t waited_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= static_cast<int64_t>(wait_seconds) * 1000)
      return failed(EWOULDBLOCK, PLAT_T_BUSY);
    struct timespec pause = {0, 50 * 1000000};
    ::nanosleep(&pause, nullptr);
  }
  struct stat now_at_name, held;
  if (::fstat(t->fd, &held) != 0) return failed(errno, PLAT_T_OPEN);
  if (::fstatat(t->dir, t->name, &now_at_name, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(errno, PLAT_T_OPEN);
  if (held.st_dev != now_at_name.st_dev || held.st_ino != now_at_name.st_ino) return 0;
  t->stamp = stamp_of(held);
  t->mode = static_cast<uint32_t>(held.st_mode & 07777);
  return 1;
}

// Copies every extended attribute, the ACL among them, from one descriptor to another. An
// attribute the process may not even read (another namespace) is not the file's to give.
int16_t copy_attributes(int from, int to) {
  ssize_t len = ::flistxattr(from, nullptr, 0);
  if (len < 0) return errno == ENOTSUP ? 1 : failed(errno, -1);
  if (len == 0) return 1;
  char* names = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
  if (!names) return failed(ENOMEM, -1);
  len = ::flistxattr(from, names, static_cast<size_t>(len));
  int16_t result = len < 0 ? failed(errno, -1) : 1;
  for (ssize_t at = 0; result == 1 && at < len;
       at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
    if (vlen < 0) {
      if (errno == ENODATA || errno == EPERM || errno == EACCES) continue;
      result = failed(errno, -1);
      break;
    }
    void* value = std::malloc(vlen > 0 ? static_cast<size_t>(vlen) : 1);
    if (!value) {
      result = failed(ENOMEM, -1);
      break;
    }
    vlen = ::fgetxattr(from, name, value, static_cast<size_t>(vlen));
    if (vlen < 0 || ::fsetxattr(to, name, value, static_cast<size_t>(vlen), 0) != 0) {
      // A security label the system sets by itself may not be given by hand.
      bool label = std::strncmp(name, "security.", 9) == 0 && errno == EPERM;
      if (!label) result = failed(errno, -1);
    }
    std::free(value);
  }
  std::free(names);
  return result;
}

constexpr size_t COPY_CHUNK = 65536;

// Reads what it can, up to n bytes at offset: the count, 0 at the end, -1 with g_file_errno set.
ssize_t copy_read(int fd, char* buf, size_t n, off_t at) {
  plat_verdict v = plat_file_ask(PLAT_FILE_READ);
  if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
  if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno, -1);
    return r;
  }
}

// Writes all n bytes, in as many writes as the system takes; 1, or -1 with g_file_errno set.
int16_t copy_write(int fd, const char* buf, size_t n) {
  while (n > 0) {
    plat_verdict v = plat_file_ask(PLAT_FILE_WRITE);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
    size_t want = v == PLAT_SHORT ? n / 2 : n;
    if (want == 0) return refused(PLAT_FILE_WRITE);
    ssize_t r = ::write(fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno, -1);
    if (r == 0) return failed(ENOSPC, -1);
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

// Copies size bytes inside the kernel, a chunk a call; 1 when done, -1 with g_file_errno set, 0
// when the system cannot copy between these files this way and nothing was copied yet.
int16_t copy_in_kernel(int in, int out, int64_t size) {
  constexpr int64_t KERNEL_CHUNK = int64_t{1} << 20;
  off_t at = 0;
  while (at < size) {
    plat_verdict v = plat_file_ask(PLAT_FILE_READ);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
    int64_t n = size - at < KERNEL_CHUNK ? size - at : KERNEL_CHUNK;
    if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
    v = plat_file_ask(PLAT_FILE_WRITE);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
    if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
    off_t from = at;
    ssize_t r = ::copy_file_range(in, &from, out, nullptr, static_cast<size_t>(n), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && at == 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
         errno == EBADF))
      return 0;
    if (r < 0) return failed(errno, -1);
    if (r == 0) return failed(EIO, -1);  // the file shrank under the copy
    at += r;
  }
  return 1;
}

// Copies the first size bytes of in to out (the size the file had when it was opened).
int16_t copy_bytes(int in, int out, int64_t size) {
  int16_t fast = copy_in_kernel(in, out, size);
  if (fast != 0) return fast;
  char chunk[COPY_CHUNK];
  off_t at = 0;
  while (at < size) {
    size_t want = size - at < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(size - at)
                                                                 : sizeof chunk;
    ssize_t got = copy_read(in, chunk, want, at);
    if (got < 0) return -1;
    if (got == 0) return failed(EIO, -1);
    if (copy_write(out, chunk, static_cast<size_t>(got)) != 1) return -1;
    at += got;
  }
  return 1;
}

// Removes whatever stands at name in dir, never following it: a file, a link, an empty
// directory. 1 when nothing is there now.
int16_t remove_name(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 1;
  if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 1;
  return failed(errno, -1);
}

}  // namespace

int16_t plat_target_open(plat_target* t, const char* path, int16_t writing, int32_t wait_seconds) {
  *t = plat_target{};
  t->writing = writing;
  int walked = plat_walk_parent(path, &t->dir, t->name, sizeof t->name, false);
  if (walked != PLAT_WALK_OK)
    return failed(errno, walked == PLAT_WALK_LINK || errno == ELOOP ? PLAT_T_LINK : PLAT_T_OPEN);
  if (usable_dir(&t->dir) != 1) {
    int keep = g_file_errno;
    plat_target_close(t);
    return failed(keep, PLAT_T_OPEN);
  }
  plat_dir_path(t->dir, t->dir_path, sizeof t->dir_path);
  if (act_as_owner(t->dir) != 1) {
    int keep = g_file_errno;
    plat_target_close(t);
    return failed(keep, PLAT_T_OWNER);
  }
  for (int tries = 0;; ++tries) {
    if (tries == PLAT_WALK_LINKS) {  // names swapped faster than they can be looked at
      plat_target_close(t);
      return failed(ELOOP, PLAT_T_LINK);
    }
    int16_t r = follow_links(t);
    if (r != PLAT_T_OK) {
      int keep = g_file_errno;
      plat_target_close(t);
      return failed(keep, r);
    }
    if (plat_file_ask(PLAT_FILE_OPEN) != PLAT_PROCEED) {
      plat_target_close(t);
      return refused(PLAT_FILE_OPEN, PLAT_T_OPEN);
    }
    // Without blocking, so that a FIFO or a device is looked at before anything waits on it. The
    // file itself is only ever read; one to be replaced must be one this process may change.
    int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    t->fd = ::openat(t->dir, t->name, flags);
    if (t->fd < 0 && errno == ELOOP) continue;  // a link was put there meanwhile: look again
    if (t->fd < 0 && errno == ENOENT && t->writing == PLAT_T_CREATE) break;  // made anew
    if (t->fd < 0) {
      int keep = errno;
      plat_target_close(t);
      return failed(keep, PLAT_T_OPEN);
    }
    struct stat st;
    if (::fstat(t->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int keep = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      plat_target_close(t);
      return failed(keep, PLAT_T_SPECIAL);
    }
    int fl = ::fcntl(t->fd, F_GETFL);
    if (fl >= 0) ::fcntl(t->fd, F_SETFL, fl & ~O_NONBLOCK);
    if (writing &&
        ::faccessat(t->dir, t->name, R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      int keep = errno;
      plat_target_close(t);
      return failed(keep, PLAT_T_OPEN);
    }
    int16_t locked = t->fd < 0 ? 1 : take_lock(t, wait_seconds);
    if (locked == 1) break;
    close_fd(&t->fd);
    if (locked != 0) {
      int keep = g_file_errno;
      plat_target_close(t);
      return failed(keep, locked);
    }
  }
  return PLAT_T_OK;
}

int16_t plat_target_make_work(plat_target* t, const char* suffix, int16_t copy) {
  size_t len = std::strlen(t->name);
  if (len + std::strlen(suffix) >= sizeof t->work_name) return failed(ENAMETOOLONG, -1);
  std::memcpy(t->work_name, t->name, len);
  std::strcpy(t->work_name + len, suffix);
  plat_join_path(t->dir_path, t->work_name, t->work_path, sizeof t->work_path);
  if (::faccessat(t->dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return failed(errno, -4);
  // Only the lock holder gets here, so whatever has the working name was left by a killed run.
  if (remove_name(t->dir, t->work_name) != 1) return -1;

  if (plat_file_ask(PLAT_FILE_CREATE) != PLAT_PROCEED) return refused(PLAT_FILE_CREATE);
  t->work =
      ::openat(t->dir, t->work_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t->work < 0) return failed(errno, -1);
  struct stat made;
  if (::fstat(t->work, &made) != 0) {
    int keep = errno;
    plat_target_discard(t);
    return failed(keep, -1);
  }
  t->work_id = stamp_of(made);

  if (t->fd < 0) {  // a file made anew: the usual mode of a new file
    mode_t mask = ::umask(0);
    ::umask(mask);
    t->mode = static_cast<uint32_t>(0666 & ~mask);
    if (::fchmod(t->work, t->mode) == 0) return 1;
    int keep = errno;
    plat_target_discard(t);
    return failed(keep, -2);
  }
  struct stat st;
  int16_t result = 1;
  if (plat_file_ask(PLAT_FILE_OWNER) != PLAT_PROCEED) {
    result = refused(PLAT_FILE_OWNER, -2);
  } else if (::fstat(t->fd, &st) != 0) {
    result = failed(errno, -3);
  } else if (with_root_rights([&] {
               return ::fchown(t->work, st.st_uid, st.st_gid) != 0 ||
                              ::fchmod(t->work, st.st_mode & 07777) != 0 ||
                              copy_attributes(t->fd, t->work) != 1
                          ? -1
                          : 0;
             }) != 0) {
    result = failed(errno, -2);
  }
  if (result == 1) {
    t->stamp = stamp_of(st);  // what is copied is compared before the rename
    if (copy && copy_bytes(t->fd, t->work, t->stamp.size) != 1) result = -3;
  }
  if (result != 1) {
    int keep = g_file_errno;
    plat_target_discard(t);
    g_file_errno = keep;
  }
  return result;
}

int16_t plat_target_work_handle(plat_target* t) {
  int16_t h = t->work < 0 ? -1 : plat_dup(t->work);
  if (h < 0) failed(t->work < 0 ? EBADF : errno, -1);
  return h;
}

int16_t plat_target_handle(plat_target* t) {
  int16_t h = t->fd < 0 ? -1 : plat_dup(t->fd);
  if (h < 0) failed(t->fd < 0 ? EBADF : errno, -1);
  return h;
}

bool plat_target_unchanged(const plat_target* t) {
  struct stat held, at_name;
  if (t->fd < 0)
    return ::fstatat(t->dir, t->name, &at_name, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (::fstat(t->fd, &held) != 0) return false;
  if (::fstatat(t->dir, t->name, &at_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return same_stamp(t->stamp, stamp_of(held)) && same_file(t->stamp, at_name);
}

namespace {

// Exchanges the two names back after a look found the exchange wrong, and makes sure by device
// and inode that the file is at its name again: 0, or -1 with errno set.
int undo_swap(plat_target* t) {
  struct stat at_name;
  if (::renameat2(t->dir, t->work_name, t->dir, t->name, RENAME_EXCHANGE) != 0) return -1;
  if (::fstatat(t->dir, t->name, &at_name, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!same_file(t->stamp, at_name)) {
    errno = EEXIST;
    return -1;
  }
  return 0;
}

// Puts the working file at the file's name: 0; -1 with errno set; -2 the file was written after
// all (put back, unchanged by us); -3 the exchange could not be undone (errno set). Where the
// system can exchange two names in one step it does, and then looks: when what now stands at the
// name is not the working file (another user swapped the working name since the last check), or
// the old file was written meanwhile by a writer that takes no lock, the exchange is undone, so
// that nothing but the working file is put in the index's place and no write is lost. The old
// file, now under the working name, is removed.
int swap_in(plat_target* t) {
  if (t->fd < 0) return ::renameat2(t->dir, t->work_name, t->dir, t->name, RENAME_NOREPLACE);
  if (::renameat2(t->dir, t->work_name, t->dir, t->name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    return ::renameat(t->dir, t->work_name, t->dir, t->name);  // no exchange on this system
  }
  plat_file_ask(PLAT_FILE_EXCHANGED);
  struct stat at_name, at_work, held;
  const bool in_place = ::fstatat(t->dir, t->name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                        same_file(t->work_id, at_name);
  // The rename itself may touch the change time; size and modification time may not change.
  const bool written = ::fstat(t->fd, &held) != 0 || held.st_size != t->stamp.size ||
                       stamp_of(held).mtime_ns != t->stamp.mtime_ns;
  if (in_place && !written) {
    if (::fstatat(t->dir, t->work_name, &at_work, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(t->stamp, at_work))
      ::unlinkat(t->dir, t->work_name, 0);
    return 0;
  }
  if (undo_swap(t) != 0) return -3;
  if (in_place) return -2;
  errno = EEXIST;
  return -1;
}

}  // namespace

int16_t plat_target_replace(plat_target* t, const char** step) {
  *step = nullptr;
  int16_t result = PLAT_R_OK;
  if (plat_file_ask(PLAT_FILE_SYNC) != PLAT_PROCEED) {
    refused(PLAT_FILE_SYNC);
    *step = "put the new index on the disk";
  } else if (::fsync(t->work) != 0) {
    failed(errno, -1);
    *step = "put the new index on the disk";
  } else if (with_root_rights([&] { return ::fchmod(t->work, t->mode); }) != 0) {
    failed(errno, -1);
    *step = "give the new index the mode of the old one";
  } else {
    struct stat at_work;
    bool checked = plat_file_ask(PLAT_FILE_CHECK) == PLAT_PROCEED;
    if (!checked) {
      refused(PLAT_FILE_CHECK);
      *step = "check the old index before replacing it";
    } else if (!plat_target_unchanged(t)) {
      result = PLAT_R_CHANGED;
    } else if (::fstatat(t->dir, t->work_name, &at_work, AT_SYMLINK_NOFOLLOW) != 0 ||
               !same_file(t->work_id, at_work)) {
      failed(EEXIST, -1);
      *step = "find the new index under its working name";
    } else if (plat_file_ask(PLAT_FILE_RENAME) != PLAT_PROCEED) {
      refused(PLAT_FILE_RENAME);
      *step = "rename the new index over the old one";
    } else if (int swapped = swap_in(t); swapped != 0) {
      failed(errno, -1);
      if (swapped == -2) {
        result = PLAT_R_CHANGED;
      } else if (swapped == -3) {
        // The old file is under the working name now: it must not be removed.
        t->work_name[0] = 0;
        close_fd(&t->work);
        return PLAT_R_LOST;
      } else {
        *step = errno == EEXIST ? "find the new index under its working name"
                                : "rename the new index over the old one";
      }
    } else {
      close_fd(&t->work);
      t->work_name[0] = 0;
      if (plat_file_ask(PLAT_FILE_SYNC_DIR) != PLAT_PROCEED)
        return refused(PLAT_FILE_SYNC_DIR, PLAT_R_NODIRSYNC);
      if (::fsync(t->dir) != 0) return failed(errno, PLAT_R_NODIRSYNC);
      return PLAT_R_OK;
    }
  }
  if (*step) result = PLAT_R_FAILED;
  int keep = g_file_errno;
  plat_target_discard(t);
  g_file_errno = keep;
  return result;
}

void plat_target_discard(plat_target* t) {
  if (t->work >= 0 && t->work_name[0] && t->dir >= 0) {
    struct stat at_work;
    if (::fstatat(t->dir, t->work_name, &at_work, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(t->work_id, at_work))
      ::unlinkat(t->dir, t->work_name, 0);
  }
  close_fd(&t->work);
}

void plat_target_close(plat_target* t) {
  plat_target_discard(t);
  close_fd(&t->fd);
  close_fd(&t->dir);
}

int16_t plat_create_new(const char* path) {
  char name[PLAT_NAME_ROOM];
  int d = -1;
  int walked = plat_walk_parent(path, &d, name, sizeof name, false);
  if (walked != PLAT_WALK_OK) return failed(errno, -1);
  if (act_as_owner(d) != 1) {
    ::close(d);
    return -1;
  }
  int fd = ::openat(d, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int keep = errno;
  ::close(d);
  if (fd < 0) return failed(keep, -1);
  int16_t h = plat_dup(fd);
  ::close(fd);
  return h;
}

const char* plat_rights_note() {
  return g_rights;
}

const char* plat_file_error() {
  return std::strerror(g_file_errno);
}
