// The purge run: banner, options, cutoff from the age argument, then every index entry whose
// message thread was last updated before the cutoff is deleted. The deletions are made on a copy
// of msgbase.idx that replaces it in one rename once whole, so a crash leaves the old index or the
// new one. msgbase.dat is only read.
#include "driver/purge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/cbtree.h"
#include "msgbase/calendar.h"
#include "msgbase/keytext.h"
#include "msgbase/record.h"
#include "msgbase/retention.h"
#include "platform/append.h"
#include "platform/endian.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/replace.h"

namespace {

constexpr int16_t PURGE_BUFFERS = 5;
constexpr int16_t PURGE_BLOCK_SIZE = 512;
// The longest key an index block of the pool's size holds, and its terminating zero.
constexpr int16_t PURGE_KEY_BUFFER = PURGE_BLOCK_SIZE - CB_KEY_OVERHEAD + 1;
constexpr const char* PURGE_INDEX = "msgbase.idx";
// Names the working copy as tollack's and as temporary.
constexpr const char* PURGE_SUFFIX = ".tollack-tmp";
// What the replaced index is kept as, beside it, for --undo.
constexpr const char* PURGE_PREV = ".prev";
// What the library calls a dry run's private copy, which has no name in the directory.
constexpr const char* PURGE_PRIVATE = "msgbase.idx (private copy)";
// Exit status of a run that found the index in use, or changed under it (EX_TEMPFAIL).
constexpr int PURGE_BUSY = 75;

struct purge_options {
  uint32_t age = 90;  // days, when no age is given
  bool dry_run = false;
  bool quiet = false;    // nothing but failures: cleared when the arguments are refused
  bool summary = false;  // counts per folder instead of a line per thread
  bool escape = false;   // control bytes of subjects as \xHH (always on a terminal)
  bool check = false;    // only check the index and the data file
  bool folders = false;  // only show what each folder holds (and, with a rule, what would go)
  bool why = false;      // a line naming the rule before each Deleted!
  bool aged = false;     // an age was given
  bool no_prev = false;  // the replaced index is not kept as msgbase.idx.prev
  bool undo = false;     // put msgbase.idx.prev back
  int32_t wait_seconds = 0;
  int32_t max = RET_UNSET, min = RET_UNSET;
  const char* policy = nullptr;             // the policy file's name
  const char* log = nullptr;                // the log's name
  int16_t charset = MSG_CHARSET_AS_STORED;  // how subjects are stored, with --charset
};

constexpr size_t PURGE_LINE = 160;

// Lines of a run that goes as it should; --quiet keeps them back. Failures always show.
void purge_say(const purge_options& opt, const char* text) {
  if (!opt.quiet) plat_write_out(text, std::strlen(text));
}

// Counts of a run, for --summary and the log. Folders are indexed by their stored number as a
// 16-bit pattern, so that every value has a place.
struct purge_counts {
  uint32_t examined = 0;                // entries examined
  uint32_t* folder_examined = nullptr;  // 65536 each, with --summary
  uint32_t* folder_deleted = nullptr;
};

void purge_usage() {
  plat_print(
      "Usage: tollack [days]  (delete threads not updated for that many days; default 90)\n");
}

// --help: the usage line, then the options and the exit statuses, as tollack(1) lists them.
void purge_help() {
  purge_usage();
  plat_print(
      "       tollack --check    check the index and the records it names\n"
      "  --dry-run          do the whole run on a copy and change nothing\n"
      "  --policy FILE      rules per folder: days N, keep, max N, min N\n"
      "  --max N            at most the N newest threads of each folder stay\n"
      "  --min N            the N newest threads of each folder stay, however old\n"
      "  --quiet            print nothing when all goes well\n"
      "  --summary          a line of counts per folder instead of a line per thread\n"
      "  --log FILE         append one line per run to FILE\n"
      "  --escape           subjects' control bytes as \\xHH in a file or pipe too\n"
      "  --charset NAME     subjects stored as cp437 or latin1, shown as UTF-8\n"
      "  --why              a line naming the rule before each Deleted!\n"
      "  --folders          what each folder holds; with an age or rules, what would go\n"
      "  --no-prev          do not keep the replaced index as msgbase.idx.prev\n"
      "  --undo             put msgbase.idx.prev back, when nothing was added since\n"
      "  --wait SECONDS     wait that long for another run's lock (default 0)\n"
      "  --version          the banner alone\n"
      "Exit status: 0 done; 1 refused or failed, msgbase.idx left as it was; 3 purged,\n"
      "but a step after the replacement failed (the log line); 75 in use or changed\n"
      "meanwhile, nothing done: try again later.\n");
}

// Standard error, for what must be seen even when standard output cannot be written.
void purge_complain(const char* text) {
  plat_flush_out();
  plat_write_err(text, std::strlen(text));
}

// "tollack: " and the text as one line on standard error.
void purge_complain_line(const std::string& text) {
  purge_complain(("tollack: " + text + "\n").c_str());
}

// Value of the argument's leading digits, held at 65536 once it no longer fits 16 bits.
uint32_t purge_leading_number(const char* arg) {
  uint32_t v = 0;
  for (; *arg >= '0' && *arg <= '9'; ++arg) {
    v = v * 10 + static_cast<uint32_t>(*arg - '0');
    if (v > 65535) return 65536;
  }
  return v;
}

// Whether a is the option name, with its value after "=" or in the next argument (null when
// there is none).
bool purge_option_value(const char* a, const char* name, int argc, char** argv, int* i,
                        const char** value) {
  size_t n = std::strlen(name);
  if (std::strncmp(a, name, n) != 0) return false;
  if (a[n] == '=') {
    *value = a + n + 1;
    return true;
  }
  if (a[n] != 0) return false;
  *value = *i + 1 < argc ? argv[++*i] : nullptr;
  return true;
}

// A whole decimal number from 0 to 2^31 - 1.
bool purge_number(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  int64_t v = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + (*text - '0');
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// What one walk of the index did.
struct purge_result {
  uint32_t deleted;    // entries deleted
  bool broken;         // the walk ended on a library failure, not at the end of the index
  bool failed_delete;  // a deletion failed part-way; the tree must be checked before it is used
};

// How the scan judges and reports each entry.
struct purge_judge {
  const date_rec* cutoff;
  ret_plan* plan;  // null: the age alone
  bool report;     // the two lines of each deleted thread
  bool escape;
  int16_t charset;
  bool why;  // the rule's line before Deleted!
  purge_counts* counts;
};

// Whether the entry's thread goes; prints its report lines when it does and they are wanted.
bool purge_dies(purge_judge* j, plat_stream* data, int32_t item) {
  msg_record rec;
  ++j->counts->examined;
  if (msg_read(data, item, &rec) != 1) return false;  // belongs to no folder, never removed
  if (j->counts->folder_examined) ++j->counts->folder_examined[static_cast<uint16_t>(rec.folder)];
  char rule[64] = "";
  bool dies = j->plan
                  ? ret_dies_why(j->plan, rec.folder, rec.day, rec.time, item, rule, sizeof rule)
                  : msg_is_dead(&rec, j->cutoff);
  if (dies && j->report) {
    msg_report(&rec, j->escape, j->charset);
    if (j->why) {
      if (!j->plan)
        std::snprintf(rule, sizeof rule, "Rule: older than %02d/%02d/%04d", j->cutoff->month,
                      j->cutoff->day, j->cutoff->year);
      plat_print("%s\n", rule);
    }
  }
  if (dies && j->counts->folder_deleted)
    ++j->counts->folder_deleted[static_cast<uint16_t>(rec.folder)];
  return dies;
}

// Walk 1 of a run with counting rules: every readable record is counted, nothing changes. False
// after a message when the counts could not be kept.
bool purge_count(cb_handle* handle, plat_stream* data, ret_plan* plan) {
  int32_t item = 0;
  bool kept = true;
  for (int16_t moved; (moved = cbnext(handle, &item)) == 1;) {
    msg_record rec;
    if (msg_read(data, item, &rec) == 1 &&
        ret_observe(plan, rec.folder, rec.day, rec.time, item) != 1)
      kept = false;
  }
  if (kept && ret_settle(plan) == 1) return true;
  plat_print("Not enough memory to count the threads of every folder; %s is left unchanged.\n",
             PURGE_INDEX);
  return false;
}

// Walks the index once and deletes every entry whose thread is dead, where the cursor stands.
// The walk fetches each key's length only, for the rule on keys too long to be read whole; no
// key text is needed, since the cursor names the pair it deletes.
purge_result purge_scan(cb_handle* handle, plat_stream* data, purge_judge* judge) {
  purge_result r{0, false, false};
  int32_t item = 0;
  int16_t keylen = 0;
  bool current = false;  // the cursor already stands on the next entry to examine
  for (;;) {
    const bool stepped = !current;
    if (stepped) {
      int16_t moved = cbnextkey(handle, nullptr, 0, &keylen, &item);
      if (moved != 1) {
        r.broken = moved == -1;
        break;
      }
    }
    current = false;
    if (!purge_dies(judge, data, item)) continue;
    if (!stepped && cbkeylen(handle, &keylen) != 1) {
      cb_report();
      continue;
    }
    if (keylen < 0 || keylen >= PURGE_KEY_BUFFER) {
      plat_print("Key longer than an index block allows; entry kept.\n");
      continue;
    }
    if (cbdelcur(handle) != 1) {
      // "key not found" and "tree has no index entries" change nothing.
      r.failed_delete =
          r.failed_delete || (cb_error != CB_ERR_KEY_NOT_FOUND && cb_error != CB_ERR_EMPTY);
      cb_report();
      continue;
    }
    if (judge->report) plat_write_out("Deleted!\n", 9);
    ++r.deleted;
    current = true;
    int16_t at = cbcurr(handle, &item);
    if (at != 1) {
      r.broken = at == -1;
      break;
    }
  }
  return r;
}

// One line per folder that had a thread, in folder order.
void purge_summary(const purge_counts* c) {
  for (int32_t folder = -32768; folder <= 32767; ++folder) {
    const auto at = static_cast<uint16_t>(folder);
    if (c->folder_examined[at] == 0) continue;
    plat_print("Folder %ld: %lu examined, %lu deleted\n", static_cast<long>(folder) + 1,
               static_cast<unsigned long>(c->folder_examined[at]),
               static_cast<unsigned long>(c->folder_deleted[at]));
  }
}

// Counts the problems that the verifier finds.
void purge_count_problem(void* ctx, const char*) {
  ++*static_cast<int32_t*>(ctx);
}

// The verifier's findings on the working copy: how many, and the first.
struct purge_findings {
  int32_t problems = 0;
  char first[160] = "";
};

void purge_note_problem(void* ctx, const char* text) {
  auto* f = static_cast<purge_findings*>(ctx);
  if (f->problems++ == 0) {
    std::strncpy(f->first, text, sizeof f->first - 1);
    f->first[sizeof f->first - 1] = 0;
  }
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

// Why a run ended as it did, for the log line: one word for each status but 0.
enum purge_why : int16_t {
  PURGE_DONE,
  PURGE_WHY_BUSY,  // another run held the lock
  PURGE_CHANGED,   // the index was changed while the run worked
  PURGE_DAMAGED,   // the index is damaged
  PURGE_REFUSED,   // nothing was started: a file or the policy was refused
  PURGE_FAILED,    // a step of the work failed
};

// Exit status of a run whose index was purged, but a step after the replacement failed.
constexpr int PURGE_AFTER = 3;

// What a run did: its status, why, and what it applied to msgbase.idx.
struct purge_outcome {
  int status = 0;
  purge_why why = PURGE_DONE;
  uint32_t deleted = 0;   // entries deleted from the working copy
  bool replaced = false;  // the working copy replaced msgbase.idx
  // For a run that failed: the file at fault and why, for its line on standard error.
  const char* file = nullptr;
  std::string reason;
};

int purge_end(purge_outcome* out, int status, purge_why why, const char* file = nullptr,
              const std::string& reason = "") {
  out->status = status;
  out->why = status == 0 ? PURGE_DONE : why;
  if (file) {
    out->file = file;
    out->reason = reason;
  }
  return status;
}

// The line a failed run adds on standard error, whatever it printed on standard output: the
// file, the base's directory, the reason and the rights the run worked with.
void purge_fail_line(const purge_outcome& out) {
  if (out.status == 0 || out.status == PURGE_AFTER || !out.file) return;
  char dir[PLAT_PATH_ROOM];
  if (plat_current_dir(dir, sizeof dir) != 1) std::strcpy(dir, "?");
  purge_complain_line(
      std::string(out.file) + " in " + dir + ": " + out.reason + plat_rights_note() +
      (out.status == PURGE_BUSY ? "; nothing done, try again later" : "; nothing done"));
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

// What a run holds open; purge_release closes it in order whichever way the run ends: the data
// file, the copy's handle (its held writes go to the copy), the library, then the files, which
// throws away a working copy that was not put in place.
struct purge_files {
  bool started = false;
  bool opened = false;
  plat_target target;
  cb_handle* handle = nullptr;
  plat_stream* data = nullptr;
};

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

// A copy that is not sound must not replace the index: the walk broke off, a deletion failed
// part-way, the index was damaged already, or a writer that takes no lock tore the copy.
// "1 problem", "2 problems".
std::string purge_problems_text(long n) {
  return std::to_string(n) + (n == 1 ? " problem" : " problems");
}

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

// The index's copy cannot be opened by the library, which said why: damage or a block size it
// cannot take, named with the way out.
int purge_unopened(plat_target* t, purge_outcome* out) {
  if (cb_error == CB_ERR_BLKSIZE) {
    int16_t blksize = 0;
    const int16_t fd = plat_target_handle(t);
    uint8_t head[2];
    if (fd >= 0 && plat_pread(fd, head, 2, 0) == 2) blksize = le_get16s(head);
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

// The file work of a run on what f holds: the locked index, its working copy, the walks, the
// check, the whole report and the replacement. Returns the exit status.
int purge_work_on(purge_files* f, const purge_options& opt, ret_plan* plan, const date_rec* cutoff,
                  purge_counts* counts, purge_outcome* out) {
  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return purge_end(out, 1, PURGE_FAILED);
  }
  f->started = true;
  plat_target* t = &f->target;
  // A dry run needs only read rights: it works on a private copy that no name stands for, under
  // a shared lock; where the system has no such copy, on the working copy as a real run does.
  int16_t made = 0;
  if (opt.dry_run) {
    int16_t opened = plat_target_open(t, PURGE_INDEX, PLAT_T_READ, opt.wait_seconds);
    if (opened != PLAT_T_OK) return purge_refuse_open(opened, out);
    f->opened = true;
    made = plat_target_make_private(t);
    if (made < 0) {
      plat_print("Cannot make a private copy of %s (%s); nothing was changed.\n", PURGE_INDEX,
                 plat_file_error());
      return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, plat_file_error());
    }
    if (made == 0) {
      plat_target_close(t);
      f->opened = false;
    }
  }
  if (made == 0) {
    int16_t opened = plat_target_open(t, PURGE_INDEX, PLAT_T_REPLACE, opt.wait_seconds);
    if (opened != PLAT_T_OK) return purge_refuse_open(opened, out);
    f->opened = true;
    made = plat_target_make_work(t, PURGE_SUFFIX, 1);
    if (made != 1) {
      purge_refuse_copy(made, t);
      return purge_end(out, 1, made == -3 ? PURGE_FAILED : PURGE_REFUSED, t->work_name,
                       plat_file_error());
    }
  }
  // The library tells files apart by name: the private copy has none of its own.
  const char* copy_name = t->work_name[0] ? t->work_name : PURGE_PRIVATE;
  // The copy is used only once closed whole, so its writes may wait for the close.
  const int16_t work = plat_target_work_handle(t);
  f->handle = cbopenfd(copy_name, work, nullptr, CB_OPEN_HOLD_WRITES);
  if (!f->handle) {
    cb_report();
    if (work < 0) {
      plat_print("%s: %s\n", copy_name, plat_file_error());
      return purge_end(out, 1, PURGE_FAILED, copy_name, plat_file_error());
    }
    return purge_unopened(t, out);
  }
  f->data = purge_open_data("the index is left unchanged.");
  if (!f->data) return purge_end(out, 1, PURGE_REFUSED, "msgbase.dat", plat_stream_error());
  if (plan && ret_needs_count(plan)) {
    // The first walk counts through a handle of its own, so that the second starts afresh.
    cb_handle* counting =
        cbopenfd(copy_name, plat_target_work_handle(t), nullptr, CB_OPEN_HOLD_WRITES);
    bool counted = counting && purge_count(counting, f->data, plan);
    if (!counting) cb_report();
    if (counting) cbclose(counting);
    if (!counted) return purge_end(out, 1, PURGE_FAILED);
  }

  purge_judge judge{cutoff,  plan,  !opt.quiet && !opt.summary, opt.escape, opt.charset,
                    opt.why, counts};
  purge_result scan = purge_scan(f->handle, f->data, &judge);
  // A data file cut short under the run gave records that are not what it held.
  bool intact = plat_stream_intact(f->data);
  plat_stream_close(f->data);
  f->data = nullptr;
  if (!intact) {
    plat_print("msgbase.dat was cut short while the purge ran; %s is left unchanged.\n",
               PURGE_INDEX);
    return purge_end(out, 1, PURGE_FAILED);
  }
  out->deleted = scan.deleted;
  bool unsound = scan.broken;
  if (scan.broken) cb_report();
  purge_findings copy_check;
  if (!unsound && (scan.deleted > 0 || scan.failed_delete)) {
    int32_t checked = cbcheck(f->handle, purge_note_problem, &copy_check);
    unsound = checked != 0;
    if (checked < 0) {  // the check itself failed: the library says why, and that is all
      cb_report();
      plat_print("The purged index could not be checked; %s is left unchanged.\n", PURGE_INDEX);
      return purge_end(out, 1, PURGE_FAILED);
    }
  }
  if (unsound) return purge_unsound(f, scan, copy_check, out);

  bool closed = cbclose(f->handle) == 1;
  f->handle = nullptr;
  if (!closed) {
    cb_report();
    plat_print("The purged index could not be written whole; %s is left unchanged.\n", PURGE_INDEX);
    return purge_end(out, 1, PURGE_FAILED);
  }
  // The whole report, the total line included, is the record of what goes: it is out before the
  // index is replaced, or the index is not replaced.
  if (counts->folder_examined && !opt.quiet) purge_summary(counts);
  char total[PURGE_LINE];
  std::snprintf(total, sizeof total, "Deleted %lu messages total...\n",
                static_cast<unsigned long>(scan.deleted));
  purge_say(opt, total);
  if (plat_flush_out() != 1) {
    purge_complain("tollack: the report could not be written; msgbase.idx is left unchanged.\n");
    return purge_end(out, 1, PURGE_FAILED);
  }
  if (scan.deleted == 0 || opt.dry_run) return purge_end(out, 0, PURGE_DONE);
  return purge_replace(f, opt, out);
}

int purge_work(const purge_options& opt, ret_plan* plan, const date_rec* cutoff,
               purge_counts* counts, purge_outcome* out) {
  purge_files f;
  int status = purge_work_on(&f, opt, plan, cutoff, counts, out);
  purge_release(&f);
  return status;
}

// The read-only runs (--check, --folders): the library started and msgbase.idx open under a
// shared lock in f. 0, or the exit status after saying why, with f released.
int purge_open_read(purge_files* f, const purge_options& opt, purge_outcome* out) {
  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, cb_error_text(cb_error));
  }
  f->started = true;
  int16_t opened = plat_target_open(&f->target, PURGE_INDEX, PLAT_T_READ, opt.wait_seconds);
  if (opened != PLAT_T_OK) {
    purge_release(f);
    return purge_refuse_open(opened, out);
  }
  f->opened = true;
  f->handle = cbopenfd(PURGE_INDEX, plat_target_handle(&f->target), nullptr);
  if (f->handle) return 0;
  cb_report();
  int status = purge_unopened(&f->target, out);
  purge_release(f);
  return status;
}

// What --folders shows of one folder.
struct purge_folder {
  uint32_t threads, going;
  uint16_t oldest, newest;  // dated threads' last updates; 0 when none is dated
};

// "mm/dd/yyyy" of a day number.
std::string purge_day_text(uint16_t daynum) {
  date_rec d{};
  d.daynum = daynum;
  date_ymd(&d);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", d.month, d.day, d.year);
  return text;
}

// --folders: what each folder holds, read-only under a shared lock: its threads and their last
// updates and, with an age or rules, the rule that applies and how many threads a purge would
// delete. Folders are shown by their number as the report prints it.
int purge_overview(const purge_options& opt, ret_plan* plan, purge_counts* counts,
                   purge_outcome* out) {
  purge_files f;
  if (int status = purge_open_read(&f, opt, out); status != 0) return status;
  int status = 0;
  purge_folder* seen = nullptr;
  if (!(f.data = purge_open_data("nothing to show."))) {
    status = purge_end(out, 1, PURGE_REFUSED, "msgbase.dat", plat_stream_error());
  } else if (!(seen = static_cast<purge_folder*>(plat_alloc(65536 * sizeof(purge_folder))))) {
    plat_print("Not enough memory for the counts of every folder; nothing done.\n");
    status = purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, "not enough memory");
  } else if (ret_needs_count(plan) && !purge_count(f.handle, f.data, plan)) {
    status = purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, "not enough memory");
  } else {
    std::memset(seen, 0, 65536 * sizeof(purge_folder));
    cb_handle* walk = cbopenfd(PURGE_INDEX, plat_target_handle(&f.target), nullptr);
    int32_t item = 0;
    int16_t moved = 0;
    while (walk && (moved = cbnext(walk, &item)) == 1) {
      ++counts->examined;
      msg_record rec;
      if (msg_read(f.data, item, &rec) != 1) continue;  // belongs to no folder, never removed
      purge_folder& at = seen[static_cast<uint16_t>(rec.folder)];
      ++at.threads;
      if (ret_dies(plan, rec.folder, rec.day, rec.time, item)) ++at.going;
      if (rec.day != 0 && (at.oldest == 0 || rec.day < at.oldest)) at.oldest = rec.day;
      if (rec.day > at.newest) at.newest = rec.day;
    }
    if (!walk || moved == -1) {
      cb_report();
      status = purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, cb_error_text(cb_error));
    }
    if (walk) cbclose(walk);
    const bool ruled = opt.aged || opt.policy || opt.max != RET_UNSET || opt.min != RET_UNSET;
    for (int32_t folder = -32768; status == 0 && folder <= 32767; ++folder) {
      const purge_folder& at = seen[static_cast<uint16_t>(folder)];
      if (at.threads == 0) continue;
      std::string line = "Folder " + std::to_string(folder + 1) + ": " +
                         std::to_string(at.threads) + (at.threads == 1 ? " thread" : " threads");
      line += at.oldest == 0 ? ", none dated"
                             : ", last updated " + purge_day_text(at.oldest) + " to " +
                                   purge_day_text(at.newest);
      if (ruled) {
        char rule[160];
        ret_rule_text(plan, static_cast<int16_t>(folder), rule, sizeof rule);
        line += std::string("; ") + rule + ": " + std::to_string(at.going) + " would go";
      }
      plat_print("%s\n", line.c_str());
    }
  }
  plat_free(seen);
  purge_release(&f);
  return status == 0 ? purge_end(out, 0, PURGE_DONE) : status;
}

// Pairs of the index behind a that the index behind b does not hold, both walked in pair order;
// -1 when a walk fails.
int64_t purge_pairs_not_in(cb_handle* a, cb_handle* b) {
  char ka[PURGE_KEY_BUFFER], kb[PURGE_KEY_BUFFER];
  int16_t la = 0, lb = 0;
  int32_t ia = 0, ib = 0;
  int16_t ra = cbnextkey(a, ka, PURGE_KEY_BUFFER, &la, &ia);
  int16_t rb = cbnextkey(b, kb, PURGE_KEY_BUFFER, &lb, &ib);
  int64_t missing = 0;
  while (ra == 1) {
    if (la < 0 || la >= PURGE_KEY_BUFFER || (rb == 1 && (lb < 0 || lb >= PURGE_KEY_BUFFER)))
      return -1;
    int order = rb == 1 ? cb_compare(ka, la, kb, lb) : -1;
    if (order == 0) order = ia < ib ? -1 : ia > ib ? 1 : 0;
    if (order < 0) {
      ++missing;
      ra = cbnextkey(a, ka, PURGE_KEY_BUFFER, &la, &ia);
    } else if (order > 0) {
      rb = cbnextkey(b, kb, PURGE_KEY_BUFFER, &lb, &ib);
    } else {
      ra = cbnextkey(a, ka, PURGE_KEY_BUFFER, &la, &ia);
      rb = cbnextkey(b, kb, PURGE_KEY_BUFFER, &lb, &ib);
    }
    if (rb == -1) return -1;
  }
  return ra == -1 ? -1 : missing;
}

// --undo: msgbase.idx.prev, the index the last purge replaced, put back through the replace
// module, when msgbase.idx holds only pairs that it holds (nothing was added since). The purged
// index is kept as msgbase.idx.prev in its turn (unless --no-prev), so a second --undo puts the
// purge back.
int purge_undo_on(purge_files* f, plat_target* prev, const purge_options& opt, purge_outcome* out) {
  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, cb_error_text(cb_error));
  }
  f->started = true;
  plat_target* t = &f->target;
  int16_t opened = plat_target_open(t, PURGE_INDEX, PLAT_T_REPLACE, opt.wait_seconds);
  if (opened != PLAT_T_OK) return purge_refuse_open(opened, out);
  f->opened = true;
  char path[PLAT_PATH_ROOM + PLAT_NAME_ROOM + 8];
  std::snprintf(path, sizeof path, "%s/%s%s", t->dir_path, t->name, PURGE_PREV);
  if (plat_target_open(prev, path, PLAT_T_READ, 0) != PLAT_T_OK) {
    plat_print("Cannot open %s%s (%s); nothing done.\n", PURGE_INDEX, PURGE_PREV,
               plat_file_error());
    return purge_end(out, 1, PURGE_REFUSED, "msgbase.idx.prev", plat_file_error());
  }
  cb_handle* now = cbopenfd(PURGE_INDEX, plat_target_handle(t), nullptr);
  cb_handle* before =
      now ? cbopenfd("msgbase.idx.prev", plat_target_handle(prev), nullptr) : nullptr;
  const int64_t added = now && before ? purge_pairs_not_in(now, before) : -1;
  if (!now || !before || added < 0) cb_report();
  if (before) cbclose(before);
  if (now) cbclose(now);
  if (added < 0) {
    plat_print("Cannot compare %s with %s%s; nothing done.\n", PURGE_INDEX, PURGE_INDEX,
               PURGE_PREV);
    return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, cb_error_text(cb_error));
  }
  if (added > 0) {
    plat_print("%s holds %lld %s that %s%s does not (added since the purge); nothing done.\n",
               PURGE_INDEX, static_cast<long long>(added), added == 1 ? "pair" : "pairs",
               PURGE_INDEX, PURGE_PREV);
    return purge_end(
        out, 1, PURGE_REFUSED, PURGE_INDEX,
        std::to_string(added) + (added == 1 ? " pair" : " pairs") + " added since the purge");
  }
  if (plat_target_make_work(t, PURGE_SUFFIX, 0) != 1 || plat_target_fill_from(t, prev) != 1) {
    plat_print("Cannot copy %s%s to %s (%s); %s is left unchanged.\n", PURGE_INDEX, PURGE_PREV,
               t->work_path, plat_file_error(), PURGE_INDEX);
    return purge_end(out, 1, PURGE_FAILED, t->work_name, plat_file_error());
  }
  const int32_t problems = purge_problems(t->work_name, plat_target_work_handle(t));
  if (problems != 0) {
    plat_print("%s%s is not sound; %s is left unchanged.\n", PURGE_INDEX, PURGE_PREV, PURGE_INDEX);
    return purge_end(out, 1, PURGE_DAMAGED, "msgbase.idx.prev", "not sound");
  }
  const int status = purge_replace(f, opt, out);
  if (status == 0) plat_print("%s is back as it was before the last purge.\n", PURGE_INDEX);
  return status;
}

int purge_undo(const purge_options& opt, purge_outcome* out) {
  purge_files f;
  plat_target prev;
  int status = purge_undo_on(&f, &prev, opt, out);
  purge_release(&f);
  plat_target_close(&prev);
  return status;
}

// The run after the arguments: cutoff, locked index, working copy, scan, and the copy put in
// place (or thrown away on a dry run, a run that deleted nothing, or any failure). Returns the
// exit status; counts what it examined and deleted.
int purge_run(const purge_options& opt, ret_policy* policy, purge_counts* counts,
              purge_outcome* out) {
  date_rec cutoff{};
  date_now(&cutoff);
  if (cutoff.daynum == 0) {
    if (policy) ret_policy_free(policy);
    plat_print(
        "Today's date (%04d-%02d-%02d) lies outside the calendar (1900 to 4 June 2079); "
        "nothing done.\n",
        cutoff.year, cutoff.month, cutoff.day);
    return purge_end(out, 1, PURGE_REFUSED);
  }
  const uint16_t today = cutoff.daynum;
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  cutoff.daynum = opt.age >= cutoff.daynum ? 1 : static_cast<uint16_t>(cutoff.daynum - opt.age);
  date_unpack(&cutoff);
  char line[PURGE_LINE];
  // "since since" stays byte for byte: sysops' scripts and the tests read this line as it is.
  std::snprintf(line, sizeof line, "Deleting unused since since %02d/%02d/%04d...\n", cutoff.month,
                cutoff.day, cutoff.year);
  if (!opt.folders) purge_say(opt, line);
  // Without any rule of its own the run judges by the age alone, as it always has; the overview
  // states the age as a rule.
  ret_plan* plan = nullptr;
  if (policy || opt.max != RET_UNSET || opt.min != RET_UNSET || opt.folders) {
    plan = ret_plan_make(policy, opt.age, opt.max, opt.min, today);
    if (!plan) {
      plat_print("Not enough memory for the retention rules; nothing done.\n");
      return purge_end(out, 1, PURGE_FAILED);
    }
    if (policy && !opt.quiet) ret_report(plan);
  }
  if (opt.folders) {
    int status = purge_overview(opt, plan, counts, out);
    ret_free(plan);
    return status;
  }
  purge_say(opt, "Scanning local message bases for dead threads...\n\n");
  int status = purge_work(opt, plan, &cutoff, counts, out);
  ret_free(plan);
  return status;
}

// Prints one problem line of the verifier and counts it.
void purge_print_problem(void* ctx, const char* text) {
  ++*static_cast<int32_t*>(ctx);
  plat_print("%s\n", text);
}

// --check: the index's structure, then every item against msgbase.dat, one line a problem;
// read-only, under a shared lock. The exit status: 0 sound, 1 a problem or a failure.
int purge_check(const purge_options& opt, purge_counts* counts, purge_outcome* out) {
  purge_say(opt, "Checking msgbase.idx and the records of msgbase.dat...\n");
  purge_files f;
  if (int status = purge_open_read(&f, opt, out); status != 0) return status;
  int32_t problems = 0;
  int32_t found = cbcheck(f.handle, purge_print_problem, &problems);
  const int32_t structural = problems;
  f.data = purge_open_data("its records are not checked.");
  const bool have_data = f.data != nullptr;
  if (!have_data) ++problems;
  char key[PURGE_KEY_BUFFER];
  char shown[key_text_room(PURGE_KEY_BUFFER)];
  int32_t item = 0;
  int16_t moved = 0;
  while (f.data && (moved = cbnext(f.handle, &item)) == 1) {
    ++counts->examined;
    if (msg_record_at(f.data, item) == 1) continue;
    int16_t keylen = 0;
    if (cbkey(f.handle, key, PURGE_KEY_BUFFER) != 1 || cbkeylen(f.handle, &keylen) != 1 ||
        keylen < 0 || keylen >= PURGE_KEY_BUFFER)
      keylen = 0;
    key_text(key, static_cast<size_t>(keylen), shown);
    plat_print("%s\t%ld: no record at that offset\n", shown, static_cast<long>(item));
    ++problems;
  }
  if (moved == -1) {
    cb_report();
    ++problems;
  }
  purge_release(&f);
  if (found < 0) {
    cb_report();
    ++problems;
  }
  if (problems == 0) {
    purge_say(opt, "msgbase.idx and the records it names are sound.\n");
    return purge_end(out, 0, PURGE_DONE);
  }
  // The advice fits what was found: a damaged index is rebuilt; a sound one whose items name no
  // record keeps its structure, and those pairs are the board's to settle.
  const std::string counted = purge_problems_text(problems);
  if (structural > 0 || found < 0) {
    plat_print("%s (idxtool recover msgbase.idx rebuilds the index from what it can find).\n",
               counted.c_str());
    return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, "damaged: " + counted);
  }
  if (!have_data) {
    plat_print(
        "%s: msgbase.dat cannot be read, so its records are not checked; the index "
        "itself is sound.\n",
        counted.c_str());
    return purge_end(out, 1, PURGE_REFUSED, "msgbase.dat", plat_stream_error());
  }
  plat_print("%s: items that name no record of msgbase.dat; the index itself is sound.\n",
             counted.c_str());
  return purge_end(out, 1, PURGE_FAILED, PURGE_INDEX, counted + " with no record behind them");
}

// Reads and parses the policy file; 1, or -1 after saying why on standard error.
int purge_read_policy(const char* path, ret_policy* out) {
  constexpr int32_t POLICY_MOST = 1 << 20;  // a policy is a few lines; this is plenty
  char text[PLAT_PATH_ROOM + 160];
  plat_stream* in = plat_stream_open(path);
  if (!in) {
    std::snprintf(text, sizeof text, "tollack: cannot open the policy %s (%s); nothing done.\n",
                  path, plat_stream_error());
    purge_complain(text);
    return -1;
  }
  char* bytes = static_cast<char*>(plat_alloc(POLICY_MOST + 1));
  int32_t got = bytes ? plat_stream_read(in, bytes, POLICY_MOST + 1) : -1;
  plat_stream_close(in);
  if (got < 0 || got > POLICY_MOST) {
    plat_free(bytes);
    std::snprintf(text, sizeof text, "tollack: cannot read the policy %s%s; nothing done.\n", path,
                  got > POLICY_MOST ? " (larger than 1 MB)" : "");
    purge_complain(text);
    return -1;
  }
  char why[200] = "";
  int parsed = bytes ? ret_parse(bytes, static_cast<size_t>(got), out, why, sizeof why) : -2;
  plat_free(bytes);
  if (parsed != 1) {
    std::snprintf(text, sizeof text, "%s\n", parsed == -2 && !why[0] ? "not enough memory" : why);
    purge_complain(text);
    return -1;
  }
  return 1;
}

// The words of the log line for each purge_why.
const char* const PURGE_WHY_WORDS[] = {"", "busy", "changed", "damaged", "refused", "failed"};

// Appends text to line (at *n of room bytes) with every byte that is not printable ASCII, and
// the backslash, written \xHH: a name made of any bytes stays on the one line of its run.
void purge_log_escaped(char* line, size_t room, size_t* n, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const bool plain = *p >= 0x20 && *p < 0x7F && *p != '\\';
    if (*n + (plain ? 1 : 4) >= room) break;
    if (plain) {
      line[(*n)++] = static_cast<char>(*p);
      continue;
    }
    line[(*n)++] = '\\';
    line[(*n)++] = 'x';
    line[(*n)++] = hex[*p >> 4];
    line[(*n)++] = hex[*p & 15];
  }
  line[*n] = 0;
}

// Seconds since day 1 by the local clock, for how long a run took.
int64_t purge_clock_seconds() {
  plat_date d;
  plat_time t;
  plat_clock_time(&t);
  plat_clock_date(&d);
  return int64_t{date_daynum(d.year, d.month, d.day)} * 86400 + t.hour * 3600 + t.minute * 60 +
         t.second;
}

// Appends the run's line to the log (its format is in tollack(1)): local date and time, the
// base's directory, threads examined, entries removed from msgbase.idx, the exit status and a
// word of why, the kind of run, the age or the policy, and the seconds it took.
int16_t purge_log(int32_t log, const purge_options& opt, uint32_t examined,
                  const purge_outcome& out, int64_t started) {
  char dir[PLAT_PATH_ROOM];
  if (plat_current_dir(dir, sizeof dir) != 1) std::strcpy(dir, "?");
  plat_date d;
  plat_time t;
  plat_clock_time(&t);
  plat_clock_date(&d);
  char line[4 * PLAT_PATH_ROOM + 4 * PLAT_PATH_ROOM + 256];
  size_t n = static_cast<size_t>(std::snprintf(line, 32, "%04d-%02d-%02dT%02d:%02d:%02d ", d.year,
                                               d.month, d.day, t.hour, t.minute, t.second));
  purge_log_escaped(line, sizeof line, &n, dir);
  char tail[160];
  int k = std::snprintf(tail, sizeof tail, " examined %lu deleted %lu status %d%s%s",
                        static_cast<unsigned long>(examined),
                        static_cast<unsigned long>(out.replaced ? out.deleted : 0), out.status,
                        out.status != 0 ? " " : "", PURGE_WHY_WORDS[out.why]);
  if (opt.dry_run && !opt.check)
    k += std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " dry-run would-delete %lu",
                       static_cast<unsigned long>(out.deleted));
  if (opt.check || opt.folders || opt.undo) {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), "%s",
                  opt.check     ? " check"
                  : opt.folders ? " folders"
                                : " undo");
  } else if (opt.policy) {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " policy ");
  } else {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " age %lu",
                  static_cast<unsigned long>(opt.age));
  }
  purge_log_escaped(line, sizeof line, &n, tail);
  if (!opt.check && !opt.folders && !opt.undo && opt.policy)
    purge_log_escaped(line, sizeof line, &n, opt.policy);
  std::snprintf(tail, sizeof tail, " seconds %lld\n",
                static_cast<long long>(purge_clock_seconds() - started));
  if (n + std::strlen(tail) < sizeof line) {
    std::strcpy(line + n, tail);
    n += std::strlen(tail);
  }
  int16_t written = plat_log_write(log, line, n);
  int16_t closed = plat_log_close(log);
  return written == 1 && closed == 1 ? 1 : -1;
}

// Opens the log for the run; a message and -1 when it cannot be, or when it is one of the files
// of the base (a dry run would append to the live index).
int32_t purge_open_log(const char* path) {
  int32_t log = plat_log_open(path);
  const char* why = log >= 0                ? nullptr
                    : log == PLAT_LOG_LINK  ? "a link into a directory of another owner"
                    : log == PLAT_LOG_NAMES ? "it has more than one name"
                    : log == PLAT_LOG_OWNER ? "it belongs to another user"
                                            : plat_append_error();
  for (const char* base : {PURGE_INDEX, "msgbase.dat", "msgbase.idx.tollack-tmp"}) {
    if (log >= 0 && plat_log_is(log, base)) {
      plat_log_close(log);
      log = -1;
      why = "it is one of the base's files";
    }
  }
  if (log < 0) {
    char text[PLAT_PATH_ROOM + 160];
    std::snprintf(text, sizeof text, "tollack: cannot open the log %s (%s); nothing done.\n", path,
                  why);
    purge_complain(text);
  }
  return log;
}

}  // namespace

int purge_main(int argc, char** argv) {
  // Arguments beginning with "--" are options; the others are read as the age. An option that
  // takes a value has it in the next argument or after "=". The first refusal is named on
  // standard error before the usage line.
  purge_options opt;
  bool help = false, version = false;
  std::string refused;
  const auto refuse = [&refused](const std::string& why) {
    if (refused.empty()) refused = why;
  };
  const auto shown = [](const char* v) { return std::string(v ? v : ""); };
  int ages = 0;
  const char* arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* value = nullptr;
    if (std::strncmp(a, "--", 2) != 0) {
      ++ages;
      arg = a;
    } else if (std::strcmp(a, "--dry-run") == 0) {
      opt.dry_run = true;
    } else if (std::strcmp(a, "--quiet") == 0) {
      opt.quiet = true;
    } else if (std::strcmp(a, "--summary") == 0) {
      opt.summary = true;
    } else if (std::strcmp(a, "--escape") == 0) {
      opt.escape = true;
    } else if (std::strcmp(a, "--check") == 0) {
      opt.check = true;
    } else if (std::strcmp(a, "--folders") == 0) {
      opt.folders = true;
    } else if (std::strcmp(a, "--no-prev") == 0) {
      opt.no_prev = true;
    } else if (std::strcmp(a, "--undo") == 0) {
      opt.undo = true;
    } else if (std::strcmp(a, "--why") == 0) {
      opt.why = true;
    } else if (std::strcmp(a, "--help") == 0) {
      help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      version = true;
    } else if (purge_option_value(a, "--wait", argc, argv, &i, &value)) {
      if (!purge_number(value, &opt.wait_seconds))
        refuse("--wait needs a number of seconds, not '" + shown(value) + "'");
    } else if (purge_option_value(a, "--max", argc, argv, &i, &value)) {
      if (!value || ret_number(value, &opt.max) != 1)
        refuse("--max needs a number of threads, not '" + shown(value) + "'");
      else if (opt.max == 0)
        refuse(
            "--max 0 would delete every thread of every folder; to empty a folder write "
            "days 0 in a policy");
    } else if (purge_option_value(a, "--min", argc, argv, &i, &value)) {
      if (!value || ret_number(value, &opt.min) != 1)
        refuse("--min needs a number of threads, not '" + shown(value) + "'");
    } else if (purge_option_value(a, "--policy", argc, argv, &i, &value)) {
      if (!value || !*value) refuse("--policy needs a file");
      opt.policy = value;
    } else if (purge_option_value(a, "--log", argc, argv, &i, &value)) {
      if (!value || !*value) refuse("--log needs a file");
      opt.log = value;
    } else if (purge_option_value(a, "--charset", argc, argv, &i, &value)) {
      opt.charset = value ? msg_charset_named(value) : int16_t{-1};
      if (opt.charset < 0)
        refuse("--charset takes cp437, latin1 or utf-8, not '" + shown(value) + "'");
    } else {
      refuse("unknown option '" + std::string(a) + "'");
    }
  }
  bool asks_help = ages == 1 && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0);
  bool bad_age = ages == 1 && !asks_help && (arg[0] < '0' || arg[0] > '9');
  if (bad_age) refuse("the age is a number of days, not '" + std::string(arg) + "'");
  const bool unknown = !refused.empty();
  // The banner opens every run, but a quiet one that goes as it should prints nothing at all.
  opt.quiet = opt.quiet && !(unknown || help || version || asks_help);
  // Both lines stay byte for byte: the build checks the version in the first, the tests read both.
  purge_say(opt, "Tollack Ostrel Message Base V1.1\n");
  purge_say(opt, "Removes message threads not updated for a number of days from msgbase.idx.\n");
  if (unknown) {
    purge_complain_line(refused);
    purge_usage();
    return 1;
  }
  if (help || asks_help) {
    purge_help();
    return 0;
  }
  if (version) return 0;  // the banner names the version
  if (ages == 1) opt.age = purge_leading_number(arg);
  opt.aged = ages == 1;
  // Two or more ages have always meant the default one: a scheduler's typo must not pass unseen.
  if (ages >= 2)
    purge_complain_line(std::to_string(ages) + " arguments given; using the default age of " +
                        std::to_string(opt.age) + " days");
  if (plat_out_is_terminal()) opt.escape = true;

  // The log is opened first, with the caller's rights, so that every run from here on leaves its
  // line; then the policy, before anything of the base.
  const int64_t started = purge_clock_seconds();
  int32_t log = opt.log ? purge_open_log(opt.log) : -1;
  if (opt.log && log < 0) return 1;
  purge_counts counts;
  purge_outcome out;
  ret_policy rules{nullptr, 0, -1, nullptr};
  if (opt.undo) {
    purge_undo(opt, &out);
  } else if (opt.check) {
    purge_check(opt, &counts, &out);
  } else if (opt.policy && purge_read_policy(opt.policy, &rules) != 1) {
    purge_end(&out, 1, PURGE_REFUSED);
  } else if (opt.summary && !(counts.folder_examined = static_cast<uint32_t*>(
                                  plat_alloc(2 * 65536 * sizeof(uint32_t))))) {
    ret_policy_free(&rules);
    plat_print("Not enough memory for the counts of every folder; nothing done.\n");
    purge_end(&out, 1, PURGE_FAILED);
  } else {
    if (counts.folder_examined) {
      std::memset(counts.folder_examined, 0, 2 * 65536 * sizeof(uint32_t));
      counts.folder_deleted = counts.folder_examined + 65536;
    }
    purge_run(opt, opt.policy ? &rules : nullptr, &counts, &out);  // the plan takes the rules
    plat_free(counts.folder_examined);
    if (opt.dry_run) purge_say(opt, "Dry run: nothing was changed.\n");
  }
  if (log >= 0 && purge_log(log, opt, counts.examined, out, started) != 1) {
    char text[PLAT_PATH_ROOM + 160];
    if (out.replaced) {
      std::snprintf(text, sizeof text,
                    "tollack: %s was purged, but the log line could not be written: %s\n",
                    PURGE_INDEX, plat_append_error());
      purge_complain(text);
      return PURGE_AFTER;
    }
    std::snprintf(text, sizeof text, "tollack: cannot write the log %s (%s).\n", opt.log,
                  plat_append_error());
    purge_complain(text);
    if (out.status == 0) return 1;
  }
  purge_fail_line(out);
  return out.status;
}
