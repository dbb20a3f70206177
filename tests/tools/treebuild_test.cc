// The tree builder's own promises, beyond the structure the verifier already proves: the shape
// that fill and max_entries give, exact separators, shared texts, the free list, the placement
// of blocks, the pairs read back through the cursor, and the refusals; and the streaming builder
// (cbbuildsorted), which must make the same bytes from pairs that come in order.
#include "tools/lib/treebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "index/cbtree.h"
#include "platform/endian.h"
#include "tests/support/testenv.h"

namespace {

// Read-only view of a built file.
struct image {
  std::string bytes;
  int bs;

  // Block b starts at b * bs. Block 0 is the control record, so a link of 0 can't name a node and
  // serves as the end mark in the walks below.
  const uint8_t* blk(int32_t b) const {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + static_cast<size_t>(b) * bs;
  }
  // The control record's fields are read at fixed byte offsets: 32-bit values at 2, 6, 10, 14 and
  // 18, then the 16-bit depth at 22. They are unaligned, so they go through the le_ readers rather
  // than a cast struct.
  int32_t ctl(int off) const { return le_get32s(blk(0) + off); }
  int32_t root() const { return ctl(2); }
  int32_t lastblk() const { return ctl(6); }
  int32_t firstleaf() const { return ctl(10); }
  int32_t lastleaf() const { return ctl(14); }
  int32_t freelist() const { return ctl(18); }
  int16_t depth() const { return le_get16s(blk(0) + 22); }

  // A node opens with a 16-byte header: lowpath, left and right of 4 bytes, then count and
  // keystart of 2. lowpath is the leftmost child in a branch, -1 in a leaf and 0 in a free block.
  static int32_t lowpath(const uint8_t* n) { return le_get32s(n); }
  static int32_t left(const uint8_t* n) { return le_get32s(n + 4); }
  static int32_t right(const uint8_t* n) { return le_get32s(n + 8); }
  static int16_t count(const uint8_t* n) { return le_get16s(n + 12); }
  static uint16_t keystart(const uint8_t* n) { return le_get16(n + 14); }
  // A slot holds key offset (2), key length (2) and item (4), 8 bytes in a leaf; a branch adds a
  // 4-byte child, which makes 12.
  static int esize(const uint8_t* n) { return lowpath(n) == -1 ? 8 : 12; }
  static const uint8_t* slot(const uint8_t* n, int i) { return n + 16 + i * esize(n); }
  static uint16_t keyoff(const uint8_t* n, int i) { return le_get16(slot(n, i)); }
  static int16_t keylen(const uint8_t* n, int i) { return le_get16s(slot(n, i) + 2); }
  static int32_t item(const uint8_t* n, int i) { return le_get32s(slot(n, i) + 4); }
  // Valid for branches only: a leaf slot ends after 8 bytes, so this offset would read into what
  // follows it.
  static int32_t child(const uint8_t* n, int i) { return le_get32s(slot(n, i) + 8); }
  static std::string key(const uint8_t* n, int i) {
    return std::string(reinterpret_cast<const char*>(n) + keyoff(n, i),
                       static_cast<size_t>(keylen(n, i)));
  }

  // Nodes of level l (1 = root), left to right.
  std::vector<int32_t> level(int l) const {
    // Goes down l - 1 lowpaths to the leftmost node of the level, then follows right links until
    // 0. With an empty tree the root is 0 and level 1 comes back empty.
    int32_t b = root();
    for (int i = 1; i < l; ++i) b = lowpath(blk(b));
    std::vector<int32_t> v;
    for (; b != 0; b = right(blk(b))) v.push_back(b);
    return v;
  }
};

// Equality under the library's own order, which ignores case: "abc" and "ABC" count as one key.
// Comparing the strings directly would be too strict wherever equal keys share one stored text.
bool same_key(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), static_cast<int16_t>(a.size()), b.data(),
                    static_cast<int16_t>(b.size())) == 0;
}

// Up to 1000 pairs the keys are 6 bytes long and already in key order, with the item equal to the
// position. The fill test counts on that length: a pair takes 8 + 6 = 14 bytes in a leaf.
std::vector<tb_pair> distinct_pairs(int n) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%03d", i);
    v.push_back(tb_pair{key, i});
  }
  return v;
}

// Runs of equal keys in mixed case, an empty key and a longer key, given in no order.
std::vector<tb_pair> varied_pairs(int n) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    // 7 and 13 have no common factor, so i runs through all 13 words in a mixed order: 1 gives
    // word7, 2 gives word1, 3 gives word8.
    std::string key = "word" + std::to_string((i * 7) % 13);
    if (i % 3 == 1) key[0] = 'W';
    // The order of these lines matters: the first letter is changed while the key is still a word,
    // and the later rules override the earlier. At i = 0 both this rule and the next apply, and
    // the long key wins.
    if (i % 11 == 0) key = "";
    if (i % 17 == 0) key = std::string(60, 'z');
    // Items lie between -50 and 50 and repeat after 101 steps. At the sizes used here (up to 300)
    // equal items are 101 or 202 apart, which is no multiple of 13, 11 or 17, so their keys differ
    // and no pair occurs twice.
    v.push_back(tb_pair{key, (i * 37) % 101 - 50});
  }
  return v;
}

class TreeBuildTest : public ::testing::Test {
 protected:
  // Builds into path_ and reads the whole file back. The depth is tb_build's return value,
  // negative on refusal. EXPECT is used because gtest's ASSERT macros need a function that returns
  // void.
  image build(const std::vector<tb_pair>& pairs, const tb_options& opt, int* depth = nullptr) {
    std::string err;
    int d = tb_build(path_, pairs, opt, &err);
    EXPECT_GE(d, 0) << err;
    if (depth) *depth = d;
    return image{read_file(path_), opt.blksize};
  }

  // Must stay declared before path_, whose initializer calls it; members are initialized in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_.file("t.idx");
};

TEST_F(TreeBuildTest, MaxEntriesGivesTheDepthAndFillsLeavesLeftToRight) {
  // The depths follow from rounding up at every level. 25 pairs at 4 make 7 leaves, then 2
  // branches of at most 5 children, then a root: 3 levels. 100 pairs at 1 make 100, 50, 25, 13, 7,
  // 4, 2 and 1 nodes: 8 levels. A max_entries of 0 sets no limit.
  struct shape {
    int pairs;
    int max_entries;
    int depth;
  };
  // Leaves hold max_entries pairs, branches max_entries + 1 children.
  const shape shapes[] = {{1, 0, 1}, {4, 4, 1}, {5, 4, 2}, {25, 4, 3}, {125, 4, 4}, {100, 1, 8}};
  for (const shape& sh : shapes) {
    SCOPED_TRACE(std::to_string(sh.pairs) + " pairs, at most " + std::to_string(sh.max_entries));
    tb_options opt;
    opt.max_entries = sh.max_entries;
    int depth = 0;
    image f = build(distinct_pairs(sh.pairs), opt, &depth);
    EXPECT_EQ(depth, sh.depth);
    EXPECT_EQ(f.depth(), sh.depth);
    std::vector<int32_t> leaves = f.level(depth);
    int total = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      int c = image::count(f.blk(leaves[i]));
      total += c;
      // The last leaf takes the remainder, so it is left out; the total below still accounts for
      // its pairs.
      if (sh.max_entries > 0 && i + 1 < leaves.size()) {
        EXPECT_EQ(c, sh.max_entries);
      }
    }
    EXPECT_EQ(total, sh.pairs);
    // A branch's count leaves out the lowpath child, so the bound is max_entries although the node
    // may have one child more.
    for (int l = 1; l < depth && sh.max_entries > 0; ++l) {
      for (int32_t b : f.level(l)) EXPECT_LE(image::count(f.blk(b)), sh.max_entries);
    }
  }
}

TEST_F(TreeBuildTest, FillLimitsTheBytesOfEachLeaf) {
  for (int fill : {30, 50, 100}) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    tb_options opt;
    opt.fill_percent = fill;
    int depth = 0;
    image f = build(distinct_pairs(300), opt, &depth);
    // The fill applies to the 496 bytes after the header and rounds down: 148 bytes at 30%, 248 at
    // 50%, 496 at 100%.
    const int budget = (512 - 16) * fill / 100;
    std::vector<int32_t> leaves = f.level(depth);
    // The last leaf is skipped because it may simply have run out of pairs.
    for (size_t i = 0; i + 1 < leaves.size(); ++i) {
      const uint8_t* n = f.blk(leaves[i]);
      // Slots grow up from the header and key texts lie from keystart to the block's end, so the
      // two parts add up to the bytes in use. At 30% a leaf holds 10 pairs, 140 bytes; an eleventh
      // would make 154, over 148.
      int used = image::count(n) * 8 + (512 - image::keystart(n));
      EXPECT_LE(used, budget);
      EXPECT_GT(used + 8 + 6, budget) << "leaf " << leaves[i] << " could take one more";
    }
  }
}

TEST_F(TreeBuildTest, SeparatorsAreTheFirstPairsOfTheirChildrenAndEqualKeysShareText) {
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 3;
  int depth = 0;
  image f = build(varied_pairs(200), opt, &depth);
  // Three levels make sure that some separators sit above another branch, so the descent to the
  // leaf below is exercised and not just a single step.
  ASSERT_GE(depth, 3);
  int shared = 0;
  for (int l = 1; l <= depth; ++l) {
    for (int32_t b : f.level(l)) {
      const uint8_t* n = f.blk(b);
      for (int i = 0; i < image::count(n); ++i) {
        // Only neighbours in one node are compared, since a key offset means nothing outside its
        // block. Empty keys are passed over: they have no text to share.
        if (i > 0 && image::keylen(n, i) > 0 && same_key(image::key(n, i - 1), image::key(n, i))) {
          EXPECT_EQ(image::keyoff(n, i), image::keyoff(n, i - 1))
              << "block " << b << " entry " << i;
          shared += 1;
        }
        if (l == depth) continue;
        // The first pair under a child is found by following lowpath down to a leaf. Item and key
        // must both match the separator, because a run of equal keys can cross nodes and then the
        // item alone tells the pairs apart.
        int32_t leaf = image::child(n, i);
        while (image::lowpath(f.blk(leaf)) != -1) leaf = image::lowpath(f.blk(leaf));
        EXPECT_TRUE(same_key(image::key(f.blk(leaf), 0), image::key(n, i)));
        EXPECT_EQ(image::item(f.blk(leaf), 0), image::item(n, i))
            << "block " << b << " entry " << i;
      }
    }
  }
  // Without this the sharing check could pass by never meeting two equal neighbours.
  EXPECT_GT(shared, 0);
}

TEST_F(TreeBuildTest, FreeBlocksFormTheFreeList) {
  // Seed 0 leaves the blocks in building order, any other seed used here shuffles them; the list
  // must hold in both cases.
  for (uint32_t seed : {0u, 5u}) {
    tb_options opt;
    opt.free_blocks = 5;
    opt.shuffle_seed = seed;
    opt.max_entries = 4;
    image f = build(distinct_pairs(40), opt);
    std::set<int32_t> seen;
    // Free blocks are chained through their left field, from the head in the control record down
    // to 0.
    for (int32_t b = f.freelist(); b != 0 && seen.size() < 10; b = image::left(f.blk(b))) {
      EXPECT_EQ(image::lowpath(f.blk(b)), 0);
      seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 5u);
    // 10 leaves and 2 branches and a root, then the free blocks.
    EXPECT_EQ(f.lastblk(), 13 + 5);
    // lastblk is the highest block number, and block 0 counts too: 18 + 1 = 19 blocks of 512
    // bytes.
    EXPECT_EQ(f.bytes.size(), static_cast<size_t>(f.lastblk() + 1) * 512);
  }
  // With no pairs there is no root and the depth is 0, yet the free blocks are still laid out, as
  // blocks 1 and 2.
  image none = build({}, tb_options{.blksize = 64, .free_blocks = 2});
  EXPECT_EQ(none.root(), 0);
  EXPECT_EQ(none.depth(), 0);
  EXPECT_EQ(none.lastblk(), 2);
  EXPECT_NE(none.freelist(), 0);
}

TEST_F(TreeBuildTest, ShuffledPlacementIsDeterministicAndHoldsTheSamePairs) {
  tb_options opt;
  opt.blksize = 64;
  opt.free_blocks = 3;
  image plain = build(distinct_pairs(120), opt);
  // Unshuffled, the leaves come first in the file, in key order from block 1. This is the baseline
  // for the shuffled images.
  std::vector<int32_t> leaves = plain.level(plain.depth());
  for (size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i], static_cast<int32_t>(i + 1));

  opt.shuffle_seed = 99;
  image a = build(distinct_pairs(120), opt);
  image b = build(distinct_pairs(120), opt);
  opt.shuffle_seed = 100;
  image c = build(distinct_pairs(120), opt);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_NE(a.bytes, c.bytes);
  EXPECT_EQ(a.bytes.size(), plain.bytes.size());
  std::vector<int32_t> shuffled = a.level(a.depth());
  EXPECT_FALSE(std::is_sorted(shuffled.begin(), shuffled.end()));
  // Same leaves in key order, only at other block numbers.
  ASSERT_EQ(shuffled.size(), leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    const uint8_t* p = plain.blk(leaves[i]);
    const uint8_t* s = a.blk(shuffled[i]);
    // The comparison starts at byte 12, past lowpath, left and right: the sibling links hold block
    // numbers and so change with the placement. Count, keystart, slots and texts of a leaf hold
    // none and must be identical.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 12, 64 - 12),
              std::string(reinterpret_cast<const char*>(s) + 12, 64 - 12));
  }
}

// Through the library: every pair in key/item order, with keys equal under the comparison.
TEST_F(TreeBuildTest, CursorReadsThePairsBackInOrder) {
  std::vector<tb_pair> pairs = varied_pairs(300);
  std::vector<tb_pair> sorted = pairs;
  // The order the builder itself must produce: key under cb_compare first, then item. Item order
  // matters within the runs of equal keys.
  std::stable_sort(sorted.begin(), sorted.end(), [](const tb_pair& x, const tb_pair& y) {
    int16_t r = cb_compare(x.key.data(), static_cast<int16_t>(x.key.size()), y.key.data(),
                           static_cast<int16_t>(y.key.size()));
    return r != 0 ? r < 0 : x.item < y.item;
  });
  for (int16_t bs : {int16_t{128}, int16_t{512}}) {
    SCOPED_TRACE("blksize " + std::to_string(bs));
    tb_options opt;
    opt.blksize = bs;
    opt.shuffle_seed = 3;
    build(pairs, opt);
    // The library is started and shut down once per block size, so each pass opens the rebuilt
    // file with nothing held over from the one before.
    ASSERT_EQ(cbinit(4, 512), 1);
    cb_handle* h = cbopen(path_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    int32_t item = 0;
    char key[128];
    for (const tb_pair& p : sorted) {
      ASSERT_EQ(cbnext(h, &item), 1);
      EXPECT_EQ(item, p.item);
      int16_t len = -1;
      ASSERT_EQ(cbkeylen(h, &len), 1);
      ASSERT_EQ(cbkey(h, key, sizeof key), 1);
      // The key read back may be in another case than the pair's own, since equal keys in a node
      // share one text; hence same_key and not string equality.
      EXPECT_TRUE(same_key(std::string(key, static_cast<size_t>(len)), p.key)) << p.key;
    }
    // One step past the last pair must report the end, which shows that the file holds no extra
    // pairs.
    EXPECT_EQ(cbnext(h, &item), -3);
    EXPECT_EQ(cbclose(h), 1);
    EXPECT_EQ(cbexit(), 1);
  }
}

TEST_F(TreeBuildTest, RefusesDuplicatePairsAndOverlongKeys) {
  std::string err;
  // The first and third pairs match but for case and have the same item, so they are duplicates
  // though not adjacent in the input. The refusal must leave no file behind.
  EXPECT_EQ(tb_build(path_, {{"abc", 1}, {"x", 2}, {"ABC", 1}}, tb_options{}, &err), -1);
  EXPECT_NE(err.find("duplicate"), std::string::npos) << err;
  EXPECT_FALSE(file_exists(path_));
  // The same key with two different items is allowed; the item is part of a pair's identity.
  EXPECT_EQ(tb_build(path_, {{"abc", 1}, {"ABC", 2}}, tb_options{}, &err), 1) << err;

  tb_options opt;
  opt.blksize = 64;
  err.clear();
  // The limit is blksize - 28, here 36: a branch with one entry needs a 16-byte header, a 12-byte
  // slot and the text, and 16 + 12 + 36 = 64.
  EXPECT_EQ(tb_build(path_, {{std::string(37, 'k'), 1}}, opt, &err), -1);
  EXPECT_FALSE(err.empty());
  // A leaf with one such key uses 16 + 8 + 36 = 60 of its 64 bytes, so two keys need two leaves
  // and a root: depth 2.
  EXPECT_EQ(tb_build(path_, {{std::string(36, 'k'), 1}, {std::string(36, 'j'), 1}}, opt, &err), 2)
      << err;
}

TEST_F(TreeBuildTest, EmptyFileHoldsOnlyTheControlRecord) {
  std::string err;
  ASSERT_EQ(tb_empty(path_, 128, &err), 0) << err;
  image f{read_file(path_), 128};
  ASSERT_EQ(f.bytes.size(), 128u);
  EXPECT_EQ(le_get16(f.blk(0)), 128);
  // Root, last block, leaf links, free list and depth are all zero in an index without nodes.
  for (int off = 2; off < 24; ++off) EXPECT_EQ(f.bytes[static_cast<size_t>(off)], 0) << off;
  EXPECT_EQ(le_get16(f.blk(0) + 24), 128);  // the parity of blksize alone

  ASSERT_EQ(cbinit(4, 512), 1);
  cb_handle* h = cbopen(path_.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int32_t item = 0;
  EXPECT_EQ(cbnext(h, &item), -3);
  EXPECT_EQ(cbclose(h), 1);
  EXPECT_EQ(cbexit(), 1);
}

// The library call under the builder: a refusal names the pairs at fault in the caller's array
// (left in its order) before anything is written; the bytes come in runs of whole blocks, and a
// writer that fails stops the build.
struct sink {
  std::vector<size_t> runs;
  std::string bytes;
  size_t fail_at = SIZE_MAX;  // the run refused
  // Returns 1 to accept a run and -1 to refuse it. A refused run is not recorded, so runs.size()
  // is both the number accepted and the index of the next one.
  static int16_t take(void* ctx, const uint8_t* b, int32_t n) {
    auto* s = static_cast<sink*>(ctx);
    if (s->runs.size() == s->fail_at) return -1;
    s->runs.push_back(static_cast<size_t>(n));
    s->bytes.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return 1;
  }
};

TEST(CbBuild, RefusalsNameThePairsAndAFailedWriteStops) {
  const cb_build_options opt{64, 100, 0, 0, 0};
  // Elements 0 and 2 are the duplicates. The later tests start at dup + 1, which drops the first
  // of them and leaves three valid pairs.
  const cb_pair dup[] = {{"b", 1, 1}, {"a", 1, 2}, {"B", 1, 1}, {nullptr, 0, 3}};
  sink out;
  cb_build_fault fault{};
  EXPECT_EQ(cbbuild(dup, 4, &opt, sink::take, &out, &fault), -1);
  EXPECT_EQ(std::string(fault.text), "duplicate pair");
  // The pair reported is the later of the two in the caller's array, and twin is the earlier.
  EXPECT_EQ(fault.pair, 2);
  EXPECT_EQ(fault.twin, 0);
  EXPECT_TRUE(out.runs.empty());
  EXPECT_EQ(std::string(dup[0].key), "b");
  EXPECT_EQ(std::string(dup[2].key), "B");

  const std::string longest(36, 'k'), over(37, 'k');
  const cb_pair keys[] = {{longest.data(), 36, 1}, {over.data(), 37, 2}};
  EXPECT_EQ(cbbuild(keys, 2, &opt, sink::take, &out, &fault), -1);
  // twin is -1 when a pair is refused on its own account, with no other pair involved.
  EXPECT_EQ(fault.pair, 1);
  EXPECT_EQ(fault.twin, -1);
  EXPECT_TRUE(out.runs.empty());

  // An empty key without a pointer, and 11000 free blocks of 100 bytes: more than a megabyte,
  // handed out in more than one run of whole blocks.
  const cb_build_options big{100, 100, 0, 11000, 0};
  EXPECT_EQ(cbbuild(dup + 1, 3, &big, sink::take, &out, &fault), 1);
  ASSERT_GT(out.runs.size(), 1u);
  for (size_t n : out.runs) EXPECT_EQ(n % 100, 0u) << n;
  // The control record, one leaf for the three pairs and 11000 free blocks: 11002 blocks, 1100200
  // bytes.
  EXPECT_EQ(out.bytes.size(), static_cast<size_t>(11002) * 100);
  tb_options same;
  same.blksize = 100;
  same.free_blocks = 11000;
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_EQ(tb_image({{"a", 2}, {"B", 1}, {"", 3}}, same, &image, &err), 1) << err;
  EXPECT_EQ(out.bytes, std::string(image.begin(), image.end()));

  sink failing;
  failing.fail_at = 1;
  EXPECT_EQ(cbbuild(dup + 1, 3, &big, sink::take, &failing, &fault), -1);
  // Run 0 was accepted and run 1 refused, so exactly one is on record; the build did not go on to
  // a later run.
  EXPECT_EQ(failing.runs.size(), 1u);
  EXPECT_NE(std::string(fault.text).find("write"), std::string::npos) << fault.text;
}

// ---- cbbuildsorted

// Where cbbuildsorted's blocks go: each put at its place, every block counted.
struct placed {
  explicit placed(int32_t bs) : blksize(bs) {}
  int32_t blksize;
  std::string bytes;
  // Indexed by block number. Blocks that were skipped over stay at 0, so a gap shows up as well as
  // a block put twice.
  std::vector<int> puts;  // of each block
  bool whole = true;      // every put is of whole blocks at a block's start
  bool control_last = true;
  size_t calls = 0;
  size_t fail_at = SIZE_MAX;  // the call refused
  static int16_t put(void* ctx, int64_t at, const uint8_t* b, int32_t n) {
    auto* s = static_cast<placed*>(ctx);
    // The call is counted before it may be refused, so after a stop at call 3 the counter reads 4.
    if (s->calls++ == s->fail_at) return -1;
    if (at % s->blksize != 0 || n <= 0 || n % s->blksize != 0) s->whole = false;
    // Looks at block 0 before this put is recorded: if it has been put already, something is now
    // following the control record.
    if (!s->puts.empty() && s->puts[0] > 0) s->control_last = false;
    const auto end = static_cast<size_t>(at + n);
    // Puts may land anywhere in the file, so the buffer grows to the furthest end seen, with zeros
    // in between.
    if (s->bytes.size() < end) {
      s->bytes.resize(end);
      s->puts.resize(end / static_cast<size_t>(s->blksize));
    }
    s->bytes.replace(static_cast<size_t>(at), static_cast<size_t>(n),
                     reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    // Adds one to each block covered. With 64-byte blocks, a put of 192 bytes at 128 counts for
    // blocks 2, 3 and 4.
    for (int64_t k = at / s->blksize; k < (at + n) / s->blksize; ++k) s->puts[k] += 1;
    return 1;
  }
  bool each_block_once() const {
    return std::all_of(puts.begin(), puts.end(), [](int n) { return n == 1; });
  }
};

// The pairs of a list, walk after walk, each key in a buffer of the source's that the next call
// overwrites. It can fail or give another item at one pair of one walk.
struct listed {
  explicit listed(const std::vector<tb_pair>* p) : pairs(p) {}
  // Borrowed, not copied: the list must outlive the walks.
  const std::vector<tb_pair>* pairs;
  size_t next = 0;
  int walk = 0;
  std::string key;
  int bad_walk = 0;  // the walk (1, 2) that goes wrong at pair bad_at; 0 none
  size_t bad_at = 0;
  bool fail = true;  // -1 there, else one more to the item
  // Returns 1 with a pair, 0 at the end and -1 on failure. A nonzero restart goes back to the
  // first pair and starts the next walk, so walks are numbered from 1 and a bad_walk of 0 matches
  // none of them.
  static int16_t take(void* ctx, int16_t restart, cb_pair* p) {
    auto* s = static_cast<listed*>(ctx);
    if (restart) {
      s->next = 0;
      s->walk += 1;
    }
    // cb_error is set here so that the tests can check that the source's own error code survives
    // the builder's return.
    if (s->walk == s->bad_walk && s->next == s->bad_at && s->fail) {
      cb_error = CB_ERR_GET;
      return -1;
    }
    if (s->next == s->pairs->size()) return 0;
    const tb_pair& t = (*s->pairs)[s->next];
    // Overwriting one buffer on each call exposes a builder that keeps the pointer instead of
    // copying the key it still needs.
    s->key = t.key;
    // Has to be worked out before next moves on, or it would be tested against the wrong pair.
    const bool bump = s->walk == s->bad_walk && s->next == s->bad_at;
    s->next += 1;
    *p = cb_pair{s->key.data(), static_cast<int16_t>(s->key.size()), t.item + (bump ? 1 : 0)};
    return 1;
  }
};

std::vector<tb_pair> in_pair_order(std::vector<tb_pair> v) {
  std::stable_sort(v.begin(), v.end(), [](const tb_pair& x, const tb_pair& y) {
    const int16_t r = cb_compare(x.key.data(), static_cast<int16_t>(x.key.size()), y.key.data(),
                                 static_cast<int16_t>(y.key.size()));
    return r != 0 ? r < 0 : x.item < y.item;
  });
  return v;
}

// Keys of up to maxkey bytes over a few letters in both cases (so that many compare equal),
// the empty key among them, none twice with one item.
std::vector<tb_pair> random_pairs(int n, int maxkey, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  // About one key for every four pairs, so keys repeat and runs of equal keys form.
  for (int i = 0; i < 1 + n / 4; ++i) {
    // A quarter of the keys get the full length, so the limit is reached often; the rest are
    // spread from 0 to maxkey.
    std::string k(rng() % 4 == 0 ? static_cast<size_t>(maxkey) : rng() % (maxkey + 1), 'a');
    for (char& c : k) c = "aAbBz"[rng() % 5];
    keys.push_back(k);
  }
  std::set<std::pair<std::string, int32_t>> seen;
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    std::string key = keys[rng() % keys.size()];
    const auto item = static_cast<int32_t>(rng() % 2000) - 1000;
    // Duplicates are judged on the folded key, as the builders do: "Ab" and "aB" with one item
    // would be refused. z needs no folding because the capital is not among the letters. Dropped
    // repeats mean the result can be shorter than n.
    std::string folded = key;
    for (char& c : folded) c = c == 'A' ? 'a' : c == 'B' ? 'b' : c;
    if (seen.insert({folded, item}).second) v.push_back({key, item});
  }
  return v;
}

// Both builders on the same pairs: cbbuild's image, and whether cbbuildsorted put the same bytes,
// each block once, in whole blocks, the control record last, with the same depth.
void expect_same_build(const std::vector<tb_pair>& pairs, const tb_options& opt,
                       const std::string& what) {
  std::vector<uint8_t> image;
  std::string err;
  const int depth = tb_image(pairs, opt, &image, &err);
  // Ends this helper only; the caller goes on and has to look for the failure itself.
  ASSERT_GE(depth, 0) << what << ": " << err;
  // tb_image accepts the pairs in any order, but cbbuildsorted refuses a source that is not in
  // order.
  const std::vector<tb_pair> sorted = in_pair_order(pairs);
  listed src{&sorted};
  placed out{opt.blksize};
  const cb_build_options o{opt.blksize, opt.fill_percent, opt.max_entries, opt.free_blocks,
                           opt.shuffle_seed};
  cb_build_fault fault{};
  EXPECT_EQ(cbbuildsorted(listed::take, &src, &o, placed::put, &out, &fault), depth)
      << what << ": " << (fault.text ? fault.text : "");
  // The source is walked exactly twice, even with no pairs: the first walk does the checking, and
  // blocks are put in the second.
  EXPECT_EQ(src.walk, 2) << what;
  // Comparing inside EXPECT_TRUE keeps whole images out of the failure message; the sizes are
  // printed instead.
  EXPECT_TRUE(out.bytes == std::string(image.begin(), image.end()))
      << what << ": " << out.bytes.size() << " bytes against " << image.size();
  // Equal bytes would not reveal a block that was written twice, so the counts are checked
  // separately.
  EXPECT_TRUE(out.each_block_once()) << what;
  EXPECT_TRUE(out.whole) << what;
  EXPECT_TRUE(out.control_last) << what;
}

TEST(CbBuildSorted, MakesTheBytesOfTheArrayBuildForEveryShape) {
  struct shape {
    const char* what;
    tb_options opt;
    int pairs;
    // Must not exceed blksize - 28, or both builders would refuse the pairs: 4 at 32, 36 at 64,
    // 228 at 256, 31972 at 32000.
    int maxkey;
  };
  const shape shapes[] = {
      {"no pairs", {512, 100, 0, 0, 0}, 0, 4},
      {"no pairs, shuffled free blocks", {64, 100, 0, 3, 9}, 0, 4},
      {"one pair", {32, 100, 0, 0, 0}, 1, 4},
      {"the smallest blocks, a deep tree", {32, 100, 0, 0, 0}, 600, 4},
      {"half full, free blocks, shuffled", {64, 50, 0, 5, 7}, 800, 36},
      {"three entries a node", {128, 100, 3, 0, 0}, 400, 20},
      {"one entry a node", {100, 100, 1, 2, 0}, 70, 20},
      {"fill 1%: one entry a node", {512, 1, 0, 0, 0}, 300, 30},
      {"pack's shape", {512, 100, 0, 0, 0}, 6000, 30},
      {"keys as long as a key may be", {256, 100, 0, 0, 0}, 300, 228},
      {"large blocks, shuffled", {4096, 70, 0, 2, 11}, 4000, 200},
      {"the largest blocks, long keys", {32000, 100, 0, 1, 0}, 120, 31972},
  };
  for (const shape& sh : shapes) {
    // The number of pairs doubles as the seed, so each shape gets the same pairs on every run.
    expect_same_build(random_pairs(sh.pairs, sh.maxkey, static_cast<uint32_t>(sh.pairs)), sh.opt,
                      sh.what);
  }
  // Every key the same but for case: one text for the whole node.
  std::vector<tb_pair> same;
  // The items rise with i, so the list is in pair order although the case alternates. Equal bytes
  // also require both builders to store the same spelling of the shared key.
  for (int32_t i = 0; i < 500; ++i) same.push_back({i % 2 ? "KeY" : "kEy", i});
  expect_same_build(same, tb_options{}, "one key in both cases");
  expect_same_build(varied_pairs(300), tb_options{.blksize = 128, .max_entries = 3}, "varied");
}

// Random shapes: block sizes from 32 to 32000, fill, entry limits, free blocks, shuffling. A
// few hundred by default, thousands with TOLLACK_LONG.
TEST(CbBuildSorted, MakesTheBytesOfTheArrayBuildOnRandomShapes) {
  std::mt19937 rng(2027);
  const int cases = long_tests() ? 3000 : 150;
  for (int c = 0; c < cases; ++c) {
    tb_options opt;
    const uint32_t size = rng() % 10;
    // Weighted towards small blocks: four in ten have 32 to 121 bytes, four have 122 to 2021, and
    // two have 2048 to 31999.
    opt.blksize = static_cast<int16_t>(size < 4   ? 32 + rng() % 90
                                       : size < 8 ? 122 + rng() % 1900
                                                  : 2048 + rng() % 29952);
    opt.fill_percent = rng() % 3 == 0 ? static_cast<int>(1 + rng() % 100) : 100;
    opt.max_entries = rng() % 3 == 0 ? static_cast<int>(1 + rng() % 20) : 0;
    opt.free_blocks = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 30) : 0;
    // The 1 + keeps a drawn seed away from 0, which would mean no shuffling.
    opt.shuffle_seed = rng() % 3 == 0 ? 1 + rng() % 100000 : 0;
    // One case in four allows keys right up to the limit; the others stop at 40, or lower where
    // the block is too small, such as 4 at blksize 32.
    const int maxkey = rng() % 4 == 0 ? opt.blksize - 28 : std::min(opt.blksize - 28, 40);
    // Files of a few megabytes at most: a node may hold a single pair.
    const int most = opt.max_entries > 0 || opt.fill_percent < 100 ? 2000000 / opt.blksize : 2000;
    // With one pair to a node, 20000-byte blocks allow 100 pairs, about two megabytes of leaves.
    // The + 1 lets the maximum itself be drawn.
    const int n = static_cast<int>(rng() % static_cast<uint32_t>(std::min(most, 2000) + 1));
    expect_same_build(random_pairs(n, maxkey, rng()), opt,
                      "case " + std::to_string(c) + ": blksize " + std::to_string(opt.blksize) +
                          ", fill " + std::to_string(opt.fill_percent) + ", at most " +
                          std::to_string(opt.max_entries) + ", free " +
                          std::to_string(opt.free_blocks) + ", seed " +
                          std::to_string(opt.shuffle_seed) + ", " + std::to_string(n) + " pairs");
    // Stops at the first failing case, whose description is in the message, rather than repeating
    // failures through thousands more.
    if (HasFailure()) return;
  }
}

// A refusal comes in the first walk, before anything is put, naming the pair by its place in the
// walk and the one before; a source that fails or changes, or a put that fails, stops the build.
TEST(CbBuildSorted, RefusesPairsOutOfOrderAndStopsWhenTheSourceOrThePutFails) {
  const cb_build_options opt{64, 100, 0, 0, 0};
  struct refusal {
    const char* what;
    std::vector<tb_pair> pairs;
    const char* text;
    int16_t error;
    // Positions in the walk, counted from 0. For order and duplicate refusals twin is the pair
    // just before; it is -1 when the key alone is at fault.
    int32_t pair, twin;
  };
  const refusal refusals[] = {
      {"keys out of order",
       {{"a", 1}, {"c", 2}, {"b", 3}},
       "pairs out of order",
       CB_ERR_CREATE,
       2,
       1},
      {"items out of order", {{"a", 2}, {"A", 1}}, "pairs out of order", CB_ERR_CREATE, 1, 0},
      {"a pair twice", {{"a", 1}, {"b", 1}, {"B", 1}}, "duplicate pair", CB_ERR_DUP_PAIR, 2, 1},
      {"a key too long",
       {{"a", 1}, {std::string(37, 'k'), 2}},
       "key longer than blksize - 28",
       CB_ERR_CREATE,
       1,
       -1},
  };
  for (const refusal& r : refusals) {
    listed src{&r.pairs};
    placed out{64};
    cb_build_fault fault{};
    EXPECT_EQ(cbbuildsorted(listed::take, &src, &opt, placed::put, &out, &fault), -1) << r.what;
    EXPECT_EQ(std::string(fault.text ? fault.text : ""), r.text) << r.what;
    EXPECT_EQ(cb_error, r.error) << r.what;
    EXPECT_EQ(fault.pair, r.pair) << r.what;
    EXPECT_EQ(fault.twin, r.twin) << r.what;
    EXPECT_EQ(out.calls, 0u) << r.what;
    EXPECT_EQ(src.walk, 1) << r.what;
  }

  const std::vector<tb_pair> pairs = distinct_pairs(200);
  struct stop {
    const char* what;
    int bad_walk;
    // Counted from 0, so 199 is the last of the 200 pairs. Adding one to its item keeps the walk
    // in order, so only a comparison with the first walk can notice the change.
    size_t bad_at;
    bool fail;
    size_t put_fails;
    const char* text;
    int16_t error;
  };
  const stop stops[] = {
      {"the source fails in the first walk", 1, 50, true, SIZE_MAX, "the source failed",
       CB_ERR_GET},
      {"the source fails in the second walk", 2, 150, true, SIZE_MAX, "the source failed",
       CB_ERR_GET},
      {"the second walk gives another item", 2, 199, false, SIZE_MAX,
       "the source gave other pairs the second time", CB_ERR_CREATE},
      {"the first put fails", 0, 0, true, 0, "cannot write the index", CB_ERR_PUT},
      {"a later put fails", 0, 0, true, 3, "cannot write the index", CB_ERR_PUT},
  };
  // 40 bytes leave 24 after the header: one 14-byte pair in a leaf, one 18-byte entry in a branch.
  // The 200 pairs thus make 200 leaves under branches of two children.
  const cb_build_options small{40, 100, 0, 0, 0};  // a level for every halving: many puts
  for (const stop& s : stops) {
    listed src{&pairs};
    src.bad_walk = s.bad_walk;
    src.bad_at = s.bad_at;
    src.fail = s.fail;
    placed out{40};
    out.fail_at = s.put_fails;
    cb_build_fault fault{};
    EXPECT_EQ(cbbuildsorted(listed::take, &src, &small, placed::put, &out, &fault), -1) << s.what;
    EXPECT_EQ(std::string(fault.text ? fault.text : ""), s.text) << s.what;
    EXPECT_EQ(cb_error, s.error) << s.what;
    if (s.bad_walk == 1) {
      EXPECT_EQ(out.calls, 0u) << s.what;
      EXPECT_EQ(fault.pair, 50) << s.what;
    }
    if (s.put_fails != SIZE_MAX) {
      // The refused put must be the last one made; the builder does not try again or carry on.
      EXPECT_EQ(out.calls, s.put_fails + 1) << s.what;
    }
    // The control record is written last, so a build that stopped must not have put it, whatever
    // other blocks are already out.
    EXPECT_TRUE(out.puts.empty() || out.puts[0] == 0) << s.what << ": the control record was put";
  }
  // A second walk with a pair more.
  std::vector<tb_pair> fewer(pairs.begin(), pairs.end() - 1);
  struct growing {
    const std::vector<tb_pair>* first;
    const std::vector<tb_pair>* then;
    // Has no list until the first restart supplies one, so the walk must begin with a restart.
    listed now{nullptr};
    static int16_t take(void* ctx, int16_t restart, cb_pair* p) {
      auto* g = static_cast<growing*>(ctx);
      // The list is chosen before listed::take counts the walk: walk is still 0 at the first
      // restart, which gives 199 pairs, and later restarts give 200. The added pair sorts last, so
      // order alone cannot reveal it.
      if (restart) g->now.pairs = g->now.walk == 0 ? g->first : g->then;
      return listed::take(&g->now, restart, p);
    }
  } grows{&fewer, &pairs};
  placed out{40};
  cb_build_fault fault{};
  EXPECT_EQ(cbbuildsorted(growing::take, &grows, &small, placed::put, &out, &fault), -1);
  EXPECT_EQ(std::string(fault.text ? fault.text : ""),
            "the source gave other pairs the second time");
  // A missing source, a missing put and missing options must each be turned down with -1.
  EXPECT_EQ(cbbuildsorted(nullptr, &grows, &small, placed::put, &out, &fault), -1);
  EXPECT_EQ(cbbuildsorted(growing::take, &grows, &small, nullptr, &out, &fault), -1);
  EXPECT_EQ(cbbuildsorted(growing::take, &grows, nullptr, placed::put, &out, &fault), -1);
  // 16 bytes would hold a node's header and nothing more.
  const cb_build_options bad{16, 100, 0, 0, 0};
  EXPECT_EQ(cbbuildsorted(growing::take, &grows, &bad, placed::put, &out, &fault), -1);
  EXPECT_EQ(cb_error, CB_ERR_BLKSIZE);
}

}  // namespace
