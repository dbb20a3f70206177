// The files of a purge run: what it holds and releases, msgbase.dat, the refusals of the index
// and its copy, the copy that is not sound, and the copy put in place of the index.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "platform/endian.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

// Counts the problems that the verifier finds.
void purge_count_problem(void* ctx, const char*) {
  ++*static_cast<int32_t*>(ctx);
}

}  // namespace

void purge_release(purge_files* f) {
  if (f->data) plat_stream_close(f->data);
  f->data = nullptr;
  if (f->handle) cbclose(f->handle);
  f->handle = nullptr;
  if (f->started) cbexit();
  f->started = false;
  if (f->opened) plat_target_close(&f->target);
  f->opened = false;
}

// msgbase.dat, opened as every name is (see docs/security.md); a message when it cannot be.
plat_stream* purge_open_data(const char* consequence) {
  plat_stream* data = plat_stream_open("msgbase.dat");
  if (!data) {
    plat_print("Cannot open msgbase.dat; %s\n", consequence);
    char text[PLAT_PATH_ROOM + 160];
    std::snprintf(text, sizeof text, "tollack: msgbase.dat: %s%s\n", plat_stream_error(),
                  plat_rights_note());
    purge_complain(text);
  }
  return data;
}

// Problems the verifier finds in the file behind a handle (which it closes); -1 when it cannot
// be opened.
int32_t purge_problems(const char* name, int16_t fd) {
  cb_handle* h = cbopenfd(name, fd, nullptr);
  if (!h) return -1;
  int32_t problems = 0;
  int32_t found = cbcheck(h, purge_count_problem, &problems);
  cbclose(h);
  return found < 0 ? -1 : problems;
}

// Why the index cannot be worked on, after the library's own report where it has one.
int purge_refuse_open(int16_t why, purge_outcome* out) {
  switch (why) {
    case PLAT_T_BUSY:
      plat_print("%s is in use by another run; nothing done.\n", PURGE_INDEX);
      return purge_end(out, PURGE_BUSY, PURGE_WHY_BUSY, PURGE_INDEX, "in use by another run");
    case PLAT_T_SPECIAL:
      plat_print("%s is not a regular file; nothing done.\n", PURGE_INDEX);
      return purge_end(out, 1, PURGE_REFUSED, PURGE_INDEX, "not a regular file");
    case PLAT_T_LINK:
      plat_print("%s is a link into a directory of another owner; nothing done.\n", PURGE_INDEX);
      return purge_end(out, 1, PURGE_REFUSED, PURGE_INDEX,
                       "a link into a directory of another owner");
    case PLAT_T_OWNER:
      plat_print("Cannot take the rights of the owner of the directory of %s (%s); nothing done.\n",
                 PURGE_INDEX, plat_file_error());
      break;
    default:
      cbopenfd(PURGE_INDEX, -1, nullptr);  // the library's report of a file it cannot open
      cb_report();
      plat_print("%s: %s%s\n", PURGE_INDEX, plat_file_error(), plat_rights_note());
      break;
  }
  return purge_end(out, 1, PURGE_REFUSED, PURGE_INDEX, plat_file_error());
}

// Why the working copy could not be made.
void purge_refuse_copy(int16_t why, const plat_target* t) {
  switch (why) {
    case -4:
      plat_print("Cannot make files in %s, the directory of %s (%s%s); nothing was changed.\n",
                 t->dir_path, PURGE_INDEX, plat_file_error(), plat_rights_note());
      break;
    case -1:
      plat_print("Cannot create the working copy %s (%s%s); nothing was changed.\n", t->work_path,
                 plat_file_error(), plat_rights_note());
      break;
    case -2:
      plat_print(
          "Cannot give the working copy the owner, group and mode of %s (%s); "
          "nothing was changed.\n",
          PURGE_INDEX, plat_file_error());
      break;
    default:
      plat_print("Cannot copy %s to %s (%s); %s is left unchanged.\n", PURGE_INDEX, t->work_path,
                 plat_file_error(), PURGE_INDEX);
      break;
  }
}

// The index's copy cannot be opened by the library, which said why: damage or a block size it
// cannot take, named with the way out.
int purge_unopened(plat_target* t, purge_outcome* out) {
  if (cb_error == CB_ERR_BLKSIZE) {
    int16_t blksize = 0;
    const int16_t fd = plat_target_handle(t);
    uint8_t head[CB_BLKSIZE_HEAD];
    if (fd >= 0 && plat_pread(fd, head, CB_BLKSIZE_HEAD, 0) == CB_BLKSIZE_HEAD)
      blksize = le_get16s(head + CB_CTL_BLKSIZE);  // as the control record's signed field
    if (fd >= 0) plat_close(fd);
    const std::string reason = "it has " + std::to_string(blksize) +
                               "-byte blocks; tollack reads only " +
                               std::to_string(PURGE_BLOCK_SIZE) + "-byte blocks";
    plat_print("%s: %s (idxtool pack %s %d rebuilds it so); nothing done.\n", PURGE_INDEX,
               reason.c_str(), PURGE_INDEX, PURGE_BLOCK_SIZE);
    return purge_end(out, 1, PURGE_REFUSED, PURGE_INDEX, reason);
  }
  if (cb_error == CB_ERR_PARITY) {
    plat_print(
        "%s is damaged: its control record fails its parity (idxtool recover %s rebuilds it); "
        "nothing done.\n",
        PURGE_INDEX, PURGE_INDEX);
    return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX,
                     "damaged: its control record fails its parity");
  }
  return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, cb_error_text(cb_error));
}

// A copy that is not sound must not replace the index: the walk broke off, a deletion failed
// part-way, the index was damaged already, or a writer that takes no lock tore the copy.
int purge_unsound(purge_files* f, const purge_result& scan, const purge_findings& copy_check,
                  purge_outcome* out) {
  cbclose(f->handle);
  f->handle = nullptr;
  if (!plat_target_unchanged(&f->target)) {
    plat_print("%s was changed while the purge ran; it is left as it is.\n", PURGE_INDEX);
    return purge_end(out, PURGE_BUSY, PURGE_CHANGED, PURGE_INDEX, "changed while the purge ran");
  }
  int32_t damaged = purge_problems(PURGE_INDEX, plat_target_handle(&f->target));
  if (damaged > 0) {
    const std::string problems = purge_problems_text(damaged);
    plat_print(
        "%s is damaged: %s (idxtool check %s; idxtool recover %s rebuilds it); "
        "nothing done.\n",
        PURGE_INDEX, problems.c_str(), PURGE_INDEX, PURGE_INDEX);
    return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, "damaged: " + problems);
  }
  if (damaged == 0 && copy_check.problems > 0 && !scan.failed_delete) {
    // A sound index and a copy that is not: the check itself met a failure.
    plat_print("The purged index failed its check (%s); %s is left unchanged.\n", copy_check.first,
               PURGE_INDEX);
    return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX,
                     std::string("the purged copy failed its check: ") + copy_check.first);
  }
  if (damaged < 0) cb_report();  // why the index itself could not be checked
  plat_print("The purge stopped on an index failure; %s is left unchanged.\n", PURGE_INDEX);
  return purge_end(
      out, 1, PURGE_FAILED, PURGE_INDEX,
      std::string("the purge stopped on an index failure: ") + cb_error_text(cb_error));
}

// Puts the purged copy in place of the index. The report is already out.
int purge_replace(purge_files* f, const purge_options& opt, purge_outcome* out) {
  const char* step = nullptr;
  // The index replaced is kept, renamed, so that --undo can put it back.
  if (!opt.no_prev) plat_target_keep(&f->target, PURGE_PREV);
  switch (plat_target_replace(&f->target, &step)) {
    case PLAT_R_OK:
      out->replaced = true;
      return purge_end(out, 0, PURGE_DONE);
    case PLAT_R_CHANGED:
      plat_print("%s was changed while the purge ran; it is left as it is.\n", PURGE_INDEX);
      return purge_end(out, PURGE_BUSY, PURGE_CHANGED, PURGE_INDEX, "changed while the purge ran");
    case PLAT_R_NODIRSYNC: {
      out->replaced = true;
      char text[PLAT_PATH_ROOM + 160];
      std::snprintf(text, sizeof text,
                    "tollack: %s was purged, but its directory could not be put on the disk: %s\n",
                    PURGE_INDEX, plat_file_error());
      purge_complain(text);
      return purge_end(out, PURGE_AFTER, PURGE_FAILED);
    }
    case PLAT_R_LOST:
      plat_print(
          "%s was exchanged with a file planted under its working name and could not be put "
          "back (%s); the old index is %s.\n",
          PURGE_INDEX, plat_file_error(), f->target.work_path);
      return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX,
                       std::string("the names could not be put back: ") + plat_file_error());
    default:
      plat_print("Cannot %s (%s); %s is left unchanged.\n", step, plat_file_error(), PURGE_INDEX);
      return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX,
                       std::string("cannot ") + step + ": " + plat_file_error());
  }
}
