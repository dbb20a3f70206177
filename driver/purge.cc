// The purge run: banner, options, cutoff from the age argument, then every index entry whose
// message thread was last updated before the cutoff is deleted. The deletions are made on a copy
// of msgbase.idx that replaces it in one rename once whole, so a crash leaves the old index or the
// new one. msgbase.dat is only read.
#include "driver/purge.h"

#include <cstdint>
#include <cstring>

#include "driver/calendar.h"
#include "driver/message.h"
#include "driver/safecopy.h"
#include "index/cbtree.h"
#include "platform/platform.h"

namespace {

constexpr int16_t PURGE_BUFFERS = 5;
constexpr int16_t PURGE_BLOCK_SIZE = 512;
// The longest key an index block of the pool's size holds, and its terminating zero.
constexpr int16_t PURGE_KEY_BUFFER = PURGE_BLOCK_SIZE - 28 + 1;
constexpr uint32_t PURGE_DEFAULT_AGE = 90;
constexpr const char* PURGE_INDEX = "msgbase.idx";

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

// Counts the problems that the verifier finds in the working copy.
void purge_count_problem(void* ctx, const char*) { ++*static_cast<int32_t*>(ctx); }

// The run after the arguments: cutoff, working copy, scan, and the copy put in place (or thrown
// away on a dry run, a run that deleted nothing, or any failure). Returns the exit status.
int purge_run(uint32_t age, bool dry_run) {
  date_rec cutoff{};
  date_now(&cutoff);
  if (cutoff.daynum == 0) {
    plat_print("Today's date (%04d-%02d-%02d) lies outside the calendar (1900 to 4 June 2079); "
               "nothing done.\n",
               cutoff.year, cutoff.month, cutoff.day);
    return 1;
  }
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  cutoff.daynum = age >= cutoff.daynum ? 1 : static_cast<uint16_t>(cutoff.daynum - age);
  date_unpack(&cutoff);
  plat_print("Deleting unused since since %02d/%02d/%04d...\n", cutoff.month, cutoff.day,
             cutoff.year);
  plat_print("Scanning local message bases for dead threads...\n\n");

  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return 1;
  }
  safe_copy work;
  safe_start_result started = safe_start(&work, PURGE_INDEX);
  if (started == SAFE_UNUSABLE) {
    // The library's own report says why the index cannot be used.
    cb_handle* probe = cbopen(PURGE_INDEX, nullptr);
    if (!probe) {
      cb_report();
      cbexit();
      return 1;
    }
    plat_print("%s could not be copied; nothing was changed.\n", PURGE_INDEX);
    cbexit();
    return 1;
  }
  if (started == SAFE_REFUSED) {
    cbexit();
    return 1;
  }
  // The copy is used only once closed whole, so its writes may wait for the close.
  plat_hold_writes(true);
  cb_handle* handle = cbopen(work.work, nullptr);
  plat_hold_writes(false);
  if (!handle) {
    cb_report();
    cbexit();
    safe_discard(&work);
    return 1;
  }
  plat_stream* data = plat_stream_open("msgbase.dat");
  if (!data) {
    plat_print("Cannot open msgbase.dat; the index is left unchanged.\n");
    cbclose(handle);
    cbexit();
    safe_discard(&work);
    return 1;
  }

  purge_result scan = purge_scan(handle, data, &cutoff);
  uint32_t deleted = scan.deleted;
  // Nothing is undone inside the library, so a walk that broke off, or a deletion that failed
  // part-way and left a tree the verifier does not accept, must not replace the index.
  bool unsound = scan.broken;
  if (scan.broken) cb_report();
  if (!unsound && scan.failed_delete) {
    int32_t problems = 0;
    unsound = cbcheck(handle, purge_count_problem, &problems) != 0;
  }
  if (unsound) {
    plat_print("The purge stopped on an index failure; %s is left unchanged.\n", PURGE_INDEX);
    cbclose(handle);
    cbexit();
    plat_stream_close(data);
    safe_discard(&work);
    return 1;
  }

  bool closed = cbclose(handle) == 1;
  if (!closed) cb_report();
  cbexit();
  plat_stream_close(data);
  if (!closed) {
    plat_print("The purged index could not be written whole; %s is left unchanged.\n",
               PURGE_INDEX);
    safe_discard(&work);
    return 1;
  }
  int replaced = 1;
  if (deleted == 0 || dry_run) {
    safe_discard(&work);
  } else {
    replaced = safe_finish(&work, PURGE_INDEX);
    if (replaced == -1) return 1;
  }
  plat_print("Deleted %lu messages total...\n", static_cast<unsigned long>(deleted));
  return replaced == 1 ? 0 : 1;
}

}  // namespace

int purge_main(int argc, char** argv) {
  plat_print("Tollack Ostrel Message Base V1.1\n");
  plat_print("Removes message threads not updated for a number of days from msgbase.idx.\n");

  // Arguments beginning with "--" are options; the others are read as the age.
  bool dry_run = false, help = false, version = false, unknown = false;
  int ages = 0;
  const char* arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) {
      ++ages;
      arg = a;
    } else if (std::strcmp(a, "--dry-run") == 0) {
      dry_run = true;
    } else if (std::strcmp(a, "--help") == 0) {
      help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      version = true;
    } else {
      unknown = true;
    }
  }
  if (unknown || help) {
    purge_usage();
    return unknown ? 1 : 0;
  }
  if (version) return 0;  // the banner names the version

  uint32_t age = PURGE_DEFAULT_AGE;
  if (ages == 1) {
    bool asks_help = std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0;
    if (asks_help || arg[0] < '0' || arg[0] > '9') {
      purge_usage();
      return asks_help ? 0 : 1;
    }
    age = purge_leading_number(arg);
  }

  int status = purge_run(age, dry_run);
  if (dry_run) plat_print("Dry run: nothing was changed.\n");
  return status;
}
