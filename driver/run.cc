// The purge itself: the plan of the run, the counting walk, the walk that judges every thread and
// deletes the dead ones on a working copy of the index, and that copy checked, reported and put
// in place of msgbase.idx.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "msgbase/calendar.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

// The report of one deleted thread: its two lines, the rule's line and Deleted!, written in one
// piece once the delete is done.
constexpr size_t PURGE_RULE_ROOM = 64;
constexpr size_t PURGE_REPORT_ROOM = MSG_REPORT_ROOM + PURGE_RULE_ROOM + 16;

// How the scan judges and reports each entry.
struct purge_judge {
  ret_plan* plan;
  bool report;  // the two lines of each deleted thread
  bool escape;
  int16_t charset;
  bool why;  // the rule's line before Deleted!
  purge_counts* counts;
  char* line;      // PURGE_REPORT_ROOM bytes: the report of the thread that dies, not yet written
  size_t pending;  // its length
};

// Whether the entry's thread goes; puts its report lines into j->line when it does and they are
// wanted.
bool purge_dies(purge_judge* j, plat_stream* data, int32_t item) {
  msg_record rec;
  ++j->counts->examined;
  if (msg_read(data, item, &rec) != 1) return false;  // belongs to no folder, never removed
  if (j->counts->folder_examined) ++j->counts->folder_examined[static_cast<uint16_t>(rec.folder)];
  const int16_t verdict = ret_judge(j->plan, rec.folder, rec.day, rec.time, item);
  if (verdict == RET_STAYS) return false;
  if (j->report) {
    j->pending = msg_report_text(&rec, j->escape, j->charset, j->line);
    if (j->why) {
      char rule[PURGE_RULE_ROOM];
      ret_why(j->plan, rec.folder, verdict, rule, sizeof rule);
      const size_t n = std::strlen(rule);
      std::memcpy(j->line + j->pending, rule, n);
      j->pending += n;
      j->line[j->pending++] = '\n';
    }
  }
  if (j->counts->folder_deleted) ++j->counts->folder_deleted[static_cast<uint16_t>(rec.folder)];
  return true;
}

// Writes the report of the thread that dies, with tail after it.
void purge_say_report(purge_judge* j, const char* tail, size_t n) {
  if (!j->report) return;
  std::memcpy(j->line + j->pending, tail, n);
  plat_write_out(j->line, j->pending + n);
  j->pending = 0;
}

// The records of the leaf after the cursor's, touched when the cursor comes into a leaf, so that
// their page and cache misses overlap the work on the leaf before them.
constexpr int16_t PURGE_AHEAD = 128;
struct purge_ahead {
  bool started = false;  // the walk's first leaf is entered with its first pair
  bool watching = true;  // false once no leaf follows
  int32_t first = 0;     // the item of the first pair of the leaf touched last
};

void purge_read_ahead(cb_handle* handle, plat_stream* data, purge_ahead* a) {
  int32_t items[PURGE_AHEAD];
  const int16_t n = cbpeeknext(handle, items, PURGE_AHEAD);
  a->started = true;
  a->watching = n > 0;
  if (n > 0) a->first = items[0];
  for (int16_t i = 0; i < n; ++i) msg_touch(data, items[i]);
}

// Walks the index once and deletes every entry whose thread is dead, where the cursor stands.
// The walk fetches each key's length only, for the rule on keys too long to be read whole; no
// key text is needed, since the cursor names the pair it deletes. A delete hands back the pair
// the cursor comes to, so that the walk goes on from it without another look at the leaf.
purge_result purge_scan(cb_handle* handle, plat_stream* data, purge_judge* judge) {
  purge_result r{0, false, false};
  int32_t item = 0;
  int16_t keylen = 0;
  bool current = false;  // the cursor already stands on the next entry to examine
  purge_ahead ahead;
  for (;;) {
    if (!current) {
      int16_t moved = cbnextkey(handle, nullptr, 0, &keylen, &item);
      if (moved != 1) {
        r.broken = moved == -1;
        break;
      }
    }
    current = false;
    if (ahead.watching && (item == ahead.first || !ahead.started))
      purge_read_ahead(handle, data, &ahead);
    if (!purge_dies(judge, data, item)) continue;
    if (keylen < 0 || keylen >= PURGE_KEY_BUFFER) {
      purge_say_report(judge, "", 0);
      plat_print("Key longer than an index block allows; entry kept.\n");
      continue;
    }
    int16_t at = 0;
    if (cbdelnext(handle, &at, nullptr, 0, &keylen, &item) != 1) {
      // "key not found" and "tree has no index entries" change nothing.
      r.failed_delete =
          r.failed_delete || (cb_error != CB_ERR_KEY_NOT_FOUND && cb_error != CB_ERR_EMPTY);
      purge_say_report(judge, "", 0);
      cb_report();
      continue;
    }
    purge_say_report(judge, "Deleted!\n", 9);
    ++r.deleted;
    if (at != 1) {
      // The pair after the deleted one could not be read: the report names the cursor's read.
      if (at == -1) cb_function = CB_FN_CURR;
      r.broken = at == -1;
      break;
    }
    current = true;
  }
  return r;
}

void purge_note_problem(void* ctx, const char* text) {
  auto* f = static_cast<purge_findings*>(ctx);
  if (f->problems++ == 0) {
    std::strncpy(f->first, text, sizeof f->first - 1);
    f->first[sizeof f->first - 1] = 0;
  }
}

// The library started and the copy the run works on made: a dry run's private copy that no name
// stands for, under a shared lock (it needs only read rights), or, where the system has no such
// copy and for a real run, the working copy. 0, or the exit status after saying why.
int purge_make_copy(purge_files* f, const purge_options& opt, purge_outcome* out) {
  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return purge_end(out, 1, PURGE_FAILED);
  }
  f->started = true;
  plat_target* t = &f->target;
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
  return 0;
}

// The copy open in the library, msgbase.dat open, and the counting walk done where the plan
// needs it. 0, or the exit status after saying why.
int purge_open_walks(purge_files* f, ret_plan* plan, const char* copy_name, purge_outcome* out) {
  plat_target* t = &f->target;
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
  if (ret_needs_count(plan)) {
    // The first walk counts through a handle of its own, so that the second starts afresh.
    cb_handle* counting =
        cbopenfd(copy_name, plat_target_work_handle(t), nullptr, CB_OPEN_HOLD_WRITES);
    bool counted = counting && purge_count(counting, f->data, plan);
    if (!counting) cb_report();
    if (counting) cbclose(counting);
    if (!counted) return purge_end(out, 1, PURGE_FAILED);
  }
  return 0;
}

// The purged copy could not be written: the library says why, the copy is let go, and the
// index stays as it was. Returns the exit status.
int purge_unwritten(purge_files* f, purge_outcome* out) {
  cb_report();
  if (f->handle) cbclose(f->handle);
  f->handle = nullptr;
  plat_print("The purged index could not be written whole; %s is left unchanged.\n", PURGE_INDEX);
  return purge_end(out, 1, PURGE_FAILED);
}

// After the deleting walk: the copy checked and written whole, the whole report out, and the copy
// put in place unless the run is dry or deleted nothing. Returns the exit status.
int purge_finish(purge_files* f, const purge_options& opt, const purge_result& scan,
                 const purge_counts* counts, purge_outcome* out) {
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
    // The changed blocks start on their way to the disk while the check reads them, so that the
    // close after it mostly waits.
    if (cbwriteahead(f->handle) != 1) return purge_unwritten(f, out);
    int32_t checked = cbcheck(f->handle, purge_note_problem, &copy_check);
    unsound = checked != 0;
    if (checked < 0) {  // the check itself failed: the library says why, and that is all
      cb_report();
      plat_print("The purged index could not be checked; %s is left unchanged.\n", PURGE_INDEX);
      return purge_end(out, 1, PURGE_FAILED);
    }
  }
  if (unsound) return purge_unsound(f, scan, copy_check, out);

  const bool closed = cbclose(f->handle) == 1;
  f->handle = nullptr;
  if (!closed) return purge_unwritten(f, out);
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

// The file work of a run on what f holds: the locked index, its working copy, the walks, the
// check, the whole report and the replacement. Returns the exit status.
int purge_work_on(purge_files* f, const purge_options& opt, ret_plan* plan, purge_counts* counts,
                  purge_outcome* out) {
  if (int status = purge_make_copy(f, opt, out); status != 0) return status;
  // The library tells files apart by name: the private copy has none of its own.
  const char* copy_name = f->target.work_name[0] ? f->target.work_name : PURGE_PRIVATE;
  if (int status = purge_open_walks(f, plan, copy_name, out); status != 0) return status;
  char line[PURGE_REPORT_ROOM];
  purge_judge judge{
      plan, !opt.quiet && !opt.summary, opt.escape, opt.charset, opt.why, counts, line, 0};
  const purge_result scan = purge_scan(f->handle, f->data, &judge);
  return purge_finish(f, opt, scan, counts, out);
}

int purge_work(const purge_options& opt, ret_plan* plan, purge_counts* counts, purge_outcome* out) {
  purge_files f;
  int status = purge_work_on(&f, opt, plan, counts, out);
  purge_release(&f);
  return status;
}

}  // namespace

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

// The run after the arguments: the plan (the policy's lines and the command line's age, max and
// min), then the overview, or the purge on the locked index's working copy, put in place (or
// thrown away on a dry run, a run that deleted nothing, or any failure). Returns the exit
// status; counts what it examined and deleted.
int purge_run(const purge_options& opt, ret_policy* policy, purge_counts* counts,
              purge_outcome* out) {
  date_rec today{};
  date_now(&today);
  if (today.daynum == 0) {
    if (policy) ret_policy_free(policy);
    plat_print(
        "Today's date (%04d-%02d-%02d) lies outside the calendar (1900 to 4 June 2079); "
        "nothing done.\n",
        today.year, today.month, today.day);
    return purge_end(out, 1, PURGE_REFUSED);
  }
  ret_plan plan;
  const int made = ret_plan_init(&plan, policy, opt.age, opt.max, opt.min, today.daynum);
  // "since since" stays byte for byte: sysops' scripts and the tests read this line as it is.
  const std::string line =
      "Deleting unused since since " + purge_day_text(ret_run_cutoff(&plan)) + "...\n";
  if (!opt.folders) purge_say(opt, line.c_str());
  if (made != 1) {
    plat_print("Not enough memory for the retention rules; nothing done.\n");
    return purge_end(out, 1, PURGE_FAILED);
  }
  if (policy && !opt.quiet) ret_report(&plan);
  int status = 0;
  if (opt.folders) {
    status = purge_overview(opt, &plan, counts, out);
  } else {
    purge_say(opt, "Scanning local message bases for dead threads...\n\n");
    status = purge_work(opt, &plan, counts, out);
  }
  ret_plan_end(&plan);
  return status;
}
