// Replacing a file safely: one sequence for every system, over the primitives of replace_sys.h.
//
// Open: the directory once, the owner's rights, links by the rule, the file as itself, the lock,
// and a look that the name still stands for the locked file. The working file: made exclusively,
// given owner, group, mode and attributes, copied. The replacement: sync, the mode again, the
// stamp compared, the working name checked, the names exchanged, a look again (undone when wrong,
// or when the old file was written just after), the old file removed, the directory synced. The
// seam is asked before each operation, at the same points on every system.
#include "platform/replace.h"

#include <cstring>

#include "platform/path.h"
#include "platform/replace_sys.h"
#include "platform/seam.h"

namespace {

uint32_t g_error = 0;  // why the last call failed, as the system's code

int16_t failed(plat_sys_reason reason, int16_t result) {
  return plat_sys_failed(plat_sys_code(reason), result);
}

// The reason a failure made on purpose by the seam stands for.
plat_sys_reason simulated(plat_file_op op) {
  switch (op) {
    case PLAT_FILE_OPEN:
    case PLAT_FILE_CREATE:
      return PLAT_SYS_DENIED;
    case PLAT_FILE_LOCK:
      return PLAT_SYS_BUSY;
    case PLAT_FILE_OWNER:
      return PLAT_SYS_NOT_PERMITTED;
    case PLAT_FILE_WRITE:
      return PLAT_SYS_FULL;
    default:
      return PLAT_SYS_IO;
  }
}

int16_t refused(plat_file_op op, int16_t result = -1) {
  return failed(simulated(op), result);
}

bool same_file(const plat_stamp& a, const plat_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

bool same_stamp(const plat_stamp& a, const plat_stamp& b) {
  return same_file(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// Closes everything the open took, keeping the reason of the failure: result.
int16_t close_failing(plat_target* t, int16_t result) {
  uint32_t keep = g_error;
  plat_target_close(t);
  g_error = keep;
  return result;
}

constexpr int32_t PAUSE_MS = 50;

// Takes the lock on t->fd, waiting until wait_seconds have passed since start; then makes sure
// that the name still stands for the locked file (a run that held the lock may have renamed a
// new file in). 1 locked; 0 the name now stands for another file (reopen); PLAT_T_BUSY or
// PLAT_T_OPEN.
int16_t take_lock(plat_target* t, int64_t start, int32_t wait_seconds) {
  const int64_t wait_ms = static_cast<int64_t>(wait_seconds < 0 ? 0 : wait_seconds) * 1000;
  for (;;) {
    int16_t got = plat_file_ask(PLAT_FILE_LOCK) != PLAT_PROCEED
                      ? 0
                      : plat_sys_lock(t->fd, t->writing != PLAT_T_READ, false);
    if (got == 1) break;
    if (got == PLAT_SYS_AGAIN) continue;
    if (got < 0) return PLAT_T_OPEN;
    if (plat_sys_now_ms() - start >= wait_ms) return failed(PLAT_SYS_BUSY, PLAT_T_BUSY);
    plat_sys_pause_ms(PAUSE_MS);
  }
  plat_stamp held, at_name;
  uint32_t mode = 0;
  if (plat_sys_fd_stamp(t->fd, &held, &mode) != 1) return PLAT_T_OPEN;
  int16_t found = plat_sys_name_stamp(t, t->name, &at_name);
  if (found < 0) return PLAT_T_OPEN;
  if (found == 0 && plat_sys_system.gone_fails_open) return failed(PLAT_SYS_MISSING, PLAT_T_OPEN);
  if (found == 0 || !same_file(held, at_name)) return 0;
  t->stamp = held;
  t->mode = mode;
  return 1;
}

constexpr int64_t COPY_CHUNK = 65536;
constexpr int64_t KERNEL_CHUNK = int64_t{1} << 20;

// Copies size bytes inside the system, a chunk a call: 1; -1; 0 when the system cannot copy
// between these files this way and nothing was copied yet.
int16_t copy_in_kernel(int32_t in, int32_t out, int64_t size) {
  int64_t at = 0;
  while (at < size) {
    plat_verdict v = plat_file_ask(PLAT_FILE_READ);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
    int64_t n = size - at < KERNEL_CHUNK ? size - at : KERNEL_CHUNK;
    if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
    v = plat_file_ask(PLAT_FILE_WRITE);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
    if (v == PLAT_SHORT) n = n / 2 > 0 ? n / 2 : 1;
    int64_t r = plat_sys_copy_range(in, out, at, n);
    if (r == PLAT_SYS_AGAIN) continue;
    if (r == PLAT_SYS_NO_FORM) return 0;
    if (r < 0) return -1;
    if (r == 0) return failed(PLAT_SYS_SHRANK, -1);
    at += r;
  }
  return 1;
}

// Copies the first size bytes of in to out (the size the file had when it was opened): 1 or -1.
int16_t copy_bytes(int32_t in, int32_t out, int64_t size) {
  if (plat_sys_system.copies_in_kernel) {
    int16_t fast = copy_in_kernel(in, out, size);
    if (fast != 0) return fast;
  }
  char chunk[COPY_CHUNK];
  int64_t at = 0;
  while (at < size) {
    int64_t want = size - at < COPY_CHUNK ? size - at : COPY_CHUNK;
    plat_verdict v = plat_file_ask(PLAT_FILE_READ);
    if (v == PLAT_FAIL) return refused(PLAT_FILE_READ);
    if (v == PLAT_SHORT) want = want / 2 > 0 ? want / 2 : 1;
    int64_t got = plat_sys_read_at(in, chunk, want, at);
    if (got < 0) return -1;
    if (got == 0) return failed(PLAT_SYS_SHRANK, -1);
    for (int64_t done = 0; done < got;) {
      v = plat_file_ask(PLAT_FILE_WRITE);
      if (v == PLAT_FAIL) return refused(PLAT_FILE_WRITE);
      int64_t n = v == PLAT_SHORT ? (got - done) / 2 : got - done;
      if (n == 0) return refused(PLAT_FILE_WRITE);
      int64_t put = plat_sys_write_at(out, chunk + done, n, at + done);
      if (put == PLAT_SYS_AGAIN) continue;
      if (put < 0) return -1;
      if (put == 0) return failed(PLAT_SYS_FULL, -1);
      done += put;
    }
    at += got;
  }
  return 1;
}

// Exchanges the two names back after a look found the exchange wrong, and makes sure by identity
// that the file is at its name again: 1, or -1.
int16_t undo_swap(plat_target* t) {
  if (plat_sys_exchange(t) != PLAT_SYS_RENAMED) return -1;
  plat_stamp at_name;
  int16_t found = plat_sys_name_stamp(t, t->name, &at_name);
  if (found < 0) return -1;
  if (found == 0) return failed(PLAT_SYS_MISSING, -1);
  if (!same_file(t->stamp, at_name)) return failed(PLAT_SYS_NOT_THE_FILE, -1);
  return 1;
}

// Puts the working file at the file's name: what the rename leaves to do (PLAT_SYS_RENAMED and
// the others); -1 failed; -2 the file was written after all (put back, unchanged by us); -3 the
// exchange could not be undone. Where the system can exchange two names in one step it does, and
// then looks: when what now stands at the name is not the working file (another user swapped the
// working name since the last check), or the old file was written meanwhile by a writer that takes
// no lock, the exchange is undone, so that nothing but the working file is put in the index's place
// and no write is lost. The old file, now under the working name, is removed.
int16_t swap_in(plat_target* t) {
  if (t->fd < 0) return plat_sys_rename(t, false);  // a file made anew replaces nothing
  int16_t exchanged = plat_sys_exchange(t);
  if (exchanged < 0) return -1;
  if (exchanged == 0) return plat_sys_rename(t, true);  // no exchange here
  plat_file_ask(PLAT_FILE_EXCHANGED);
  plat_stamp at_name, held;
  uint32_t mode = 0;
  const bool in_place =
      plat_sys_name_stamp(t, t->name, &at_name) == 1 && same_file(t->work_id, at_name);
  // The rename itself may touch the change time; size and modification time may not change.
  const bool written = plat_sys_fd_stamp(t->fd, &held, &mode) != 1 || held.size != t->stamp.size ||
                       held.mtime_ns != t->stamp.mtime_ns;
  if (in_place && !written) {
    // The old file is under the working name: kept when asked, else removed.
    t->kept = t->keep_name[0] && plat_file_ask(PLAT_FILE_KEEP) == PLAT_PROCEED &&
              plat_sys_keep(t, t->work_name, t->stamp, t->keep_name) == 1;
    if (!t->kept) plat_sys_remove_if(t, t->work_name, t->stamp, t->fd);
    return PLAT_SYS_RENAMED;
  }
  if (undo_swap(t) != 1) return -3;
  if (in_place) return -2;
  return failed(PLAT_SYS_NOT_THE_FILE, -1);
}

}  // namespace

int16_t plat_sys_failed(uint32_t code, int16_t result) {
  g_error = code;
  return result;
}

int16_t plat_target_open(plat_target* t, const char* path, int16_t writing, int32_t wait_seconds) {
  *t = plat_target{};
  t->writing = writing;
  const int64_t start = plat_sys_now_ms();
  const int64_t wait_ms = static_cast<int64_t>(wait_seconds < 0 ? 0 : wait_seconds) * 1000;
  int16_t r = plat_sys_open_dir(t, path);
  if (r != PLAT_T_OK) return close_failing(t, r);
  if (plat_sys_take_rights(t) < 0) return close_failing(t, PLAT_T_OWNER);
  for (int32_t tries = 0;; ++tries) {
    r = plat_sys_follow_links(t, tries);
    if (r != PLAT_T_OK) return close_failing(t, r);
    if (plat_file_ask(PLAT_FILE_OPEN) != PLAT_PROCEED)
      return close_failing(t, refused(PLAT_FILE_OPEN, PLAT_T_OPEN));
    // The file itself is only ever read; one to be replaced must be one this process may change.
    int16_t opened = plat_sys_open_file(t);
    if (opened == PLAT_SYS_RELOOK) continue;  // a link was put there meanwhile: look again
    if (opened == PLAT_SYS_ABSENT) {
      if (writing == PLAT_T_CREATE) break;  // made anew
      return close_failing(t, failed(PLAT_SYS_MISSING, PLAT_T_OPEN));
    }
    if (opened == PLAT_SYS_IN_USE) {
      // Held open by a program that shares it with nobody: in use, as a held lock is.
      if (plat_sys_now_ms() - start < wait_ms) {
        plat_sys_pause_ms(PAUSE_MS);
        continue;
      }
      return close_failing(t, PLAT_T_BUSY);
    }
    if (opened != PLAT_SYS_OPENED) return close_failing(t, opened);
    int16_t locked =
        take_lock(t, plat_sys_system.wait_per_file ? plat_sys_now_ms() : start, wait_seconds);
    if (locked == 1) break;
    plat_sys_close(&t->fd);
    if (locked != 0) return close_failing(t, locked);
  }
  return PLAT_T_OK;
}

int16_t plat_target_make_work(plat_target* t, const char* suffix, int16_t copy) {
  size_t len = std::strlen(t->name);
  if (len + std::strlen(suffix) >= sizeof t->work_name) return failed(PLAT_SYS_TOO_LONG, -1);
  std::memcpy(t->work_name, t->name, len);
  std::strcpy(t->work_name + len, suffix);
  plat_join_path(t->dir_path, t->work_name, t->work_path, sizeof t->work_path);
  // Only the lock holder gets here, so whatever has the working name was left by a killed run.
  int16_t result = plat_sys_clear_work_name(t);
  if (result != 1) return result;

  if (plat_file_ask(PLAT_FILE_CREATE) != PLAT_PROCEED) return refused(PLAT_FILE_CREATE);
  result = plat_sys_make_work(t);
  if (result != 1) return result;
  if (t->fd >= 0 && plat_file_ask(PLAT_FILE_OWNER) != PLAT_PROCEED) {
    result = refused(PLAT_FILE_OWNER, -2);
  } else {
    result = plat_sys_give_owner(t);  // what is copied is compared before the rename
  }
  if (result == 1 && t->fd >= 0 && copy && copy_bytes(t->fd, t->work, t->stamp.size) != 1)
    result = -3;
  if (result != 1) {
    uint32_t keep = g_error;
    plat_target_discard(t);
    g_error = keep;
  }
  return result;
}

int16_t plat_target_make_private(plat_target* t) {
  t->work_name[0] = 0;
  t->work_path[0] = 0;
  if (plat_file_ask(PLAT_FILE_CREATE) != PLAT_PROCEED) return refused(PLAT_FILE_CREATE);
  int16_t result = plat_sys_make_private(t);
  if (result != 1) return result;
  if (t->fd >= 0 && copy_bytes(t->fd, t->work, t->stamp.size) != 1) {
    uint32_t keep = g_error;
    plat_sys_close(&t->work);
    g_error = keep;
    return -3;
  }
  return 1;
}

int16_t plat_target_keep(plat_target* t, const char* suffix) {
  const size_t n = std::strlen(t->name), m = std::strlen(suffix);
  t->keep_name[0] = 0;
  if (n + m >= sizeof t->keep_name) return -1;
  std::memcpy(t->keep_name, t->name, n);
  std::memcpy(t->keep_name + n, suffix, m + 1);
  return 1;
}

int16_t plat_target_fill_from(plat_target* t, const plat_target* from) {
  if (copy_bytes(from->fd, t->work, from->stamp.size) == 1) return 1;
  uint32_t keep = g_error;
  plat_target_discard(t);
  g_error = keep;
  return -1;
}

int16_t plat_target_work_handle(plat_target* t) {
  return plat_sys_dup(t->work);
}

int16_t plat_target_handle(plat_target* t) {
  return plat_sys_dup(t->fd);
}

bool plat_target_unchanged(const plat_target* t) {
  plat_stamp held, at_name;
  uint32_t mode = 0;
  int16_t found = plat_sys_name_stamp(t, t->name, &at_name);
  if (t->fd < 0) return found == 0;
  if (found != 1 || plat_sys_fd_stamp(t->fd, &held, &mode) != 1) return false;
  return same_stamp(t->stamp, held) && same_file(t->stamp, at_name);
}

int16_t plat_target_replace(plat_target* t, const char** step) {
  *step = nullptr;
  int16_t result = PLAT_R_OK;
  plat_stamp at_work;
  if (plat_file_ask(PLAT_FILE_SYNC) != PLAT_PROCEED) {
    refused(PLAT_FILE_SYNC);
    *step = "put the new index on the disk";
  } else if (plat_sys_sync(t->work) != 1) {
    *step = "put the new index on the disk";
  } else if (plat_sys_give_mode(t) < 0) {
    *step = "give the new index the mode of the old one";
  } else if (plat_file_ask(PLAT_FILE_CHECK) != PLAT_PROCEED) {
    refused(PLAT_FILE_CHECK);
    *step = "check the old index before replacing it";
  } else if (!plat_target_unchanged(t)) {
    result = PLAT_R_CHANGED;
  } else if (plat_sys_name_stamp(t, t->work_name, &at_work) != 1 ||
             !same_file(t->work_id, at_work)) {
    failed(PLAT_SYS_NOT_THE_FILE, -1);
    *step = "find the new index under its working name";
  } else if (plat_file_ask(PLAT_FILE_RENAME) != PLAT_PROCEED) {
    refused(PLAT_FILE_RENAME);
    *step = "rename the new index over the old one";
  } else if (int16_t swapped = swap_in(t); swapped < 0) {
    if (swapped == -2) {
      result = PLAT_R_CHANGED;
    } else if (swapped == -3) {
      // The old file is under the working name now: it must not be removed.
      t->work_name[0] = 0;
      plat_sys_close(&t->work);
      return PLAT_R_LOST;
    } else {
      *step = g_error == plat_sys_code(PLAT_SYS_NOT_THE_FILE)
                  ? "find the new index under its working name"
                  : "rename the new index over the old one";
    }
  } else {
    plat_sys_close(&t->work);
    t->work_name[0] = 0;
    if (plat_file_ask(PLAT_FILE_SYNC_DIR) != PLAT_PROCEED)
      return refused(PLAT_FILE_SYNC_DIR, PLAT_R_NODIRSYNC);
    if (swapped == PLAT_SYS_NOT_ON_DISK) return PLAT_R_NODIRSYNC;
    if (swapped == PLAT_SYS_RENAMED && plat_sys_sync_names(t) != 1) return PLAT_R_NODIRSYNC;
    return PLAT_R_OK;
  }
  if (*step) result = PLAT_R_FAILED;
  uint32_t keep = g_error;
  plat_target_discard(t);
  g_error = keep;
  return result;
}

void plat_target_discard(plat_target* t) {
  if (t->work >= 0 && t->work_name[0]) plat_sys_remove_if(t, t->work_name, t->work_id, t->work);
  plat_sys_close(&t->work);
}

void plat_target_close(plat_target* t) {
  plat_target_discard(t);
  if (t->fd >= 0) plat_sys_unlock(t->fd);
  plat_sys_close(&t->fd);
  plat_sys_close(&t->dir);
}

const char* plat_file_error() {
  return plat_sys_error_text(g_error);
}
