// Random bytes of node headers and entries overwritten in built files: the cursor walk, the
// low-path walk, descents by cb_subtree and the one-field readers must each end, with success or
// an error, never with a crash, a read out of bounds (the sanitizers watch) or an endless walk.
#include <cstring>
#include <random>

#include "tests/index/tree_fixture.h"

namespace {

class NodeDamage : public library_test {};

void walk_everything(cb_handle* h, int32_t lastblk, int16_t blksize, int16_t depth) {
  // A sound walk cannot return more pairs than the blocks could hold.
  const int64_t most = int64_t{lastblk} * (blksize / 8) + 1;
  auto [r, steps] = walk_reading_keys(h, most + 1);
  EXPECT_LE(steps, most) << "walk did not end";
  if (r == -1) {
    EXPECT_TRUE(cb_error == CB_ERR_CORRUPT || cb_error == CB_ERR_CURSOR) << cb_error;
  } else {
    EXPECT_EQ(r, -3);
  }

  int32_t leaf = 0;
  const int32_t root = h->index->control.root;
  if (cb_lowleaf(h, root, &leaf) == -1) {
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  }
  for (const char* key : {"", "a", "m", "zzzz"}) {
    const cb_entry e{key, static_cast<int16_t>(std::strlen(key)), 0, 1, 0};
    int32_t b = root;
    for (int level = 0; level <= depth + 1; ++level) {
      int32_t lowpath = 0;
      if (cb_lowpath(h, b, &lowpath) != 1 || lowpath == -1) break;
      int16_t pos = 0;
      b = cb_subtree(h, &e, b, &pos);
      if (b == -1) break;
    }
  }
  for (int32_t b = 0; b <= lastblk + 1; ++b) {
    int32_t v = 0;
    int16_t c = 0;
    cb_rightsib(h, b, &v);
    cb_keycount(h, b, &c);
  }
}

TEST_F(NodeDamage, WalksEndOnRandomlyDamagedNodes) {
  const int rounds = long_tests() ? 3000 : 250;
  std::mt19937 rng(20261222);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tree_file f;
    const int16_t blksize = round % 2 ? 64 : 128;
    tb_options opt;
    opt.blksize = blksize;
    opt.max_entries = static_cast<int>(rng() % 4);
    opt.free_blocks = static_cast<int32_t>(rng() % 3);
    opt.shuffle_seed = rng() % 5;
    const int depth = f.build(mixed_pairs(10 + static_cast<int>(rng() % 60), 20, rng()), opt);
    const int hits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < hits; ++k) {
      const int32_t b = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(f.lastblk()));
      if (rng() % 2) {
        // A block number of this file (or just outside it) as a link, low path or child.
        const int32_t links[] = {0, 4, 8, 16 + 8, 16 + 12 + 8};
        const int32_t v = static_cast<int32_t>(rng() % static_cast<uint32_t>(f.lastblk() + 2));
        le_put32(f.block(b) + links[rng() % 5], static_cast<uint32_t>(v));
      } else {
        // Any byte, mostly in the header and the first entries.
        const uint32_t span = rng() % 2 ? 40u : static_cast<uint32_t>(blksize);
        f.block(b)[rng() % span] = static_cast<uint8_t>(rng());
      }
    }
    f.save();
    cb_handle* h = cbopen(f.path().c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    walk_everything(h, f.lastblk(), blksize, static_cast<int16_t>(depth));
    EXPECT_EQ(cbclose(h), 1);
    if (HasFailure()) return;
  }
}

// Nodes are checked once while they stay unchanged; that trust must end with the file's close. A
// leaf damaged on disk between two opens is caught by the walk after the second.
TEST_F(NodeDamage, DamageBetweenTwoOpensIsCaught) {
  tree_file f;
  build_letters(f, 0);
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(walk_reading_keys(h, 100).first, -3);  // every leaf checked, none changed
  ASSERT_EQ(cbclose(h), 1);

  const int32_t leaf = f.leaves()[3];
  le_put16(f.block(leaf) + 14, static_cast<uint16_t>(f.blksize() + 7));  // keystart past the end
  f.save();
  h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(walk_reading_keys(h, 100).first, -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  cbclose(h);
}

}  // namespace
