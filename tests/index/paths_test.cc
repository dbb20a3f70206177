// Tree-path steps over built files: routing a pair through a branch, the low-path comparison and
// leaf, the one-field readers and patchers, a new low path in a branch, failed reads, and
// damaged files on which the walks stop with error 20.
#include <cstring>

#include "tests/index/tree_fixture.h"

namespace {

// The tests share one way to open a built file. A test builds a small tree with tree_file, opens
// it through the library and sets the results of the cb_ calls against f.block(), which gives the
// blocks as tree_file holds them in memory. Changes made through the handle do not show there.
class Paths : public library_test {
 protected:
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. A failed open therefore hands nullptr on to the caller.
  cb_handle* open(tree_file& f) {
    cb_handle* h = cbopen(f.path().c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    return h;
  }
};

// The key must outlive the entry: a literal or a string that stays.
cb_entry probe(const char* key, int32_t item) {
  // The length comes from strlen, so a key with a zero byte inside would be cut there. The last
  // field is the child, left 0 because these entries are only compared.
  cb_entry e{key, static_cast<int16_t>(std::strlen(key)), item, 1, 0};
  return e;
}

// Three leaves under one root whose separators share a key: ("k", 5) and ("k", 20).
std::vector<tb_pair> routed_pairs() {
  // With two pairs to a leaf they fall as a1 b2, then k5 k9, then K20 z1. Letter case does not
  // count in the order, so "K" 20 follows "k" 9 by its item alone.
  return {{"a", 1}, {"b", 2}, {"k", 5}, {"k", 9}, {"K", 20}, {"z", 1}};
}

// A pair goes to the child of the last entry that is not above it, and pos names that entry; below
// entry 0 it goes to the low path with pos -1. The separators share a key, so the item has to
// decide between them.
TEST_F(Paths, SubtreeRoutesByKeyThenItem) {
  tree_file f;
  tb_options opt;
  opt.max_entries = 2;
  ASSERT_EQ(f.build(routed_pairs(), opt), 2);
  const int32_t root = f.root();
  const int32_t low = cb_node_lowpath(f.block(root));
  const int32_t c0 = cb_ent_child(f.block(root), 0);
  const int32_t c1 = cb_ent_child(f.block(root), 1);
  cb_handle* h = open(f);
  struct Case {
    std::string key;
    int32_t item;
    int32_t child;
    int16_t pos;
  };
  // With separators ("k", 5) and ("k", 20), item 4 is below both and takes the low path, 5 and 19
  // take entry 0, 20 and 21 take entry 1. A pair equal to a separator belongs to that separator's
  // child, and "K" 7 shows that case is ignored.
  const std::vector<Case> cases = {
      {"", 0, low, -1}, {"a", 0, low, -1}, {"k", 4, low, -1}, {"k", 5, c0, 0},  {"K", 7, c0, 0},
      {"k", 19, c0, 0}, {"k", 20, c1, 1},  {"k", 21, c1, 1},  {"zz", 0, c1, 1},
  };
  for (const Case& c : cases) {
    const cb_entry e = probe(c.key.c_str(), c.item);
    // No route gives -9, so a call that left pos unwritten would be seen.
    int16_t pos = -9;
    EXPECT_EQ(cb_subtree(h, &e, root, &pos), c.child) << c.key << "," << c.item;
    EXPECT_EQ(pos, c.pos) << c.key << "," << c.item;
  }
  // A branch with only its low path routes everything there.
  uint8_t* n = lru_get(h->index->blockfile, root);
  ASSERT_NE(n, nullptr);
  // The count is changed in the pool's copy, which cb_subtree reads through the same handle. The
  // block stays held through the loop so that the changed copy is the one used.
  cb_set_count(n, 0);
  for (const Case& c : cases) {
    const cb_entry e = probe(c.key.c_str(), c.item);
    int16_t pos = -9;
    EXPECT_EQ(cb_subtree(h, &e, root, &pos), low);
    EXPECT_EQ(pos, -1);
  }
  // The built count goes back before the block is released, so the handle closes on the tree it
  // opened.
  cb_set_count(n, 2);
  ASSERT_EQ(lru_release(h->index->blockfile, n), 1);
  EXPECT_EQ(cbclose(h), 1);
}

// Two pairs to a leaf give eight leaves; a branch with two entries and a low path has three
// children, so there are three branches and a root, which makes the depth of 3 that the read
// counts rely on.
TEST_F(Paths, LowCompareAndLowLeaf) {
  tree_file f;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 16; ++i) pairs.push_back({std::string(1, static_cast<char>('c' + i)), i});
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 2;
  opt.shuffle_seed = 11;
  ASSERT_EQ(f.build(pairs, opt), 3);
  cb_handle* h = open(f);
  const int32_t root = f.root();
  const int32_t first = f.firstleaf();
  // The leaf at the end of a low path: from the root three blocks are read, from a leaf one.
  static int reads;
  // The lambda captures nothing and can reach the counter only because it is static. A static also
  // keeps its value if the test is run again in the same process, hence the explicit reset below.
  auto count_reads = [](plat_op op, void*) {
    if (op == PLAT_READ) ++reads;
    return PLAT_PROCEED;
  };
  int32_t leaf = 0;
  reads = 0;
  // The hook goes in after the open, so the reads of cbopen are not counted. The three reads
  // expected are the root, the branch on its low path and the leaf.
  plat_set_hook(count_reads, nullptr);
  ASSERT_EQ(cb_lowleaf(h, root, &leaf), 1);
  EXPECT_EQ(leaf, first);
  EXPECT_EQ(reads, 3);
  const int32_t other = f.leaves()[5];
  // A leaf has no low path to follow, so the walk ends where it began and gives back the same
  // number.
  ASSERT_EQ(cb_lowleaf(h, other, &leaf), 1);
  EXPECT_EQ(leaf, other);
  // From the root's entry 0 child: the leftmost leaf below that child.
  const int32_t mid = cb_ent_child(f.block(root), 0);
  ASSERT_EQ(cb_lowleaf(h, mid, &leaf), 1);
  // In a tree of depth 3 the root's children are the lowest branches, so mid's low path is already
  // a leaf.
  EXPECT_EQ(leaf, cb_node_lowpath(f.block(mid)));
  plat_set_hook(nullptr, nullptr);
  // A walk longer than the tree is deep is a loop.
  h->index->control.depth = 2;
  EXPECT_EQ(cb_lowleaf(h, root, &leaf), -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  EXPECT_EQ(cb_context, CBC_LOWLEAF);
  ASSERT_EQ(cb_lowleaf(h, mid, &leaf), 1);
  h->index->control.depth = 3;

  uint8_t* n = lru_get(h->index->blockfile, root);
  ASSERT_NE(n, nullptr);
  // The sign is that of the entry against the lowest pair of the tree, ("c", 0). Equal keys are
  // settled by the item, so ("c", -1) gives -1 and ("c", 1) gives 1; a greater key wins whatever
  // the item, so ("d", -5) gives 1.
  const std::vector<std::pair<cb_entry, int16_t>> cases = {{probe("c", -1), -1},
                                                           {probe("C", 0), 0},
                                                           {probe("c", 1), 1},
                                                           {probe("", 0), -1},
                                                           {probe("d", -5), 1}};
  for (const auto& [e, want] : cases) {
    int16_t cmp = 9;
    ASSERT_EQ(cb_lowcompare(h, &e, n, &cmp), 1);
    EXPECT_EQ(cmp, want) << e.key << "," << e.item;
  }
  ASSERT_EQ(lru_release(h->index->blockfile, n), 1);
  // A branch without a low path compares below everything, reading nothing.
  std::vector<uint8_t> childless(64, 0);
  cb_initbranch(childless.data(), 999999, 0, 0, 64);
  int16_t cmp = 9;
  // "zzz" is above the keys built here, so a -1 for it can only be the fixed answer for a
  // childless branch and not the result of a comparison.
  const cb_entry e = probe("zzz", 0);
  ASSERT_EQ(cb_lowcompare(h, &e, childless.data(), &cmp), 1);
  EXPECT_EQ(cmp, -1);
  EXPECT_EQ(cbclose(h), 1);
}

TEST_F(Paths, ReadersAndPatchers) {
  tree_file f;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 9; ++i) pairs.push_back({"p" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 2;
  opt.free_blocks = 2;
  opt.shuffle_seed = 5;
  f.build(pairs, opt);
  const std::vector<int32_t> leaves = f.leaves();
  const int32_t root = f.root();
  const int32_t freeb = f.free_block();
  cb_handle* h = open(f);
  // The loop takes in leaves, branches and free blocks alike: the readers give the field as it
  // stands and do not ask what kind of block it is in.
  for (int32_t b = 1; b <= f.lastblk(); ++b) {
    int32_t v = 7;
    int16_t c = 7;
    ASSERT_EQ(cb_lowpath(h, b, &v), 1);
    EXPECT_EQ(v, cb_node_lowpath(f.block(b)));
    ASSERT_EQ(cb_rightsib(h, b, &v), 1);
    EXPECT_EQ(v, cb_node_right(f.block(b)));
    ASSERT_EQ(cb_leftsib(h, b, &v), 1);
    EXPECT_EQ(v, cb_node_left(f.block(b)));
    ASSERT_EQ(cb_keycount(h, b, &c), 1);
    EXPECT_EQ(c, cb_node_count(f.block(b)));
  }
  int32_t v = 7;
  // The low path also tells the kind of a block: 0 marks a free block, -1 a leaf, and a number
  // above 0 a branch.
  ASSERT_EQ(cb_lowpath(h, freeb, &v), 1);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(cb_lowpath(h, leaves[0], &v), 1);
  EXPECT_EQ(v, -1);
  ASSERT_EQ(cb_lowpath(h, root, &v), 1);
  EXPECT_GT(v, 0);
  // The patchers change one field and nothing else, on any kind of block.
  ASSERT_EQ(cb_fixright(h, leaves[1], 1234), 1);
  ASSERT_EQ(cb_fixleft(h, freeb, -77), 1);
  ASSERT_EQ(cb_rightsib(h, leaves[1], &v), 1);
  EXPECT_EQ(v, 1234);
  // The file is read directly below, so the patched blocks must first leave the pool.
  ASSERT_EQ(cbflush(h), 1);
  tree_file& before = f;
  const std::string now = read_file(f.path());
  for (int32_t b = 1; b <= f.lastblk(); ++b) {
    std::string want(reinterpret_cast<const char*>(before.block(b)), static_cast<size_t>(64));
    // The right link is the four little-endian bytes at offset 8, the left link those at offset 4.
    // Comparing whole blocks of 64 bytes shows that no byte outside these two links moved.
    if (b == leaves[1]) le_put32(reinterpret_cast<uint8_t*>(want.data()) + 8, 1234);
    if (b == freeb)
      le_put32(reinterpret_cast<uint8_t*>(want.data()) + 4, static_cast<uint32_t>(-77));
    EXPECT_EQ(now.substr(static_cast<size_t>(b) * 64, 64), want) << "block " << b;
  }
  EXPECT_EQ(cbclose(h), 1);
}

// The old low path becomes entry 0, named by the first pair of the leftmost leaf below it.
TEST_F(Paths, NewLowPathInABranchWithOne) {
  tree_file f;
  tb_options opt;
  opt.max_entries = 2;
  ASSERT_EQ(f.build(routed_pairs(), opt), 2);
  const int32_t root = f.root();
  const int32_t low = cb_node_lowpath(f.block(root));
  cb_handle* h = open(f);
  uint8_t* n = lru_get(h->index->blockfile, root);
  ASSERT_NE(n, nullptr);
  // With position -1 only the child of the new entry counts: it becomes the low path. No key is
  // given, because the entry made for the old low path takes its key and item from the tree.
  const cb_entry e{nullptr, 0, 0, 1, 777};
  ASSERT_EQ(cb_entry_insert(h, &e, n, -1), 1);
  EXPECT_EQ(cb_node_lowpath(n), 777);
  ASSERT_EQ(cb_node_count(n), 3);
  EXPECT_EQ(std::string(cb_ent_key(n, 0), static_cast<size_t>(cb_ent_keylen(n, 0))), "a");
  EXPECT_EQ(cb_ent_item(n, 0), 1);
  EXPECT_EQ(cb_ent_child(n, 0), low);
  // Its text went in front of the others: the key area is still back to back.
  EXPECT_EQ(cb_node_keystart(n), 512 - 2);
  EXPECT_EQ(cb_ent_keyoff(n, 0), 510);
  EXPECT_EQ(cb_ent_keyoff(n, 1), 511);
  EXPECT_EQ(cb_ent_keyoff(n, 2), 511);
  // A low path that cannot be followed: the failure of the walk stands.
  cb_set_lowpath(n, 40000);
  EXPECT_EQ(cb_entry_insert(h, &e, n, -1), -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  EXPECT_EQ(cb_context, CBC_LOWLEAF);
  ASSERT_EQ(lru_release(h->index->blockfile, n), 1);
  EXPECT_EQ(cbflush(h), 1);
  EXPECT_EQ(cbclose(h), 1);
}

// A block that cannot be read or does not exist: each step reports with its own context.
TEST_F(Paths, FailuresCarryTheStepsContext) {
  tree_file f;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 12; ++i) pairs.push_back({"q" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 2;
  f.build(pairs, opt);
  const int32_t root = f.root();
  const int32_t last = f.lastblk();
  cb_handle* h = open(f);
  const cb_entry e = probe("q5", 5);
  // One signature for all steps lets a single loop run them. The lambdas capture nothing, so they
  // convert to plain function pointers.
  struct Step {
    const char* name;
    int16_t (*run)(cb_handle*, int32_t, const cb_entry*);
    int16_t context;
  };
  const std::vector<Step> steps = {
      {"subtree",
       [](cb_handle* g, int32_t b, const cb_entry* p) {
         int16_t pos = 0;
         // cb_subtree returns a 32-bit block number. Only its failure is looked at here, and -1
         // stays -1 when narrowed.
         return static_cast<int16_t>(cb_subtree(g, p, b, &pos));
       },
       CBC_SUBTREE},
      {"lowleaf",
       [](cb_handle* g, int32_t b, const cb_entry*) {
         int32_t out = 0;
         return cb_lowleaf(g, b, &out);
       },
       CBC_LOWLEAF},
      {"lowpath",
       [](cb_handle* g, int32_t b, const cb_entry*) {
         int32_t out = 0;
         return cb_lowpath(g, b, &out);
       },
       CBC_LOWPATH},
      {"rightsib",
       [](cb_handle* g, int32_t b, const cb_entry*) {
         int32_t out = 0;
         return cb_rightsib(g, b, &out);
       },
       CBC_RIGHTSIB},
      {"leftsib",
       [](cb_handle* g, int32_t b, const cb_entry*) {
         int32_t out = 0;
         return cb_leftsib(g, b, &out);
       },
       CBC_LEFTSIB},
      {"keycount",
       [](cb_handle* g, int32_t b, const cb_entry*) {
         int16_t out = 0;
         return cb_keycount(g, b, &out);
       },
       CBC_KEYCOUNT},
      {"fixright", [](cb_handle* g, int32_t b, const cb_entry*) { return cb_fixright(g, b, 1); },
       CBC_FIXRIGHT},
      {"fixleft", [](cb_handle* g, int32_t b, const cb_entry*) { return cb_fixleft(g, b, 1); },
       CBC_FIXLEFT},
  };
  auto fail_reads = [](plat_op op, void*) { return op == PLAT_READ ? PLAT_FAIL : PLAT_PROCEED; };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // These are the control block, the first number past the end and a negative number. They are
    // refused as corrupt, while a block that exists but cannot be read gives CB_ERR_GET below.
    for (int32_t bad : {0, last + 1, -3}) {
      EXPECT_EQ(s.run(h, bad, &e), -1) << bad;
      EXPECT_EQ(cb_error, CB_ERR_CORRUPT) << bad;
      EXPECT_EQ(cb_context, s.context) << bad;
    }
    // Nothing of the tree is in the pool after reading four other blocks.
    for (int32_t b = 1; b <= 4; ++b) {
      // A root still in the pool would be served without a read, and the failing hook would not be
      // met.
      int32_t out = 0;
      ASSERT_EQ(cb_lowpath(h, b, &out), 1);
    }
    plat_set_hook(fail_reads, nullptr);
    EXPECT_EQ(s.run(h, root, &e), -1);
    EXPECT_EQ(cb_error, CB_ERR_GET);
    EXPECT_EQ(cb_context, s.context);
    // The hook comes off before the next step, whose own reads of blocks 1 to 4 have to succeed.
    plat_set_hook(nullptr, nullptr);
  }
  EXPECT_EQ(cbclose(h), 1);
}

// Damaged files of depth 3: the low-path walk or a descent by cb_subtree ends in error 20.
TEST_F(Paths, DamagedTreesStopTheWalks) {
  struct Tree {
    // mid0 is the branch on the root's low path and mid1 the child of its entry 0; leaf0 and leaf1
    // are the lowest leaves under each.
    int32_t root, mid0, mid1, leaf0, leaf1, freeb;
  };
  struct Damage {
    const char* name;
    void (*spoil)(tree_file&, const Tree&);
    bool lowleaf;  // else a descent for the pair below
    int16_t context;
  };
  // Each row spoils one field. The context tells which call met it: a child outside the file is
  // refused by cb_subtree itself, while a bad count in mid1 is met first by cb_lowpath, which the
  // descent calls before it routes. A count of -1 passes cb_lowpath and is refused by cb_subtree.
  const std::vector<Damage> table = {
      {"block 0 as a child",
       [](tree_file& f, const Tree& t) { cb_set_child(f.block(t.root), 0, 0); }, false,
       CBC_SUBTREE},
      {"child beyond lastblk",
       [](tree_file& f, const Tree& t) { cb_set_child(f.block(t.root), 0, f.lastblk() + 1); },
       false, CBC_SUBTREE},
      {"low path beyond lastblk",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.mid0), f.lastblk() + 1); }, true,
       CBC_LOWLEAF},
      {"negative low path",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.mid0), -2); }, true, CBC_LOWLEAF},
      {"free block on the low path",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.mid0), t.freeb); }, true,
       CBC_LOWLEAF},
      {"free block as a child",
       [](tree_file& f, const Tree& t) { cb_set_child(f.block(t.root), 0, t.freeb); }, false,
       CBC_SUBTREE},
      {"leaf turned free under a branch",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.leaf0), 0); }, true, CBC_LOWLEAF},
      {"count too large", [](tree_file& f, const Tree& t) { cb_set_count(f.block(t.mid0), 5); },
       true, CBC_LOWLEAF},
      {"empty leaf at the end of the low path",
       [](tree_file& f, const Tree& t) { cb_set_count(f.block(t.leaf0), 0); }, true, CBC_LOWLEAF},
      {"count too large in a branch on the descent",
       [](tree_file& f, const Tree& t) { cb_set_count(f.block(t.mid1), 5); }, false, CBC_LOWPATH},
      {"keyoff + keylen past the block",
       [](tree_file& f, const Tree& t) { cb_set_keyoff(f.block(t.leaf0), 0, 64); }, true,
       CBC_LOWLEAF},
      {"keystart past the block",
       [](tree_file& f, const Tree& t) { cb_set_keystart(f.block(t.root), 65); }, true,
       CBC_LOWLEAF},
      {"low path loop to the root",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.mid0), t.root); }, true,
       CBC_LOWLEAF},
      {"low path to itself",
       [](tree_file& f, const Tree& t) { cb_set_lowpath(f.block(t.mid0), t.mid0); }, true,
       CBC_LOWLEAF},
      {"branch without a low path on the walk",
       [](tree_file& f, const Tree& t) { cb_set_count(f.block(t.mid0), -1); }, true, CBC_LOWLEAF},
      {"branch without a low path on the descent",
       [](tree_file& f, const Tree& t) { cb_set_count(f.block(t.mid1), -1); }, false, CBC_SUBTREE},
  };
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    tree_file f;
    ASSERT_EQ(build_letters(f, 8), 3);
    Tree t;
    t.root = f.root();
    // The block numbers are gathered before the damage, since some rows overwrite the very links
    // they are found by.
    t.mid0 = cb_node_lowpath(f.block(t.root));
    t.mid1 = cb_ent_child(f.block(t.root), 0);
    t.leaf0 = cb_node_lowpath(f.block(t.mid0));
    t.leaf1 = cb_node_lowpath(f.block(t.mid1));
    t.freeb = f.free_block();
    d.spoil(f, t);
    f.save();
    cb_handle* h = open(f);
    // The damage lies outside block 0, so the open does not meet it and the walk has to.
    ASSERT_NE(h, nullptr);
    int16_t r = 0;
    if (d.lowleaf) {
      int32_t leaf = 0;
      r = cb_lowleaf(h, t.root, &leaf);
    } else {
      // Descend towards the first pair of mid1's sub-tree.
      const std::string key(cb_ent_key(f.block(t.root), 0), 1);
      const cb_entry e = probe(key.c_str(), cb_ent_item(f.block(t.root), 0));
      int32_t b = t.root;
      // The bound ends the descent even if the links run in a circle. Reaching a leaf leaves r at
      // 1, which fails the check below.
      for (int level = 0; level < 10; ++level) {
        int32_t lowpath = 0;
        r = cb_lowpath(h, b, &lowpath);
        if (r != 1 || lowpath == -1) break;
        int16_t pos = 0;
        b = cb_subtree(h, &e, b, &pos);
        if (b == -1) {
          r = -1;
          break;
        }
      }
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cb_context, d.context);
    if (!d.lowleaf) {
      // A route through a leaf or a free block is refused as well.
      const cb_entry e = probe("a", 0);
      int16_t pos = 0;
      EXPECT_EQ(cb_subtree(h, &e, t.leaf1, &pos), -1);
      EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
      EXPECT_EQ(cb_subtree(h, &e, t.freeb, &pos), -1);
      EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
      EXPECT_EQ(cb_context, CBC_SUBTREE);
    }
    EXPECT_EQ(cbclose(h), 1);
  }
}

}  // namespace
