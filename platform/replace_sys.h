// The steps of replacing a file as each system takes them: the primitives that platform/replace.cc
// puts in order, and that platform/posix/replace.cc and platform/windows/replace.cc give. Internal
// to platform/.
//
// Descriptors are the int32_t fields of plat_target (on Windows, slots of the handle table). A
// primitive that fails records the system's error with plat_sys_failed and returns a negative
// number; one that has no form on a system says so by returning 0 where that is documented, and
// the sequence goes on as that system's own steps do.
#pragma once

#include <cstdint>

#include "platform/replace.h"

// ---- Errors. A code is the system's own (errno, or a Win32 error).
// Records code as the reason of the last failure and returns result.
int16_t plat_sys_failed(uint32_t code, int16_t result);

// The reasons the sequence names itself, each the system's code for it.
enum plat_sys_reason : int16_t {
  PLAT_SYS_DENIED,         // access denied
  PLAT_SYS_BUSY,           // the lock is held
  PLAT_SYS_NOT_PERMITTED,  // the owner or the attributes may not be given
  PLAT_SYS_FULL,           // the disk is full (also: a write that moved nothing)
  PLAT_SYS_IO,             // an input or output error
  PLAT_SYS_SHRANK,         // the file ended before the size it had when it was opened
  PLAT_SYS_TOO_LONG,       // a name too long
  PLAT_SYS_NOT_THE_FILE,   // a name that stands for another file than the one made or kept
  PLAT_SYS_MISSING,        // nothing at a name
};
uint32_t plat_sys_code(plat_sys_reason reason);
// The system's wording of a code.
const char* plat_sys_error_text(uint32_t code);

// Where the systems' sequences part, besides what the primitives answer.
struct plat_sys_traits {
  // The lock's wait starts anew for each file the name is found to stand for (POSIX); or there
  // is one wait for the whole open, a file held open unshared by another program counting as a
  // held lock (Windows).
  bool wait_per_file;
  // The name gone once the lock is granted fails the open (POSIX); or the name is opened again
  // (Windows).
  bool gone_fails_open;
  // Whether plat_sys_copy_range can copy inside the system, asked before the seam is.
  bool copies_in_kernel;
};
extern const plat_sys_traits plat_sys_system;

// A monotonic clock in milliseconds, and a pause.
int64_t plat_sys_now_ms();
void plat_sys_pause_ms(int32_t ms);

// What a primitive answers besides its counts: interrupted, try again; and no such step here.
constexpr int16_t PLAT_SYS_AGAIN = -3;
constexpr int16_t PLAT_SYS_NO_FORM = -2;

// ---- Opening.
// Opens the directory that holds path's last name into t->dir, that name into t->name and the
// directory's path into t->dir_path: PLAT_T_OK, PLAT_T_OPEN or PLAT_T_LINK.
int16_t plat_sys_open_dir(plat_target* t, const char* path);
// Run by root on a directory another user owns, takes that user's rights (plat_rights_note
// names them): 1; 0 when there is no switch to take; -1.
int16_t plat_sys_take_rights(plat_target* t);
// Follows a link at t->name as far as its owner may lead, moving t->dir (and t->dir_path) to the
// directory it leads into; tries counts the files opened so far, and too many (names swapped
// faster than they can be looked at) refuse. PLAT_T_OK (also where links are never followed),
// PLAT_T_LINK or PLAT_T_OPEN.
int16_t plat_sys_follow_links(plat_target* t, int32_t tries);

enum plat_sys_open_result : int16_t {
  PLAT_SYS_OPENED = 1,  // t->fd holds the file
  PLAT_SYS_ABSENT = 0,  // nothing at the name
  PLAT_SYS_RELOOK = 2,  // a link was put at the name meanwhile: look again
  PLAT_SYS_IN_USE = 3,  // another program holds it open unshared (error recorded)
};
// Opens t->name in t->dir as itself, never following a link and without waiting on it, for
// reading (and, when t->writing, refusing a file this process may not change), and refuses
// anything that is not a regular file: a plat_sys_open_result, PLAT_T_SPECIAL or PLAT_T_OPEN.
// On every result but PLAT_SYS_OPENED, t->fd is -1.
int16_t plat_sys_open_file(plat_target* t);

// ---- The lock and identities.
// One try of the lock on fd (exclusive or shared), or with wait a wait until it is granted: 1
// granted; 0 another holds it; -1 failed; PLAT_SYS_AGAIN interrupted, try again.
int16_t plat_sys_lock(int32_t fd, bool exclusive, bool wait);
// Lets the lock go ahead of closing fd: 1; 0 where the lock ends with the last descriptor on the
// file anyway (closing one of several must not end it).
int16_t plat_sys_unlock(int32_t fd);
// The identity and stamp of the open file fd, and its permission bits: 1 or -1.
int16_t plat_sys_fd_stamp(int32_t fd, plat_stamp* stamp, uint32_t* mode);
// The identity and stamp of what stands at name in t's directory now, never following a link: 1;
// 0 nothing there; -1.
int16_t plat_sys_name_stamp(const plat_target* t, const char* name, plat_stamp* stamp);

// ---- The working file.
// Makes room for the working file: 1; -4 the directory takes no new files (where the system can
// tell beforehand; elsewhere making the file says so); -1 what a killed run left at t->work_name
// (a file, a link, an empty directory: removed, never followed) cannot be removed.
int16_t plat_sys_clear_work_name(plat_target* t);
// Makes t->work_name exclusively, never through a link, into t->work, with its identity in
// t->work_id: 1; -1; -4 the directory refused it. Leaves nothing behind on failure.
int16_t plat_sys_make_work(plat_target* t);
// Makes a working file that no name stands for (an unnamed file in the directory, or anonymous
// memory when the directory cannot take one): 1; 0 where the system has no such file; -1.
int16_t plat_sys_make_private(plat_target* t);
// Gives the working file what the system keeps of a file besides its bytes: for a file made anew
// (t->fd -1) the usual mode of a new file, into t->mode (1, or -2); else the file's owner, group,
// mode, ACL and attributes, and records in t->stamp the file as it is copied: 1; -2 not given; -3
// the file cannot be looked at.
int16_t plat_sys_give_owner(plat_target* t);
// Gives the working file t->mode again (a write may clear set-id bits): 1; 0 no mode bits here; -1.
int16_t plat_sys_give_mode(plat_target* t);

// ---- Bytes.
// Copies up to n bytes of in at offset at to the end of out inside the system: the count; 0 the
// file ended; -1 failed; PLAT_SYS_AGAIN interrupted; PLAT_SYS_NO_FORM, only while at is 0 (nothing
// copied yet), the system cannot copy between these files this way.
int64_t plat_sys_copy_range(int32_t in, int32_t out, int64_t at, int64_t n);
// Reads up to n bytes of fd at offset at: the count, 0 at the end, -1.
int64_t plat_sys_read_at(int32_t fd, char* buf, int64_t n, int64_t at);
// Writes up to n bytes to the working file fd, which holds at bytes so far, after them: the
// count; 0 nothing written; -1; PLAT_SYS_AGAIN interrupted.
int64_t plat_sys_write_at(int32_t fd, const char* buf, int64_t n, int64_t at);
// Puts the file's data on the disk: 1 or -1.
int16_t plat_sys_sync(int32_t fd);

// ---- Names.
// What a rename leaves to do: the directory to be put on the disk (plat_sys_sync_names); nothing;
// or nothing that can be done (the rename stands, but putting it on the disk failed: error
// recorded).
constexpr int16_t PLAT_SYS_RENAMED = 1;
constexpr int16_t PLAT_SYS_ON_DISK = 2;
constexpr int16_t PLAT_SYS_NOT_ON_DISK = 3;
// Exchanges t->work_name and t->name in one step: PLAT_SYS_RENAMED; 0 the system cannot here
// (error recorded); -1.
int16_t plat_sys_exchange(plat_target* t);
// Renames t->work_name to t->name, replacing what stands there when replace is set and else only
// when nothing does: one of the three above, or -1. Where the system cannot replace a file that
// is open, the handle t->fd, and with it the lock, is let go first (t->fd -1 after).
int16_t plat_sys_rename(plat_target* t, bool replace);
// Removes the file fd, whose identity is id, from name: by name after a look that name still
// stands for it, or through fd itself where the system removes a file by handle.
void plat_sys_remove_if(const plat_target* t, const char* name, const plat_stamp& id, int32_t fd);
// Renames name to keep in t's directory when name still stands for the file id (whatever stands
// at keep is replaced, never followed): 1, or -1 (nothing was renamed).
int16_t plat_sys_keep(const plat_target* t, const char* name, const plat_stamp& id,
                      const char* keep);
// Puts the directory's names on the disk after a rename that left that to do: 1 or -1.
int16_t plat_sys_sync_names(plat_target* t);

// ---- Descriptors.
// Another handle on fd for platform.h's calls: the handle, or -1.
int16_t plat_sys_dup(int32_t fd);
// Closes *fd when open and makes it -1.
void plat_sys_close(int32_t* fd);
