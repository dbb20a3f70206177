// The working copy of a purge: made beside the real index file, replaced over it in one rename.
#include "driver/safecopy.h"

#include <cstring>

#include "platform/fs.h"
#include "platform/platform.h"

// Splits an index replacement into a preparing and a committing half that share the three paths in
// safe_copy. safe_start fills target, dir and work and makes the copy; only after SAFE_READY may
// the caller change work and then call either safe_finish or safe_discard. safe_finish reads the
// same paths, so they must stay untouched in between. The target itself is touched only by the
// final rename.
safe_start_result safe_start(safe_copy* s, const char* name) {
  if (plat_resolve(name, s->target, sizeof s->target) != 1) return SAFE_UNUSABLE;
  if (plat_can_update(s->target) != 1) return SAFE_UNUSABLE;

  size_t len = std::strlen(s->target);
  // slash ends one past the last '/': for "/a/b.idx" it is 3, so dirlen is 2 and dir becomes "/a";
  // with no '/' both are 0 and dir becomes ".".
  size_t slash = len;
  while (slash > 0 && s->target[slash - 1] != '/') --slash;
  size_t dirlen = slash > 1 ? slash - 1 : slash;  // keeps "/" for a file at the root
  std::memcpy(s->dir, s->target, dirlen);
  s->dir[dirlen] = 0;
  if (dirlen == 0) std::strcpy(s->dir, ".");
  // Equality is refused too, because the terminating null needs the last byte of work.
  if (len + std::strlen(SAFE_SUFFIX) >= sizeof s->work) {
    plat_print("The path of %s is too long for a working copy beside it; nothing was changed.\n",
               name);
    return SAFE_REFUSED;
  }
  std::memcpy(s->work, s->target, len);
  std::strcpy(s->work + len, SAFE_SUFFIX);

  if (plat_dir_writable(s->dir) != 1) {
    plat_print("Cannot make files in %s, the directory of %s (%s); nothing was changed.\n", s->dir,
               name, plat_file_error());
    return SAFE_REFUSED;
  }
  plat_fileinfo left{};
  if (plat_stat(s->work, &left) == 1 && left.exists && !left.isdir) plat_unlink(s->work);

  switch (plat_copy_new(s->target, s->work)) {
    case 1:
      return SAFE_READY;
    case -1:
      plat_print("Cannot create the working copy %s (%s); nothing was changed.\n", s->work,
                 plat_file_error());
      break;
    case -2:
      plat_print("Cannot give the working copy the owner, group and mode of %s (%s); "
                 "nothing was changed.\n",
                 name, plat_file_error());
      break;
    default:
      plat_print("Cannot copy %s to %s (%s); %s is left unchanged.\n", name, s->work,
                 plat_file_error(), name);
      break;
  }
  return SAFE_REFUSED;
}

int safe_finish(safe_copy* s, const char* name) {
  const char* step = nullptr;
  // The sync comes before the rename, so that the target's name never stands for contents not yet
  // on the disk.
  if (plat_file_sync(s->work) != 1) {
    step = "put the new index on the disk";
  } else if (plat_copy_mode(s->target, s->work) != 1) {
    step = "give the new index the mode of the old one";
  } else if (plat_file_replace(s->work, s->target) != 1) {
    step = "rename the new index over the old one";
  }
  if (step) {
    plat_print("Cannot %s (%s); %s is left unchanged.\n", step, plat_file_error(), name);
    safe_discard(s);
    return -1;
  }
  // The rename has already used up the work name, so there is nothing to discard or roll back
  // here.
  if (plat_dir_sync(s->dir) != 1) {
    plat_print("%s was replaced, but its directory could not be put on the disk (%s).\n", name,
               plat_file_error());
    return -2;
  }
  return 1;
}

void safe_discard(const safe_copy* s) { plat_unlink(s->work); }
