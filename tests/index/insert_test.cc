// Insertion: the first node of an empty index, block reuse, key-length limits, the duplicate
// rules, the split of a full root leaf at every position, a shift into the right sibling, root
// growth by two levels at once, cursor keeping, damaged files, failed reads, and short cases of
// faults in the repair steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

int16_t len16(const std::string& s) {
  return static_cast<int16_t>(s.size());
}

void collect(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

struct pair_t {
  std::string key;
  int32_t item;
  bool operator==(const pair_t& o) const { return key == o.key && item == o.item; }
};

// One index file in a temporary folder, opened through a pool of the given size.
class index_file {
 public:
  explicit index_file(int16_t buffers = 5) : path_(dir_.file("t.idx")), buffers_(buffers) {}
  ~index_file() { cbexit(); }

  // An empty index of the given block size.
  void empty(int16_t blksize) {
    std::string error;
    ASSERT_EQ(tb_empty(path_, blksize, &error), 0) << error;
    open();
  }
  void build(const std::vector<tb_pair>& pairs, const tb_options& opt) {
    std::string error;
    ASSERT_GE(tb_build(path_, pairs, opt, &error), 0) << error;
    open();
  }
  void open() {
    ASSERT_EQ(cbinit(buffers_, 512), 1);
    h = cbopen(path_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
  }

  cb_index* x() const { return h->index; }
  int16_t ins(const std::string& key, int32_t item, int16_t dups = 1) {
    return cbinsert(h, key.data(), len16(key), item, dups);
  }
  int16_t del(const std::string& key, int32_t item) {
    return cbdelete(h, key.data(), len16(key), item);
  }

  // Verifier problems, joined.
  std::string problems() {
    std::vector<std::string> v;
    int32_t n = cbcheck(h, collect, &v);
    std::string s = n == 0 ? "" : std::to_string(n) + " problems:";
    for (const std::string& p : v) s += "\n  " + p;
    return s;
  }

  // Every pair in cursor order, through a fresh handle.
  std::vector<pair_t> pairs() {
    cb_handle* w = cbopen(path_.c_str(), nullptr);
    std::vector<pair_t> v;
    std::vector<char> buf(512);
    int32_t item = 0;
    while (cbnext(w, &item) == 1) {
      int16_t len = 0;
      cbkeylen(w, &len);
      cbkey(w, buf.data(), 512);
      v.push_back(pair_t{std::string(buf.data(), static_cast<size_t>(len)), item});
    }
    cbclose(w);
    return v;
  }

  // The pairs stored in one leaf, or the separators of a branch.
  std::vector<pair_t> node(int32_t block) {
    uint8_t* n = lru_get(x()->blockfile, block);
    std::vector<pair_t> v;
    for (int16_t i = 0; i < cb_node_count(n); ++i) {
      v.push_back(pair_t{std::string(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i))),
                         cb_ent_item(n, i)});
    }
    lru_release(x()->blockfile, n);
    return v;
  }
  int32_t field(int32_t block, int32_t (*get)(const uint8_t*)) {
    uint8_t* n = lru_get(x()->blockfile, block);
    int32_t v = get(n);
    lru_release(x()->blockfile, n);
    return v;
  }
  int32_t lowpath(int32_t block) { return field(block, cb_node_lowpath); }
  int32_t child(int32_t block, int16_t i) {
    uint8_t* n = lru_get(x()->blockfile, block);
    int32_t v = cb_ent_child(n, i);
    lru_release(x()->blockfile, n);
    return v;
  }

  const std::string& path() const { return path_; }
  cb_handle* h = nullptr;

 private:
  TempDir dir_;
  std::string path_;
  int16_t buffers_;
};

// Sixteen-byte keys that sort by number.
std::string key16(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%03d", n);
  return std::string(buf) + std::string(10, '.');
}

TEST(Insert, FirstPairMakesTheRootLeaf) {
  index_file f;
  f.empty(512);
  ASSERT_EQ(f.ins("first", 7), 1);
  EXPECT_EQ(f.x()->control.root, 1);
  EXPECT_EQ(f.x()->control.firstleaf, 1);
  EXPECT_EQ(f.x()->control.lastleaf, 1);
  EXPECT_EQ(f.x()->control.lastblk, 1);
  EXPECT_EQ(f.x()->control.depth, 1);
  // A block taken from the end of the file is written at once.
  EXPECT_EQ(read_file(f.path()).size(), 1024u);
  EXPECT_EQ(f.node(1), (std::vector<pair_t>{{"first", 7}}));
  EXPECT_EQ(f.problems(), "");
}

TEST(Insert, FreedBlocksAreReusedBeforeTheFileGrows) {
  index_file f;
  f.empty(64);
  const std::string a(36, 'a'), b(36, 'b'), c(36, 'c');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(f.ins(a, i), 1);
    ASSERT_EQ(f.ins(b, i), 1);
    ASSERT_EQ(f.ins(c, i), 1);
  }
  int32_t lastblk = f.x()->control.lastblk;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(f.del(a, i), 1);
    ASSERT_EQ(f.del(b, i), 1);
    ASSERT_EQ(f.del(c, i), 1);
  }
  ASSERT_EQ(f.x()->control.root, 0);
  // Every block is free now; insertion takes them from the head of the list, last freed first,
  // and the file grows only once the list is empty.
  int32_t head = f.x()->control.freelist;
  ASSERT_EQ(f.ins(c, 9), 1);
  EXPECT_EQ(f.x()->control.root, head);
  for (int i = 0; f.x()->control.lastblk == lastblk; ++i) {
    ASSERT_LT(i, 100);
    int32_t freelist = f.x()->control.freelist;
    ASSERT_EQ(f.ins(std::string(36, static_cast<char>('d' + i % 20)), i), 1);
    if (f.x()->control.lastblk != lastblk) {
      EXPECT_EQ(f.x()->control.freelist, 0);
    }
    if (freelist == 0) {
      EXPECT_NE(f.x()->control.lastblk, lastblk);
    }
  }
  EXPECT_EQ(f.problems(), "");
}

TEST(Insert, KeyLengthLimits) {
  struct limit_case {
    int16_t blksize;
    int16_t keylen;
    bool accepted;
  };
  const limit_case cases[] = {
      {512, 484, true}, {512, 485, false}, {512, 0, true}, {512, -1, false},
      {128, 100, true}, {128, 101, false},  // a file with blocks smaller than the pool's
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.blksize) + ", key " + std::to_string(c.keylen));
    index_file f;
    f.empty(c.blksize);
    std::string key(c.keylen > 0 ? static_cast<size_t>(c.keylen) : 0, 'k');
    cb_error = 99;
    cb_context = 98;
    int16_t r = cbinsert(f.h, key.data(), c.keylen, 1, 1);
    if (c.accepted) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(f.pairs(), (std::vector<pair_t>{{key, 1}}));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(cb_error, 99);
      EXPECT_EQ(cb_context, 98);
      EXPECT_EQ(cb_function, CB_FN_BUFSIZE);
      EXPECT_EQ(f.x()->control.root, 0);
    }
  }
}

TEST(Insert, DuplicateRules) {
  struct dup_case {
    const char* key;
    int32_t item;
    int16_t dups;
    int16_t result;
    int16_t error;
  };
  const dup_case cases[] = {
      {"abc", 5, 1, -1, CB_ERR_DUP_PAIR},  // the exact pair, whatever dups says
      {"abc", 5, 0, -1, CB_ERR_DUP_PAIR},
      {"ABC", 5, 1, -1, CB_ERR_DUP_PAIR},  // keys are equal by the comparison routine
      {"abc", 6, 0, -1, CB_ERR_DUP_KEY},
      {"aBc", 4, 0, -1, CB_ERR_DUP_KEY},
      {"abc", 6, 1, 1, 0},
      {"abd", 5, 0, 1, 0},
  };
  for (const dup_case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.item));
    index_file f;
    f.empty(512);
    ASSERT_EQ(f.ins("abc", 5), 1);
    cb_error = 0;
    EXPECT_EQ(f.ins(c.key, c.item, c.dups), c.result);
    EXPECT_EQ(cb_error, c.error);
    if (c.result == -1) {
      EXPECT_EQ(cb_context, CBC_INSERT);
      EXPECT_EQ(f.pairs(), (std::vector<pair_t>{{"abc", 5}}));
    }
  }
  // An accepted equal key shares the stored text, spelled as stored first.
  index_file f;
  f.empty(512);
  ASSERT_EQ(f.ins("abc", 5), 1);
  ASSERT_EQ(f.ins("ABC", 3), 1);
  EXPECT_EQ(f.pairs(), (std::vector<pair_t>{{"abc", 3}, {"abc", 5}}));
  EXPECT_EQ(f.problems(), "");
}

// A 512-byte root leaf of twenty different 16-byte keys has no room for one more and splits at
// entry 10 wherever the new pair goes; cursors on every pair stay on them.
TEST(Insert, FullRootLeafSplitsAtEntryTen) {
  for (int p = 0; p <= 20; ++p) {
    SCOPED_TRACE("new pair at " + std::to_string(p));
    index_file f;
    std::vector<tb_pair> pairs;
    for (int i = 0; i < 20; ++i) pairs.push_back(tb_pair{key16(2 * i + 1), i});
    f.build(pairs, tb_options{});
    ASSERT_EQ(f.x()->control.depth, 1);
    std::vector<cb_handle*> cursors;
    for (int i = 0; i < 20; ++i) {
      cb_handle* c = cbopen(f.path().c_str(), nullptr);
      int32_t item = 0;
      for (int k = 0; k <= i; ++k) cbnext(c, &item);
      cursors.push_back(c);
    }
    cb_handle* fresh = cbopen(f.path().c_str(), nullptr);
    int32_t old = f.x()->control.root;

    ASSERT_EQ(f.ins(key16(2 * p), 100), 1);
    EXPECT_EQ(f.x()->control.depth, 2);
    int32_t root = f.x()->control.root;
    ASSERT_EQ(f.lowpath(root), old);
    int32_t right = f.child(root, 0);
    std::vector<pair_t> low = f.node(old), high = f.node(right);
    std::vector<pair_t> want_low, want_high;
    for (int i = 0; i < 20; ++i)
      (i < 10 ? want_low : want_high).push_back(pair_t{key16(2 * i + 1), i});
    std::vector<pair_t>& gets = p <= 10 ? want_low : want_high;
    int at = p <= 10 ? p : p - 10;
    gets.insert(gets.begin() + at, pair_t{key16(2 * p), 100});
    EXPECT_EQ(low, want_low);
    EXPECT_EQ(high, want_high);
    EXPECT_EQ(f.node(root), (std::vector<pair_t>{high[0]}));
    EXPECT_EQ(f.x()->control.lastleaf, right);
    for (int i = 0; i < 20; ++i) {
      int32_t item = -1;
      char key[32] = {};
      EXPECT_EQ(cbcurr(cursors[i], &item), 1);
      EXPECT_EQ(item, i);
      cbkey(cursors[i], key, 31);
      EXPECT_EQ(std::string(key), key16(2 * i + 1));
    }
    EXPECT_EQ(fresh->cur_state, -2);
    EXPECT_EQ(fresh->cur_block, -1);
    EXPECT_EQ(f.problems(), "");
  }
}

// A pair after every entry of a full leaf goes to the front of the right sibling (code 5), and
// the sibling's separator is renewed.
TEST(Insert, PairAfterAFullLeafShiftsToTheRightSibling) {
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 25; ++i) pairs.push_back(tb_pair{key16(2 * i), i});
  tb_options opt;
  opt.max_entries = 20;
  std::vector<pair_t> left;
  for (int i = 0; i < 20; ++i) left.push_back(pair_t{key16(2 * i), i});
  cb_entry e{nullptr, 16, 99, 1, 0};
  std::string key = key16(39);
  e.key = key.data();

  {
    index_file f;
    f.build(pairs, opt);
    ASSERT_EQ(f.x()->control.depth, 2);
    int32_t root = f.x()->control.root, a = f.lowpath(root), b = f.child(root, 0);
    ASSERT_EQ(f.node(a).size(), 20u);
    EXPECT_EQ(cb_insnode(f.h, &e, a, root, -1), 5);
    EXPECT_EQ(f.node(a), left);
    EXPECT_EQ(f.node(b)[0], (pair_t{key, 99}));
    EXPECT_EQ(f.node(root).size(), 0u);  // the sibling's separator is gone until re-synchronised
  }
  index_file f;
  f.build(pairs, opt);
  int32_t root = f.x()->control.root, b = f.child(root, 0);
  cb_handle* c = cbopen(f.path().c_str(), nullptr);
  int32_t item = 0;
  for (int k = 0; k <= 20; ++k) cbnext(c, &item);
  ASSERT_EQ(c->cur_block, b);
  ASSERT_EQ(f.ins(key, 99), 1);
  EXPECT_EQ(f.node(root), (std::vector<pair_t>{{key, 99}}));
  EXPECT_EQ(f.node(b).size(), 6u);
  EXPECT_EQ(c->cur_entry, 1);
  EXPECT_EQ(cbcurr(c, &item), 1);
  EXPECT_EQ(item, 20);
  EXPECT_EQ(f.problems(), "");
}

// Cursors on pairs that a shift moves follow them into the sibling; the others keep their pairs.
TEST(Insert, CursorsFollowPairsMovedByShifts) {
  struct shift_case {
    const char* what;
    int pairs;    // 16-byte keys 0, 2, 4, ... in leaves of 20
    int deleted;  // pairs 5 to 5 + deleted - 1 taken out first (the left leaf thins out)
    int newkey;
    int32_t moved;  // the pair that changes leaves
  };
  const shift_case cases[] = {
      {"right shift of the last pair", 25, 0, 37, 19},
      {"left shift of the first pair", 40, 15, 41, 20},
  };
  for (const shift_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<tb_pair> pairs;
    for (int i = 0; i < c.pairs; ++i) pairs.push_back(tb_pair{key16(2 * i), i});
    tb_options opt;
    opt.max_entries = 20;
    index_file f;
    f.build(pairs, opt);
    for (int i = 5; i < 5 + c.deleted; ++i) ASSERT_EQ(f.del(key16(2 * i), i), 1);
    std::vector<std::pair<cb_handle*, int32_t>> cursors;
    for (int i = 0; i < c.pairs; ++i) {
      if (i >= 5 && i < 5 + c.deleted) continue;
      cb_handle* h = cbopen(f.path().c_str(), nullptr);
      int32_t item = -1;
      while (item != i) ASSERT_EQ(cbnext(h, &item), 1);
      cursors.push_back({h, i});
    }
    int32_t block = 0;
    for (auto [h, i] : cursors) {
      if (i == c.moved) block = h->cur_block;
    }
    int32_t lastblk = f.x()->control.lastblk;
    ASSERT_EQ(f.ins(key16(c.newkey), 100), 1);
    EXPECT_EQ(f.x()->control.lastblk, lastblk);  // shifted, not split
    for (auto [h, i] : cursors) {
      int32_t item = -1;
      EXPECT_EQ(cbcurr(h, &item), 1);
      EXPECT_EQ(item, i);
      if (i == c.moved) {
        EXPECT_NE(h->cur_block, block);
      }
    }
    EXPECT_EQ(f.problems(), "");
  }
}

// Two leaves of one 36-byte key each under a full root: the leaf split fills the root, which
// splits in turn, and a new root goes over both.
TEST(Insert, RootGrowsByTwoLevelsInOneInsertion) {
  const std::string a(36, 'a'), b(36, 'b'), c(36, 'c');
  index_file f;
  f.build({{a, 1}, {c, 1}}, tb_options{64});
  ASSERT_EQ(f.x()->control.depth, 2);
  ASSERT_EQ(f.ins(b, 1), 1);
  EXPECT_EQ(f.x()->control.depth, 3);
  EXPECT_EQ(f.pairs(), (std::vector<pair_t>{{a, 1}, {b, 1}, {c, 1}}));
  EXPECT_EQ(f.problems(), "");
}

// Block numbers read from a damaged file stop the insertion with error 20.
TEST(Insert, DamagedFreeListAndRoot) {
  struct damage {
    const char* what;
    bool link;  // patch the free block's link, else the control record's head
    int32_t value;
  };
  const damage cases[] = {
      {"free list names a live node", false, 1},
      {"free list runs beyond the file", true, 40},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    index_file f;
    tb_options opt;
    opt.free_blocks = 1;
    f.build({{"k", 1}}, opt);
    cbexit();
    std::string bytes = read_file(f.path());
    uint8_t* blk0 = reinterpret_cast<uint8_t*>(bytes.data());
    int32_t head = le_get32s(blk0 + 18);
    ASSERT_NE(head, 0);
    if (d.link) {
      le_put32(blk0 + static_cast<size_t>(head) * 512 + 4, static_cast<uint32_t>(d.value));
    } else {
      le_put32(blk0 + 18, static_cast<uint32_t>(d.value));
      le_put16(blk0 + 24, cb_parity(blk0, 12));
    }
    write_file(f.path(), bytes);
    f.open();
    int16_t r = 1;
    for (int i = 0; i < 40 && r == 1; ++i)
      r = f.ins(std::string(100, static_cast<char>('a' + i % 26)), i);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_TRUE(cb_context == CBC_GETBLOCK || cb_context == CBC_NEWROOT) << cb_context;
  }
  index_file f;
  f.build({{"k", 1}}, tb_options{});
  cbexit();
  std::string bytes = read_file(f.path());
  le_put32(reinterpret_cast<uint8_t*>(bytes.data()) + 512, 0);  // the root leaf reads as free
  write_file(f.path(), bytes);
  f.open();
  EXPECT_EQ(f.ins("m", 2), -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
}

// A separator that sorts below the first pair under a branch's low path (here because the root's
// first separator is stale) reaches the split of a branch that cannot shift at position -1.
TEST(InsertFaults, SplitInFrontOfTheLowPath) {
  const std::string a(36, 'a');
  index_file f;
  f.empty(64);
  ASSERT_EQ(f.ins("b", 0), 1);
  ASSERT_EQ(f.ins(std::string(18, 'c'), 1), 1);
  ASSERT_EQ(f.ins(std::string(21, 'd'), 3), 1);
  ASSERT_EQ(f.ins(a, 1), 1);
  ASSERT_EQ(f.del("b", 0), 1);  // the root's first separator is stale now
  ASSERT_EQ(f.ins(a, 2), 1);
  EXPECT_EQ(f.pairs(), (std::vector<pair_t>{
                           {a, 1}, {a, 2}, {std::string(18, 'c'), 1}, {std::string(21, 'd'), 3}}));
  EXPECT_EQ(f.problems(), "");
}

// Shrunk from the model test with a pool of four: a re-synchronised branch splits and the inner
// insertion into its new sibling overflows again. Holding the separator's leaf across that
// insertion needed a fifth buffer.
TEST(InsertFaults, ResyncSplitFitsAPoolOfFour) {
  index_file f(4);
  f.empty(512);
  ASSERT_EQ(cbbufcnt(), 4);
  struct step {
    int len;
    char c;
    int32_t item;
  };
  const step steps[] = {{472, 'b', 0}, {54, 'c', -1},  {484, 'd', 3}, {154, 'f', -2}, {348, 'h', 0},
                        {1, 'e', 0},   {287, 'a', -2}, {449, 'g', 1}, {484, 'i', -2}};
  std::vector<pair_t> want;
  for (const step& s : steps) {
    ASSERT_EQ(f.ins(std::string(static_cast<size_t>(s.len), s.c), s.item), 1);
    if (s.c != 'e') want.push_back(pair_t{std::string(static_cast<size_t>(s.len), s.c), s.item});
  }
  ASSERT_EQ(f.del("e", 0), 1);
  lru_resetpeak(cb_pool_ptr);
  ASSERT_EQ(f.ins(std::string(484, 'd'), 5), 1)
      << "error " << cb_error << " context " << cb_context;
  EXPECT_LE(cb_pool_ptr->peak, 4);
  want.push_back(pair_t{std::string(484, 'd'), 5});
  std::sort(want.begin(), want.end(), [](const pair_t& x, const pair_t& y) {
    return x.key != y.key ? x.key < y.key : x.item < y.item;
  });
  EXPECT_EQ(f.pairs(), want);
  EXPECT_EQ(f.problems(), "");
}

// Shrunk from the model test: one re-synchronisation adds two separators to a branch, and each
// overflows it into a left shift. The first shift removes the branch's own separator from its
// parent; the second finds its position past the parent's entries and must remove nothing.
TEST(InsertFaults, TwoLeftShiftsInOneResync) {
  struct step {
    bool insert;
    int len;
    char c;
    int32_t item;
    int16_t dups;
  };
  const step steps[] = {
      {true, 4, 'e', -1, 1},  {true, 41, 'd', -1, 0},  {true, 41, 'd', 1, 1},
      {true, 28, 'c', 2, 1},  {true, 47, 'g', 1, 1},   {true, 25, 'a', 2, 1},
      {true, 51, 'h', -1, 1}, {false, 51, 'h', -1, 0}, {true, 4, 'f', 1, 1},
      {true, 85, 'b', -1, 1}, {false, 4, 'f', 1, 0},   {false, 4, 'e', -1, 0},
      {true, 55, 'i', 0, 1},  {true, 4, 'f', 1, 1},    {true, 51, 'h', -1, 0},
  };
  index_file f;
  f.empty(128);
  std::vector<pair_t> want;
  for (const step& s : steps) {
    std::string key(static_cast<size_t>(s.len), s.c);
    if (s.insert) {
      ASSERT_EQ(f.ins(key, s.item, s.dups), 1) << "error " << cb_error << " context " << cb_context;
      want.push_back(pair_t{key, s.item});
    } else {
      ASSERT_EQ(f.del(key, s.item), 1);
      want.erase(std::find(want.begin(), want.end(), pair_t{key, s.item}));
    }
  }
  std::sort(want.begin(), want.end(), [](const pair_t& x, const pair_t& y) {
    return x.key != y.key ? x.key < y.key : x.item < y.item;
  });
  EXPECT_EQ(f.pairs(), want);
  EXPECT_EQ(f.problems(), "");
}

// Long keys leave branches with only a low path; emptying the last leaf under such a root must
// remove every level, not one.
TEST(InsertFaults, EmptyingAChainOfSingleChildBranches) {
  const std::string a(36, 'a'), b(36, 'b');
  index_file f;
  f.empty(64);
  for (auto [key, item] : std::vector<std::pair<std::string, int32_t>>{
           {b, 1}, {a, 1}, {b, 2}, {b, 3}, {a, 0}, {a, 3}}) {
    ASSERT_EQ(f.ins(key, item), 1);
  }
  for (auto [key, item] :
       std::vector<std::pair<std::string, int32_t>>{{a, 3}, {b, 1}, {b, 3}, {b, 2}, {a, 0}}) {
    ASSERT_EQ(f.del(key, item), 1);
  }
  EXPECT_EQ(f.problems(), "");
  ASSERT_EQ(f.del(a, 1), 1);
  EXPECT_EQ(f.x()->control.root, 0);
  EXPECT_EQ(f.x()->control.depth, 0);
  EXPECT_EQ(f.problems(), "");
  ASSERT_EQ(f.ins(b, 7), 1);
  EXPECT_EQ(f.pairs(), (std::vector<pair_t>{{b, 7}}));
  EXPECT_EQ(f.problems(), "");
}

// Every block read that fails during an insertion ends it with -1 and error 6, with no block
// left pinned: the failure of a lookup inside the repair steps is never taken for "no room".
TEST(InsertFaults, EveryFailedReadEndsTheInsertion) {
  struct scenario {
    const char* what;
    int16_t blksize;
    int16_t buffers;
    std::vector<std::pair<std::string, int32_t>> before;
    std::pair<std::string, int32_t> last;
  };
  const std::string a(36, 'a');
  const scenario cases[] = {
      {"split in front of the low path",
       64,
       4,
       {{"b", 0}, {std::string(18, 'c'), 1}, {std::string(21, 'd'), 3}, {a, 1}},
       {a, 2}},
      {"resync split in a pool of four",
       512,
       4,
       {{std::string(472, 'b'), 0},
        {std::string(54, 'c'), -1},
        {std::string(484, 'd'), 3},
        {std::string(154, 'f'), -2},
        {std::string(348, 'h'), 0},
        {std::string(287, 'a'), -2},
        {std::string(449, 'g'), 1},
        {std::string(484, 'i'), -2}},
       {std::string(484, 'd'), 5}},
  };
  for (const scenario& sc : cases) {
    SCOPED_TRACE(sc.what);
    TempDir dir;
    std::string path = dir.file("f.idx");
    std::string error;
    ASSERT_EQ(tb_empty(path, sc.blksize, &error), 0);
    ASSERT_EQ(cbinit(sc.buffers, 512), 1);
    cb_handle* h = cbopen(path.c_str(), nullptr);
    for (const auto& [key, item] : sc.before)
      ASSERT_EQ(cbinsert(h, key.data(), len16(key), item, 1), 1);
    ASSERT_EQ(cbexit(), 1);
    const std::string bytes = read_file(path);
    struct counter {
      int reads = 0;
      int fail_at = 0;
    } c;
    plat_hook_fn hook = [](plat_op op, void* ctx) {
      auto* k = static_cast<counter*>(ctx);
      if (op == PLAT_READ && ++k->reads == k->fail_at) return PLAT_FAIL;
      return PLAT_PROCEED;
    };
    for (int k = 1;; ++k) {
      write_file(path, bytes);
      ASSERT_EQ(cbinit(sc.buffers, 512), 1);
      h = cbopen(path.c_str(), nullptr);
      ASSERT_NE(h, nullptr);
      c = counter{0, k};
      plat_set_hook(hook, &c);
      cb_error = 0;
      const std::string& key = sc.last.first;
      int16_t r = cbinsert(h, key.data(), len16(key), sc.last.second, 1);
      plat_set_hook(nullptr, nullptr);
      EXPECT_EQ(cb_pool_ptr->pinned, 0) << "read " << k;
      bool failed = c.reads >= k;
      int16_t err = cb_error;
      cbexit();
      if (!failed) {
        EXPECT_EQ(r, 1);
        EXPECT_GT(k, 1);
        break;
      }
      EXPECT_EQ(r, -1) << "read " << k;
      EXPECT_EQ(err, CB_ERR_GET) << "read " << k;
    }
  }
}

}  // namespace
