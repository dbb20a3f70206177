// What the purge program's files share: its limits and names, the options, the counts and the
// outcome of a run, the files a run holds, and the steps each file gives. Only driver/ includes it.
//   purge.cc     the run from the arguments to the exit status
//   options.cc   the options and the age argument, the usage and --help
//   run.cc       the purge itself: the plan, the walks, the judge and the report of each thread
//   files.cc     the files of a run: opening, the refusals, the unsound copy, the replacement
//   readonly.cc  --check and --folders, which change nothing, and --undo
//   report.cc    messages, the outcome, the summary and the log line
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "index/cbformat.h"
#include "index/cbtree.h"
#include "msgbase/record.h"
#include "msgbase/retention.h"
#include "platform/replace.h"

constexpr int16_t PURGE_BUFFERS = 5;
constexpr int16_t PURGE_BLOCK_SIZE = CB_STD_BLKSIZE;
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
// Exit status of a run whose index was purged, but a step after the replacement failed.
constexpr int PURGE_AFTER = 3;
constexpr size_t PURGE_LINE = 160;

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

// The arguments as read: the options, what else was asked, and the first refusal.
struct purge_args {
  purge_options opt;
  bool help = false, version = false;
  bool asks_help = false;  // the age argument -h or /?
  int ages = 0;            // arguments that are not options
  const char* age = nullptr;
  std::string refused;  // empty when all were taken
};

// Counts of a run, for --summary and the log. Folders are indexed by their stored number as a
// 16-bit pattern, so that every value has a place.
struct purge_counts {
  uint32_t examined = 0;                // entries examined
  uint32_t* folder_examined = nullptr;  // 65536 each, with --summary
  uint32_t* folder_deleted = nullptr;
};

// Why a run ended as it did, for the log line: one word for each status but 0.
enum purge_why : int16_t {
  PURGE_DONE,
  PURGE_WHY_BUSY,  // another run held the lock
  PURGE_CHANGED,   // the index was changed while the run worked
  PURGE_DAMAGED,   // the index is damaged
  PURGE_REFUSED,   // nothing was started: a file or the policy was refused
  PURGE_FAILED,    // a step of the work failed
};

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

// What one walk of the index did.
struct purge_result {
  uint32_t deleted;    // entries deleted
  bool broken;         // the walk ended on a library failure, not at the end of the index
  bool failed_delete;  // a deletion failed part-way; the tree must be checked before it is used
};

// The verifier's findings on the working copy: how many, and the first.
struct purge_findings {
  int32_t problems = 0;
  char first[160] = "";
};

// options.cc
purge_args purge_parse(int argc, char** argv);
void purge_usage();
void purge_help();
uint32_t purge_leading_number(const char* arg);

// report.cc
void purge_say(const purge_options& opt, const char* text);
void purge_complain(const char* text);
void purge_complain_line(const std::string& text);
int purge_end(purge_outcome* out, int status, purge_why why, const char* file = nullptr,
              const std::string& reason = "");
void purge_fail_line(const purge_outcome& out);
std::string purge_problems_text(long n);
std::string purge_day_text(uint16_t daynum);
void purge_summary(const purge_counts* c);
int64_t purge_clock_seconds();
int32_t purge_open_log(const char* path);
int16_t purge_log(int32_t log, const purge_options& opt, uint32_t examined,
                  const purge_outcome& out, int64_t started);

// files.cc
void purge_release(purge_files* f);
plat_stream* purge_open_data(const char* consequence);
int32_t purge_problems(const char* name, int16_t fd);
int purge_refuse_open(int16_t why, purge_outcome* out);
void purge_refuse_copy(int16_t why, const plat_target* t);
int purge_unopened(plat_target* t, purge_outcome* out);
int purge_unsound(purge_files* f, const purge_result& scan, const purge_findings& copy_check,
                  purge_outcome* out);
int purge_replace(purge_files* f, const purge_options& opt, purge_outcome* out);

// run.cc
bool purge_count(cb_handle* handle, plat_stream* data, ret_plan* plan);
int purge_run(const purge_options& opt, ret_policy* policy, purge_counts* counts,
              purge_outcome* out);

// readonly.cc
int purge_check(const purge_options& opt, purge_counts* counts, purge_outcome* out);
int purge_overview(const purge_options& opt, ret_plan* plan, purge_counts* counts,
                   purge_outcome* out);
int purge_undo(const purge_options& opt, purge_outcome* out);
