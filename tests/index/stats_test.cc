// cbstats: the shape of built trees, the pins it holds, and damaged control fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

std::string build(const TempDir& dir, int32_t n, const tb_options& opt) {
  std::vector<tb_pair> pairs;
  // The keys repeat after 1000 pairs: items 0, 1000 and 2000 all have "k0". The tree of 3000 pairs
  // thus holds equal keys told apart by their items.
  for (int32_t i = 0; i < n; ++i) pairs.push_back({"k" + std::to_string(i * 37 % 1000), i});
  std::string error;
  const std::string path = dir.file("a.idx");
  EXPECT_GE(tb_build(path, pairs, opt, &error), 0) << error;
  return path;
}

// Opens path with a pool of the smallest size, runs cbstats, and closes again; -2 when the file
// does not open.
int16_t stats_of(const std::string& path, int16_t blksize, cb_stats* s, int16_t* peak) {
  // The pool is made anew for each call because its block size must suit the file. Each way out
  // ends with cbexit.
  EXPECT_EQ(cbinit(4, blksize), 1);
  cb_handle* h = cbopen(path.c_str(), nullptr);
  if (!h) {
    cbexit();
    return -2;
  }
  // The peak is reset after the open, so that it shows only the blocks cbstats holds at once.
  lru_resetpeak(cb_pool_ptr);
  const int16_t r = cbstats(h, s);
  *peak = cb_pool_ptr->peak;
  // cb_error is saved over the close and the exit and put back, so that the caller sees the error
  // of cbstats.
  const int16_t error = cb_error;
  EXPECT_EQ(cbclose(h), 1);
  EXPECT_EQ(cbexit(), 1);
  cb_error = error;
  return r;
}

TEST(TreeStats, CountsEveryLevelAndTheFreeList) {
  struct Case {
    int16_t blksize;
    int32_t pairs;
    int max_entries;
    int32_t free_blocks;
    uint32_t shuffle;
  };
  const Case cases[] = {
      {512, 1, 0, 0, 0},
      {64, 200, 0, 5, 3},
      {128, 500, 3, 2, 9},
      {512, 3000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tb_options opt;
    opt.blksize = c.blksize;
    opt.max_entries = c.max_entries;
    opt.free_blocks = c.free_blocks;
    opt.shuffle_seed = c.shuffle;
    const std::string path = build(dir, c.pairs, opt);
    cb_stats s;
    int16_t peak = 0;
    ASSERT_EQ(stats_of(path, c.blksize, &s, &peak), 1) << cb_error;
    // At most two blocks are held at once, however deep the tree is.
    EXPECT_LE(peak, 2);
    EXPECT_EQ(s.blksize, c.blksize);
    EXPECT_EQ(s.pairs, c.pairs);
    EXPECT_EQ(s.freeblocks, c.free_blocks);
    // Level 0 is the root. Going down, a level has at least as many nodes as the one above, since
    // a branch has at least one child.
    EXPECT_EQ(s.nodes[0], 1);
    int32_t nodes = 0;
    for (int16_t i = 0; i < s.depth; ++i) {
      if (i > 0) {
        EXPECT_GE(s.nodes[i], s.nodes[i - 1]);
      }
      nodes += s.nodes[i];
    }
    EXPECT_EQ(int64_t{s.fileblocks} * c.blksize, static_cast<int64_t>(read_file(path).size()));
    // The 1 is the control block. A single pair gives one leaf that is also the root: 1 + 1 + 0 =
    // 2 blocks.
    EXPECT_EQ(1 + nodes + s.freeblocks, s.fileblocks);  // every block in the tree or free
    EXPECT_GT(s.leaffill, 0);
    EXPECT_LE(s.leaffill, 1000);
    // A tree of one level has no branch, so its branch fill must be 0; with more levels it must be
    // above 0.
    EXPECT_EQ(s.branchfill > 0, s.depth > 1);
  }
}

TEST(TreeStats, EmptyTree) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(tb_empty(dir.file("e.idx"), 512, &error), 0) << error;
  cb_stats s;
  int16_t peak = 0;
  ASSERT_EQ(stats_of(dir.file("e.idx"), 512, &s, &peak), 1);
  // An empty tree has no root and no leaf: the file is the control block alone, and the fill is 0
  // with nothing to divide by.
  EXPECT_EQ(s.depth, 0);
  EXPECT_EQ(s.pairs, 0);
  EXPECT_EQ(s.fileblocks, 1);
  EXPECT_EQ(s.leaffill, 0);
}

// Rewrites a 32-bit (or 16-bit) control field and the parity, so that the file opens.
void set_control(const std::string& path, int offset, int32_t v, bool wide) {
  std::string all = read_file(path);
  auto* b = reinterpret_cast<uint8_t*>(all.data());
  if (wide) {
    le_put32(b + offset, static_cast<uint32_t>(v));
  } else {
    le_put16(b + offset, static_cast<uint16_t>(v));
  }
  uint16_t parity = 0;
  // The parity is the exclusive or of the twelve 16-bit words in bytes 0 to 23 and is kept at byte
  // 24. With the old parity the record would be refused for that, and the changed field would not
  // be tested.
  for (int i = 0; i < 12; ++i) parity ^= le_get16(b + 2 * i);
  le_put16(b + 24, parity);
  write_file(path, all);
}

// A control record that disagrees with the tree is refused at open or by cbstats with error 20.
TEST(TreeStats, DamagedControlFieldsAreRefused) {
  constexpr int32_t LASTLEAF = -100;  // stands for the file's own lastleaf
  struct Case {
    const char* what;
    int offset;
    int32_t value;
    bool wide;
  };
  // 60 pairs at four to a leaf make 15 leaves, three branches with up to five children each and a
  // root, so the true depth is 3 and the rows with 4 and 2 miss it by one.
  const Case cases[] = {
      {"depth one too many", 22, 4, false},
      {"depth one too few", 22, 2, false},
      {"depth negative", 22, -1, false},
      {"depth beyond the levels counted", 22, 200, false},
      {"root beyond lastblk", 2, 5000, true},
      {"lastblk short of the tree", 6, 3, true},
      {"free list into the tree", 18, 1, true},
      {"firstleaf names the last leaf", 10, LASTLEAF, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tb_options opt;
    opt.blksize = 128;
    opt.max_entries = 4;
    opt.free_blocks = 2;
    const std::string path = build(dir, 60, opt);
    const int32_t lastleaf =
        le_get32s(reinterpret_cast<const uint8_t*>(read_file(path).data()) + 14);
    set_control(path, c.offset, c.value == LASTLEAF ? lastleaf : c.value, c.wide);
    cb_stats s;
    int16_t peak = 0;
    const int16_t r = stats_of(path, 128, &s, &peak);
    // A file refused at the open already counts as refused. The checks below are for the damage
    // that only cbstats can find.
    if (r == -2) continue;
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT) << c.what;
    EXPECT_LE(peak, 2) << c.what;
  }
}

TEST(TreeStats, AFreeListLoopEnds) {
  TempDir dir;
  tb_options opt;
  opt.blksize = 64;
  opt.free_blocks = 3;
  const std::string path = build(dir, 20, opt);
  std::string all = read_file(path);
  const int32_t head = le_get32s(reinterpret_cast<const uint8_t*>(all.data()) + 18);
  ASSERT_GT(head, 0);
  // A free block keeps the number of the next one at byte 4. Here the first names itself, so a
  // count that only followed the links would not end; cbstats must stop with an error instead.
  le_put32(reinterpret_cast<uint8_t*>(all.data()) + head * 64 + 4, static_cast<uint32_t>(head));
  write_file(path, all);
  cb_stats s;
  int16_t peak = 0;
  EXPECT_EQ(stats_of(path, 64, &s, &peak), -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
}

}  // namespace
