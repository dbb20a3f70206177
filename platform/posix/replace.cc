// The POSIX steps of replacing a file (replace_sys.h): descriptors, every name relative to the
// directory's descriptor and walked under the rule for links, a flock(2) lock, names exchanged
// with renameat2, and the directory owner's rights for a run by root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/walk.h"
#include "platform/replace_sys.h"

namespace {

int16_t failed(int err, int16_t result) {
  return plat_sys_failed(static_cast<uint32_t>(err), result);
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

// Removes whatever stands at name in dir, never following it: a file, a link, an empty
// directory. 1 when nothing is there now.
int16_t remove_name(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 1;
  if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 1;
  return failed(errno, -1);
}

}  // namespace

const plat_sys_traits plat_sys_system = {true, true, true};

uint32_t plat_sys_code(plat_sys_reason reason) {
  int err = EIO;
  switch (reason) {
    case PLAT_SYS_DENIED:
      err = EACCES;
      break;
    case PLAT_SYS_BUSY:
      err = EWOULDBLOCK;
      break;
    case PLAT_SYS_NOT_PERMITTED:
      err = EPERM;
      break;
    case PLAT_SYS_FULL:
      err = ENOSPC;
      break;
    case PLAT_SYS_IO:
    case PLAT_SYS_SHRANK:
      err = EIO;
      break;
    case PLAT_SYS_TOO_LONG:
      err = ENAMETOOLONG;
      break;
    case PLAT_SYS_NOT_THE_FILE:
      err = EEXIST;
      break;
    case PLAT_SYS_MISSING:
      err = ENOENT;
      break;
  }
  return static_cast<uint32_t>(err);
}

const char* plat_sys_error_text(uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

int64_t plat_sys_now_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void plat_sys_pause_ms(int32_t ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&pause, nullptr);
}

int16_t plat_sys_open_dir(plat_target* t, const char* path) {
  int walked = plat_walk_parent(path, &t->dir, t->name, sizeof t->name, false);
  if (walked != PLAT_WALK_OK)
    return failed(errno, walked == PLAT_WALK_LINK || errno == ELOOP ? PLAT_T_LINK : PLAT_T_OPEN);
  if (usable_dir(&t->dir) != 1) return PLAT_T_OPEN;
  plat_dir_path(t->dir, t->dir_path, sizeof t->dir_path);
  return PLAT_T_OK;
}

int16_t plat_sys_take_rights(plat_target* t) {
  return act_as_owner(t->dir);
}

int16_t plat_sys_follow_links(plat_target* t, int32_t tries) {
  if (tries == PLAT_WALK_LINKS) return failed(ELOOP, PLAT_T_LINK);
  const int32_t was = t->dir;
  int r = plat_walk_name(&t->dir, t->name, sizeof t->name);
  if (r == PLAT_WALK_LINK) return failed(errno, PLAT_T_LINK);
  if (r != PLAT_WALK_OK) return failed(errno, errno == ELOOP ? PLAT_T_LINK : PLAT_T_OPEN);
  if (t->dir == was) return PLAT_T_OK;
  if (usable_dir(&t->dir) != 1) return PLAT_T_OPEN;
  plat_dir_path(t->dir, t->dir_path, sizeof t->dir_path);
  return PLAT_T_OK;
}

int16_t plat_sys_open_file(plat_target* t) {
  // Without blocking, so that a FIFO or a device is looked at before anything waits on it.
  int fd = ::openat(t->dir, t->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return PLAT_SYS_RELOOK;
  if (fd < 0 && errno == ENOENT) return PLAT_SYS_ABSENT;
  if (fd < 0) return failed(errno, PLAT_T_OPEN);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int keep = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return failed(keep, PLAT_T_SPECIAL);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (t->writing &&
      ::faccessat(t->dir, t->name, R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    int keep = errno;
    ::close(fd);
    return failed(keep, PLAT_T_OPEN);
  }
  t->fd = fd;
  return PLAT_SYS_OPENED;
}

int16_t plat_sys_lock(int32_t fd, bool exclusive, bool wait) {
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0) return 1;
  if (errno == EINTR) return PLAT_SYS_AGAIN;
  if (errno == EWOULDBLOCK) return 0;
  return failed(errno, -1);
}

int16_t plat_sys_unlock(int32_t) {
  return 0;  // a flock lock ends with the last descriptor on the file, the library's dups too
}

int16_t plat_sys_fd_stamp(int32_t fd, plat_stamp* stamp, uint32_t* mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(errno, -1);
  *stamp = stamp_of(st);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return 1;
}

int16_t plat_sys_name_stamp(const plat_target* t, const char* name, plat_stamp* stamp) {
  struct stat st;
  if (::fstatat(t->dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *stamp = stamp_of(st);
    return 1;
  }
  return errno == ENOENT ? 0 : failed(errno, -1);
}

int16_t plat_sys_clear_work_name(plat_target* t) {
  if (::faccessat(t->dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return failed(errno, -4);
  return remove_name(t->dir, t->work_name);
}

int16_t plat_sys_make_work(plat_target* t) {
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
  return 1;
}

int16_t plat_sys_make_private(plat_target* t) {
  t->work = ::openat(t->dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (t->work < 0) t->work = ::memfd_create("tollack-private-copy", MFD_CLOEXEC);
  if (t->work < 0) return failed(errno, -1);
  struct stat made;
  if (::fstat(t->work, &made) != 0) {
    int keep = errno;
    plat_sys_close(&t->work);
    return failed(keep, -1);
  }
  t->work_id = stamp_of(made);
  return 1;
}

int16_t plat_sys_give_owner(plat_target* t) {
  if (t->fd < 0) {  // a file made anew: the usual mode of a new file
    mode_t mask = ::umask(0);
    ::umask(mask);
    t->mode = static_cast<uint32_t>(0666 & ~mask);
    return ::fchmod(t->work, t->mode) == 0 ? 1 : failed(errno, -2);
  }
  struct stat st;
  if (::fstat(t->fd, &st) != 0) return failed(errno, -3);
  if (with_root_rights([&] {
        return ::fchown(t->work, st.st_uid, st.st_gid) != 0 ||
                       ::fchmod(t->work, st.st_mode & 07777) != 0 ||
                       copy_attributes(t->fd, t->work) != 1
                   ? -1
                   : 0;
      }) != 0)
    return failed(errno, -2);
  t->stamp = stamp_of(st);
  return 1;
}

int16_t plat_sys_give_mode(plat_target* t) {
  if (with_root_rights([&] { return ::fchmod(t->work, t->mode); }) != 0) return failed(errno, -1);
  return 1;
}

int64_t plat_sys_copy_range(int32_t in, int32_t out, int64_t at, int64_t n) {
  off_t from = at;
  ssize_t r = ::copy_file_range(in, &from, out, nullptr, static_cast<size_t>(n), 0);
  if (r >= 0) return r;
  if (errno == EINTR) return PLAT_SYS_AGAIN;
  if (at == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EBADF))
    return PLAT_SYS_NO_FORM;
  return failed(errno, -1);
}

int64_t plat_sys_read_at(int32_t fd, char* buf, int64_t n, int64_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, static_cast<size_t>(n), at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errno, -1);
    return r;
  }
}

int64_t plat_sys_write_at(int32_t fd, const char* buf, int64_t n, int64_t) {
  // The working file is written in order from its start, so its end is where the copy stands.
  ssize_t r = ::write(fd, buf, static_cast<size_t>(n));
  if (r < 0 && errno == EINTR) return PLAT_SYS_AGAIN;
  if (r < 0) return failed(errno, -1);
  return r;
}

int16_t plat_sys_sync(int32_t fd) {
  return ::fsync(fd) == 0 ? 1 : failed(errno, -1);
}

int16_t plat_sys_exchange(plat_target* t) {
  if (::renameat2(t->dir, t->work_name, t->dir, t->name, RENAME_EXCHANGE) == 0)
    return PLAT_SYS_RENAMED;
  return failed(errno, errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? 0 : -1);
}

int16_t plat_sys_rename(plat_target* t, bool replace) {
  int r = replace ? ::renameat(t->dir, t->work_name, t->dir, t->name)
                  : ::renameat2(t->dir, t->work_name, t->dir, t->name, RENAME_NOREPLACE);
  return r == 0 ? PLAT_SYS_RENAMED : failed(errno, -1);
}

void plat_sys_remove_if(const plat_target* t, const char* name, const plat_stamp& id, int32_t) {
  struct stat at_name;
  if (t->dir >= 0 && ::fstatat(t->dir, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(id, at_name))
    ::unlinkat(t->dir, name, 0);
}

int16_t plat_sys_keep(const plat_target* t, const char* name, const plat_stamp& id,
                      const char* keep) {
  struct stat at_name;
  if (t->dir < 0 || ::fstatat(t->dir, name, &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(id, at_name))
    return -1;
  return ::renameat(t->dir, name, t->dir, keep) == 0 ? 1 : failed(errno, -1);
}

int16_t plat_sys_sync_names(plat_target* t) {
  return ::fsync(t->dir) == 0 ? 1 : failed(errno, -1);
}

int16_t plat_sys_dup(int32_t fd) {
  int16_t h = fd < 0 ? -1 : plat_dup(fd);
  if (h < 0) failed(fd < 0 ? EBADF : errno, -1);
  return h;
}

void plat_sys_close(int32_t* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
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
