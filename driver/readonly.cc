// The runs that leave msgbase.idx as it is or put the kept one back: --check (the index and
// the records it names), --folders (what each folder holds and what would go) and --undo.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "msgbase/check.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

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

// The walk of --folders: each folder's threads, their last updates and what the plan would
// delete. 0, or the exit status after the library's report.
int purge_folders_walk(purge_files* f, ret_plan* plan, purge_counts* counts, purge_folder* seen,
                       purge_outcome* out) {
  cb_handle* walk = cbopenfd(PURGE_INDEX, plat_target_handle(&f->target), nullptr);
  int32_t item = 0;
  int16_t moved = 0;
  while (walk && (moved = cbnext(walk, &item)) == 1) {
    ++counts->examined;
    msg_record rec;
    if (msg_read(f->data, item, &rec) != 1) continue;  // belongs to no folder, never removed
    purge_folder& at = seen[static_cast<uint16_t>(rec.folder)];
    ++at.threads;
    if (ret_dies(plan, rec.folder, rec.day, rec.time, item)) ++at.going;
    if (rec.day != 0 && (at.oldest == 0 || rec.day < at.oldest)) at.oldest = rec.day;
    if (rec.day > at.newest) at.newest = rec.day;
  }
  int status = 0;
  if (!walk || moved == -1) {
    cb_report();
    status = purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, cb_error_text(cb_error));
  }
  if (walk) cbclose(walk);
  return status;
}

// One line per folder that holds a thread, in folder order; with an age or rules, the rule that
// applies and how many threads would go.
void purge_folders_show(const purge_options& opt, const ret_plan* plan, const purge_folder* seen) {
  const bool ruled = opt.aged || opt.policy || opt.max != RET_UNSET || opt.min != RET_UNSET;
  for (int32_t folder = -32768; folder <= 32767; ++folder) {
    const purge_folder& at = seen[static_cast<uint16_t>(folder)];
    if (at.threads == 0) continue;
    std::string line = "Folder " + std::to_string(folder + 1) + ": " + std::to_string(at.threads) +
                       (at.threads == 1 ? " thread" : " threads");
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

// What --check's lines go through: the run's files, where msgbase.dat is kept, and the lines
// printed.
struct purge_checking {
  purge_files* f;
  int32_t lines;
};

// Prints one problem line of the check and counts it.
void purge_print_problem(void* ctx, const char* text) {
  ++static_cast<purge_checking*>(ctx)->lines;
  plat_print("%s\n", text);
}

plat_stream* purge_check_data(void* ctx) {
  purge_files* f = static_cast<purge_checking*>(ctx)->f;
  f->data = purge_open_data("its records are not checked.");
  return f->data;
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

}  // namespace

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
    status = purge_folders_walk(&f, plan, counts, seen, out);
    if (status == 0) purge_folders_show(opt, plan, seen);
  }
  plat_free(seen);
  purge_release(&f);
  return status == 0 ? purge_end(out, 0, PURGE_DONE) : status;
}

// --check: the index's structure, then every item against msgbase.dat, one line a problem, after
// structure problems too; read-only, under a shared lock. The exit status: 0 sound, 1 a problem
// or a failure.
int purge_check(const purge_options& opt, purge_counts* counts, purge_outcome* out) {
  purge_say(opt, "Checking msgbase.idx and the records of msgbase.dat...\n");
  purge_files f;
  if (int status = purge_open_read(&f, opt, out); status != 0) return status;
  purge_checking lines{&f, 0};
  const check_sink sink{&lines, purge_print_problem, purge_check_data};
  check_findings found;
  check_base(f.handle, &sink, &found);
  counts->examined = found.examined;
  const int32_t structural = lines.lines - found.missing;
  int32_t problems = lines.lines;
  if (!found.have_data) ++problems;
  if (found.walk_failed) {
    cb_report();
    ++problems;
  }
  purge_release(&f);
  if (found.structure < 0) {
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
  if (structural > 0 || found.structure < 0) {
    plat_print("%s (idxtool recover msgbase.idx rebuilds the index from what it can find).\n",
               counted.c_str());
    return purge_end(out, 1, PURGE_DAMAGED, PURGE_INDEX, "damaged: " + counted);
  }
  if (!found.have_data) {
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

int purge_undo(const purge_options& opt, purge_outcome* out) {
  purge_files f;
  plat_target prev;
  int status = purge_undo_on(&f, &prev, opt, out);
  purge_release(&f);
  plat_target_close(&prev);
  return status;
}
