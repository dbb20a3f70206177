// The structure verifier: it accepts every tree the builder lays down, and it reports each kind
// of damage (one hand-made corruption per rule) without crashing, hanging or reading past a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "tests/support/faults.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

constexpr int kRoot = CB_CTL_ROOT, kLastblk = CB_CTL_LASTBLK, kFirstleaf = CB_CTL_FIRSTLEAF,
              kLastleaf = CB_CTL_LASTLEAF, kFreelist = CB_CTL_FREELIST, kDepth = CB_CTL_DEPTH;

// A built index file as bytes, with the control record kept consistent with its parity.
struct raw_file {
  std::string bytes;
  int bs = 0;

  uint8_t* blk(int32_t b) {
    return reinterpret_cast<uint8_t*>(bytes.data()) + static_cast<size_t>(b) * bs;
  }
  int32_t ctl(int off) { return le_get32s(blk(0) + off); }
  int16_t depth() { return le_get16s(blk(0) + kDepth); }
  void set_ctl(int off, int32_t v) {
    le_put32(blk(0) + off, static_cast<uint32_t>(v));
    reparity();
  }
  void set_depth(int16_t v) {
    le_put16(blk(0) + kDepth, static_cast<uint16_t>(v));
    reparity();
  }
  void reparity() { le_put16(blk(0) + CB_CTL_PARITY, cb_control_parity(blk(0))); }

  // The nodes of a level (1 = root), left to right, found through the low paths and right links.
  std::vector<int32_t> level(int l) {
    int32_t b = ctl(kRoot);
    for (int i = 1; i < l; ++i) b = cb_node_lowpath(blk(b));
    std::vector<int32_t> v;
    for (; b != 0; b = cb_node_right(blk(b))) v.push_back(b);
    return v;
  }
  std::vector<int32_t> freeblocks() {
    std::vector<int32_t> v;
    for (int32_t b = ctl(kFreelist); b != 0; b = cb_node_left(blk(b))) v.push_back(b);
    return v;
  }
};

uint32_t lcg(uint32_t* s) {
  *s = *s * 1103515245u + 12345u;
  return *s >> 8;
}

// Pairs with duplicate keys, case variants, empty keys and keys of the longest allowed length.
std::vector<tb_pair> mixed_pairs(int n, int blksize, uint32_t seed) {
  std::vector<tb_pair> v;
  const size_t longest = static_cast<size_t>(blksize - CB_KEY_OVERHEAD);
  for (int i = 0; i < n; ++i) {
    uint32_t r = lcg(&seed);
    std::string key;
    switch (r % 8) {
      case 0:
        key = "";
        break;
      case 1:
        key = std::string(longest, static_cast<char>('a' + r % 3));
        break;
      case 2:
        key = "Dup";
        break;
      case 3:
        key = "dUP";
        break;
      default:
        key = "k" + std::to_string(r % 500);
        break;
    }
    if (r % 5 == 0 && key.size() > 1) key[0] = static_cast<char>(key[0] ^ 0x20);
    if (key.size() > longest) key.resize(longest);
    v.push_back(tb_pair{key, i});
  }
  return v;
}

// All pairs share one key, so separators differ by item alone.
std::vector<tb_pair> same_key_pairs(int n) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) v.push_back(tb_pair{"dup", i * 10});
  return v;
}

std::vector<tb_pair> distinct_pairs(int n) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%03d", i);
    v.push_back(tb_pair{key, i});
  }
  return v;
}

void collect(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cbinit(4, 512), 1); }
  void TearDown() override { cbexit(); }

  raw_file build(const std::vector<tb_pair>& pairs, tb_options opt) {
    std::string err;
    EXPECT_GE(tb_build(path_, pairs, opt, &err), 0) << err;
    return raw_file{read_file(path_), opt.blksize};
  }

  // Opens the file, lets tweak change the open index record, checks and closes; the count must
  // match the lines reported.
  std::vector<std::string> check(const raw_file& f,
                                 const std::function<void(cb_index*)>& tweak = nullptr,
                                 cb_compare_fn compare = nullptr) {
    write_file(path_, f.bytes);
    std::vector<std::string> lines;
    cb_handle* h = cbopen(path_.c_str(), compare);
    EXPECT_NE(h, nullptr) << "open failed, error " << cb_error;
    if (h == nullptr) return {"(not opened)"};
    if (tweak) tweak(h->index);
    int32_t n = cbcheck(h, collect, &lines);
    EXPECT_EQ(n, static_cast<int32_t>(lines.size()));
    EXPECT_EQ(cbclose(h), 1);
    return lines;
  }

  TempDir dir_;
  std::string path_ = dir_.file("t.idx");
};

TEST_F(CheckTest, AcceptsEveryBuiltTree) {
  struct shape {
    int16_t blksize;
    int pairs;
    int max_entries;
    int fill;
    int32_t free_blocks;
    uint32_t seed;
  };
  const shape shapes[] = {
      {64, 1, 0, 100, 0, 0},   {64, 3, 0, 100, 2, 0},     {64, 40, 0, 100, 0, 0},
      {64, 200, 0, 60, 3, 5},  {64, 30, 1, 100, 1, 2},    {128, 300, 0, 100, 0, 9},
      {128, 64, 1, 100, 0, 0}, {256, 500, 0, 70, 4, 0},   {256, 150, 3, 100, 2, 11},
      {512, 20, 0, 100, 0, 0}, {512, 1000, 0, 100, 5, 3}, {512, 60, 4, 100, 0, 0},
      {512, 150, 3, 50, 0, 4}, {512, 7, 2, 100, 0, 6},    {256, 30, 5, 100, 1, 8},
      {128, 15, 0, 100, 2, 0}, {512, 10, 0, 100, 0, 2},
  };
  std::set<int> depths;
  for (const shape& sh : shapes) {
    SCOPED_TRACE("blksize " + std::to_string(sh.blksize) + " pairs " + std::to_string(sh.pairs) +
                 " max " + std::to_string(sh.max_entries) + " seed " + std::to_string(sh.seed));
    tb_options opt;
    opt.blksize = sh.blksize;
    opt.max_entries = sh.max_entries;
    opt.fill_percent = sh.fill;
    opt.free_blocks = sh.free_blocks;
    opt.shuffle_seed = sh.seed;
    raw_file f = build(mixed_pairs(sh.pairs, sh.blksize, sh.seed + 1), opt);
    depths.insert(f.depth());
    std::vector<std::string> lines = check(f);
    EXPECT_TRUE(lines.empty()) << joined(lines);
  }
  for (int d = 1; d <= 4; ++d) EXPECT_EQ(depths.count(d), 1u) << "no tree of depth " << d;
}

TEST_F(CheckTest, AcceptsEmptyTrees) {
  std::string err;
  ASSERT_EQ(tb_empty(path_, 256, &err), 0) << err;
  EXPECT_TRUE(check(raw_file{read_file(path_), 256}).empty());
  tb_options opt;
  opt.free_blocks = 3;
  raw_file f = build({}, opt);
  std::vector<std::string> lines = check(f);
  EXPECT_TRUE(lines.empty()) << joined(lines);
}

// One corruption per rule. Trees: "same" has one key with items 0, 10, 20...; "distinct" has
// keys key000, key001...; both 100 pairs at 128-byte blocks, 4 entries a node (depth 3), three
// free blocks at the end of the file. Control fields that the open itself refuses are damaged
// in the open index record instead (tweak).
struct corruption {
  const char* name;
  bool same_keys;
  std::function<void(raw_file&)> damage;
  const char* expect;
  std::function<void(cb_index*)> tweak = nullptr;
};

const corruption kCorruptions[] = {
    {"root beyond lastblk", true, [](raw_file&) {}, "control: root",
     [](cb_index* x) { x->control.root = x->control.lastblk + 5; }},
    {"depth one too many", true,
     [](raw_file& f) { f.set_depth(static_cast<int16_t>(f.depth() + 1)); }, "but depth is 4"},
    {"firstleaf names the second leaf", true,
     [](raw_file& f) { f.set_ctl(kFirstleaf, f.level(3)[1]); }, "control: firstleaf"},
    {"lastleaf names the first leaf", true,
     [](raw_file& f) { f.set_ctl(kLastleaf, f.level(3)[0]); }, "control: lastleaf"},
    {"lastblk too small for the nodes", true, [](raw_file&) {}, "outside 1..lastblk",
     [](cb_index* x) { x->control.lastblk -= 4; }},
    {"root names a branch below it", true, [](raw_file&) {}, "control: firstleaf",
     [](cb_index* x) { x->control.root = x->control.root - 1; }},
    {"lastblk beyond every block", true,
     [](raw_file& f) { f.set_ctl(kLastblk, f.ctl(kLastblk) + 2); },
     "neither in the tree nor on the free list"},
    {"freelist names a leaf", true, [](raw_file& f) { f.set_ctl(kFreelist, f.level(3)[2]); },
     "free list: block"},
    {"a block on the free list is not free", true,
     [](raw_file& f) { cb_set_lowpath(f.blk(f.freeblocks()[1]), -1); }, "not a free block"},
    {"free list loops", true,
     [](raw_file& f) { cb_set_left(f.blk(f.freeblocks().back()), f.ctl(kFreelist)); },
     "free list: loop"},
    {"free list leaves the file", true,
     [](raw_file& f) { cb_set_left(f.blk(f.freeblocks().back()), f.ctl(kLastblk) + 7); },
     "free list: block"},
    {"free block in the tree", true, [](raw_file& f) { cb_set_lowpath(f.blk(f.level(3)[4]), 0); },
     "is a free block"},
    {"leaf count beyond the block", true,
     [](raw_file& f) { cb_set_count(f.blk(f.level(3)[1]), 1000); }, "count 1000"},
    {"keystart inside the entries", true,
     [](raw_file& f) { cb_set_keystart(f.blk(f.level(3)[1]), 17); }, "keystart 17"},
    {"keystart past the block", true,
     [](raw_file& f) { cb_set_keystart(f.blk(f.level(3)[1]), 129); }, "keystart 129"},
    {"branch without low path", true, [](raw_file& f) { cb_set_count(f.blk(f.level(2)[1]), -1); },
     "has no low path"},
    {"low path outside the file", true,
     [](raw_file& f) { cb_set_lowpath(f.blk(f.level(2)[1]), -5); }, "low path -5 outside"},
    {"child outside the file", true,
     [](raw_file& f) { cb_set_child(f.blk(f.ctl(kRoot)), 0, f.ctl(kLastblk) + 10); },
     "entry 0: child"},
    {"text runs past the block end", true,
     [](raw_file& f) { cb_set_keyoff(f.blk(f.level(3)[1]), 2, 126); }, "outside the key area"},
    {"negative key length", false, [](raw_file& f) { cb_set_keylen(f.blk(f.level(3)[1]), 0, -1); },
     "outside the key area"},
    {"entries out of order", true,
     [](raw_file& f) {
       cb_set_item(f.blk(f.level(3)[1]), 0, cb_ent_item(f.blk(f.level(3)[1]), 1) + 1);
     },
     "out of order"},
    {"equal pairs in a leaf", true,
     [](raw_file& f) {
       cb_set_item(f.blk(f.level(3)[2]), 1, cb_ent_item(f.blk(f.level(3)[2]), 0));
     },
     "same pair as entry 0"},
    {"texts not back to back", false,
     [](raw_file& f) {
       uint8_t* n = f.blk(f.level(3)[1]);
       cb_set_keystart(n, static_cast<uint16_t>(cb_node_keystart(n) - 1));
     },
     "not back to back"},
    {"text shared by different keys", false,
     [](raw_file& f) {
       uint8_t* n = f.blk(f.level(3)[1]);
       cb_set_keyoff(n, 1, cb_ent_keyoff(n, 0));
     },
     "not back to back"},
    {"separator above its child's first pair", true,
     [](raw_file& f) {
       uint8_t* r = f.blk(f.ctl(kRoot));
       cb_set_item(r, 0, cb_ent_item(r, 0) + 1);
     },
     "pair below its bound"},
    {"separator not above its left neighbour's pairs", true,
     [](raw_file& f) {
       uint8_t* r = f.blk(f.ctl(kRoot));
       cb_set_item(r, 0, cb_ent_item(r, 0) - 15);
     },
     "pair not below its bound"},
    {"sub-tree outside the bound its grandparent gives", true,
     [](raw_file& f) {
       // Swap the leaf at the right end of the root's low path with the leaf at the left end of
       // the root's entry 0: each level-2 branch stays in order, only the root's bound is broken.
       std::vector<int32_t> l2 = f.level(2);
       uint8_t* c0 = f.blk(l2[0]);
       uint8_t* c1 = f.blk(l2[1]);
       int16_t last = static_cast<int16_t>(cb_node_count(c0) - 1);
       int32_t a = cb_ent_child(c0, last);
       cb_set_child(c0, last, cb_node_lowpath(c1));
       cb_set_lowpath(c1, a);
     },
     "separator in block"},
    {"leaf above the leaf level", true,
     [](raw_file& f) {
       uint8_t* r = f.blk(f.ctl(kRoot));
       cb_set_child(r, 0, cb_node_lowpath(f.blk(cb_ent_child(r, 0))));
     },
     "leaves not at depth"},
    {"right link skips a leaf", true, [](raw_file& f) { cb_set_right(f.blk(f.level(3)[1]), 0); },
     "level 3: right of block"},
    {"left link wrong", true, [](raw_file& f) { cb_set_left(f.blk(f.level(3)[3]), f.level(3)[1]); },
     "level 3: left of block"},
    {"first leaf has a left", true,
     [](raw_file& f) { cb_set_left(f.blk(f.level(3)[0]), f.level(3).back()); },
     "is first, but its left"},
    {"last leaf has a right", true,
     [](raw_file& f) { cb_set_right(f.blk(f.level(3).back()), f.level(3)[0]); },
     "is last, but its right"},
    {"branch level chain broken", true, [](raw_file& f) { cb_set_right(f.blk(f.level(2)[0]), 0); },
     "level 2: right of block"},
    {"child reached twice", true,
     [](raw_file& f) {
       uint8_t* r = f.blk(f.ctl(kRoot));
       cb_set_child(r, 0, cb_node_lowpath(r));
     },
     "in the tree twice"},
    {"child loops back to the root", true,
     [](raw_file& f) { cb_set_child(f.blk(f.level(2)[0]), 0, f.ctl(kRoot)); }, "in the tree twice"},
    {"block lost from the free list", true,
     [](raw_file& f) { f.set_ctl(kFreelist, f.freeblocks()[1]); },
     "neither in the tree nor on the free list"},
    {"block cut off the file", true,
     [](raw_file& f) { f.bytes.resize(f.bytes.size() - static_cast<size_t>(f.bs)); },
     "cannot be read"},
    {"empty leaf", false,
     [](raw_file& f) {
       uint8_t* n = f.blk(f.level(3)[2]);
       cb_set_count(n, 0);
       cb_set_keystart(n, 128);
     },
     "has no entries"},
};

TEST_F(CheckTest, ReportsEachCorruption) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  opt.free_blocks = 3;
  raw_file same = build(same_key_pairs(100), opt);
  raw_file distinct = build(distinct_pairs(100), opt);
  ASSERT_EQ(same.depth(), 3);
  ASSERT_EQ(distinct.depth(), 3);
  ASSERT_TRUE(check(same).empty());
  ASSERT_TRUE(check(distinct).empty());
  for (const corruption& c : kCorruptions) {
    SCOPED_TRACE(c.name);
    raw_file f = c.same_keys ? same : distinct;
    c.damage(f);
    std::vector<std::string> lines = check(f, c.tweak);
    bool found = false;
    for (const std::string& l : lines) found = found || l.find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << "expected \"" << c.expect << "\" among:\n" << joined(lines);
  }
}

TEST_F(CheckTest, ReportsDamagedEmptyTree) {
  std::string err;
  ASSERT_EQ(tb_empty(path_, 128, &err), 0);
  raw_file f{read_file(path_), 128};
  std::vector<std::string> lines = check(f, [](cb_index* x) {
    x->control.depth = 1;
    x->control.lastleaf = 3;
  });
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_NE(lines[0].find("depth 1, but the tree is empty"), std::string::npos);
  EXPECT_NE(lines[1].find("lastleaf 3, but the tree is empty"), std::string::npos);
}

TEST_F(CheckTest, StopsAfterAThousandProblems) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 1;
  raw_file f = build(distinct_pairs(1200), opt);
  for (int32_t leaf : f.level(f.depth())) cb_set_left(f.blk(leaf), 0);
  std::vector<std::string> lines = check(f);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_NE(lines.back().find("the check stopped"), std::string::npos) << lines.back();
}

// Random bit flips in the node blocks or the control fields: whatever it reports, the check
// ends, and the sanitizers see no read outside a buffer. Most flips break a rule.
TEST_F(CheckTest, SurvivesRandomDamage) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 5;
  opt.free_blocks = 4;
  opt.shuffle_seed = 77;
  raw_file good = build(mixed_pairs(150, 128, 3), opt);
  uint32_t seed = 12345;
  const int rounds = long_tests() ? 5000 : 300;
  int reported = 0;
  for (int round = 0; round < rounds; ++round) {
    raw_file f = good;
    const int flips = 1 + static_cast<int>(lcg(&seed) % 4);
    for (int k = 0; k < flips; ++k) {
      size_t at;
      if (lcg(&seed) % 8 == 0) {
        at = 2 + lcg(&seed) % 22;  // a control field; the parity is made right again
      } else {
        int32_t b =
            1 + static_cast<int32_t>(lcg(&seed) % static_cast<uint32_t>(good.ctl(kLastblk)));
        // Mostly the header and the first entries, else anywhere in the block.
        at = static_cast<size_t>(b) * 128 + lcg(&seed) % (k % 2 == 0 ? 40 : 128);
      }
      f.bytes[at] = static_cast<char>(f.bytes[at] ^ (1 << (lcg(&seed) % 8)));
    }
    f.reparity();
    write_file(path_, f.bytes);
    cb_handle* h = cbopen(path_.c_str(), nullptr);
    if (h == nullptr) continue;  // a control record the open refuses
    if (cbcheck(h, nullptr, nullptr) > 0) reported += 1;
    cbclose(h);
  }
  EXPECT_GT(reported, rounds / 2) << reported << " of " << rounds;
}

TEST_F(CheckTest, NeedsAnOpenHandleAndChangesNoFailureRecord) {
  raw_file f = build(distinct_pairs(50), tb_options{});
  write_file(path_, f.bytes);
  cb_handle* h = cbopen(path_.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  cb_function = 9;
  cb_error = 21;
  cb_context = 27;
  lru_resetpeak(cb_pool_ptr);
  EXPECT_EQ(cbcheck(h, nullptr, nullptr), 0);
  EXPECT_LE(cb_pool_ptr->peak, 2);
  EXPECT_EQ(cb_function, 9);
  EXPECT_EQ(cb_error, 21);
  EXPECT_EQ(cb_context, 27);
  ASSERT_EQ(cbclose(h), 1);
  cb_error = 21;
  cb_context = 27;
  EXPECT_EQ(cbcheck(h, collect, nullptr), -1);
  EXPECT_EQ(cbcheck(nullptr, collect, nullptr), -1);
  EXPECT_EQ(cb_error, 21);
  EXPECT_EQ(cb_context, 27);
}

// Each allocation of a check failed in turn: -1 with error 5, the function record left alone,
// no buffer left pinned and nothing kept (the sanitizer build sees a leak); with memory back the
// same handle checks as before. The damaged tree has a problem in its root, reported before the
// copies of the lower levels are made.
TEST_F(CheckTest, ReportsEachFailedAllocationAsOutOfMemory) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  opt.free_blocks = 3;
  raw_file sound = build(distinct_pairs(100), opt);
  raw_file damaged = sound;
  uint8_t* root = damaged.blk(damaged.ctl(kRoot));
  cb_set_keystart(root, static_cast<uint16_t>(cb_node_keystart(root) - 1));
  for (raw_file* f : {&sound, &damaged}) {
    SCOPED_TRACE(f == &sound ? "sound tree" : "damaged tree");
    write_file(path_, f->bytes);
    cb_handle* h = cbopen(path_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    FaultInjector inj(FAULT_ALLOC);
    const int32_t found = cbcheck(h, nullptr, nullptr);
    EXPECT_EQ(found == 0, f == &sound);
    const int64_t n = inj.count();
    EXPECT_GE(n, 1 + f->depth());  // the records of the blocks, a copy for each level
    for (int64_t k = 1; k <= n; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n));
      cb_function = 9;
      cb_error = 21;
      cb_context = 27;
      inj.arm(k, PLAT_FAIL);
      EXPECT_EQ(cbcheck(h, nullptr, nullptr), -1);
      EXPECT_EQ(inj.failed(), 1);
      EXPECT_EQ(cb_error, CBE_MEMORY);
      EXPECT_EQ(cb_context, CBC_NONE);
      EXPECT_EQ(cb_function, 9);
      EXPECT_EQ(cb_pool_ptr->pinned, 0);
      inj.disarm();
      EXPECT_EQ(cbcheck(h, nullptr, nullptr), found);
    }
    EXPECT_EQ(cbclose(h), 1);
  }
}

// A lastblk far past the end of the file, in the file's record as far as the open takes one or
// in the open record up to 2^31-1: the blocks that are not there are reported as runs, found
// with a few reads and given no record each (at 2^31-1 that would be 32 GB of records). A block
// past the end that the tree or the free list names cannot be read, and still counts as met.
TEST_F(CheckTest, LastblkFarPastTheEndOfTheFile) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  opt.free_blocks = 3;
  raw_file good = build(distinct_pairs(100), opt);
  const std::string after = std::to_string(good.ctl(kLastblk) + 1);
  const int32_t most = INT32_MAX / 128 - 1;  // (lastblk + 1) blocks of 128 bytes fit 31 bits
  constexpr int32_t past = INT32_MAX - 1;
  const std::string root = std::to_string(good.ctl(kRoot));
  ASSERT_GE(cb_node_count(good.blk(good.ctl(kRoot))), 2);
  const std::string none = " are neither in the tree nor on the free list";
  struct past_case {
    const char* name;
    int32_t lastblk;
    bool in_record;  // the open record: the open refuses this lastblk in the file
    std::function<void(raw_file&)> damage;
    std::vector<std::string> contains;
    std::vector<std::string> tail;  // the last lines; all of them when contains is empty
  };
  const past_case cases[] = {
      {"in the file",
       most,
       false,
       [](raw_file&) {},
       {},
       {"blocks " + after + " to " + std::to_string(most) + none}},
      {"in the open record",
       INT32_MAX,
       true,
       [](raw_file&) {},
       {},
       {"blocks " + after + " to 2147483647" + none}},
      {"the free list leads past the end",
       INT32_MAX,
       true,
       [](raw_file& f) { cb_set_left(f.blk(f.freeblocks().back()), past); },
       {},
       {"block 2147483646 cannot be read", "blocks " + after + " to 2147483647" + none}},
      {"two children past the end",
       INT32_MAX,
       true,
       [](raw_file& f) {
         cb_set_child(f.blk(f.ctl(kRoot)), 0, past);
         cb_set_child(f.blk(f.ctl(kRoot)), 1, past);
       },
       {"block 2147483646 cannot be read",
        "block 2147483646 is in the tree twice (under block " + root + " and block " + root + ")"},
       {"blocks " + after + " to 2147483645" + none,
        "block 2147483647 is neither in the tree nor on the free list"}},
  };
  for (const past_case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_file f = good;
    c.damage(f);
    if (!c.in_record) f.set_ctl(kLastblk, c.lastblk);
    std::vector<std::string> lines = check(f, [&c](cb_index* x) {
      if (c.in_record) x->control.lastblk = c.lastblk;
    });
    if (c.contains.empty()) {
      EXPECT_EQ(lines, c.tail) << joined(lines);
      continue;
    }
    for (const std::string& want : c.contains)
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
          << "expected \"" << want << "\" among:\n"
          << joined(lines);
    ASSERT_GE(lines.size(), c.tail.size()) << joined(lines);
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), lines.end() - c.tail.size()))
        << joined(lines);
  }
}

// The verifier reads the in-memory control fields, which are current before any flush.
TEST_F(CheckTest, ChecksTheOpenIndexRecordNotBlockZero) {
  raw_file f = build(distinct_pairs(50), tb_options{});
  write_file(path_, f.bytes);
  cb_handle* h = cbopen(path_.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> lines;
  h->index->control.freelist = h->index->control.root;
  EXPECT_GE(cbcheck(h, collect, &lines), 1);
  EXPECT_NE(joined(lines).find("free list: block"), std::string::npos) << joined(lines);
  h->index->control.freelist = 0;
  lines.clear();
  EXPECT_EQ(cbcheck(h, collect, &lines), 0) << joined(lines);
  EXPECT_EQ(cbclose(h), 1);
}

// A block met twice is reported with the branch that first reached it, wherever that is in the
// tree, and the lines the walk gives after it keep their place: the twice line comes before the
// line of a leaf met later, and the lines of the links and the lost block after the walk.
TEST_F(CheckTest, NamesTheBranchThatFirstReachedABlockMetTwice) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  raw_file f = build(distinct_pairs(100), opt);
  ASSERT_EQ(f.depth(), 3);
  const std::vector<int32_t> l2 = f.level(2);
  ASSERT_GE(l2.size(), 3u);
  uint8_t* first = f.blk(l2[0]);
  uint8_t* second = f.blk(l2[1]);
  const int32_t twice = cb_ent_child(first, static_cast<int16_t>(cb_node_count(first) - 1));
  const int32_t lost = cb_ent_child(second, 0);
  cb_set_child(second, 0, twice);
  const int32_t emptied = cb_node_lowpath(f.blk(l2[2]));
  cb_set_count(f.blk(emptied), 0);
  cb_set_keystart(f.blk(emptied), 128);
  const std::vector<std::string> lines = check(f);
  const std::string twice_line = "block " + std::to_string(twice) +
                                 " is in the tree twice (under block " + std::to_string(l2[0]) +
                                 " and block " + std::to_string(l2[1]) + ")";
  const std::string empty_line = "leaf " + std::to_string(emptied) + " has no entries";
  const std::string lost_line =
      "block " + std::to_string(lost) + " is neither in the tree nor on the free list";
  auto at = [&lines](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(lines.size());
  ASSERT_LT(at(twice_line), n) << joined(lines);
  ASSERT_LT(at(empty_line), n) << joined(lines);
  ASSERT_LT(at(lost_line), n) << joined(lines);
  EXPECT_LT(at(twice_line), at(empty_line)) << joined(lines);
  EXPECT_LT(at(empty_line), at(lost_line)) << joined(lines);
  EXPECT_EQ(lines.back(), lost_line) << joined(lines);

  raw_file g = build(distinct_pairs(100), opt);
  cb_set_child(g.blk(g.level(2)[1]), 0, g.ctl(kRoot));
  const std::vector<std::string> loop = check(g);
  const std::string root_line = "block " + std::to_string(g.ctl(kRoot)) +
                                " is in the tree twice (under block 0 and block " +
                                std::to_string(g.level(2)[1]) + ")";
  EXPECT_NE(std::find(loop.begin(), loop.end(), root_line), loop.end()) << joined(loop);
}

// A leaf is checked against the tighter of each pair of bounds, the one from further up when
// they are equal: a branch whose first and last separators equal the bounds its parent gives
// leaves those bounds named for its leaves. The first pair of one leaf is below the bound from
// above, the last pair of another not below it; the separators moved give their own lines.
TEST_F(CheckTest, NamesTheBoundFromAboveWhenABranchRepeatsIt) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  raw_file f = build(same_key_pairs(100), opt);
  ASSERT_EQ(f.depth(), 3);
  const int32_t root = f.ctl(kRoot);
  uint8_t* r = f.blk(root);
  ASSERT_GE(cb_node_count(r), 2);
  const int32_t b = cb_ent_child(r, 0);
  uint8_t* br = f.blk(b);
  const auto last = static_cast<int16_t>(cb_node_count(br) - 1);
  ASSERT_GE(last, 2);
  const int32_t low_leaf = cb_node_lowpath(br);
  const int32_t first_leaf = cb_ent_child(br, 0);
  const int32_t before_last = cb_ent_child(br, static_cast<int16_t>(last - 1));
  const int32_t last_leaf = cb_ent_child(br, last);
  ASSERT_EQ(cb_ent_item(f.blk(low_leaf), 0), cb_ent_item(r, 0));
  cb_set_item(br, 0, cb_ent_item(r, 0));
  cb_set_item(br, last, cb_ent_item(r, 1));
  cb_set_item(f.blk(first_leaf), 0, cb_ent_item(r, 0) - 1);
  uint8_t* bl = f.blk(before_last);
  const auto bl_last = static_cast<int16_t>(cb_node_count(bl) - 1);
  cb_set_item(bl, bl_last, cb_ent_item(r, 1));
  auto line = [](int32_t leaf, int16_t entry, const char* how, int32_t block, int16_t sep) {
    return "leaf " + std::to_string(leaf) + " entry " + std::to_string(entry) + ": pair " + how +
           " its bound, the separator in block " + std::to_string(block) + " entry " +
           std::to_string(sep);
  };
  const std::vector<std::string> expect = {
      line(low_leaf, 0, "not below", b, 0),
      line(first_leaf, 0, "below", root, 0),
      line(before_last, bl_last, "not below", root, 1),
      line(last_leaf, 0, "below", b, last),
  };
  EXPECT_EQ(check(f), expect);
}

// Keys in the reverse of the default order, as a handle with its own compare sees a tree built in
// the default one: every neighbour in every node sorts before the entry ahead of it.
int16_t reverse_compare(const char* a, int16_t lena, const char* b, int16_t lenb) {
  return static_cast<int16_t>(-cb_compare(a, lena, b, lenb));
}

TEST_F(CheckTest, ChecksTheOrderOfTheHandlesOwnCompare) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  raw_file f = build(distinct_pairs(60), opt);
  ASSERT_TRUE(check(f).empty());
  int expected = 0;
  for (int l = 1; l <= f.depth(); ++l)
    for (int32_t b : f.level(l)) expected += cb_node_count(f.blk(b)) - 1;
  int out_of_order = 0;
  for (const std::string& line : check(f, nullptr, reverse_compare))
    out_of_order += line.find("sorts before entry") != std::string::npos ? 1 : 0;
  EXPECT_EQ(out_of_order, expected);
}

// The links of every level are reported level by level, in key order within a level, however
// the walk met them: a broken link of level 2 met after hundreds of broken leaf links comes
// first, and the leaf links beyond the limit are the ones left out.
TEST_F(CheckTest, ReportsLinksLevelByLevelUpToTheLimit) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 1;
  raw_file f = build(distinct_pairs(1200), opt);
  const std::vector<int32_t> leaves = f.level(f.depth());
  for (int32_t leaf : leaves) cb_set_left(f.blk(leaf), 0);
  const std::vector<int32_t> l2 = f.level(2);
  ASSERT_GE(l2.size(), 2u);
  cb_set_right(f.blk(l2[0]), 0);
  const std::vector<std::string> lines = check(f);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "level 2: right of block " + std::to_string(l2[0]) +
                          " is 0, but the next node is " + std::to_string(l2[1]));
  const std::string depth = std::to_string(f.depth());
  for (size_t i = 1; i < 1000; ++i) {
    ASSERT_EQ(lines[i], "level " + depth + ": left of block " + std::to_string(leaves[i]) +
                            " is 0, but the node before is " + std::to_string(leaves[i - 1]))
        << "line " << i;
  }
  EXPECT_NE(lines.back().find("the check stopped"), std::string::npos) << lines.back();
}

// Every allocation of a check that holds lines back (a block met twice early, then many lines)
// and keeps broken links, failed in turn: -1 with error 5, no block left pinned, and the lines
// given before are the first lines of the whole report.
TEST_F(CheckTest, EachFailedAllocationOfADamagedTreeLeavesAFirstPartOfTheReport) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 1;
  raw_file f = build(distinct_pairs(300), opt);
  const int depth = f.depth();
  const std::vector<int32_t> above = f.level(depth - 1);
  uint8_t* b0 = f.blk(above[0]);
  cb_set_child(f.blk(above[1]), 0, cb_ent_child(b0, 0));  // met twice, first under above[0]
  const std::vector<int32_t> leaves = f.level(depth);
  for (size_t i = 4; i < leaves.size(); i += 2) {
    cb_set_count(f.blk(leaves[i]), 0);
    cb_set_keystart(f.blk(leaves[i]), 64);
  }
  cb_set_left(f.blk(leaves[7]), leaves[3]);
  const std::vector<std::string> full = check(f);
  ASSERT_GT(full.size(), 150u);
  write_file(path_, f.bytes);
  cb_handle* h = cbopen(path_.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  FaultInjector inj(FAULT_ALLOC);
  std::vector<std::string> lines;
  ASSERT_EQ(cbcheck(h, collect, &lines), static_cast<int32_t>(full.size()));
  ASSERT_EQ(lines, full);
  const int64_t n = inj.count();
  EXPECT_GE(n, 1 + depth + 4);  // marks, copies, held lines, their texts, the walk again, links
  for (int64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n));
    lines.clear();
    cb_function = 9;
    inj.arm(k, PLAT_FAIL);
    EXPECT_EQ(cbcheck(h, collect, &lines), -1);
    EXPECT_EQ(inj.failed(), 1);
    EXPECT_EQ(cb_error, CBE_MEMORY);
    EXPECT_EQ(cb_function, 9);
    EXPECT_EQ(cb_pool_ptr->pinned, 0);
    inj.disarm();
    ASSERT_LE(lines.size(), full.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), full.begin())) << joined(lines);
  }
  EXPECT_EQ(cbclose(h), 1);
}

}  // namespace
