// Paths walked a name at a time from a descriptor, so that no link planted in any part of a path
// leads a run where its owner could not go. A link is followed only when root owns it, or when
// its owner also owns the directory it leads into; every other name is opened with O_NOFOLLOW
// relative to the directory before it. Internal to the POSIX platform layer.
#pragma once

#include <cstddef>

// Links one walk follows at the most, in all its parts together.
constexpr int PLAT_WALK_LINKS = 32;

enum plat_walk_result : int {
  PLAT_WALK_OK = 1,
  PLAT_WALK_FAILED = -1,  // errno says why
  PLAT_WALK_LINK = -2,    // a link its owner may not lead through (errno EPERM)
};

// The directory that path names, walked from the root for an absolute path and from the
// directory at (AT_FDCWD: the current one) otherwise: an O_PATH descriptor in *out.
int plat_walk_dir(int at, const char* path, int* out);

// The directory that holds path's last name, walked as above, in *dir (O_PATH), and that name in
// name (room bytes). With follow, a link at the name is followed too (plat_walk_name). A
// trailing "/" is dropped; "/" alone has no last name (ENOENT).
int plat_walk_parent(const char* path, int* dir, char* name, size_t room, bool follow);

// Follows a link at name in *dir under the same rule, as often as it leads to another link, so
// that *dir (replaced by an O_PATH descriptor when a link moved it) and name (room bytes) end on
// a name that is no link, or that does not exist.
int plat_walk_name(int* dir, char* name, size_t room);

// Opens name in dir as itself (O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, with flags), and refuses at
// once, closing it, anything that is not a regular file (errno EISDIR for a directory, EINVAL
// for the rest), before it is read or waited on. Blocking is restored before it returns. A
// descriptor, or -1.
int plat_open_regular(int dir, const char* name, int flags, unsigned mode = 0);

// The path of the directory behind a descriptor, for messages, into out; "?" when unknown.
void plat_dir_path(int dir, char* out, size_t room);
