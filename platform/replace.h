// The one way files are replaced: a file named by a path is opened once, locked, copied (or
// started anew) into a working file beside it, and the working file is renamed over it only once
// it is whole, on the disk, and the original is still the file that was copied.
//
// Every step after the open works on descriptors: the directory that holds the file, the file,
// and the working file, which is made exclusively, never through a link, and kept open from its
// creation to the rename. Names are used only relative to the directory's descriptor, and the
// working name is checked to be the file that was made right before it is renamed or removed.
//
// Rules that hold against other local users (see docs/security.md):
// - a link at the file's name is followed (and kept) only into a directory owned by the link's
//   owner, or when root owns the link;
// - run by root on a directory that another user owns, the file work is done with that user's
//   rights (effective user and groups), so the kernel refuses whatever that user could not do;
// - the file must be a regular file; it is opened without blocking and looked at first;
// - the lock is a flock(2) lock on the file itself, exclusive to replace and shared to read; a
//   lock taken on a file that was renamed away meanwhile is dropped and taken on the new one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Room for any path these calls return, with its terminating zero.
constexpr size_t PLAT_PATH_ROOM = 4096;
constexpr size_t PLAT_NAME_ROOM = 256;

// What identifies a file and its last change.
struct plat_stamp {
  uint64_t dev, ino;
  int64_t size;
  int64_t mtime_ns, ctime_ns;
};

struct plat_target {
  int32_t dir = -1;   // the directory that holds the file
  int32_t fd = -1;    // the file, locked
  int32_t work = -1;  // the working file, once made
  int16_t writing = 0;
  plat_stamp stamp{};                // the file as opened (and as copied)
  plat_stamp work_id{};              // the working file as made
  uint32_t mode = 0;                 // the file's permission bits
  char name[PLAT_NAME_ROOM]{};       // the file's name in dir
  char work_name[PLAT_NAME_ROOM]{};  // the working file's name in dir
  char dir_path[PLAT_PATH_ROOM]{};   // dir as a path, for messages
  char work_path[PLAT_PATH_ROOM]{};  // the working file as a path, for messages
  // When not empty, the file that the working file replaces is kept under this name in dir
  // (renamed there, never copied); kept says whether it was.
  char keep_name[PLAT_NAME_ROOM]{};
  bool kept = false;
};

enum plat_target_result : int16_t {
  PLAT_T_OK = 1,
  PLAT_T_OPEN = -1,     // the file cannot be opened (plat_file_error says why)
  PLAT_T_SPECIAL = -2,  // not a regular file
  PLAT_T_LINK = -3,     // a link into a directory of another owner, or too many links
  PLAT_T_BUSY = -4,     // another run holds the lock
  PLAT_T_OWNER = -5,    // the owner's rights could not be taken
};

// How a file is opened: to read it, to replace it, or to replace it or make it where it is missing.
constexpr int16_t PLAT_T_READ = 0;
constexpr int16_t PLAT_T_REPLACE = 1;
constexpr int16_t PLAT_T_CREATE = 2;

// Opens the file at path to replace it (opened for reading and writing, locked exclusively; with
// PLAT_T_CREATE a missing file is made by the replacement, which then never replaces a file
// that appeared meanwhile) or to read it (read-only, shared lock), waiting up to wait_seconds
// for the lock.
int16_t plat_target_open(plat_target* t, const char* path, int16_t writing, int32_t wait_seconds);

// Makes the working file, name + suffix in the same directory, after removing whatever a killed
// run left under that name (never following it). It gets the owner, group, mode, ACL and
// extended attributes of the file; copy 1 copies every byte of the file into it, 0 leaves it
// empty. 1; or, with nothing left behind: -1 cannot be made, -2 owner, group, mode or attributes
// cannot be given, -3 the copy failed, -4 the directory cannot take new files.
int16_t plat_target_make_work(plat_target* t, const char* suffix, int16_t copy);

// For a run that changes nothing (a dry run): a working copy of the file that no name stands for,
// so that a user who may only read the file and its directory can work on it; it goes when it
// is closed and can never replace the file. 1; 0 where the system has no such file (make a
// working file instead); -1 it cannot be made; -3 the copy failed.
int16_t plat_target_make_private(plat_target* t);

// Asks that the file the working file replaces be kept as its name plus suffix (when that name
// fits). 1, or -1 when it does not fit and nothing will be kept.
int16_t plat_target_keep(plat_target* t, const char* suffix);

// Copies every byte of the file open in from into the working file of t, in place of t's own.
// 1, or -1 with the working file discarded.
int16_t plat_target_fill_from(plat_target* t, const plat_target* from);

// A handle on the working file for the index library (a second descriptor, closed by it).
int16_t plat_target_work_handle(plat_target* t);
// A handle on the file itself, for reading it through the index library.
int16_t plat_target_handle(plat_target* t);

enum plat_replace_result : int16_t {
  PLAT_R_OK = 1,
  PLAT_R_FAILED = -1,     // a step failed; the file is as it was (step names it)
  PLAT_R_NODIRSYNC = -2,  // replaced, but the directory could not be put on the disk
  PLAT_R_CHANGED = -3,    // the file was changed or replaced since it was opened; left as it is
  PLAT_R_LOST = -4,       // names were exchanged and could not be put back: the old file is
                          // under the working name (plat_file_error says why)
};
// Puts the working file on the disk, gives it the file's mode again (a write may clear set-id
// bits), and renames it over the file when the file is unchanged since it was opened and the
// working name still stands for the working file; then puts the directory on the disk. On every
// result but PLAT_R_OK and PLAT_R_NODIRSYNC the working file is removed. *step, on
// PLAT_R_FAILED, names what failed.
int16_t plat_target_replace(plat_target* t, const char** step);

// Whether the file is still the one opened, unchanged since (identity, size and times).
bool plat_target_unchanged(const plat_target* t);

// Removes the working file, when its name still stands for it, and closes it.
void plat_target_discard(plat_target* t);
// Discards the working file and closes everything, which releases the lock.
void plat_target_close(plat_target* t);

// Makes a new file that must not exist, without following a link, for the tools: its directory
// is the directory of path. A handle (for plat_write and the others of platform.h), or -1.
int16_t plat_create_new(const char* path);

// Why the last of these calls failed, as the system words it.
const char* plat_file_error();
// Whose rights the run took when root ran it on another user's directory, for messages after a
// reason: " (working as NAME, the owner of DIR)"; "" when it works with its own.
const char* plat_rights_note();

// ---- The seam for tests: the operations these calls make, asked before each one. A hook may
// also act at any of them (swap a name, take the lock, change the file) and let it proceed.
enum plat_file_op : int16_t {
  PLAT_FILE_OPEN,       // opening the file (after its directory)
  PLAT_FILE_LOCK,       // each try of the lock
  PLAT_FILE_CREATE,     // making the working file
  PLAT_FILE_OWNER,      // giving it owner, group, mode and attributes
  PLAT_FILE_READ,       // one read of the original while copying
  PLAT_FILE_WRITE,      // one write of the copy
  PLAT_FILE_SYNC,       // putting the working file on the disk
  PLAT_FILE_CHECK,      // the checks right before the rename
  PLAT_FILE_RENAME,     // the rename
  PLAT_FILE_SYNC_DIR,   // putting the directory on the disk
  PLAT_FILE_EXCHANGED,  // right after the names were exchanged, before the last look (no verdict)
  PLAT_FILE_KEEP,       // renaming the replaced file to its keep_name
};
// PLAT_FAIL fails the operation (a failed write reports a full disk; a failed lock, a busy
// file); PLAT_SHORT makes a read or a write move half the bytes asked. Null restores normal
// working.
typedef plat_verdict (*plat_file_hook_fn)(plat_file_op op, void* ctx);
void plat_set_file_hook(plat_file_hook_fn hook, void* ctx);
