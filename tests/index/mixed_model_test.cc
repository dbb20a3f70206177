// Randomized model of insertion and deletion on one index file. After every step: the result
// against an in-memory set of pairs, the pairs against a full cursor walk, the structure verifier
// clean, and three more handles whose cursors and marks must stand on the pairs the model names.
// Runs grow trees to depth 4 and more and shrink them to empty, or hover around a size, over
// block sizes 64 to 512 and pools of 4 and 5 buffers; the most blocks pinned by one insertion or
// deletion is measured. TOLLACK_LONG=1 runs millions of steps; TOLLACK_SHRINK=1 shrinks a failing
// run to a short list of steps and prints it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// Whether the model's file is opened to hold its block writes until the flush or close.
bool mm_hold_writes = false;

// Carries what is needed to repeat the step on a fresh file, which lets mm_replay rerun a list and
// mm_shrink cut steps out of it. INSERT reads key, item and dups, DELETE reads key and item, and
// PLACE reads the last three fields.
struct mm_op {
  enum kind_t : uint8_t { INSERT, DELETE, PLACE } kind = INSERT;
  std::string key;
  int32_t item = 0;
  // With 0, step accepts a refusal with CB_ERR_DUP_KEY when the model holds an equal key; with 1
  // it reports that refusal as a failure.
  int16_t dups = 1;
  int tracker = 0;  // PLACE: the tracker, and the ranks of the pairs for its cursor and mark
  // Raw random numbers, reduced by place modulo the model's size plus one, so the step stays
  // usable when shrinking changes how many pairs exist.
  uint32_t rank = 0;
  uint32_t markrank = 0;
};

struct mm_pair {
  std::string key;
  int32_t item;
};

// The cast loses nothing for generated keys, which are shorter than a block of at most 512 bytes.
int16_t mm_len(const std::string& s) {
  return static_cast<int16_t>(s.size());
}

// Using the library's own comparison keeps the model in the order of the file. Texts that
// cb_compare calls equal count as one key here even if their bytes differ.
int mm_keycmp(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), mm_len(a), b.data(), mm_len(b));
}

// Orders by key, then by item, so pairs sharing a key lie side by side and the search with
// INT32_MIN in step lands on the first of them.
struct mm_less {
  bool operator()(const mm_pair& a, const mm_pair& b) const {
    int r = mm_keycmp(a.key, b.key);
    if (r != 0) return r < 0;
    return a.item < b.item;
  }
};

using mm_set = std::set<mm_pair, mm_less>;

// Folds a run of more than three equal bytes into a std::string expression, to keep long keys
// readable. For aaaaab the first run is 5 long and gives "" + std::string(5, 'a') + "b"; aaab
// stays "aaab".
std::string mm_show(const std::string& key) {
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = i;
    while (j < key.size() && key[j] == key[i]) ++j;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char buf[32];
    if (c >= 32 && c < 127 && c != '\'' && c != '\\') {
      std::snprintf(buf, sizeof buf, "%c", c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
    }
    if (j - i > 3) {
      out += "\" + std::string(" + std::to_string(j - i) + ", '" + buf + "') + \"";
    } else {
      for (size_t k = i; k < j; ++k) out += buf;
    }
    i = j;
  }
  return "\"" + out + "\"";
}

std::string mm_describe(const std::vector<mm_op>& ops) {
  std::ostringstream s;
  for (const mm_op& op : ops) {
    if (op.kind == mm_op::INSERT) {
      s << "  ins(" << mm_show(op.key) << ", " << op.item << ", " << op.dups << ");\n";
    } else if (op.kind == mm_op::DELETE) {
      s << "  del(" << mm_show(op.key) << ", " << op.item << ");\n";
    } else {
      s << "  place(" << op.tracker << ", " << op.rank << ", " << op.markrank << ");\n";
    }
  }
  return s.str();
}

// Where a cursor or mark is expected to stand. With on false it is past the end or was never
// placed, and pair means nothing.
struct mm_spot {
  bool on = false;
  mm_pair pair{"", 0};
};

// Callback for cbcheck; ctx must point to a vector of strings. The text is copied, so the problems
// can be reported after the check returns.
void mm_collect(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

// One index file with its model, a main handle, a walker and three trackers.
class mm_harness {
 public:
  static constexpr int kTrackers = 3;

  mm_harness(const std::string& path, int16_t blksize, int16_t buffers)
      : path_(path), blksize_(blksize) {
    std::string error;
    // The file must exist before the pool is set up and the handles are opened; the first failure
    // skips the rest and leaves ok_ false. Callers test ok() before calling step or index(), since
    // main_ may still be null.
    ok_ = tb_empty(path, blksize, &error) == 0 && cbinit(buffers, 512) == 1;
    if (ok_) ok_ = open_handles();
  }
  // The pool is global, so two harnesses must not be alive together. mm_run's harness is gone
  // before mm_runs starts replaying its steps.
  ~mm_harness() { cbexit(); }
  mm_harness(const mm_harness&) = delete;
  mm_harness& operator=(const mm_harness&) = delete;

  bool ok() const { return ok_; }
  const mm_set& model() const { return model_; }
  cb_index* index() const { return main_->index; }
  int16_t peak_insert() const { return peak_insert_; }
  int16_t peak_delete() const { return peak_delete_; }
  int16_t maxdepth() const { return maxdepth_; }

  // Applies one step and checks everything; "" or what went wrong.
  std::string step(const mm_op& op) {
    // Placing leaves the pairs alone, so place checks just the tracker it moved and the full check
    // is skipped.
    if (op.kind == mm_op::PLACE) return place(op.tracker, op.rank, op.markrank);
    cb_index* x = main_->index;
    cb_error = 0;
    cb_context = 0;
    // The peak is restarted for this step, and the pins already held are subtracted from it later,
    // so the measure covers this one operation.
    lru_resetpeak(cb_pool_ptr);
    int16_t before = cb_pool_ptr->pinned;
    mm_pair pair{op.key, op.item};
    // Looked up before the call, because the expected result depends on whether the pair was there
    // beforehand.
    auto found = model_.find(pair);
    std::ostringstream what;
    if (op.kind == mm_op::INSERT) {
      int32_t lastblk = x->control.lastblk;
      int16_t r = cbinsert(main_, op.key.data(), mm_len(op.key), op.item, op.dups);
      peak_insert_ =
          std::max<int16_t>(peak_insert_, static_cast<int16_t>(cb_pool_ptr->peak - before));
      bool equalkey = false;
      // INT32_MIN sorts before other items, so this finds the first pair of an equal key, if there
      // is one. With ("ab", 3) in the model, inserting ("ab", 5) lands on item 3 and sets
      // equalkey, which makes CB_ERR_DUP_KEY an acceptable answer when dups is 0.
      auto lo = model_.lower_bound(mm_pair{op.key, INT32_MIN});
      if (lo != model_.end() && mm_keycmp(lo->key, op.key) == 0) equalkey = true;
      // A pair already present must be refused with CB_ERR_DUP_PAIR, whatever dups says.
      if (found != model_.end()) {
        if (r != -1 || cb_error != CB_ERR_DUP_PAIR) {
          what << "insert of a present pair gave " << r << " error " << cb_error;
          return what.str();
        }
      } else if (r == -1) {
        if (cb_error != CB_ERR_DUP_KEY || op.dups != 0 || !equalkey) {
          what << "insert failed: error " << cb_error << " context " << cb_context;
          return what.str();
        }
      } else if (r != 1) {
        what << "insert gave " << r;
        return what.str();
      } else {
        model_.insert(pair);
      }
      // Insertion has to use up the free list before it extends the file, so growth that leaves
      // free blocks behind is a failure.
      if (x->control.lastblk > lastblk && x->control.freelist != 0)
        return "the file grew while blocks were free";
    } else {
      int32_t lastblk = x->control.lastblk;
      // Read before the call, since it decides which error a missing pair must give: CB_ERR_EMPTY
      // when there is no root, otherwise CB_ERR_KEY_NOT_FOUND.
      bool empty = x->control.root == 0;
      int16_t r = cbdelete(main_, op.key.data(), mm_len(op.key), op.item);
      peak_delete_ =
          std::max<int16_t>(peak_delete_, static_cast<int16_t>(cb_pool_ptr->peak - before));
      if (found == model_.end()) {
        int16_t want = empty ? CB_ERR_EMPTY : CB_ERR_KEY_NOT_FOUND;
        if (r != -1 || cb_error != want) {
          what << "delete of a missing pair gave " << r << " error " << cb_error;
          return what.str();
        }
      } else {
        if (r != 1) {
          what << "delete failed: error " << cb_error << " context " << cb_context;
          return what.str();
        }
        // The successor must be taken before the erase below, which invalidates found. A cursor or
        // mark on the deleted pair is expected to move there. With pairs 1, 2, 3, deleting 2 moves
        // a tracker from 2 to 3; deleting 3 next switches its spot off.
        auto next = std::next(found);
        mm_spot follow;
        if (next != model_.end()) follow = mm_spot{true, *next};
        for (int t = 0; t < kTrackers; ++t) {
          for (mm_spot* s : {&cur_[t], &mark_[t]}) {
            // Neither pair being less than the other means they are the same pair under the
            // model's order.
            if (s->on && !mm_less()(s->pair, *found) && !mm_less()(*found, s->pair)) *s = follow;
          }
        }
        model_.erase(found);
      }
      // The last block number must stay as it was: deletion neither extends the file nor cuts it.
      if (x->control.lastblk != lastblk) return "deletion changed lastblk";
    }
    if (cb_pool_ptr->pinned != before) return "blocks left pinned";
    maxdepth_ = std::max(maxdepth_, x->control.depth);
    return check_all();
  }

  // Closes every handle, opens the file again and checks its pairs and structure.
  std::string reopen() {
    // All handles are closed before any is opened again, so the check afterwards works through new
    // handles. The model is kept, but the trackers' positions are forgotten.
    for (cb_handle* h : handles()) {
      if (cbclose(h) != 1) return "close failed";
    }
    if (!open_handles()) return "reopen failed";
    return check_all();
  }

 private:
  std::vector<cb_handle*> handles() {
    std::vector<cb_handle*> v{main_, walker_};
    for (cb_handle* t : trackers_) v.push_back(t);
    return v;
  }

  bool open_handles() {
    // Only the main handle asks for held writes, and it is opened before the other handles on the
    // same path.
    main_ = mm_hold_writes
                ? cbopenfd(path_.c_str(), plat_open(path_.c_str()), nullptr, CB_OPEN_HOLD_WRITES)
                : cbopen(path_.c_str(), nullptr);
    walker_ = cbopen(path_.c_str(), nullptr);
    for (auto& t : trackers_) t = cbopen(path_.c_str(), nullptr);
    // New handles have no position yet, so check_tracker will demand that their cursors and marks
    // are unset.
    for (int t = 0; t < kTrackers; ++t) cur_[t] = mark_[t] = mm_spot{};
    for (cb_handle* h : handles()) {
      if (h == nullptr) return false;
    }
    return true;
  }

  // Stops at the first of three checks that fails: the walk against the model, the verifier, then
  // the trackers. The walk moves walker_, so nothing may rely on that handle's position across a
  // step.
  std::string check_all() {
    std::string r = check_walk();
    if (!r.empty()) return r;
    std::vector<std::string> problems;
    int32_t n = cbcheck(main_, mm_collect, &problems);
    if (n != 0) {
      std::string s = "verifier: " + std::to_string(n) + " problems";
      // Five problems are enough for a report; the count before them is the full number.
      for (size_t i = 0; i < problems.size() && i < 5; ++i) s += "\n    " + problems[i];
      return s;
    }
    for (int t = 0; t < kTrackers; ++t) {
      r = check_tracker(t);
      if (!r.empty()) return r;
    }
    return "";
  }

  // Reads the pair at a leaf position, or "" when the position names no entry.
  bool read_at(int32_t block, int16_t entry, mm_pair* out) {
    cb_index* x = main_->index;
    // A tracker's block may be -1 or stale, so the number is checked against the file before the
    // pool is asked for it.
    if (block < 1 || block > x->control.lastblk) return false;
    uint8_t* n = lru_get(x->blockfile, block);
    if (!n) return false;
    bool ok = cb_is_leaf(n) && entry >= 0 && entry < cb_node_count(n);
    // The key is copied out before the release, because its pointer leads into the pooled buffer.
    if (ok)
      *out =
          mm_pair{std::string(cb_ent_key(n, entry), static_cast<size_t>(cb_ent_keylen(n, entry))),
                  cb_ent_item(n, entry)};
    // Released for a rejected position too; a buffer left pinned would use up a pool of only four
    // or five.
    lru_release(x->blockfile, n);
    return ok;
  }

  // Puts the cursor before the first pair, so that the next cbnext returns that pair.
  void rewind(cb_handle* h) {
    h->cur_state = -2;
    h->cur_block = -1;
    h->cur_entry = -1;
  }

  std::string check_walk() {
    rewind(walker_);
    // A whole block is room enough, since the longest generated key is a block less
    // CB_KEY_OVERHEAD.
    std::vector<char> buf(static_cast<size_t>(blksize_));
    auto it = model_.begin();
    for (size_t i = 0;; ++i) {
      int32_t item = 0;
      int16_t r = cbnext(walker_, &item);
      // -3 is the end of the pairs; any other result but 1 is a failure.
      if (r == -3) break;
      if (r != 1) return "walk: cbnext gave " + std::to_string(r);
      int16_t len = 0;
      if (cbkeylen(walker_, &len) != 1 || cbkey(walker_, buf.data(), blksize_) != 1) {
        return "walk: key unreadable";
      }
      // Tested before the model's iterator is read. It also ends the walk if damaged links lead
      // cbnext round in a circle.
      if (it == model_.end()) return "walk: more pairs than the model";
      std::string key(buf.data(), static_cast<size_t>(len));
      if (mm_keycmp(key, it->key) != 0 || item != it->item) {
        return "walk: pair " + std::to_string(i) + " is " + mm_show(key) + "/" +
               std::to_string(item) + ", model " + mm_show(it->key) + "/" +
               std::to_string(it->item);
      }
      ++it;
    }
    if (it != model_.end()) return "walk: fewer pairs than the model";
    return "";
  }

  static bool same(const mm_pair& a, const mm_pair& b) {
    return mm_keycmp(a.key, b.key) == 0 && a.item == b.item;
  }

  // Checks the stored position against the block itself, which catches a cursor left behind when
  // an entry moved to another place or block.
  std::string check_tracker(int t) {
    cb_handle* h = trackers_[t];
    std::string who = "tracker " + std::to_string(t);
    mm_pair got{"", 0};
    if (cur_[t].on) {
      if (h->cur_state != 1 || !read_at(h->cur_block, h->cur_entry, &got) ||
          !same(got, cur_[t].pair)) {
        return who + ": cursor off " + mm_show(cur_[t].pair.key) + "/" +
               std::to_string(cur_[t].pair.item);
      }
      int32_t item = 0;
      // Comparing the item is enough here, because the key at this position was matched just
      // above.
      if (cbcurr(h, &item) != 1 || item != cur_[t].pair.item) return who + ": cbcurr disagrees";
    } else if (h->cur_state != -2 && (h->cur_state != -3 || h->cur_block != -1)) {
      return who + ": cursor should be past the end";
    }
    if (mark_[t].on) {
      if (h->mark_state != 1 || !read_at(h->mark_block, h->mark_entry, &got) ||
          !same(got, mark_[t].pair)) {
        return who + ": mark off its pair";
      }
    } else if (h->mark_block != -1) {
      return who + ": mark should be unset or past the end";
    }
    return "";
  }

  // Puts a tracker's cursor on the pair of the given rank (walking with cbnext) and its mark on
  // another, by hand: marks have no public setter.
  std::string place(int t, uint32_t rank, uint32_t markrank) {
    cb_handle* h = trackers_[t];
    // Both positions are cleared first, so an empty model or a rank past the end leaves the
    // tracker unset, as its spots say.
    rewind(h);
    h->mark_state = -2;
    h->mark_block = -1;
    h->mark_entry = -1;
    cur_[t] = mark_[t] = mm_spot{};
    if (model_.empty()) return check_tracker(t);
    size_t size = model_.size();
    for (int which = 0; which < 2; ++which) {
      // With 5 pairs, rank 9 gives 9 % 6 = 3, the fourth pair; rank 17 gives 5, which is past the
      // end.
      size_t k = (which == 0 ? rank : markrank) % (size + 1);  // size: past the end
      // The mark is found with the walker, because another walk on h would move the cursor just
      // placed.
      cb_handle* w = which == 0 ? h : walker_;
      rewind(w);
      int32_t item = 0;
      // Runs k + 1 times, since a rewound handle stands before the first pair. For k equal to size
      // the last call runs off the end, which is why only -1 counts as failure.
      for (size_t i = 0; i <= k; ++i) {
        if (cbnext(w, &item) == -1) return "place: cbnext failed";
      }
      mm_spot spot;
      if (k < size) spot = mm_spot{true, *std::next(model_.begin(), static_cast<long>(k))};
      if (which == 0) {
        cur_[t] = spot;
      } else if (spot.on) {
        h->mark_state = 1;
        h->mark_block = w->cur_block;
        h->mark_entry = w->cur_entry;
        mark_[t] = spot;
      }
    }
    return check_tracker(t);
  }

  std::string path_;
  int16_t blksize_;
  bool ok_ = false;
  mm_set model_;
  // Does the insertions and deletions; the other handles must follow what it changes.
  cb_handle* main_ = nullptr;
  cb_handle* walker_ = nullptr;
  cb_handle* trackers_[kTrackers] = {};
  // What the trackers should show. place sets these, step moves them when their pair is deleted,
  // and open_handles clears them.
  mm_spot cur_[kTrackers];
  mm_spot mark_[kTrackers];
  int16_t peak_insert_ = 0;
  int16_t peak_delete_ = 0;
  int16_t maxdepth_ = 0;
};

// The tree level by level, for the report of a shrunk failure.
std::string mm_dump(cb_index* x) {
  std::ostringstream s;
  s << "root " << x->control.root << " depth " << x->control.depth << " freelist "
    << x->control.freelist << "\n";
  int32_t first = x->control.root;
  // The limits of 12 levels and 200 blocks a level let the dump end even when a broken tree links
  // back to itself.
  for (int level = 0; first > 0 && level < 12; ++level) {
    int32_t next = -1;
    for (int32_t b = first, guard = 0; b > 0 && guard < 200; ++guard) {
      uint8_t* n = lru_get(x->blockfile, b);
      if (!n) break;
      s << "  [" << b << " l" << cb_node_left(n) << " r" << cb_node_right(n);
      if (!cb_is_leaf(n)) s << " low " << cb_node_lowpath(n);
      s << "]";
      for (int16_t i = 0; i < cb_node_count(n); ++i) {
        std::string k(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i)));
        // Shows the first 12 bytes of the key, then its full length in brackets and its item.
        s << " " << mm_show(k.substr(0, 12)) << "(" << k.size() << ")/" << cb_ent_item(n, i);
        if (!cb_is_leaf(n)) s << "->" << cb_ent_child(n, i);
      }
      s << "\n";
      // Set once a level, from its first block, whose low path leads to the first block of the
      // level below. A leaf gives 0, which ends the outer loop.
      if (next == -1) next = cb_is_leaf(n) ? 0 : cb_node_lowpath(n);
      // The right link must be read before the buffer is released.
      int32_t r = cb_node_right(n);
      lru_release(x->blockfile, n);
      b = r;
    }
    s << " --\n";
    first = next;
  }
  return s.str();
}

// Replays a list of steps on a fresh file; "" or the first failure with its step number.
std::string mm_replay(const std::string& path, int16_t blksize, int16_t buffers,
                      const std::vector<mm_op>& ops, bool reopen_at_end, bool dump = false) {
  mm_harness m(path, blksize, buffers);
  if (!m.ok()) return "setup failed";
  for (size_t i = 0; i < ops.size(); ++i) {
    // Taken before every step when dumping, since the step that fails is known only after it has
    // changed the tree.
    std::string before = dump ? mm_dump(m.index()) : "";
    std::string r = m.step(ops[i]);
    if (!r.empty()) {
      if (dump) r += "\nbefore:\n" + before + "after:\n" + mm_dump(m.index());
      return "step " + std::to_string(i) + ": " + r;
    }
  }
  if (reopen_at_end) return m.reopen();
  return "";
}

// Cuts steps out of a failing list while it still fails.
std::vector<mm_op> mm_shrink(const std::string& path, int16_t blksize, int16_t buffers,
                             std::vector<mm_op> ops) {
  // Tries large cuts first and halves them down to single steps. For 8 steps of which only the
  // sixth matters, cuts of 4 leave steps 5 to 8, cuts of 2 leave 5 and 6, and cuts of 1 leave the
  // sixth. The loop ends when 1 / 2 gives 0.
  for (size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
    for (size_t at = 0; at + chunk <= ops.size();) {
      std::vector<mm_op> trial(ops.begin(), ops.begin() + static_cast<long>(at));
      trial.insert(trial.end(), ops.begin() + static_cast<long>(at + chunk), ops.end());
      // Any failure keeps the cut, so the shrunk list may fail with another message than the full
      // run did.
      if (!mm_replay(path, blksize, buffers, trial, true).empty()) {
        // The position stays put, because the steps after the cut have slid into its place.
        ops = trial;
      } else {
        at += chunk;
      }
    }
  }
  return ops;
}

// Gives every distinct key of a failing list a plain text of its own length, one letter per key
// in key order, when the list still fails with them.
std::vector<mm_op> mm_plain(const std::string& path, int16_t blksize, int16_t buffers,
                            std::vector<mm_op> ops) {
  // Ordered by mm_keycmp, so spellings that compare equal share one entry and get the same letter.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> keys(
      [](const std::string& a, const std::string& b) { return mm_keycmp(a, b) < 0; });
  for (const mm_op& op : ops) {
    if (op.kind != mm_op::PLACE) keys.insert(op.key);
  }
  if (keys.size() > 26) return ops;
  std::vector<mm_op> plain = ops;
  for (mm_op& op : plain) {
    if (op.kind == mm_op::PLACE) continue;
    char letter = static_cast<char>('a' + std::distance(keys.begin(), keys.find(op.key)));
    op.key = std::string(op.key.size(), letter);
  }
  // Plain letters can make the failure vanish, and then the list is returned unchanged.
  return mm_replay(path, blksize, buffers, plain, true).empty() ? ops : plain;
}

// A linear congruential generator whose low bits repeat quickly, so the top 31 are returned.
// Results are below 2^31 and stay non-negative when cast to int32_t.
uint32_t mm_rand(uint64_t* s) {
  *s = *s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*s >> 33);
}

// Keys from a small stock of stems, so that equal keys and case variants are common: lengths from
// empty to the longest the block size allows, and now and then bytes that are not letters.
class mm_keys {
 public:
  // Shares the run's generator through the pointer, so creating keys advances the same sequence
  // that picks the steps; the generator must outlive this object.
  mm_keys(uint64_t* rng, int16_t blksize) : rng_(rng), max_(blksize - CB_KEY_OVERHEAD) {
    int stems = 3 + static_cast<int>(mm_rand(rng_) % 40);
    for (int i = 0; i < stems; ++i) stems_.push_back(make_stem());
  }

  std::string next() {
    std::string k = stems_[mm_rand(rng_) % stems_.size()];
    // One key in four has about half of its lower-case letters raised, giving other spellings of
    // the same stem.
    if (mm_rand(rng_) % 4 == 0) {
      for (char& c : k) {
        if (c >= 'a' && c <= 'z' && mm_rand(rng_) % 2) c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return k;
  }

 private:
  std::string make_stem() {
    // Of ten shapes, one is the empty key, one the longest, four are 1 to 8 bytes, and four are
    // any length from 0 to the longest.
    int shape = static_cast<int>(mm_rand(rng_) % 10);
    size_t len;
    if (shape == 0) {
      len = 0;
    } else if (shape == 1) {
      len = static_cast<size_t>(max_);
    } else if (shape < 6) {
      len = 1 + mm_rand(rng_) % 8;
    } else {
      len = mm_rand(rng_) % (static_cast<uint32_t>(max_) + 1);
    }
    std::string k(len, 'a');
    char fill = static_cast<char>('a' + mm_rand(rng_) % 4);
    for (size_t i = 0; i < len; ++i) {
      // Out of 16 draws, 1 gives an arbitrary byte, 3 a letter from a to f, and 12 the fill
      // letter.
      uint32_t r = mm_rand(rng_) % 16;
      if (r == 0) {
        k[i] = static_cast<char>(mm_rand(rng_) % 256);
      } else if (r < 4) {
        k[i] = static_cast<char>('a' + mm_rand(rng_) % 6);
      } else {
        k[i] = fill;  // long runs of one letter: texts that differ only late
      }
    }
    return k;
  }

  uint64_t* rng_;
  int16_t max_;
  std::vector<std::string> stems_;
};

// After a failed step the peaks and maxdepth stay 0, since mm_run returns before it copies them.
struct mm_result {
  std::string failure;
  std::vector<mm_op> ops;
  int16_t peak_insert = 0;
  int16_t peak_delete = 0;
  int16_t maxdepth = 0;
  int emptied = 0;  // times a tree of depth 4 or more was shrunk to empty
  size_t steps = 0;
};

// One run: grow to a target (or depth 5) and shrink to empty, or hover around a size.
mm_result mm_run(const std::string& path, uint64_t seed, int16_t buffers, size_t steps) {
  // The seed formula, the size table and taking the block size as the first draw must match
  // mm_blksize_of, or a failing run would be shrunk with the wrong block size.
  uint64_t rng = seed * 2654435761u + 1;
  static const int16_t sizes[] = {64, 72, 100, 128, 200, 256, 333, 512};
  int16_t blksize = sizes[mm_rand(&rng) % 8];
  mm_keys keys(&rng, blksize);
  bool hover = mm_rand(&rng) % 3 == 0;
  // Hovering runs aim at 20 to 319 pairs, the others at 20 to 169.
  size_t target = 20 + mm_rand(&rng) % (hover ? 300 : 150);
  // Between 1 and 12 different items, so insertions often meet a pair that is already present.
  int32_t items = 1 + static_cast<int32_t>(mm_rand(&rng) % 12);
  mm_result res;
  mm_harness m(path, blksize, buffers);
  if (!m.ok()) {
    res.failure = "setup failed";
    return res;
  }
  bool growing = true;
  int16_t depth = 0;
  for (size_t i = 0; i < steps; ++i) {
    const mm_set& model = m.model();
    // The deepest tree since the last emptying counted below, so one deep tree counts once however
    // many steps find the model empty.
    depth = std::max(depth, m.index()->control.depth);
    if (model.empty() && depth >= 4) {
      res.emptied += 1;
      depth = 0;
    }
    if (!hover) {
      if (growing && (model.size() >= target || m.index()->control.depth >= 5)) growing = false;
      if (!growing && model.empty()) growing = true;
    }
    uint32_t pin = mm_rand(&rng) % 100;
    // Chance in 100 that a step which is not a placement inserts. Hovering around 100 pairs, it is
    // 60 at 99 pairs and 40 at 100, which pulls the size back to the target.
    int insert_share = hover ? (model.size() < target ? 60 : 40) : (growing ? 75 : 25);
    mm_op op;
    if (pin < 4) {
      op.kind = mm_op::PLACE;
      op.tracker = static_cast<int>(mm_rand(&rng) % mm_harness::kTrackers);
      op.rank = mm_rand(&rng);
      op.markrank = mm_rand(&rng);
    } else if (static_cast<int>(mm_rand(&rng) % 100) < insert_share) {
      op.kind = mm_op::INSERT;
      op.key = keys.next();
      op.item = static_cast<int32_t>(mm_rand(&rng) % static_cast<uint32_t>(items)) - 2;
      op.dups = mm_rand(&rng) % 3 == 0 ? 0 : 1;
    } else {
      op.kind = mm_op::DELETE;
      // Nine deletions in ten aim at a pair that exists; the rest use a random key and item and
      // will often miss.
      if (!model.empty() && mm_rand(&rng) % 10 != 0) {
        const mm_pair& p =
            *std::next(model.begin(), static_cast<long>(mm_rand(&rng) % model.size()));
        // Copied, because p refers into the model and step erases that pair.
        op.key = p.key;
        // A third of these deletions spell the key in capitals; whether that still names the pair
        // is settled by the model's lookup in step.
        if (mm_rand(&rng) % 3 == 0) {
          for (char& c : op.key) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          }
        }
        op.item = p.item;
      } else {
        op.key = keys.next();
        op.item = static_cast<int32_t>(mm_rand(&rng) % 20);
      }
    }
    // Recorded before it is applied, so a failing step is the last in the list handed to the
    // shrinker.
    res.ops.push_back(op);
    std::string r = m.step(op);
    if (!r.empty()) {
      res.failure =
          "block size " + std::to_string(blksize) + ", step " + std::to_string(i) + ": " + r;
      res.steps = i + 1;
      return res;
    }
  }
  std::string r = m.reopen();
  if (!r.empty()) res.failure = "after reopening: " + r;
  res.peak_insert = m.peak_insert();
  res.peak_delete = m.peak_delete();
  res.maxdepth = m.maxdepth();
  res.steps = steps;
  return res;
}

// Repeats the opening draws of mm_run to recover the block size from the seed alone.
int16_t mm_blksize_of(uint64_t seed) {
  uint64_t rng = seed * 2654435761u + 1;
  static const int16_t sizes[] = {64, 72, 100, 128, 200, 256, 333, 512};
  return sizes[mm_rand(&rng) % 8];
}

// TOLLACK_SEEDS=first,count,steps picks the runs, for hunting a failure.
void mm_runs(int16_t buffers, uint64_t first, uint64_t count, size_t steps) {
  // Overrides the runs of each test that gets here, but not its pool size. A value that does not
  // hold three numbers is ignored.
  if (const char* v = std::getenv("TOLLACK_SEEDS")) {
    unsigned long long f = 0, c = 0, n = 0;
    if (std::sscanf(v, "%llu,%llu,%llu", &f, &c, &n) == 3) {
      first = f;
      count = c;
      steps = n;
    }
  }
  TempDir dir;
  std::string path = dir.file("mixed.idx");
  int16_t peak_insert = 0, peak_delete = 0, maxdepth = 0;
  int emptied = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    mm_result r = mm_run(path, seed, buffers, steps);
    if (!r.failure.empty()) {
      std::string detail;
      if (std::getenv("TOLLACK_SHRINK")) {
        int16_t bs = mm_blksize_of(seed);
        std::vector<mm_op> small = mm_plain(path, bs, buffers, mm_shrink(path, bs, buffers, r.ops));
        detail = "\nshrunk (block size " + std::to_string(bs) +
                 "): " + mm_replay(path, bs, buffers, small, true, true) + "\n" +
                 mm_describe(small);
      }
      // Returns from mm_runs at the first failing seed, so later seeds are not run.
      FAIL() << "seed " << seed << ", pool " << buffers << ": " << r.failure << detail;
    }
    peak_insert = std::max(peak_insert, r.peak_insert);
    peak_delete = std::max(peak_delete, r.peak_delete);
    maxdepth = std::max(maxdepth, r.maxdepth);
    emptied += r.emptied;
  }
  std::printf(
      "pool %d: %llu runs of %zu steps, deepest tree %d, %d trees of depth 4+ emptied, most blocks "
      "pinned: insertion %d, deletion %d\n",
      buffers, static_cast<unsigned long long>(count), steps, maxdepth, emptied, peak_insert,
      peak_delete);
  // Four is also the smallest pool tested, so an operation that needs more could not finish there.
  EXPECT_LE(peak_insert, 4);
  EXPECT_LE(peak_delete, 4);
  // These two make sure the runs really reached deep trees and emptied them. A few hand-picked
  // seeds may miss that and fail here although each step passed.
  EXPECT_GE(maxdepth, 4);
  EXPECT_GT(emptied, 0);
}

TEST(MixedModel, PoolOfFour) {
  if (long_tests()) {
    mm_runs(4, 1000, 1000, 1500);
  } else {
    mm_runs(4, 1, 12, 300);
  }
}

TEST(MixedModel, PoolOfFive) {
  if (long_tests()) {
    // Other seeds than the pool of four uses, so this test adds new step sequences as well as
    // another pool size.
    mm_runs(5, 5000, 1000, 1500);
  } else {
    mm_runs(5, 101, 12, 300);
  }
}

// The same model on a file opened to hold its block writes until the flush or close, as the
// purge's working copy is: every reopen reads back what the held writes left in the file.
TEST(MixedModel, PoolOfFiveHoldingWrites) {
  // Must be set before mm_runs, because the harness reads it whenever it opens its handles.
  mm_hold_writes = true;
  if (long_tests()) {
    mm_runs(5, 9000, 500, 1500);
  } else {
    mm_runs(5, 201, 12, 300);
  }
  // Reached after a failed run too, since FAIL leaves only mm_runs; later tests then open the file
  // in the usual way.
  mm_hold_writes = false;
}

}  // namespace
