// The platform layer's calls for replacing a file safely: finding the file a name stands for,
// checking that it can be updated, copying it whole into a new private file that keeps its owner,
// group and mode, putting the copy on the disk and renaming it over the original.
//
// These calls have a seam of their own, apart from platform.h's, so that a test can fail or stop
// the copy, the syncs and the rename without disturbing the index files' operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Room for any path these calls return, with its terminating zero.
constexpr size_t PLAT_PATH_ROOM = 4096;

// The real path of the file that `path` names, symbolic links followed, into out (room bytes).
// 1; 0 when no file is there (also a link that points nowhere); -1 when it cannot be found out.
int16_t plat_resolve(const char* path, char* out, size_t room);
// 1 when the file can be opened for reading and writing by this process, else -1. Changes nothing.
int16_t plat_can_update(const char* path);
// 1 when this process may make and remove files in the directory, else -1.
int16_t plat_dir_writable(const char* dir);

// Makes `to`, which must not exist, as a private file, gives it the owner, group and mode of
// `from` and copies every byte of `from` into it. 1; or, with `to` removed again:
// -1 when `to` cannot be made, -2 when the owner or group cannot be given, -3 when the copy fails.
int16_t plat_copy_new(const char* from, const char* to);
// Puts the file's data on the disk; 1 or -1.
int16_t plat_file_sync(const char* path);
// Gives `to` the mode of `from` again (a write can clear set-id bits); 1 or -1.
int16_t plat_copy_mode(const char* from, const char* to);
// Replaces `to` by `from` in one step (both in one directory); 1 or -1.
int16_t plat_file_replace(const char* from, const char* to);
// Puts the directory's entries on the disk; 1 or -1.
int16_t plat_dir_sync(const char* dir);

// Why the last of these calls failed, as the system words it.
const char* plat_file_error();

// ---- The seam for tests: the operations these calls make, asked before each one.
enum plat_file_op : int16_t {
  PLAT_FILE_CREATE,    // making the new file
  PLAT_FILE_OWNER,     // giving it owner, group and mode
  PLAT_FILE_READ,      // one read of the original while copying
  PLAT_FILE_WRITE,     // one write of the copy
  PLAT_FILE_SYNC,      // plat_file_sync
  PLAT_FILE_RENAME,    // plat_file_replace
  PLAT_FILE_SYNC_DIR,  // plat_dir_sync
};
// PLAT_FAIL fails the operation (a failed write reports a full disk); PLAT_SHORT makes a read or
// a write move half the bytes asked. Null restores normal working.
typedef plat_verdict (*plat_file_hook_fn)(plat_file_op op, void* ctx);
void plat_set_file_hook(plat_file_hook_fn hook, void* ctx);
