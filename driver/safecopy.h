// The working copy a purge runs on: the index file copied beside the file its name stands for,
// changed there, and renamed over that file only once it is whole and on the disk.
#pragma once

#include "platform/files.h"

struct safe_copy {
  char target[PLAT_PATH_ROOM];  // the file the index name stands for, links followed
  char dir[PLAT_PATH_ROOM];     // its directory, where the copy lives
  char work[PLAT_PATH_ROOM];    // the copy: target + SAFE_SUFFIX
};

// Names the copy as tollack's and as temporary.
constexpr const char* SAFE_SUFFIX = ".tollack-tmp";

enum safe_start_result : int {
  SAFE_READY = 1,     // the copy is made; open s->work
  SAFE_UNUSABLE = 0,  // the index cannot be opened for update: let the library say why
  SAFE_REFUSED = -1,  // a message was printed; nothing was changed
};

// Removes a copy left by an interrupted run, then makes a fresh copy of the file `name` names,
// with its owner, group and mode.
safe_start_result safe_start(safe_copy* s, const char* name);

// Puts the copy on the disk and renames it over the target, then puts the directory on the disk.
// 1; -1 after a message when the target was left as it was (the copy is removed); -2 after a
// message when the target was replaced but its directory could not be put on the disk.
int safe_finish(safe_copy* s, const char* name);

// Removes the copy.
void safe_discard(const safe_copy* s);
