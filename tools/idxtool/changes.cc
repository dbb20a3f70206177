// load, delete and apply: pairs from standard input inserted or deleted through one handle.
//
// Standard input is read whole before the index is opened, so that a pipeline reading the same
// index (idxtool dump F | grep ... | idxtool delete F) has let go of its shared lock by the time
// the exclusive one is asked for. Then the index is checked whole: a damaged one is refused
// before anything changes, since pairs put into it might never be found again.
//
// A line that fails (malformed, refused, missing) is reported as "line N: ..." and the run goes
// on. A failure that is not about the line (a damaged node, a failed read or write) stops the
// run: going on would build on a tree in an unknown state. The changes are made on a working copy
// that is checked whole and replaces the index only when the run was not stopped and the copy is
// sound, so a crash, a full disk, a stopped run or a faulty change leaves the old index whole.
//
// load and delete make the changes in key order: the result is the same whatever the order (of
// two lines with one key, the earlier still goes first), and neighbouring keys meet the same
// leaves while they are in the cache, which a file of random order would not. Their messages are
// printed in line order, as an in-order run prints them; only a run that stops on a damaged tree
// may stop at another line. apply keeps its order.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/lines.h"

namespace {

// Library errors that refuse one pair and leave the tree as it was.
bool idx_refusal(int16_t error) {
  return error == CB_ERR_DUP_KEY || error == CB_ERR_DUP_PAIR || error == CB_ERR_EMPTY ||
         error == CB_ERR_KEY_NOT_FOUND;
}

void idx_line_failed(int64_t n, const std::string& why) {
  idx_complain("line " + std::to_string(n) + ": " + why);
}

// One line of standard input: the change it asks for, or why it is malformed.
struct idx_change {
  std::string key;
  int32_t item;
  int64_t line;
  int16_t insert;
  const char* malformed;  // null for a well-formed line
};

// A message about a line, kept to be printed in line order.
struct idx_note {
  int64_t line;
  std::string text;
};

// Reads and parses every line of standard input, in line order; false when it cannot be read.
bool idx_read_changes(idx_changemode mode, std::vector<idx_change>* lines) {
  idx_linereader in;
  std::string line, key;
  for (int64_t n = 1;; ++n) {
    const int16_t r = in.next(&line);
    if (r == 0) return true;
    if (r < 0) return false;
    int16_t insert = mode == IDX_LOAD ? 1 : 0;
    int32_t item = 0;
    const char* why = mode == IDX_APPLY ? idx_parse_change(line, &insert, &key, &item)
                                        : idx_parse_pair(line, &key, &item);
    if (why) key.clear();
    lines->push_back({why ? std::string() : std::move(key), item, n, insert, why});
  }
}

// What is wrong with a line before it reaches the index: malformed, or a key the block cannot
// hold; empty when it may be tried.
std::string idx_line_fault(const idx_change& c, int16_t blksize) {
  if (c.malformed) return std::string("malformed line: ") + c.malformed;
  const size_t maxkey =
      blksize > CB_KEY_OVERHEAD ? static_cast<size_t>(blksize - CB_KEY_OVERHEAD) : 0;
  if (blksize >= CB_KEY_OVERHEAD && c.key.size() <= maxkey) return "";
  return "key longer than " + std::to_string(maxkey) + " bytes, the most a " +
         std::to_string(blksize) + "-byte block holds";
}

// Makes one change; 1, or -1 with the failure record set.
int16_t idx_make_change(cb_handle* h, const idx_change& c, bool unique) {
  cb_error = 0;
  cb_context = 0;
  const auto len = static_cast<int16_t>(c.key.size());
  return c.insert ? cbinsert(h, c.key.data(), len, c.item, unique ? 0 : 1)
                  : cbdelete(h, c.key.data(), len, c.item);
}

// apply: every line in its order. False when a failure stopped the run; *failed when a line failed.
bool idx_apply_in_order(idx_file* f, const std::vector<idx_change>& lines, bool unique,
                        bool* failed) {
  for (const idx_change& c : lines) {
    if (const std::string fault = idx_line_fault(c, f->blksize); !fault.empty()) {
      idx_line_failed(c.line, fault);
      *failed = true;
      continue;
    }
    if (idx_make_change(f->handle, c, unique) == 1) continue;
    idx_line_failed(c.line, idx_failure());
    *failed = true;
    if (!idx_refusal(cb_error)) {
      idx_complain("stopped at line " + std::to_string(c.line));
      return false;
    }
  }
  return true;
}

// load and delete: the changes in key order, the messages in line order. False when a failure
// stopped the run; *failed when a line failed.
bool idx_apply_sorted(idx_file* f, std::vector<idx_change> changes, bool unique, bool* failed) {
  std::vector<idx_note> notes;
  // The lines that may be tried stay, in place, so that the input is held once.
  size_t kept = 0;
  for (idx_change& c : changes) {
    if (std::string fault = idx_line_fault(c, f->blksize); !fault.empty()) {
      notes.push_back({c.line, std::move(fault)});
      *failed = true;
    } else {
      if (&changes[kept] != &c) changes[kept] = std::move(c);
      ++kept;
    }
  }
  changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(kept), changes.end());
  std::stable_sort(changes.begin(), changes.end(), [](const idx_change& a, const idx_change& b) {
    return cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                      static_cast<int16_t>(b.key.size())) < 0;
  });
  int64_t stop_line = 0;
  for (const idx_change& c : changes) {
    if (idx_make_change(f->handle, c, unique) == 1) continue;
    notes.push_back({c.line, idx_failure()});
    *failed = true;
    if (!idx_refusal(cb_error)) {
      stop_line = c.line;
      break;
    }
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const idx_note& a, const idx_note& b) { return a.line < b.line; });
  for (const idx_note& k : notes) idx_line_failed(k.line, k.text);
  if (stop_line != 0) idx_complain("stopped at line " + std::to_string(stop_line));
  return stop_line == 0;
}

// Refuses a damaged index before anything changes, after closing everything: IDX_OK when it is
// sound, else IDX_FAILED after saying why.
int idx_check_source(const std::string& path, idx_file* f) {
  const int32_t problems = cbcheck(
      f->handle, [](void*, const char*) {}, nullptr);
  if (problems == 0) return IDX_OK;
  const std::string why = idx_failure();
  cbclose(f->handle);
  f->handle = nullptr;
  cbexit();
  idx_finish(path, f, false);
  if (problems > 0) {
    idx_damaged(path, problems);
  } else {
    idx_complain("cannot check " + path + ": " + why);
  }
  return IDX_FAILED;
}

}  // namespace

int idx_changes(const std::string& path, idx_changemode mode, bool unique) {
  std::vector<idx_change> lines;
  if (!idx_read_changes(mode, &lines)) {
    idx_complain("cannot read standard input");
    idx_complain(path + " is unchanged");
    return IDX_FAILED;
  }
  idx_file f;
  // apply makes its changes in line order, which may be any order: a store of 32 MB under the
  // pool finds every block of an index that size there after its first read, and keeps the
  // command well below 64 MB on any index. load and delete go in key order and need no more than
  // the default store. Without the memory the default store does the same work slower.
  if (mode == IDX_APPLY) cbstore(int32_t{1} << 16);
  if (const int opened = idx_open(path, &f, IDX_CHANGE); opened != IDX_OK) return opened;
  // The working copy as made holds the file's bytes, taken under the lock.
  if (const int sound = idx_check_source(path, &f); sound != IDX_OK) return sound;
  bool failed = false;
  const bool done = mode == IDX_APPLY ? idx_apply_in_order(&f, lines, unique, &failed)
                                      : idx_apply_sorted(&f, std::move(lines), unique, &failed);
  const bool closed = idx_close(path, &f);
  if (!done || !closed) {
    idx_finish(path, &f, false);
    idx_complain(path + " is unchanged");
    return IDX_FAILED;
  }
  if (const int verified = idx_verify_work(path, &f); verified != IDX_OK) return verified;
  const int status = idx_finish(path, &f, true);
  return status != IDX_OK ? status : failed ? IDX_FAILED : IDX_OK;
}
