// Walking a path from a descriptor under the rule for links (see walk.h and docs/security.md).
#include "platform/posix/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/path.h"

namespace {

int fail_with(int err, int result = PLAT_WALK_FAILED) {
  errno = err;
  return result;
}

int walk_from(int at, const char* path, int* budget, int* out);

// The link at name in dir, read through a descriptor of the link itself so that its owner and
// its text belong to one and the same link: 1, 0 when name is no link, or a failure.
int read_link(int dir, const char* name, uid_t* owner, char* text, size_t room) {
  int lfd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (lfd < 0) return PLAT_WALK_FAILED;
  struct stat st;
  if (::fstat(lfd, &st) != 0) {
    int keep = errno;
    ::close(lfd);
    return fail_with(keep);
  }
  if (!S_ISLNK(st.st_mode)) {
    ::close(lfd);
    return 0;
  }
  ssize_t n = ::readlinkat(lfd, "", text, room - 1);
  int keep = errno;
  ::close(lfd);
  if (n < 0) return fail_with(keep);
  if (n == 0) return fail_with(ENOENT);
  if (static_cast<size_t>(n) >= room - 1) return fail_with(ENAMETOOLONG);
  text[n] = 0;
  *owner = st.st_uid;
  return 1;
}

// Whether a link's owner may lead into the directory dest: root may lead anywhere, anyone else
// only into a directory of their own.
int may_lead(uid_t owner, int dest) {
  struct stat st;
  if (::fstat(dest, &st) != 0) return PLAT_WALK_FAILED;
  if (owner != 0 && st.st_uid != owner) return fail_with(EPERM, PLAT_WALK_LINK);
  return PLAT_WALK_OK;
}

// Steps from the directory *fd into its entry part, following a link there under the rule.
int step(int* fd, const char* part, int* budget) {
  for (;;) {
    int next = ::openat(*fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      struct stat st;
      // O_PATH with O_NOFOLLOW may hand back the link itself.
      if (::fstat(next, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(*fd);
        *fd = next;
        return PLAT_WALK_OK;
      }
      ::close(next);
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return PLAT_WALK_FAILED;
    }
    const bool was_link = next >= 0 || errno == ELOOP;
    uid_t owner = 0;
    char text[PATH_MAX];
    int r = read_link(*fd, part, &owner, text, sizeof text);
    if (r < 0) return r;
    if (r == 0) {
      // No link: a file where a directory was wanted, unless a link was swapped away meanwhile.
      if (!was_link || --*budget < 0) return fail_with(ENOTDIR);
      continue;
    }
    if (--*budget < 0) return fail_with(ELOOP);
    int dest = -1;
    r = walk_from(*fd, text, budget, &dest);
    if (r != PLAT_WALK_OK) return r;
    r = may_lead(owner, dest);
    if (r != PLAT_WALK_OK) {
      int keep = errno;
      ::close(dest);
      return fail_with(keep, r);
    }
    ::close(*fd);
    *fd = dest;
    return PLAT_WALK_OK;
  }
}

int walk_from(int at, const char* path, int* budget, int* out) {
  int fd = path[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : ::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PLAT_WALK_FAILED;
  char part[NAME_MAX + 1];
  for (const char* p = path; *p;) {
    while (*p == '/') ++p;
    size_t n = std::strcspn(p, "/");
    if (n == 0) break;
    if (n > NAME_MAX) {
      ::close(fd);
      return fail_with(ENAMETOOLONG);
    }
    std::memcpy(part, p, n);
    part[n] = 0;
    p += n;
    if (std::strcmp(part, ".") == 0) continue;
    int r = step(&fd, part, budget);
    if (r != PLAT_WALK_OK) {
      int keep = errno;
      ::close(fd);
      return fail_with(keep, r);
    }
  }
  *out = fd;
  return PLAT_WALK_OK;
}

}  // namespace

int plat_walk_dir(int at, const char* path, int* out) {
  int budget = PLAT_WALK_LINKS;
  *out = -1;
  return walk_from(at, path, &budget, out);
}

int plat_walk_name(int* dir, char* name, size_t room) {
  int budget = PLAT_WALK_LINKS;
  for (;;) {
    uid_t owner = 0;
    char text[PATH_MAX];
    int r = read_link(*dir, name, &owner, text, sizeof text);
    if (r == 0 || (r < 0 && errno == ENOENT)) return PLAT_WALK_OK;  // no link, or nothing
    if (r < 0) return r;
    if (--budget < 0) return fail_with(ELOOP);
    char tdir[PATH_MAX], tname[NAME_MAX + 1];
    if (!plat_split_path(text, tdir, sizeof tdir, tname, sizeof tname) || tname[0] == 0 ||
        std::strlen(tname) >= room)
      return fail_with(ENAMETOOLONG);
    int dest = -1;
    r = walk_from(*dir, tdir, &budget, &dest);
    if (r == PLAT_WALK_OK) r = may_lead(owner, dest);
    if (r != PLAT_WALK_OK) {
      int keep = errno;
      if (dest >= 0) ::close(dest);
      return fail_with(keep, r);
    }
    ::close(*dir);
    *dir = dest;
    std::strcpy(name, tname);
  }
}

int plat_walk_parent(const char* path, int* dir, char* name, size_t room, bool follow) {
  *dir = -1;
  char dpart[PATH_MAX], npart[NAME_MAX + 1];
  if (!plat_split_path(path, dpart, sizeof dpart, npart, sizeof npart) ||
      std::strlen(npart) >= room)
    return fail_with(ENAMETOOLONG);
  if (npart[0] == 0 || std::strcmp(npart, "/") == 0) return fail_with(ENOENT);
  int budget = PLAT_WALK_LINKS;
  int fd = -1;
  int r = walk_from(AT_FDCWD, dpart, &budget, &fd);
  if (r != PLAT_WALK_OK) return r;
  std::strcpy(name, npart);
  if (follow && (r = plat_walk_name(&fd, name, room)) != PLAT_WALK_OK) {
    int keep = errno;
    ::close(fd);
    return fail_with(keep, r);
  }
  *dir = fd;
  return PLAT_WALK_OK;
}

int plat_open_regular(int dir, const char* name, int flags, unsigned mode) {
  int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int keep = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = keep;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void plat_dir_path(int dir, char* out, size_t room) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
  ssize_t n = ::readlink(proc, out, room - 1);
  if (n <= 0 || out[0] != '/') {
    std::snprintf(out, room, "?");
    return;
  }
  out[n] = 0;
}
