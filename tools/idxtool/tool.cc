// What every idxtool command shares: messages, opening, closing and replacing an index, making
// an empty one (the library's cbcreate writes it).
#include <cstdio>

#include "platform/fs.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"

// Carries an index through its life for the commands. idx_open takes the target file, reads its
// block size, starts the library and opens a handle on the file itself or, for a change, on a
// working copy. idx_close then ends the handle and the library, idx_verify_work can check the copy
// in a library session of its own, and idx_finish puts the copy in place or just lets the target
// go. Library failures are worded from the global cb_error and cb_context, so they must be read
// before another library call can alter them. This wait is handed to plat_target_open by every
// idx_open.
int32_t idx_wait_seconds = 0;

// Returns nothing: a failed write shows up only when the caller asks idx_output_ok.
void idx_out(std::string_view text) {
  plat_write_out(text.data(), text.size());
}

// A failed write of standard output stays failed (the stream's error is sticky).
bool idx_output_ok() {
  return plat_flush_out() == 1;
}

// Standard output is flushed first so that a message appears after the output that led to it.
void idx_complain(const std::string& text) {
  std::string line = "idxtool: " + text + "\n";
  plat_flush_out();
  plat_write_err(line.data(), line.size());
}

std::string idx_failure() {
  return std::string(cb_error_text(cb_error)) + " (" + cb_context_text(cb_context) + ")";
}

// Only prints; the exit status is left to the caller. The text promises that nothing was done, so
// call it before any change.
void idx_damaged(const std::string& path, int32_t problems) {
  idx_complain(path + " is damaged: " + std::to_string(problems) +
               (problems == 1 ? " problem" : " problems") + " (idxtool check " + path +
               "; idxtool recover " + path + " rebuilds it); nothing done.");
}

// Returns the number of problems, or a negative value when the index cannot be opened or checked.
// The callback drops the text of each problem because only the count is wanted.
int32_t idx_problems(const std::string& name, int16_t fd) {
  cb_handle* h = cbopenfd(name.c_str(), fd, nullptr);
  if (!h) return -1;
  const int32_t problems = cbcheck(
      h, [](void*, const char*) {}, nullptr);
  cbclose(h);
  return problems;
}

// Call after idx_close, since this starts and stops the library itself. On IDX_OK the target stays
// open for idx_finish; on any other status it has already been closed here, so the caller must not
// finish it again.
int idx_verify_work(const std::string& path, idx_file* f) {
  // Starting at -1 sends a failed cbinit to the "could not be checked" message.
  int32_t problems = -1;
  std::string why;
  if (cbinit(IDX_BUFFERS, f->blksize) == 1) {
    problems = idx_problems(f->target.work_name, plat_target_work_handle(&f->target));
    // The reason is saved before cbexit, which could replace the library's error.
    if (problems < 0) why = idx_failure();
    cbexit();
  } else {
    why = idx_failure();
  }
  if (problems == 0) return IDX_OK;
  int status = IDX_FAILED;
  // Tested before the problem count, so a file changed by someone else gives IDX_BUSY even if the
  // copy also failed its check.
  if (!plat_target_unchanged(&f->target)) {
    idx_complain(path + " was changed meanwhile; it is left as it is");
    status = IDX_BUSY;
  } else if (problems > 0) {
    idx_complain("the changed index failed its check (" + std::to_string(problems) +
                 " problems); " + path + " is unchanged");
  } else {
    idx_complain("the changed index could not be checked: " + why + "; " + path + " is unchanged");
  }
  idx_finish(path, f, false);
  return status;
}

namespace {

// The block size in the first two bytes of the file; 0 when they cannot be read.
int16_t idx_peek_blksize(plat_target* t) {
  const int16_t fd = plat_target_handle(t);
  if (fd < 0) return 0;
  uint8_t head[CB_BLKSIZE_HEAD];
  const int32_t n = plat_read(fd, head, CB_BLKSIZE_HEAD);
  plat_close(fd);
  // A file shorter than the head gives 0, as an unreadable one does.
  return n == CB_BLKSIZE_HEAD ? static_cast<int16_t>(cb_blksize_get(head)) : int16_t{0};
}

}  // namespace

// Why a file could not be opened: an exit status after saying so.
int idx_refuse(const std::string& path, int16_t why) {
  switch (why) {
    // Only this case gives IDX_BUSY, which lets a caller tell a file in use from one it cannot use
    // at all.
    case PLAT_T_BUSY:
      idx_complain(path + " is in use by another run; nothing done.");
      return IDX_BUSY;
    case PLAT_T_SPECIAL:
      idx_complain(path + " is not a regular file");
      return IDX_USAGE;
    case PLAT_T_LINK:
      idx_complain(path + " is a link into a directory of another owner");
      return IDX_USAGE;
    default:
      idx_complain("cannot open " + path + " (" + plat_file_error() + plat_rights_note() + ")");
      return IDX_USAGE;
  }
}

// On IDX_OK the caller owes idx_close and then idx_finish. On any other return, whatever was
// opened here has been released and the reason printed.
int idx_open(const std::string& path, idx_file* f, idx_mode mode) {
  const int16_t how = mode == IDX_READ ? PLAT_T_READ : PLAT_T_REPLACE;
  const int16_t opened = plat_target_open(&f->target, path.c_str(), how, idx_wait_seconds);
  if (opened != PLAT_T_OK) return idx_refuse(path, opened);
  const int16_t blksize = idx_peek_blksize(&f->target);
  // A block size the pool cannot hold leaves the default, and the open refuses the file.
  if (cbinit(IDX_BUFFERS, blksize) != 1) {
    idx_complain("cannot start the index library: " + idx_failure());
    plat_target_close(&f->target);
    return cb_error == CB_ERR_MEMORY ? IDX_FAILED : IDX_USAGE;
  }
  int16_t fd = -1;
  if (mode == IDX_CHANGE) {
    // Changes are made in this copy, so path keeps its old content until idx_finish replaces it.
    const int16_t made = plat_target_make_work(&f->target, IDX_SUFFIX, 1);
    if (made != 1) {
      idx_complain("cannot make the working copy " + std::string(f->target.work_path) + " (" +
                   plat_file_error() + "); " + path + " is unchanged");
      cbexit();
      plat_target_close(&f->target);
      return IDX_FAILED;
    }
    fd = plat_target_work_handle(&f->target);
  } else {
    fd = plat_target_handle(&f->target);
  }
  f->handle = cbopenfd(path.c_str(), fd, nullptr, mode == IDX_CHANGE ? CB_OPEN_HOLD_WRITES : 0);
  if (!f->handle) {
    // A control record that fails its parity is damage like any other, with its way out.
    if (cb_error == CB_ERR_PARITY)
      idx_complain(path + " is damaged: its control record fails its parity (idxtool recover " +
                   path + " rebuilds it); nothing done.");
    else
      idx_complain("cannot open " + path + ": " + idx_failure());
    // Decided before cbexit, which could reset cb_error. Lack of memory and damage count as
    // failures; other refusals, such as a file that is no index, count as wrong usage.
    const bool failed = cb_error == CB_ERR_MEMORY || cb_error == CB_ERR_PARITY;
    cbexit();
    plat_target_close(&f->target);
    return failed ? IDX_FAILED : IDX_USAGE;
  }
  // Kept for idx_walk, which sizes its key buffer by it, and for idx_verify_work, which starts the
  // library with it.
  f->blksize = blksize;
  return IDX_OK;
}

// Both steps run even when the first fails, so a bad cbclose still stops the library; either
// failure makes the result false.
bool idx_close(const std::string& path, idx_file* f) {
  bool ok = true;
  if (f->handle && cbclose(f->handle) != 1) {
    idx_complain("cannot close " + path + ": " + idx_failure());
    ok = false;
  }
  if (cbexit() != 1) {
    idx_complain("cannot stop the index library: " + idx_failure());
    ok = false;
  }
  f->handle = nullptr;
  plat_flush_out();
  return ok;
}

// Without replace this only closes the target and returns IDX_OK. The handle must be closed
// beforehand, as it works on the target's descriptor.
int idx_finish(const std::string& path, idx_file* f, bool replace) {
  int status = IDX_OK;
  if (replace) {
    const char* step = nullptr;
    // The file replaced is kept as FILE.prev, as tollack keeps the index it purged.
    if (f->target.fd >= 0) plat_target_keep(&f->target, ".prev");
    switch (plat_target_replace(&f->target, &step)) {
      case PLAT_R_OK:
        break;
      case PLAT_R_CHANGED:
        idx_complain(path + " was changed meanwhile; it is left as it is");
        status = IDX_BUSY;
        break;
      // Unlike the default case, this message does not say that path is unchanged.
      case PLAT_R_NODIRSYNC:
        idx_complain("cannot put the directory of " + path + " on the disk (" + plat_file_error() +
                     ")");
        status = IDX_FAILED;
        break;
      default:
        idx_complain(std::string("cannot ") + step + " (" + plat_file_error() + "); " + path +
                     " is unchanged");
        status = IDX_FAILED;
        break;
    }
  }
  plat_target_close(&f->target);
  return status;
}

int idx_write_empty(const std::string& path, int16_t blksize) {
  if (blksize < CB_MIN_BLKSIZE) {
    idx_complain("cannot create " + path + ": block size below " + std::to_string(CB_MIN_BLKSIZE));
    return IDX_USAGE;
  }
  const int16_t fd = plat_create_new(path.c_str());
  if (fd < 0) {
    idx_complain("cannot create " + path + " (" + plat_file_error() + ")");
    return IDX_USAGE;
  }
  // The commit is tried only after cbcreate succeeds, while the close below runs either way and
  // its failure counts as a failed write.
  const bool written = cbcreate(fd, blksize) == 1 && plat_commit(fd) == 1;
  const bool closed = plat_close(fd) == 1;
  if (!written || !closed) {
    idx_complain("cannot write " + path);
    // Removes the partial file so that it is not taken for an index later.
    plat_unlink(path.c_str());
    return IDX_FAILED;
  }
  return IDX_OK;
}

int idx_create(const std::string& path, int16_t blksize) {
  const int status = idx_write_empty(path, blksize);
  // The note leaves the status alone: an index with another block size is still created and IDX_OK
  // returned.
  if (status == IDX_OK && blksize != CB_STD_BLKSIZE)
    idx_complain("note: " + path + " has " + std::to_string(blksize) +
                 "-byte blocks; tollack reads only indexes of " + std::to_string(CB_STD_BLKSIZE) +
                 "-byte blocks");
  return status;
}
