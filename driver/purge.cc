// The purge run: banner, options, cutoff from the age argument, then every index entry whose
// message thread was last updated before the cutoff is deleted. The deletions are made on a copy
// of msgbase.idx that replaces it in one rename once whole, so a crash leaves the old index or the
// new one. msgbase.dat is only read.
#include "driver/purge.h"

#include <cstdint>
#include <cstring>

#include "driver/calendar.h"
#include "driver/message.h"
#include "index/cbtree.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/replace.h"

namespace {

constexpr int16_t PURGE_BUFFERS = 5;
constexpr int16_t PURGE_BLOCK_SIZE = 512;
// The longest key an index block of the pool's size holds, and its terminating zero.
constexpr int16_t PURGE_KEY_BUFFER = PURGE_BLOCK_SIZE - 28 + 1;
constexpr const char* PURGE_INDEX = "msgbase.idx";
// Names the working copy as tollack's and as temporary.
constexpr const char* PURGE_SUFFIX = ".tollack-tmp";
// Exit status of a run that found the index in use, or changed under it (EX_TEMPFAIL).
constexpr int PURGE_BUSY = 75;

struct purge_options {
  uint32_t age = 90;  // days, when no age is given
  bool dry_run = false;
  int32_t wait_seconds = 0;
};

void purge_usage() {
  plat_print("Usage: tollack [days]  (delete threads not updated for that many days; default 90)\n");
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
  uint32_t deleted;   // entries deleted
  bool broken;        // the walk ended on a library failure, not at the end of the index
  bool failed_delete; // a deletion failed part-way; the tree must be checked before it is used
};

// Walks the index once and deletes every entry whose thread is dead.
purge_result purge_scan(cb_handle* handle, plat_stream* data, const date_rec* cutoff) {
  char key[PURGE_KEY_BUFFER];
  purge_result r{0, false, false};
  int32_t item = 0;
  bool current = false;  // the cursor already stands on the next entry to examine
  for (;;) {
    if (!current) {
      int16_t moved = cbnext(handle, &item);
      if (moved != 1) {
        r.broken = moved == -1;
        break;
      }
    }
    current = false;
    int16_t keylen = 0;
    bool have_key = cbkey(handle, key, PURGE_KEY_BUFFER) == 1 && cbkeylen(handle, &keylen) == 1;
    bool too_long = have_key && (keylen < 0 || keylen >= PURGE_KEY_BUFFER);
    if (have_key && !too_long) key[keylen] = 0;
    if (check_message(data, cutoff, item) != 1) continue;
    if (too_long) {
      plat_print("Key longer than an index block allows; entry kept.\n");
      continue;
    }
    if (!have_key) {
      cb_report();
      continue;
    }
    if (cbdelete(handle, key, keylen, item) != 1) {
      // "key not found" and "tree has no index entries" change nothing.
      r.failed_delete = r.failed_delete || (cb_error != 21 && cb_error != 19);
      cb_report();
      continue;
    }
    plat_write_out("Deleted!\n", 9);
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

// Counts the problems that the verifier finds.
void purge_count_problem(void* ctx, const char*) { ++*static_cast<int32_t*>(ctx); }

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

// Standard error, for what must be seen even when standard output cannot be written.
void purge_complain(const char* text) {
  plat_flush_out();
  plat_write_err(text, std::strlen(text));
}

// Why the index cannot be worked on, after the library's own report where it has one.
int purge_refuse_open(int16_t why) {
  switch (why) {
    case PLAT_T_BUSY:
      plat_print("%s is in use by another run; nothing done.\n", PURGE_INDEX);
      return PURGE_BUSY;
    case PLAT_T_SPECIAL:
      plat_print("%s is not a regular file; nothing done.\n", PURGE_INDEX);
      return 1;
    case PLAT_T_LINK:
      plat_print("%s is a link into a directory of another owner; nothing done.\n", PURGE_INDEX);
      return 1;
    case PLAT_T_OWNER:
      plat_print("Cannot take the rights of the owner of the directory of %s (%s); nothing done.\n",
                 PURGE_INDEX, plat_file_error());
      return 1;
    default:
      cbopenfd(PURGE_INDEX, -1, nullptr);  // the library's report of a file it cannot open
      cb_report();
      plat_print("%s: %s\n", PURGE_INDEX, plat_file_error());
      return 1;
  }
}

// Why the working copy could not be made.
void purge_refuse_copy(int16_t why, const plat_target* t) {
  switch (why) {
    case -4:
      plat_print("Cannot make files in %s, the directory of %s (%s); nothing was changed.\n",
                 t->dir_path, PURGE_INDEX, plat_file_error());
      break;
    case -1:
      plat_print("Cannot create the working copy %s (%s); nothing was changed.\n", t->work_path,
                 plat_file_error());
      break;
    case -2:
      plat_print("Cannot give the working copy the owner, group and mode of %s (%s); "
                 "nothing was changed.\n",
                 PURGE_INDEX, plat_file_error());
      break;
    default:
      plat_print("Cannot copy %s to %s (%s); %s is left unchanged.\n", PURGE_INDEX, t->work_path,
                 plat_file_error(), PURGE_INDEX);
      break;
  }
}

// The run after the arguments: cutoff, locked index, working copy, scan, and the copy put in
// place (or thrown away on a dry run, a run that deleted nothing, or any failure). Returns the
// exit status.
int purge_run(const purge_options& opt) {
  date_rec cutoff{};
  date_now(&cutoff);
  if (cutoff.daynum == 0) {
    plat_print("Today's date (%04d-%02d-%02d) lies outside the calendar (1900 to 4 June 2079); "
               "nothing done.\n",
               cutoff.year, cutoff.month, cutoff.day);
    return 1;
  }
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  cutoff.daynum = opt.age >= cutoff.daynum ? 1 : static_cast<uint16_t>(cutoff.daynum - opt.age);
  date_unpack(&cutoff);
  plat_print("Deleting unused since since %02d/%02d/%04d...\n", cutoff.month, cutoff.day,
             cutoff.year);
  plat_print("Scanning local message bases for dead threads...\n\n");

  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return 1;
  }
  plat_target t;
  int16_t opened = plat_target_open(&t, PURGE_INDEX, 1, opt.wait_seconds);
  if (opened != PLAT_T_OK) {
    int status = purge_refuse_open(opened);
    cbexit();
    return status;
  }
  int16_t made = plat_target_make_work(&t, PURGE_SUFFIX, 1);
  if (made != 1) {
    purge_refuse_copy(made, &t);
    plat_target_close(&t);
    cbexit();
    return 1;
  }
  // The copy is used only once closed whole, so its writes may wait for the close.
  cb_handle* handle = cbopenfd(t.work_name, plat_target_work_handle(&t, true), nullptr);
  if (!handle) {
    cb_report();
    cbexit();
    plat_target_close(&t);
    return 1;
  }
  plat_stream* data = plat_stream_open("msgbase.dat");
  if (!data) {
    plat_print("Cannot open msgbase.dat; the index is left unchanged.\n");
    cbclose(handle);
    cbexit();
    plat_target_close(&t);
    return 1;
  }

  purge_result scan = purge_scan(handle, data, &cutoff);
  plat_stream_close(data);
  uint32_t deleted = scan.deleted;
  // Nothing is undone inside the library, so a copy that is not sound, because the walk broke
  // off, a deletion failed part-way or the index was damaged already, must not replace the index.
  bool unsound = scan.broken;
  if (scan.broken) cb_report();
  purge_findings copy_check;
  if (!unsound && (deleted > 0 || scan.failed_delete)) {
    unsound = cbcheck(handle, purge_note_problem, &copy_check) != 0;
  }
  if (unsound) {
    cbclose(handle);
    int32_t damaged = purge_problems(PURGE_INDEX, plat_target_handle(&t));
    if (damaged > 0) {
      plat_print("%s is damaged: %ld problems (idxtool check %s); nothing done.\n", PURGE_INDEX,
                 static_cast<long>(damaged), PURGE_INDEX);
    } else if (damaged == 0 && copy_check.problems > 0 && !scan.failed_delete) {
      // A sound index and a copy that is not: the check itself met a failure.
      plat_print("The purged index failed its check (%s); %s is left unchanged.\n",
                 copy_check.first, PURGE_INDEX);
    } else {
      if (damaged < 0) cb_report();  // why the index itself could not be checked
      plat_print("The purge stopped on an index failure; %s is left unchanged.\n", PURGE_INDEX);
    }
    cbexit();
    plat_target_close(&t);
    return 1;
  }

  bool closed = cbclose(handle) == 1;
  if (!closed) cb_report();
  cbexit();
  if (!closed) {
    plat_print("The purged index could not be written whole; %s is left unchanged.\n",
               PURGE_INDEX);
    plat_target_close(&t);
    return 1;
  }
  // The report is the record of what went: an index is not replaced without it.
  if (plat_flush_out() != 1) {
    purge_complain("tollack: the report could not be written; msgbase.idx is left unchanged.\n");
    plat_target_close(&t);
    return 1;
  }
  int status = 0;
  if (deleted > 0 && !opt.dry_run) {
    const char* step = nullptr;
    switch (plat_target_replace(&t, &step)) {
      case PLAT_R_OK:
        break;
      case PLAT_R_CHANGED:
        plat_print("%s was changed while the purge ran; it is left as it is.\n", PURGE_INDEX);
        plat_target_close(&t);
        return PURGE_BUSY;
      case PLAT_R_NODIRSYNC:
        plat_print("%s was replaced, but its directory could not be put on the disk (%s).\n",
                   PURGE_INDEX, plat_file_error());
        status = 1;
        break;
      default:
        plat_print("Cannot %s (%s); %s is left unchanged.\n", step, plat_file_error(),
                   PURGE_INDEX);
        plat_target_close(&t);
        return 1;
    }
  }
  plat_target_close(&t);
  plat_print("Deleted %lu messages total...\n", static_cast<unsigned long>(deleted));
  return status;
}

}  // namespace

int purge_main(int argc, char** argv) {
  plat_print("Tollack Ostrel Message Base V1.1\n");
  plat_print("Removes message threads not updated for a number of days from msgbase.idx.\n");

  // Arguments beginning with "--" are options; the others are read as the age. An option that
  // takes a value has it in the next argument or after "=".
  purge_options opt;
  bool help = false, version = false, unknown = false;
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
    } else if (std::strcmp(a, "--help") == 0) {
      help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      version = true;
    } else if (purge_option_value(a, "--wait", argc, argv, &i, &value)) {
      unknown = unknown || !purge_number(value, &opt.wait_seconds);
    } else {
      unknown = true;
    }
  }
  if (unknown || help) {
    purge_usage();
    return unknown ? 1 : 0;
  }
  if (version) return 0;  // the banner names the version

  if (ages == 1) {
    bool asks_help = std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0;
    if (asks_help || arg[0] < '0' || arg[0] > '9') {
      purge_usage();
      return asks_help ? 0 : 1;
    }
    opt.age = purge_leading_number(arg);
  }

  int status = purge_run(opt);
  if (opt.dry_run) plat_print("Dry run: nothing was changed.\n");
  return status;
}
