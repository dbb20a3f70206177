// Deletion on small fixed trees: refusals, the free list, the root's removal, cursor and mark
// keeping, and the joins of underflow repair at their exact fill boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/index/delete_fixture.h"
#include "tests/index/emptied_tree.h"

namespace {

std::string key_of(char c, size_t len) {
  return std::string(len, c);
}

// Pairs with keys of the given lengths: a distinct first letter run, padded with 'x'.
std::vector<tb_pair> sized(const std::string& prefix, const std::vector<size_t>& lens,
                           int32_t item0) {
  std::vector<tb_pair> v;
  for (size_t i = 0; i < lens.size(); ++i) {
    std::string k = prefix + static_cast<char>('a' + i);
    k.resize(lens[i], 'x');
    v.push_back(tb_pair{k, item0 + static_cast<int32_t>(i)});
  }
  return v;
}

std::vector<tb_pair> concat(std::vector<tb_pair> a, const std::vector<tb_pair>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int16_t del(cb_handle* h, const std::string& key, int32_t item) {
  return cbdelete(h, key.data(), static_cast<int16_t>(key.size()), item);
}

std::vector<std::pair<std::string, int32_t>> pairs_left(cb_handle* h) {
  std::vector<std::pair<std::string, int32_t>> v;
  for (const leaf_pair& p : walk_leaves(h)) v.emplace_back(p.key, p.item);
  return v;
}

void expect_sound(cb_handle* h) {
  const std::vector<std::string> problems = check_tree(h);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

plat_verdict count_reads(plat_op op, void* ctx) {
  if (op == PLAT_READ || op == PLAT_SEEK) *static_cast<int*>(ctx) += 1;
  return PLAT_PROCEED;
}

TEST(Delete, EmptyIndexIsRefusedWithoutReadingABlock) {
  built_index t(512);
  int reads = 0;
  plat_set_hook(count_reads, &reads);
  const int16_t r = del(t.h(), "a", 1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(cb_function, CB_FN_DELETE);
  EXPECT_EQ(cb_error, CB_ERR_EMPTY);
  EXPECT_EQ(cb_context, CBC_DELEMPTY);
  EXPECT_EQ(reads, 0);
}

TEST(Delete, HandleNotOpenIsRefused) {
  built_index t({{"a", 1}}, tb_options{});
  cb_handle stale{};
  EXPECT_EQ(cbdelete(&stale, "a", 1, 1), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(pairs_left(t.h()).size(), 1u);
}

// A pair that is not there, by key or by item, changes nothing, not even a byte of the file.
TEST(Delete, MissingPairLeavesTheIndexUnchanged) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 2;
  const std::vector<tb_pair> pairs = {{"abc", 1}, {"abc", 2}, {"b", 3},
                                      {"c", 4},   {"d", 5},   {"e", 6}};
  built_index t(pairs, opt);
  const std::string before = read_file(t.path());
  struct {
    std::string key;
    int32_t item;
  } missing[] = {{"abc", 3}, {"abc", 0}, {"ab", 1}, {"zz", 6}, {"", 1}, {"c", -4}};
  for (const auto& m : missing) {
    SCOPED_TRACE(m.key + " " + std::to_string(m.item));
    EXPECT_EQ(del(t.h(), m.key, m.item), -1);
    EXPECT_EQ(cb_error, CB_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(cb_context, CBC_DELETE);
  }
  EXPECT_EQ(cbdelete(t.h(), "abc", -1, 1), -1);
  EXPECT_EQ(cb_error, CB_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(pairs_left(t.h()).size(), pairs.size());
  t.reopen();
  EXPECT_EQ(read_file(t.path()), before);
}

TEST(Delete, KeysMatchByTheHandlesComparison) {
  built_index t({{"abc", 5}, {"abd", 5}, {"ABC", 6}}, tb_options{});
  EXPECT_EQ(del(t.h(), "aBc", 7), -1);
  EXPECT_EQ(del(t.h(), "ABC", 5), 1);
  // The text of the pair left is the spelling stored first.
  std::vector<std::pair<std::string, int32_t>> want = {{"abc", 6}, {"abd", 5}};
  EXPECT_EQ(pairs_left(t.h()), want);
  expect_sound(t.h());
}

TEST(Delete, TheOnlyPairLeavesAnEmptyTree) {
  built_index t({{"k", 1}}, tb_options{});
  const int32_t root = t.x()->control.root;
  int32_t item = 0;
  ASSERT_EQ(cbnext(t.h(), &item), 1);
  ASSERT_EQ(del(t.h(), "k", 1), 1);
  EXPECT_EQ(t.x()->control.freelist, root);
  EXPECT_EQ(read_node(t.h(), root).lowpath, 0);
  EXPECT_EQ(cbcurr(t.h(), &item), -3);
  EXPECT_EQ(emptied_tree_faults(t.h()), "");
  EXPECT_EQ(del(t.h(), "k", 1), -1);
  EXPECT_EQ(cb_error, CB_ERR_EMPTY);
  expect_sound(t.h());
  t.reopen();
  EXPECT_EQ(emptied_tree_faults(t.h()), "");
  expect_sound(t.h());
}

// Two leaves of three pairs under one root; 128-byte blocks and 10-byte keys keep the leaves
// from joining (36 + 54 + 16 bytes is above the threshold of 84).
struct two_leaves {
  tb_options opt;
  std::vector<tb_pair> pairs;
  two_leaves() {
    opt.blksize = 128;
    opt.max_entries = 3;
    for (int i = 0; i < 6; ++i) pairs.push_back(tb_pair{key_of(static_cast<char>('a' + i), 10), i});
  }
};

TEST(Delete, CursorsAndMarksFollowTheirPairs) {
  // Delete pair del; a position on pair at ends on pair want (-3: past the end).
  struct {
    int del, at, want;
    bool other;  // the position belongs to a second handle on the file
  } cases[] = {
      {1, 1, 2, false},   // the deleted pair's place is taken by the next one in the leaf
      {2, 2, 3, false},   // last of its leaf: entry 0 of the right sibling
      {5, 5, -3, false},  // last of the index
      {0, 2, 2, false},   // later in the same leaf: one entry down
      {2, 0, 0, false},   // earlier in the leaf: untouched
      {4, 1, 1, false},   // another leaf: untouched
      {1, 2, 2, true},   {2, 2, 3, true}, {5, 5, -3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("delete " + std::to_string(c.del) + " at " + std::to_string(c.at));
    two_leaves s;
    built_index t(s.pairs, s.opt);
    ASSERT_EQ(t.depth(), 2);
    cb_handle* g = c.other ? t.another() : t.h();
    const std::vector<leaf_pair> walk = walk_leaves(t.h());
    g->cur_state = 1;
    g->cur_block = walk[c.at].block;
    g->cur_entry = walk[c.at].entry;
    g->mark_state = 1;
    g->mark_block = walk[c.at].block;
    g->mark_entry = walk[c.at].entry;
    ASSERT_EQ(del(t.h(), s.pairs[c.del].key, s.pairs[c.del].item), 1);
    ASSERT_EQ(t.depth(), 2);
    const std::vector<leaf_pair> now = walk_leaves(t.h());
    int32_t item = 0;
    if (c.want < 0) {
      EXPECT_EQ(g->cur_state, -3);
      EXPECT_EQ(g->cur_block, -1);
      EXPECT_EQ(g->cur_entry, -1);
      EXPECT_EQ(g->mark_state, -3);
      EXPECT_EQ(g->mark_block, -1);
      EXPECT_EQ(cbcurr(g, &item), -3);
    } else {
      const int idx = c.want > c.del ? c.want - 1 : c.want;
      ASSERT_EQ(now[idx].item, c.want);
      EXPECT_EQ(g->cur_block, now[idx].block);
      EXPECT_EQ(g->cur_entry, now[idx].entry);
      EXPECT_EQ(g->mark_block, now[idx].block);
      EXPECT_EQ(g->mark_entry, now[idx].entry);
      EXPECT_EQ(cbcurr(g, &item), 1);
      EXPECT_EQ(item, c.want);
    }
    expect_sound(t.h());
  }
}

TEST(Delete, EmptiedEntryLeafLowersTheTreeToTheLowPathLeaf) {
  two_leaves s;
  s.pairs.resize(4);  // leaves [a b c] and [d]
  built_index t(s.pairs, s.opt);
  ASSERT_EQ(t.depth(), 2);
  const int32_t root = t.x()->control.root;
  const std::vector<int32_t> leaves = level_blocks(t.h(), 2);
  ASSERT_EQ(leaves.size(), 2u);
  ASSERT_EQ(del(t.h(), s.pairs[3].key, 3), 1);
  cb_index* x = t.x();
  EXPECT_EQ(x->control.root, leaves[0]);
  EXPECT_EQ(x->control.depth, 1);
  EXPECT_EQ(x->control.firstleaf, leaves[0]);
  EXPECT_EQ(x->control.lastleaf, leaves[0]);
  const node_view leaf = read_node(t.h(), leaves[0]);
  EXPECT_EQ(leaf.right, 0);
  EXPECT_EQ(leaf.count, 3);
  // Freed in the order leaf, root: the free list holds them the other way round.
  EXPECT_EQ(free_chain(t.h()), (std::vector<int32_t>{root, leaves[1]}));
  EXPECT_EQ(read_node(t.h(), root).lowpath, 0);
  expect_sound(t.h());
}

// Two leaves under one root in 512-byte blocks (threshold 372); one pair of the right leaf is
// deleted and the leaves are joined or not by their spans.
TEST(Delete, LeavesJoinBelowTheThresholdOnly) {
  struct {
    const char* name;
    std::vector<size_t> left, right;  // key lengths; the right leaf's last pair is deleted
    bool shared;                      // the right leaf starts with the left leaf's last key
    bool joined;
  } cases[] = {
      // spans 150 and 200: 16 + 350 = 366
      {"150+200", {17, 17, 17, 17, 17, 17}, {32, 32, 32, 32, 32, 20}, false, true},
      // spans 160 and 200: 376
      {"160+200", {19, 19, 19, 19, 19, 17}, {32, 32, 32, 32, 32, 20}, false, false},
      // the same with a shared 10-byte key at the seam: 376 - 10
      {"160+200 shared", {20, 20, 20, 20, 22, 10}, {10, 37, 37, 38, 38, 20}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tb_pair> left = sized("a", c.left, 0);
    std::vector<tb_pair> right = sized("m", c.right, 100);
    if (c.shared) {
      left.back().key = "l123456789";
      right.front().key = "L123456789";
    }
    tb_options opt;
    opt.max_entries = 6;
    built_index t(concat(left, right), opt);
    ASSERT_EQ(t.depth(), 2);
    const std::vector<int32_t> leaves = level_blocks(t.h(), 2);
    ASSERT_EQ(leaves.size(), 2u);
    ASSERT_EQ(read_node(t.h(), leaves[1]).count, 6);
    int32_t item = 0;
    // A cursor on the right leaf's entry 3 follows its pair into the left leaf.
    t.h()->cur_state = 1;
    t.h()->cur_block = leaves[1];
    t.h()->cur_entry = 3;
    ASSERT_EQ(del(t.h(), right.back().key, right.back().item), 1);
    EXPECT_EQ(cbcurr(t.h(), &item), 1);
    EXPECT_EQ(item, right[3].item);
    if (c.joined) {
      EXPECT_EQ(t.x()->control.depth, 1);
      EXPECT_EQ(t.x()->control.root, leaves[0]);
      EXPECT_EQ(t.x()->control.lastleaf, leaves[0]);
      const node_view n = read_node(t.h(), leaves[0]);
      EXPECT_EQ(n.count, 11);
      EXPECT_EQ(n.right, 0);
      EXPECT_EQ(t.h()->cur_block, leaves[0]);
      EXPECT_EQ(t.h()->cur_entry, 6 + 3);
      // Used bytes as measured before the join.
      EXPECT_EQ(int32_t{CB_HEADER_SIZE} + 11 * 8 + (512 - n.keystart), 366);
    } else {
      EXPECT_EQ(t.x()->control.depth, 2);
      EXPECT_EQ(read_node(t.h(), leaves[1]).count, 5);
    }
    expect_sound(t.h());
  }
}

// Four leaves [F s s] in 128-byte blocks: F is a 20-byte key, s a 2-byte one; leaves of up to 48
// bytes of entries, two leaves per branch at 45% fill. Threshold 84.
std::vector<tb_pair> four_leaves() {
  std::vector<tb_pair> v;
  for (int i = 0; i < 4; ++i) {
    const char d = static_cast<char>('1' + i);
    v.push_back(tb_pair{std::string(1, d) + std::string(19, 'a'), i * 10});
    v.push_back(tb_pair{std::string(1, d) + "b", i * 10 + 1});
    v.push_back(tb_pair{std::string(1, d) + "c", i * 10 + 2});
  }
  return v;
}

TEST(Delete, FirstChildIsNeverJoinedAcrossParents) {
  tb_options opt;
  opt.blksize = 128;
  opt.fill_percent = 45;
  const std::vector<tb_pair> pairs = four_leaves();
  built_index t(pairs, opt);
  ASSERT_EQ(t.depth(), 3);
  ASSERT_EQ(level_blocks(t.h(), 2).size(), 2u);
  const std::vector<int32_t> leaves = level_blocks(t.h(), 3);
  ASSERT_EQ(leaves.size(), 4u);
  // Leaf 2 and leaf 3 shrink to their 20-byte keys (spans 28 each, 16 + 56 < 84); each is too
  // large for its neighbour under the same parent (92).
  for (int i : {4, 5, 7, 8}) ASSERT_EQ(del(t.h(), pairs[i].key, pairs[i].item), 1);
  EXPECT_EQ(level_blocks(t.h(), 3), leaves);
  EXPECT_EQ(read_node(t.h(), leaves[1]).count, 1);
  EXPECT_EQ(read_node(t.h(), leaves[2]).count, 1);
  expect_sound(t.h());
}

// Leaves of four pairs under one root, 512-byte blocks.
std::vector<tb_pair> leaves_of_four(const std::vector<size_t>& lens) {
  std::vector<tb_pair> v;
  for (size_t l = 0; l < lens.size(); ++l) {
    v = concat(v, sized(std::string(1, static_cast<char>('a' + l)), std::vector<size_t>(4, lens[l]),
                        static_cast<int32_t>(l * 10)));
  }
  return v;
}

TEST(Delete, JoinOrderUnderOneParent) {
  tb_options opt;
  opt.max_entries = 4;
  struct {
    const char* name;
    std::vector<size_t> lens;  // key length in each leaf
    int deleted;               // pair deleted
    std::vector<int> counts;   // entries of the leaves after, by original leaf; 0: freed
  } cases[] = {
      // A low-path leaf is offered its right neighbour only.
      {"low path", {5, 5, 5}, 0, {7, 0, 4}},
      // A node joined into its left neighbour: the next one is offered to the grown node too.
      {"two joins", {5, 5, 5, 5}, 4, {11, 0, 0, 4}},
      // The left neighbour is too full (16 + 304 + 54): nothing moves, and the right neighbour,
      // which would fit either of them, is not tried.
      {"left too full", {68, 10, 4}, 4, {4, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<tb_pair> pairs = leaves_of_four(c.lens);
    built_index t(pairs, opt);
    ASSERT_EQ(t.depth(), 2);
    const std::vector<int32_t> leaves = level_blocks(t.h(), 2);
    ASSERT_EQ(leaves.size(), c.lens.size());
    ASSERT_EQ(del(t.h(), pairs[static_cast<size_t>(c.deleted)].key,
                  pairs[static_cast<size_t>(c.deleted)].item),
              1);
    std::vector<int32_t> live;
    std::vector<int32_t> freed;
    for (size_t i = 0; i < leaves.size(); ++i) {
      const node_view n = read_node(t.h(), leaves[i]);
      if (c.counts[i] == 0) {
        EXPECT_EQ(n.lowpath, 0) << "leaf " << i;
        freed.insert(freed.begin(), leaves[i]);
      } else {
        EXPECT_EQ(n.count, c.counts[i]) << "leaf " << i;
        live.push_back(leaves[i]);
      }
    }
    EXPECT_EQ(level_blocks(t.h(), 2), live);
    EXPECT_EQ(read_node(t.h(), t.x()->control.root).count, static_cast<int16_t>(live.size() - 1));
    std::vector<int32_t> chain = free_chain(t.h());
    chain.resize(freed.size());
    EXPECT_EQ(chain, freed);
    expect_sound(t.h());
  }
}

// 64-byte blocks take one pair of a 36-byte key per leaf and one entry per branch: leaves
// [1] [2] [3] [4] under branches (1;2) (3;4) under the root.
TEST(Delete, BranchesWithOnlyLowPathsJoinUnmeasured) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 1;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(tb_pair{key_of(static_cast<char>('a' + i), 36), i});
  built_index t(pairs, opt);
  ASSERT_EQ(t.depth(), 3);
  const std::vector<int32_t> branches = level_blocks(t.h(), 2);
  const std::vector<int32_t> leaves = level_blocks(t.h(), 3);
  ASSERT_EQ(branches.size(), 2u);
  ASSERT_EQ(del(t.h(), pairs[1].key, 1), 1);  // the left branch keeps only its low path
  EXPECT_EQ(read_node(t.h(), branches[0]).count, 0);
  EXPECT_EQ(t.x()->control.depth, 3);
  ASSERT_EQ(del(t.h(), pairs[3].key, 3), 1);  // so does the right one: joined, the root removed
  EXPECT_EQ(t.x()->control.depth, 2);
  EXPECT_EQ(t.x()->control.root, branches[0]);
  const node_view b = read_node(t.h(), branches[0]);
  ASSERT_EQ(b.count, 1);
  EXPECT_EQ(b.lowpath, leaves[0]);
  EXPECT_EQ(b.keys[0], pairs[2].key);
  EXPECT_EQ(b.items[0], 2);
  EXPECT_EQ(b.children[0], leaves[2]);
  EXPECT_EQ(b.right, 0);
  expect_sound(t.h());
}

// Lays branches over the tree's one leaf, in free blocks: each a branch with only its low path.
// Returns the new root.
int32_t stack_branches(built_index* t, int count) {
  cb_index* x = t->x();
  int32_t below = x->control.root;
  for (int i = 0; i < count; ++i) {
    const int32_t b = x->control.freelist;
    uint8_t* n = lru_get(x->blockfile, b);
    x->control.freelist = cb_node_left(n);
    cb_initbranch(n, below, 0, 0, static_cast<uint16_t>(x->control.blksize));
    cb_set_count(n, 0);
    lru_put(x->blockfile, n, 0);
    below = b;
  }
  x->control.root = below;
  x->control.depth = static_cast<int16_t>(x->control.depth + count);
  return below;
}

// A root branch and the branch below it each with only a low path, over one leaf: emptying the
// leaf empties the whole tree, and the tree takes pairs again.
TEST(Delete, EmptyingTheLeafUnderBranchesWithOnlyLowPathsEmptiesTheTree) {
  tb_options opt;
  opt.blksize = 64;
  opt.free_blocks = 2;
  const std::vector<tb_pair> pairs = {{key_of('a', 36), 1}};
  built_index t(pairs, opt);
  stack_branches(&t, 2);
  ASSERT_EQ(cbflush(t.h()), 1);
  t.reopen();
  ASSERT_EQ(t.x()->control.depth, 3);
  expect_sound(t.h());
  ASSERT_EQ(del(t.h(), pairs[0].key, 1), 1);
  EXPECT_EQ(emptied_tree_faults(t.h()), "");
  expect_sound(t.h());
  ASSERT_EQ(cbinsert(t.h(), "b", 1, 5, 1), 1) << cb_error << " " << cb_context;
  EXPECT_EQ(pairs_left(t.h()), (std::vector<std::pair<std::string, int32_t>>{{"b", 5}}));
  expect_sound(t.h());
}

// A root whose sweep leaves only a low path whose branch has only a low path: both go, and the
// leaf at the bottom becomes the root.
TEST(Delete, RootRemovalGoesDownEveryBranchWithOnlyALowPath) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 1;
  opt.free_blocks = 3;
  const std::vector<tb_pair> pairs = {{key_of('a', 36), 1}, {key_of('b', 36), 2}};
  built_index t(pairs, opt);
  ASSERT_EQ(t.depth(), 2);
  cb_index* x = t.x();
  const std::vector<int32_t> leaves = level_blocks(t.h(), 2);
  // Root (B; C), B and C each over one leaf by the low path only.
  const int32_t old_root = x->control.root;
  const int32_t b = x->control.freelist;
  uint8_t* nb = lru_get(x->blockfile, b);
  const int32_t c = cb_node_left(nb);
  uint8_t* nc = lru_get(x->blockfile, c);
  x->control.freelist = cb_node_left(nc);
  cb_initbranch(nb, leaves[0], 0, c, static_cast<uint16_t>(x->control.blksize));
  cb_set_count(nb, 0);
  cb_initbranch(nc, leaves[1], b, 0, static_cast<uint16_t>(x->control.blksize));
  cb_set_count(nc, 0);
  lru_put(x->blockfile, nb, 0);
  lru_put(x->blockfile, nc, 0);
  uint8_t* nr = lru_get(x->blockfile, old_root);
  ASSERT_EQ(cb_node_count(nr), 1);
  cb_set_lowpath(nr, b);
  cb_set_child(nr, 0, c);
  lru_put(x->blockfile, nr, 0);
  x->control.depth = 3;
  ASSERT_EQ(cbflush(t.h()), 1);
  t.reopen();
  expect_sound(t.h());
  ASSERT_EQ(del(t.h(), pairs[1].key, 2), 1);
  x = t.x();
  EXPECT_EQ(x->control.root, leaves[0]);
  EXPECT_EQ(x->control.depth, 1);
  EXPECT_EQ(x->control.firstleaf, leaves[0]);
  EXPECT_EQ(x->control.lastleaf, leaves[0]);
  EXPECT_EQ(pairs_left(t.h()), (std::vector<std::pair<std::string, int32_t>>{{pairs[0].key, 1}}));
  expect_sound(t.h());
}

// Insertion with the longest keys of 64-byte blocks leaves branches with only a low path; the
// deletions then empty the tree through them.
TEST(Delete, InsertedTreeOfLongestKeysEmptiesSoundly) {
  built_index t(64);
  const std::string a = key_of('a', 36), b = key_of('b', 36);
  for (const auto& [k, i] : std::vector<std::pair<std::string, int32_t>>{
           {b, 1}, {a, 1}, {b, 2}, {b, 3}, {a, 0}, {a, 3}}) {
    ASSERT_EQ(cbinsert(t.h(), k.data(), 36, i, 1), 1) << cb_error << " " << cb_context;
  }
  expect_sound(t.h());
  for (const auto& [k, i] :
       std::vector<std::pair<std::string, int32_t>>{{a, 3}, {b, 1}, {b, 3}, {b, 2}, {a, 0}}) {
    ASSERT_EQ(del(t.h(), k, i), 1) << cb_error << " " << cb_context;
    expect_sound(t.h());
  }
  ASSERT_EQ(del(t.h(), a, 1), 1);
  EXPECT_EQ(emptied_tree_faults(t.h()), "");
  expect_sound(t.h());
  ASSERT_EQ(cbinsert(t.h(), a.data(), 36, 9, 1), 1) << cb_error << " " << cb_context;
  ASSERT_EQ(cbinsert(t.h(), b.data(), 36, 9, 1), 1) << cb_error << " " << cb_context;
  EXPECT_EQ(pairs_left(t.h()).size(), 2u);
  expect_sound(t.h());
}

// The purge's pattern on a tree of depth 4: delete the pair under the cursor, read the next one
// with cbcurr. At the end nothing is left but free blocks.
TEST(Delete, PurgingEveryPairOfADepthFourTree) {
  for (int16_t buffers : {4, 5}) {
    SCOPED_TRACE("buffers " + std::to_string(buffers));
    tb_options opt;
    opt.blksize = 64;
    opt.max_entries = 2;
    opt.free_blocks = 2;
    opt.shuffle_seed = 7;
    std::vector<tb_pair> pairs;
    for (int i = 0; i < 40; ++i) pairs.push_back(tb_pair{"key" + std::to_string(100 + i), i});
    built_index t(pairs, opt, buffers);
    ASSERT_EQ(t.depth(), 4);
    int32_t item = -1;
    ASSERT_EQ(cbnext(t.h(), &item), 1);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(item, i);
      ASSERT_EQ(del(t.h(), pairs[static_cast<size_t>(i)].key, i), 1)
          << cb_error << " " << cb_context;
      ASSERT_EQ(cbcurr(t.h(), &item), i + 1 < 40 ? 1 : -3);
      const std::vector<std::string> problems = check_tree(t.h());
      ASSERT_TRUE(problems.empty()) << joined(problems);
    }
    EXPECT_EQ(emptied_tree_faults(t.h()), "");
    t.reopen();
    EXPECT_EQ(emptied_tree_faults(t.h()), "");
    expect_sound(t.h());
  }
}

}  // namespace
