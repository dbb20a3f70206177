// Randomized model of deletion under the cursor beside insertion and deletion by key. Every step
// runs on two copies of one file: a handle's cursor delete (cbdelcur) on copy B is made on copy A
// by key (cbdelete of the pair under A's cursor); every other step is the same on both. After
// every step: the results agree with each other and with an in-memory set of pairs, the pairs of
// B against the set, the verifier clean on B, the cursors of both walking handles and the cursor
// and mark of a tracker where the model says, the same on A as on B, and every block of the two
// copies alike. Runs grow trees to depth 3 to 5 over block sizes 64 to 512 and shrink them again.
// TOLLACK_LONG=1 runs many more; TOLLACK_SHRINK=1 shrinks a failing run to a short list of
// steps and prints it, to be kept among the fixed cases below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/index/delcur_twin.h"
#include "tests/index/delete_fixture.h"

namespace {

struct dm_pair {
  std::string key;
  int32_t item;
};

int16_t dm_len(const std::string& s) {
  return static_cast<int16_t>(s.size());
}

int dm_keycmp(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), dm_len(a), b.data(), dm_len(b));
}

struct dm_less {
  bool operator()(const dm_pair& a, const dm_pair& b) const {
    const int r = dm_keycmp(a.key, b.key);
    return r != 0 ? r < 0 : a.item < b.item;
  }
};

bool dm_same(const dm_pair& a, const dm_pair& b) {
  return dm_keycmp(a.key, b.key) == 0 && a.item == b.item;
}

// Who makes a step: the two walking handles of each copy.
enum dm_who : uint8_t { MAIN = 0, SECOND = 1 };

struct dm_op {
  enum kind_t : uint8_t { INSERT, NEXT, DELCUR, DELETE, REWIND, PLACE } kind = NEXT;
  dm_who who = MAIN;
  std::string key;  // INSERT, DELETE
  int32_t item = 0;
  int16_t dups = 1;
  uint32_t rank = 0;  // PLACE: the tracker's cursor and mark, by the ranks of their pairs
  uint32_t markrank = 0;
};

std::string dm_show(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t j = i;
    while (j < key.size() && key[j] == key[i]) ++j;
    char c[8];
    std::snprintf(c, sizeof c, "%c", key[i]);
    if (j - i > 3) {
      out += "\" + std::string(" + std::to_string(j - i) + ", '" + c + "') + \"";
    } else {
      out += std::string(j - i, key[i]);
    }
    i = j;
  }
  return "\"" + out + "\"";
}

std::string dm_describe(const std::vector<dm_op>& ops) {
  std::ostringstream s;
  const char* who[] = {"MAIN", "SECOND"};
  for (const dm_op& op : ops) {
    switch (op.kind) {
      case dm_op::INSERT:
        s << "  ins(" << who[op.who] << ", " << dm_show(op.key) << ", " << op.item << ", "
          << op.dups << "),\n";
        break;
      case dm_op::NEXT:
        s << "  next(" << who[op.who] << "),\n";
        break;
      case dm_op::DELCUR:
        s << "  delcur(" << who[op.who] << "),\n";
        break;
      case dm_op::DELETE:
        s << "  del(" << who[op.who] << ", " << dm_show(op.key) << ", " << op.item << "),\n";
        break;
      case dm_op::REWIND:
        s << "  rewind(" << who[op.who] << "),\n";
        break;
      case dm_op::PLACE:
        s << "  place(" << op.rank << ", " << op.markrank << "),\n";
        break;
    }
  }
  return s.str();
}

dm_op ins(dm_who who, const std::string& key, int32_t item, int16_t dups) {
  dm_op op;
  op.kind = dm_op::INSERT;
  op.who = who;
  op.key = key;
  op.item = item;
  op.dups = dups;
  return op;
}
dm_op next(dm_who who) {
  dm_op op;
  op.kind = dm_op::NEXT;
  op.who = who;
  return op;
}
dm_op delcur(dm_who who) {
  dm_op op;
  op.kind = dm_op::DELCUR;
  op.who = who;
  return op;
}
dm_op del(dm_who who, const std::string& key, int32_t item) {
  dm_op op;
  op.kind = dm_op::DELETE;
  op.who = who;
  op.key = key;
  op.item = item;
  return op;
}
dm_op rewind(dm_who who) {
  dm_op op;
  op.kind = dm_op::REWIND;
  op.who = who;
  return op;
}
dm_op place(uint32_t rank, uint32_t markrank) {
  dm_op op;
  op.kind = dm_op::PLACE;
  op.rank = rank;
  op.markrank = markrank;
  return op;
}

// A position the model follows.
struct dm_spot {
  enum { UNSET, END, ON } state = UNSET;
  dm_pair pair{"", 0};
};

struct dm_config {
  int16_t blksize = 512;
  int16_t buffers = 4;
};

struct dm_stats {
  int64_t steps = 0;
  int64_t cursor_deletes = 0;
  int64_t held = 0;  // cursor deletes that found their path held
  int16_t maxdepth = 0;
};

// The two copies, their handles and the model.
class dm_run {
 public:
  explicit dm_run(const dm_config& c) : twin_(c.blksize) {
    ok_ = cbinit(c.buffers, 512) == 1;
    started_ = ok_;
    for (int i = 0; ok_ && i < 3; ++i) {
      a_[i] = twin_.open_a();
      b_[i] = twin_.open_b();
      ok_ = a_[i] != nullptr && b_[i] != nullptr;
    }
  }
  ~dm_run() {
    if (started_) cbexit();
  }
  dm_run(const dm_run&) = delete;
  dm_run& operator=(const dm_run&) = delete;

  bool ok() const { return ok_; }
  const dm_stats& stats() const { return stats_; }
  size_t size() const { return model_.size(); }

  std::string step(const dm_op& op) {
    std::string r = apply(op);
    stats_.steps += 1;
    if (!r.empty()) return r;
    if (b_[0]->index->control.depth > stats_.maxdepth)
      stats_.maxdepth = b_[0]->index->control.depth;
    return check_all();
  }

  // Closes every handle (writing both files) and compares the files byte for byte.
  std::string finish() {
    for (int i = 0; i < 3; ++i) {
      if (cbclose(a_[i]) != 1 || cbclose(b_[i]) != 1) return "close failed";
    }
    return twin_.compare_files();
  }

 private:
  std::string apply(const dm_op& op) {
    cb_handle* a = a_[op.who];
    cb_handle* b = b_[op.who];
    const int16_t pinned = cb_pool_ptr->pinned;
    switch (op.kind) {
      case dm_op::INSERT: {
        const int16_t ra = cbinsert(a, op.key.data(), dm_len(op.key), op.item, op.dups);
        const int16_t rb = cbinsert(b, op.key.data(), dm_len(op.key), op.item, op.dups);
        if (ra != rb) return "inserts differ: " + std::to_string(ra) + ", " + std::to_string(rb);
        const dm_pair p{op.key, op.item};
        auto lo = model_.lower_bound(dm_pair{op.key, INT32_MIN});
        const bool equalkey = lo != model_.end() && dm_keycmp(lo->key, op.key) == 0;
        // A key without dups is refused only when its leaf shows an equal key beside it.
        if (model_.count(p) != 0) {
          if (rb != -1 || cb_error != CB_ERR_DUP_PAIR) return "a present pair went in";
        } else if (rb == -1) {
          if (cb_error != CB_ERR_DUP_KEY || op.dups != 0 || !equalkey)
            return "insert failed: error " + std::to_string(cb_error);
        } else if (rb != 1) {
          return "insert gave " + std::to_string(rb);
        } else {
          model_.insert(p);
        }
        break;
      }
      case dm_op::NEXT: {
        int32_t ia = 0, ib = 0;
        int16_t len = -1;
        char key[512];
        const int16_t ra = cbnext(a, &ia);
        const int16_t rb = cbnextkey(b, key, sizeof key, &len, &ib);
        if (ra != rb) return "cbnext " + std::to_string(ra) + ", cbnextkey " + std::to_string(rb);
        dm_spot& s = cur_[op.who];
        advance(&s);
        if (s.state == dm_spot::ON) {
          if (rb != 1 || ia != s.pair.item || ib != s.pair.item || len < 0 ||
              dm_keycmp(std::string(key, static_cast<size_t>(len)), s.pair.key) != 0)
            return "the step did not reach " + dm_show(s.pair.key);
        } else if (rb != CB_CURSOR_END) {
          return "the step did not end";
        }
        break;
      }
      case dm_op::DELCUR: {
        dm_spot& s = cur_[op.who];
        const bool held = cb_path_held(b);
        const int16_t rb = cbdelcur(b);
        if (s.state != dm_spot::ON) {
          const int16_t want = s.state == dm_spot::UNSET ? CB_CURSOR_UNSET : CB_CURSOR_END;
          if (rb != want) return "a cursor on no pair deleted: " + std::to_string(rb);
          break;
        }
        int16_t len = 0;
        char key[512];
        if (cbkeylen(a, &len) != 1 || cbkey(a, key, sizeof key) != 1) return "A's key";
        int32_t item = 0;
        if (cbcurr(a, &item) != 1) return "A's item";
        const int16_t ra = cbdelete(a, key, len, item);
        if (ra != 1 || rb != 1) {
          return "cbdelete " + std::to_string(ra) + ", cbdelcur " + std::to_string(rb) +
                 ": error " + std::to_string(cb_error) + " context " + std::to_string(cb_context);
        }
        stats_.cursor_deletes += 1;
        if (held) stats_.held += 1;
        erase(s.pair);
        break;
      }
      case dm_op::DELETE: {
        const bool empty = b->index->control.root == 0;
        const int16_t ra = cbdelete(a, op.key.data(), dm_len(op.key), op.item);
        const int16_t rb = cbdelete(b, op.key.data(), dm_len(op.key), op.item);
        if (ra != rb) return "deletes differ";
        const dm_pair p{op.key, op.item};
        if (model_.count(p) == 0) {
          if (rb != -1 || cb_error != (empty ? CB_ERR_EMPTY : CB_ERR_KEY_NOT_FOUND))
            return "a missing pair was not refused";
        } else {
          if (rb != 1) return "delete failed: error " + std::to_string(cb_error);
          erase(*model_.find(p));
        }
        break;
      }
      case dm_op::REWIND:
        for (cb_handle* h : {a, b}) {
          h->cur_state = CB_CURSOR_UNSET;
          h->cur_block = -1;
          h->cur_entry = -1;
        }
        cur_[op.who] = dm_spot{};
        break;
      case dm_op::PLACE:
        return put_tracker(op.rank, op.markrank);
    }
    if (cb_pool_ptr->pinned != pinned) return "blocks left pinned";
    return "";
  }

  void advance(dm_spot* s) {
    if (s->state == dm_spot::END) return;
    auto it = s->state == dm_spot::UNSET ? model_.begin() : model_.upper_bound(s->pair);
    if (it == model_.end()) {
      *s = dm_spot{dm_spot::END, {"", 0}};
    } else {
      *s = dm_spot{dm_spot::ON, *it};
    }
  }

  // Takes a pair out of the model; every position on it moves on to the pair after it.
  void erase(dm_pair p) {
    auto it = model_.find(p);
    auto after = std::next(it);
    dm_spot follow{dm_spot::END, {"", 0}};
    if (after != model_.end()) follow = dm_spot{dm_spot::ON, *after};
    for (dm_spot* s : {&cur_[0], &cur_[1], &cur_[2], &mark_}) {
      if (s->state == dm_spot::ON && dm_same(s->pair, p)) *s = follow;
    }
    model_.erase(it);
  }

  std::string put_tracker(uint32_t rank, uint32_t markrank) {
    if (model_.empty()) return "";
    const std::vector<leaf_pair> walk = walk_leaves(b_[2]);
    if (walk.size() != model_.size()) return "walk and model differ in size";
    const leaf_pair& c = walk[rank % walk.size()];
    const leaf_pair& m = walk[markrank % walk.size()];
    for (cb_handle* h : {a_[2], b_[2]}) place_on(h, c, m);
    cur_[2] = dm_spot{dm_spot::ON, {c.key, c.item}};
    mark_ = dm_spot{dm_spot::ON, {m.key, m.item}};
    return "";
  }

  // A mark never set has state -1, a cursor never moved CB_CURSOR_UNSET: unset is given.
  std::string check_spot(const char* what, const dm_spot& s, int16_t state, int32_t block,
                         int16_t entry, int16_t unset) {
    const std::string w = what;
    if (s.state == dm_spot::UNSET)
      return state == unset && block == -1 ? "" : w + " should be unset";
    if (s.state == dm_spot::END)
      return state == CB_CURSOR_END && block == -1 ? "" : w + " should be past the end";
    if (state != 1) return w + " should stand on " + dm_show(s.pair.key);
    const std::vector<leaf_pair>& walk = walk_;
    for (const leaf_pair& p : walk) {
      if (p.block == block && p.entry == entry) {
        return dm_same({p.key, p.item}, s.pair) ? "" : w + " off its pair " + dm_show(s.pair.key);
      }
    }
    return w + " on no pair";
  }

  std::string check_all() {
    walk_ = walk_leaves(b_[0]);
    if (walk_.size() != model_.size()) return "the file holds other pairs than the model";
    auto it = model_.begin();
    for (size_t i = 0; i < walk_.size(); ++i, ++it) {
      if (!dm_same({walk_[i].key, walk_[i].item}, *it))
        return "pair " + std::to_string(i) + " is " + dm_show(walk_[i].key) + ", model " +
               dm_show(it->key);
    }
    std::vector<std::string> problems;
    const int32_t n = cbcheck(
        b_[0],
        [](void* ctx, const char* text) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        },
        &problems);
    if (n != 0) return "verifier: " + (problems.empty() ? std::to_string(n) : problems[0]);
    const char* names[] = {"main cursor", "second cursor", "tracker's cursor"};
    for (int i = 0; i < 3; ++i) {
      cb_handle* h = b_[i];
      std::string r =
          check_spot(names[i], cur_[i], h->cur_state, h->cur_block, h->cur_entry, CB_CURSOR_UNSET);
      if (r.empty() && i == 2)
        r = check_spot("tracker's mark", mark_, h->mark_state, h->mark_block, h->mark_entry, -1);
      if (r.empty() && positions(a_[i]) != positions(h))
        r = std::string(names[i]) + ": A " + positions(a_[i]) + ", B " + positions(h);
      if (!r.empty()) return r;
    }
    return twin_files::differ_now(a_[0], b_[0]);
  }

  twin_files twin_;
  bool ok_ = false;
  bool started_ = false;
  cb_handle* a_[3] = {};
  cb_handle* b_[3] = {};
  std::set<dm_pair, dm_less> model_;
  dm_spot cur_[3];
  dm_spot mark_;
  std::vector<leaf_pair> walk_;
  dm_stats stats_;
};

// Runs the steps; "" or the first failure, with the step's number.
std::string dm_play(const dm_config& c, const std::vector<dm_op>& ops, dm_stats* stats) {
  dm_run run(c);
  if (!run.ok()) return "setup failed";
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string r = run.step(ops[i]);
    if (!r.empty()) return "step " + std::to_string(i) + ": " + r;
  }
  const std::string r = run.finish();
  if (stats != nullptr) *stats = run.stats();
  return r.empty() ? "" : "at the close: " + r;
}

uint32_t dm_rand(uint64_t* s) {
  *s = *s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*s >> 33);
}

std::string dm_key(int16_t blksize, uint64_t* rng) {
  const size_t longest = static_cast<size_t>(blksize - CB_KEY_OVERHEAD);
  const uint32_t kind = dm_rand(rng) % 20;
  std::string key;
  if (kind == 0) return "";
  if (kind == 1)
    return std::string(longest - dm_rand(rng) % 2, static_cast<char>('a' + dm_rand(rng) % 3));
  if (kind < 8) {
    key = "dup" + std::to_string(dm_rand(rng) % 3);
  } else {
    key = "k" + std::to_string(dm_rand(rng) % 90);
  }
  for (char& ch : key)
    if (ch >= 'a' && ch <= 'z' && dm_rand(rng) % 3 == 0) ch = static_cast<char>(ch - 'a' + 'A');
  if (key.size() > longest) key.resize(longest);
  return key;
}

// A run: grow the tree, then walk it deleting most pairs under the cursors, with insertions and
// deletions by key between, and again.
std::vector<dm_op> dm_generate(uint64_t seed, int16_t blksize, int length) {
  uint64_t rng = seed * 2654435761u + 17;
  std::vector<dm_op> ops;
  std::vector<dm_pair> made;
  for (int phase = 0; static_cast<int>(ops.size()) < length; ++phase) {
    const bool grow = phase % 2 == 0;
    const int n = 40 + static_cast<int>(dm_rand(&rng) % 160);
    for (int i = 0; i < n; ++i) {
      const uint32_t r = dm_rand(&rng) % 100;
      const dm_who who = dm_rand(&rng) % 4 == 0 ? SECOND : MAIN;
      if (r < (grow ? 70u : 12u)) {
        const std::string key = dm_key(blksize, &rng);
        const int32_t item = static_cast<int32_t>(dm_rand(&rng) % 400) - 200;
        ops.push_back(ins(who, key, item, dm_rand(&rng) % 8 == 0 ? 0 : 1));
        made.push_back({key, item});
      } else if (r < (grow ? 80u : 50u)) {
        ops.push_back(next(who));
      } else if (r < (grow ? 86u : 88u)) {
        ops.push_back(delcur(who));
        // Often a run of cursor deletes, as the purge makes them.
        for (uint32_t k = dm_rand(&rng) % 6; k > 0; --k) ops.push_back(delcur(who));
      } else if (r < 94u && !made.empty()) {
        const dm_pair& p = made[dm_rand(&rng) % made.size()];
        ops.push_back(del(who, p.key, p.item));
      } else if (r < 97u) {
        ops.push_back(rewind(who));
      } else {
        ops.push_back(place(dm_rand(&rng), dm_rand(&rng)));
      }
    }
  }
  return ops;
}

// Removes steps while the run still fails, chunks first, then one by one.
std::vector<dm_op> dm_shrink(const dm_config& c, std::vector<dm_op> ops) {
  for (size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
    bool removed = true;
    while (removed) {
      removed = false;
      for (size_t at = 0; at + chunk <= ops.size();) {
        std::vector<dm_op> fewer = ops;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                    fewer.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        if (!dm_play(c, fewer, nullptr).empty()) {
          ops = fewer;
          removed = true;
        } else {
          at += chunk;
        }
      }
    }
    if (chunk == 1) break;
  }
  return ops;
}

// n insertions of keys k00, k01, ... (item i) by one handle.
std::vector<dm_op> dm_fill(dm_who who, int n) {
  std::vector<dm_op> v;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%02d", i);
    v.push_back(ins(who, key, i, 1));
  }
  return v;
}

std::vector<dm_op> dm_join(std::vector<dm_op> a, const std::vector<dm_op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<dm_op> dm_times(int n, const dm_op& op) {
  return std::vector<dm_op>(static_cast<size_t>(n), op);
}

// Short runs kept for what they once caught or are there to catch.
TEST(DelcurModel, FixedCases) {
  struct fixed {
    const char* what;
    dm_config config;
    std::vector<dm_op> ops;
  };
  const fixed cases[] = {
      // Two handles deleting under their cursors in one leaf: each one's delete must let the
      // other's path go (found with the path kept across another handle's change).
      {"two cursors deleting in turn",
       {128, 4},
       {ins(SECOND, "k27", -16, 1), ins(MAIN, "k51", -43, 0), ins(MAIN, "dup1", 50, 1),
        ins(MAIN, "K50", 1, 1), ins(SECOND, "k29", 98, 1), next(MAIN), ins(MAIN, "k16", 164, 1),
        ins(MAIN, "dup2", 122, 0), ins(SECOND, "Dup2", 120, 1), ins(MAIN, "duP2", 182, 1),
        ins(MAIN, "k59", -81, 1), ins(SECOND, "duP0", 127, 1),
        ins(SECOND, "" + std::string(99, 'a') + "", -67, 1), delcur(MAIN), delcur(MAIN),
        delcur(MAIN), next(SECOND), delcur(SECOND), delcur(MAIN)}},
      // Every pair deleted under the cursor in a tree of small blocks: leaves emptied, joined
      // and swept, the root lowered level by level.
      {"all under one cursor", {64, 4}, dm_join(dm_fill(MAIN, 60), dm_times(61, delcur(MAIN)))},
      // The walk steps across leaves between deletes, its path carried along.
      {"every other pair",
       {64, 5},
       dm_join(dm_fill(SECOND, 50),
               [] {
                 std::vector<dm_op> v{next(MAIN)};
                 for (int i = 0; i < 25; ++i) v = dm_join(v, {delcur(MAIN), next(MAIN)});
                 return v;
               }())},
      // Insertions beside the cursor, into its leaf and splitting it, between its deletes.
      {"insertions beside the cursor",
       {100, 4},
       dm_join(
           dm_join(dm_fill(MAIN, 30),
                   {next(MAIN), next(MAIN), delcur(MAIN), ins(SECOND, "k01a", 100, 1), delcur(MAIN),
                    ins(MAIN, "k02", 101, 1), ins(MAIN, "k02", 102, 1), ins(MAIN, "k02", 103, 1),
                    ins(MAIN, "k02", 104, 1), delcur(MAIN), delcur(MAIN), del(SECOND, "k05", 5)}),
           dm_times(12, delcur(MAIN)))},
      // A cursor delete with the cursor rewound, at the end, and on an emptied index.
      {"cursors on no pair",
       {512, 4},
       {delcur(MAIN), ins(MAIN, "a", 1, 1), delcur(MAIN), next(MAIN), delcur(MAIN), delcur(MAIN),
        next(MAIN), rewind(MAIN), next(MAIN), delcur(MAIN)}},
  };
  for (const fixed& f : cases) {
    EXPECT_EQ(dm_play(f.config, f.ops, nullptr), "") << f.what;
  }
}

TEST(DelcurModel, RandomRunsAgreeWithTheModelAndWithDeletionByKey) {
  const int16_t sizes[] = {64, 100, 128, 256, 512};
  const int seeds = long_tests() ? 2000 : 120;
  dm_stats total;
  int16_t maxdepth = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    dm_config c;
    c.blksize = sizes[seed % 5];
    c.buffers = seed % 3 == 0 ? 5 : 4;
    const std::vector<dm_op> ops = dm_generate(static_cast<uint64_t>(seed), c.blksize, 1200);
    dm_stats stats;
    const std::string r = dm_play(c, ops, &stats);
    if (!r.empty() && std::getenv("TOLLACK_SHRINK") != nullptr) {
      const std::vector<dm_op> small = dm_shrink(c, ops);
      std::printf("seed %d, blksize %d, buffers %d, shrunk to %zu steps: %s\n%s", seed, c.blksize,
                  c.buffers, small.size(), dm_play(c, small, nullptr).c_str(),
                  dm_describe(small).c_str());
    }
    ASSERT_EQ(r, "") << "seed " << seed << ", blksize " << c.blksize;
    total.steps += stats.steps;
    total.cursor_deletes += stats.cursor_deletes;
    total.held += stats.held;
    if (stats.maxdepth > maxdepth) maxdepth = stats.maxdepth;
  }
  std::printf("%lld steps, %lld cursor deletes, %lld of them along a held path, depth up to %d\n",
              static_cast<long long>(total.steps), static_cast<long long>(total.cursor_deletes),
              static_cast<long long>(total.held), maxdepth);
  EXPECT_GE(maxdepth, 3);
  // Most cursor deletes find their path held: the walk in between keeps it.
  EXPECT_GT(total.held * 3, total.cursor_deletes);
}

}  // namespace
