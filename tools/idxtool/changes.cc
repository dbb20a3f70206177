// load, delete and apply: pairs from standard input inserted or deleted through one handle.
//
// A line that fails (malformed, refused, missing) is reported as "line N: ..." and the run goes
// on. A failure that is not about the line (a damaged node, a failed read or write) stops the
// run: going on would build on a tree in an unknown state. The changes are made on a working copy
// that replaces the index only when the run was not stopped, so a crash, a full disk or a stopped
// run leaves the old index whole.
//
// load and delete read every line first and make the changes in key order: the result is the
// same whatever the order (of two lines with one key, the earlier still goes first), and
// neighbouring keys meet the same leaves while they are in the cache, which a file of random
// order would not. Their messages are printed in line order, as an in-order run prints them;
// only a run that stops on a damaged tree may stop at another line. apply keeps its order.
#include <algorithm>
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

// One change read from standard input, and what became of it.
struct idx_change {
  std::string key;
  int32_t item;
  int64_t line;
  int16_t insert;
};

// A message about a line, kept to be printed in line order.
struct idx_note {
  int64_t line;
  std::string text;
};

}  // namespace

int idx_changes(const std::string& path, idx_changemode mode, bool unique) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_CHANGE); opened != IDX_OK) return opened;
  const size_t maxkey = f.blksize > 28 ? static_cast<size_t>(f.blksize - 28) : 0;
  const bool keys_fit = f.blksize >= 28;
  idx_linereader in;
  std::string line, key;
  int64_t n = 0;
  bool failed = false, stopped = false;
  // load and delete: the changes are gathered, sorted and made after the last line.
  const bool gather = mode != IDX_APPLY;
  std::vector<idx_change> changes;
  std::vector<idx_note> notes;
  const auto note = [&](int64_t at, const std::string& why) {
    if (gather) {
      notes.push_back({at, why});
    } else {
      idx_line_failed(at, why);
    }
  };
  for (;;) {
    const int16_t r = in.next(&line);
    if (r == 0) break;
    if (r < 0) {
      idx_complain("cannot read standard input");
      failed = stopped = true;
      break;
    }
    ++n;
    int16_t insert = mode == IDX_LOAD ? 1 : 0;
    int32_t item = 0;
    const char* why = mode == IDX_APPLY ? idx_parse_change(line, &insert, &key, &item)
                                        : idx_parse_pair(line, &key, &item);
    if (why) {
      note(n, std::string("malformed line: ") + why);
      failed = true;
      continue;
    }
    if (!keys_fit || key.size() > maxkey) {
      note(n, "key longer than " + std::to_string(maxkey) + " bytes, the most a " +
                  std::to_string(f.blksize) + "-byte block holds");
      failed = true;
      continue;
    }
    if (gather) {
      changes.push_back({key, item, n, insert});
      continue;
    }
    cb_error = 0;
    cb_context = 0;
    const auto len = static_cast<int16_t>(key.size());
    const int16_t done = insert ? cbinsert(f.handle, key.data(), len, item, unique ? 0 : 1)
                                : cbdelete(f.handle, key.data(), len, item);
    if (done == 1) continue;
    idx_line_failed(n, idx_failure());
    failed = true;
    if (!idx_refusal(cb_error)) {
      idx_complain("stopped at line " + std::to_string(n));
      stopped = true;
      break;
    }
  }
  if (gather && !stopped) {
    std::stable_sort(changes.begin(), changes.end(), [](const idx_change& a, const idx_change& b) {
      return cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                        static_cast<int16_t>(b.key.size())) < 0;
    });
    int64_t stop_line = 0;
    for (const idx_change& c : changes) {
      cb_error = 0;
      cb_context = 0;
      const auto len = static_cast<int16_t>(c.key.size());
      const int16_t done = c.insert ? cbinsert(f.handle, c.key.data(), len, c.item, unique ? 0 : 1)
                                    : cbdelete(f.handle, c.key.data(), len, c.item);
      if (done == 1) continue;
      notes.push_back({c.line, idx_failure()});
      failed = true;
      if (!idx_refusal(cb_error)) {
        stopped = true;
        stop_line = c.line;
        break;
      }
    }
    std::stable_sort(notes.begin(), notes.end(),
                     [](const idx_note& a, const idx_note& b) { return a.line < b.line; });
    for (const idx_note& k : notes) idx_line_failed(k.line, k.text);
    if (stopped) idx_complain("stopped at line " + std::to_string(stop_line));
  }
  const bool closed = idx_close(path, &f);
  if (stopped || !closed) {
    idx_finish(path, &f, false);
    idx_complain(path + " is unchanged");
    return IDX_FAILED;
  }
  const int status = idx_finish(path, &f, true);
  return status != IDX_OK ? status : failed ? IDX_FAILED : IDX_OK;
}
