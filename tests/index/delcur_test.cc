// The stepping call that hands back key and item together, and deletion under the cursor: their
// results and refusals, where the cursor stands after a delete, the path a handle holds (always
// the tree's own path to the cursor's leaf, used without a second descent, and let go when the
// file changes through anything else), and a file whose change failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"
#include "tests/index/tree_fixture.h"
#include "tests/support/faults.h"

namespace {

class Delcur : public library_test {};

TEST_F(Delcur, NextkeyHandsBackWhatTheCursorCallsRead) {
  for (int16_t blksize : {64, 512}) {
    tree_file f;
    const std::vector<tb_pair> pairs = mixed_pairs(90, blksize - 28, 11);
    tb_options opt;
    opt.blksize = blksize;
    opt.max_entries = 3;
    ASSERT_GE(f.build(pairs, opt), 3);
    cb_handle* a = cbopen(f.path().c_str(), nullptr);
    cb_handle* b = cbopen(f.path().c_str(), nullptr);
    ASSERT_NE(b, nullptr);
    for (size_t i = 0;; ++i) {
      SCOPED_TRACE("pair " + std::to_string(i));
      char want[600], got[600];
      int32_t item_a = 0, item_b = 0;
      int16_t len_a = 0, len_b = -1;
      const int16_t ra = cbnext(a, &item_a);
      const int16_t rb = cbnextkey(b, got, sizeof got, &len_b, &item_b);
      ASSERT_EQ(ra, rb);
      if (rb != 1) break;
      ASSERT_EQ(cbkeylen(a, &len_a), 1);
      ASSERT_EQ(cbkey(a, want, sizeof want), 1);
      EXPECT_EQ(item_b, item_a);
      ASSERT_EQ(len_b, len_a);
      EXPECT_EQ(std::memcmp(got, want, static_cast<size_t>(len_a) + 1), 0);
      EXPECT_EQ(b->cur_block, a->cur_block);
      EXPECT_EQ(b->cur_entry, a->cur_entry);
    }
    int32_t item = 5;
    EXPECT_EQ(cbnextkey(b, nullptr, 0, nullptr, &item), CB_CURSOR_END);
    EXPECT_EQ(cbnextkey(b, nullptr, 0, nullptr, &item), CB_CURSOR_END);
    EXPECT_EQ(item, 5);
    EXPECT_EQ(cb_function, CB_FN_NEXT);
    EXPECT_EQ(cbclose(a), 1);
    EXPECT_EQ(cbclose(b), 1);
  }
}

// The key is copied as cbkey copies it: up to room bytes, a zero byte only when it is shorter.
TEST_F(Delcur, NextkeyCopiesUpToRoom) {
  tree_file f;
  const std::string k5 = "abcde", k32(32, 'm'), k40 = std::string(39, 'w') + "z";
  f.build({{"", 0}, {k5, 1}, {k32, 2}, {k40, 3}}, tb_options{});
  struct Case {
    int32_t item;
    int16_t room;
    std::string want;  // the buffer afterwards, 48 bytes, '#' untouched
    int16_t keylen;
  };
  auto filled = [](const std::string& head) { return head + std::string(48 - head.size(), '#'); };
  const std::vector<Case> cases = {
      {0, 32, filled(std::string(1, '\0')), 0},
      {1, 32, filled(k5 + '\0'), 5},
      {1, 5, filled(k5), 5},
      {1, 0, filled(""), 5},
      {2, 32, filled(k32), 32},
      {3, 32, filled(k40.substr(0, 32)), 40},
      {3, 41, filled(k40 + '\0'), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("item " + std::to_string(c.item) + " room " + std::to_string(c.room));
    cb_handle* h = cbopen(f.path().c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    for (int32_t skip = 0; skip < c.item; ++skip)
      ASSERT_EQ(cbnextkey(h, nullptr, 0, nullptr, nullptr), 1);
    std::string buf(48, '#');
    int16_t len = -1;
    int32_t item = -1;
    ASSERT_EQ(cbnextkey(h, buf.data(), c.room, &len, &item), 1);
    EXPECT_EQ(buf, c.want);
    EXPECT_EQ(len, c.keylen);
    EXPECT_EQ(item, c.item);
    EXPECT_EQ(cbclose(h), 1);
  }
}

// Bad arguments are refused before the cursor moves; a closed handle is refused by both calls.
TEST_F(Delcur, RefusalsLeaveTheCursorWhereItWas) {
  tree_file f;
  f.build(numbered(5), tb_options{});
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  char buf[8];
  int16_t len = 0;
  for (const auto& [key, room] : {std::pair<char*, int16_t>{buf, -1}, {nullptr, 4}}) {
    EXPECT_EQ(cbnextkey(h, key, room, &len, &item), -1);
    EXPECT_EQ(cb_error, CB_ERR_CURSOR);
    EXPECT_EQ(cb_context, CBC_VALIDATE);
    EXPECT_EQ(cb_function, CB_FN_NEXT);
    ASSERT_EQ(cbcurr(h, &item), 1);
    EXPECT_EQ(item, 0);
  }
  ASSERT_EQ(cbclose(h), 1);
  EXPECT_EQ(cbnextkey(h, buf, 8, &len, &item), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(cbdelcur(h), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(cb_function, CB_FN_DELETE);
}

// A cursor on no pair deletes nothing and leaves the failure record alone.
TEST_F(Delcur, CursorOnNoPairDeletesNothing) {
  tree_file f;
  f.build(numbered(3), tb_options{});
  const std::string bytes = read_file(f.path());
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  cb_error = 99;
  cb_context = 98;
  EXPECT_EQ(cbdelcur(h), CB_CURSOR_UNSET);
  int32_t item = 0;
  while (cbnext(h, &item) == 1) {
  }
  EXPECT_EQ(cbdelcur(h), CB_CURSOR_END);
  EXPECT_EQ(cb_error, 99);
  EXPECT_EQ(cb_context, 98);
  EXPECT_EQ(cb_function, CB_FN_DELETE);
  EXPECT_EQ(cbclose(h), 1);
  EXPECT_EQ(read_file(f.path()), bytes);

  tree_file e;
  e.empty(512);
  h = cbopen(e.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cbnext(h, &item), CB_CURSOR_END);
  EXPECT_EQ(cbdelcur(h), CB_CURSOR_END);
  EXPECT_EQ(cbclose(h), 1);
}

// After the delete the cursor stands on the pair that followed: the same entry inside the leaf,
// entry 0 of the right leaf after a leaf's last pair, past the end after the index's last.
TEST(DelcurBuilt, CursorMovesOnToTheFollowingPair) {
  // Leaves of four 100-byte keys under one root: too full to join a neighbour after a delete.
  built_index t(numbered(12, 100), tb_options{});
  ASSERT_EQ(read_node(t.h(), t.x()->control.firstleaf).count, 4);
  cb_handle* h = t.h();
  cb_handle* other = t.another();
  ASSERT_NE(other, nullptr);
  int32_t item = 0;
  std::vector<int32_t> visited;
  // other stands on pair 6, the cursor deletes 1, 3 (a leaf's last), 6 and 11 (the last).
  for (int i = 0; i <= 6; ++i) ASSERT_EQ(cbnext(other, &item), 1);
  int32_t want_next[] = {2, 4, 7, -1};
  int k = 0;
  // As the purge walks: the pair that follows a deleted one is examined without a step.
  for (int16_t r = cbnext(h, &item); r == 1; r = cbnext(h, &item)) {
    visited.push_back(item);
    if (item != 1 && item != 3 && item != 6 && item != 11) continue;
    const int32_t leaf = h->cur_block;
    const int16_t entry = h->cur_entry;
    ASSERT_EQ(cbdelcur(h), 1) << item;
    const int32_t after = want_next[k++];
    if (after == -1) {
      EXPECT_EQ(h->cur_state, CB_CURSOR_END);
      EXPECT_EQ(cbcurr(h, &item), CB_CURSOR_END);
      break;
    }
    ASSERT_EQ(cbcurr(h, &item), 1);
    EXPECT_EQ(item, after);
    visited.push_back(item);
    if (after == 4) {
      EXPECT_NE(h->cur_block, leaf);
      EXPECT_EQ(h->cur_entry, 0);
    } else {
      EXPECT_EQ(h->cur_block, leaf);
      EXPECT_EQ(h->cur_entry, entry);
    }
    // The other handle stands on 6, then on 7 once 6 is gone.
    ASSERT_EQ(cbcurr(other, &item), 1);
    EXPECT_EQ(item, k < 3 ? 6 : 7);
  }
  EXPECT_EQ(visited, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(k, 4);
  EXPECT_TRUE(check_tree(h).empty());
}

// The tree's path to every leaf, found from the root down: blocks and positions.
struct tree_path {
  std::vector<int32_t> blocks;
  std::vector<int16_t> positions;  // positions[0] unused
};
void collect_paths(cb_handle* h, int32_t block, tree_path path, int16_t pos,
                   std::map<int32_t, tree_path>* out) {
  path.blocks.push_back(block);
  path.positions.push_back(pos);
  const node_view n = read_node(h, block);
  if (n.lowpath == -1) {
    (*out)[block] = path;
    return;
  }
  collect_paths(h, n.lowpath, path, -1, out);
  for (int16_t i = 0; i < n.count; ++i)
    collect_paths(h, n.children[static_cast<size_t>(i)], path, i, out);
}

std::string held_path_wrong(cb_handle* h) {
  if (!cb_path_held(h)) return "";
  std::map<int32_t, tree_path> paths;
  collect_paths(h, h->index->control.root, {}, 0, &paths);
  const tree_path& want = paths[h->cur_block];
  if (static_cast<size_t>(h->path_depth) != want.blocks.size()) return "depth differs";
  for (size_t i = 0; i < want.blocks.size(); ++i) {
    if (h->path_block[i] != want.blocks[i]) return "block " + std::to_string(i) + " differs";
    if (i > 0 && h->path_pos[i] != want.positions[i])
      return "position " + std::to_string(i) + " differs";
  }
  return "";
}

// Whenever the handle says it holds its path, the path is the tree's own path to the cursor's
// leaf, through walks that cross leaves and deletes that join and free nodes.
TEST(DelcurBuilt, AHeldPathIsTheTreesPathToTheCursorsLeaf) {
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 3;
  built_index t(numbered(400), opt);
  ASSERT_GE(t.depth(), 5);
  cb_handle* h = t.h();
  int32_t item = 0;
  int held = 0, steps = 0;
  for (int16_t r = cbnext(h, &item); r == 1; ++steps) {
    ASSERT_EQ(held_path_wrong(h), "") << "step " << steps;
    held += cb_path_held(h) ? 1 : 0;
    if (item % 5 < 3) {
      ASSERT_EQ(cbdelcur(h), 1);
      ASSERT_EQ(held_path_wrong(h), "") << "after the delete at step " << steps;
      r = cbcurr(h, &item);
    } else {
      r = cbnext(h, &item);
    }
  }
  EXPECT_GT(held, steps / 2);
  EXPECT_TRUE(check_tree(h).empty());
}

// With its path held, a second delete in the leaf reads no branch: a root that no descent can
// pass (held changed in the pool without telling the library) is not looked at.
TEST(DelcurBuilt, ASecondDeleteInTheLeafNeedsNoDescent) {
  tb_options opt;
  opt.blksize = 128;
  built_index t(numbered(60), opt);
  ASSERT_EQ(t.depth(), 2);
  cb_handle* h = t.h();
  // Nine pairs a leaf: seven left stay above the fill threshold, so no neighbour is looked at.
  ASSERT_EQ(read_node(h, t.x()->control.firstleaf).count, 9);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  ASSERT_EQ(cbdelcur(h), 1);
  ASSERT_TRUE(cb_path_held(h));
  cb_index* x = t.x();
  uint8_t* root = lru_get(x->blockfile, x->control.root);
  ASSERT_NE(root, nullptr);
  const int16_t count = cb_node_count(root);
  cb_set_count(root, -7);
  const std::string k1 = numbered(60)[1].key;
  EXPECT_EQ(cbdelete(h, k1.data(), len16(k1), 1), -1);  // the descent stops at the root
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  EXPECT_EQ(cbdelcur(h), 1);
  ASSERT_EQ(cbcurr(h, &item), 1);
  EXPECT_EQ(item, 2);
  cb_set_count(root, count);
  lru_release(x->blockfile, root);
  EXPECT_TRUE(check_tree(h).empty());
  std::vector<int32_t> left;
  for (const leaf_pair& p : walk_leaves(h)) left.push_back(p.item);
  EXPECT_EQ(left.size(), 58u);
  EXPECT_EQ(left[0], 2);
}

// A change through another handle, or a flush that changes no block, and what each does to the
// path: any changed block lets it go, and the next cursor delete descends again.
TEST(DelcurBuilt, OnlyTheHandlesOwnLeafChangeKeepsItsPath) {
  tb_options opt;
  opt.blksize = 128;
  built_index t(numbered(60), opt);
  cb_handle* h = t.h();
  cb_handle* other = t.another();
  ASSERT_NE(other, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  EXPECT_FALSE(cb_path_held(h));  // stepping alone takes no path
  ASSERT_EQ(cbdelcur(h), 1);
  EXPECT_TRUE(cb_path_held(h));
  ASSERT_EQ(cbflush(other), 1);
  EXPECT_TRUE(cb_path_held(h));
  ASSERT_EQ(cbinsert(other, "zzz", 3, 1, 1), 1);  // another leaf
  EXPECT_FALSE(cb_path_held(h));
  ASSERT_EQ(cbdelcur(h), 1);
  EXPECT_TRUE(cb_path_held(h));
  const std::string k50 = numbered(60)[50].key;
  ASSERT_EQ(cbdelete(other, k50.data(), len16(k50), 50), 1);
  EXPECT_FALSE(cb_path_held(h));
  ASSERT_EQ(cbdelcur(h), 1);
  ASSERT_EQ(cbcurr(h, &item), 1);
  EXPECT_EQ(item, 3);
  // A delete that frees a node lets the deleting handle's own path go.
  bool freed = false;
  for (int i = 0; i < 20 && !freed; ++i) {
    const int32_t freelist = t.x()->control.freelist;
    ASSERT_EQ(cbdelcur(h), 1);
    freed = t.x()->control.freelist != freelist;
    EXPECT_EQ(cb_path_held(h), !freed) << i;
  }
  EXPECT_TRUE(freed);
  EXPECT_TRUE(check_tree(h).empty());
}

// A file whose change failed part-way refuses a cursor delete with that failure; a cursor delete
// that fails part-way leaves the file failed for every change through every handle.
TEST_F(Delcur, AFailedFileRefusesCursorDeletes) {
  tb_options opt;
  opt.max_entries = 4;
  const std::vector<tb_pair> pairs = numbered(13);  // leaves of 4, 4, 4 and 1
  tree_file file;
  file.build(pairs, opt);
  const std::string bytes = read_file(file.path());
  int16_t error = 0;
  for (int64_t k = 1; error == 0; ++k) {
    ASSERT_LT(k, 40) << "no read fault left the file failed";
    write_file(file.path(), bytes);
    cb_handle* a = cbopen(file.path().c_str(), nullptr);
    cb_handle* b = cbopen(file.path().c_str(), nullptr);
    ASSERT_NE(b, nullptr);
    // On pair 12, the last leaf's one pair, placed without reading a block.
    a->cur_state = 1;
    a->cur_block = file.leaves().back();
    a->cur_entry = 0;
    int32_t item = 0;
    FaultInjector inj(fault_kind(PLAT_READ));
    inj.arm(k, PLAT_FAIL);
    const int16_t r = cbdelcur(a);
    const int16_t e = cb_error, c = cb_context;
    inj.disarm();
    if (r == 1) {
      ASSERT_EQ(inj.failed(), 0);
      break;
    }
    ASSERT_EQ(r, -1);
    const int16_t again = cbinsert(b, "new", 3, 1, 1);
    if (again == -1 && cb_error == e && cb_context == c) {
      error = e;
      EXPECT_EQ(cb_function, CB_FN_INSERT);
      ASSERT_EQ(cbnext(b, &item), 1);
      EXPECT_EQ(cbdelcur(b), -1);
      EXPECT_EQ(cb_error, e);
      EXPECT_EQ(cb_context, c);
      EXPECT_EQ(cb_function, CB_FN_DELETE);
      EXPECT_EQ(cbclose(a), -1);
      EXPECT_EQ(cbclose(b), -1);
    } else {
      // A failure before anything changed: the file is as it was.
      EXPECT_EQ(again, 1);
      EXPECT_EQ(cbclose(a), 1);
      EXPECT_EQ(cbclose(b), 1);
    }
  }
  EXPECT_EQ(error, CB_ERR_GET);
  EXPECT_EQ(read_file(file.path()).compare(0, CB_CONTROL_SIZE, bytes, 0, CB_CONTROL_SIZE), 0);
}

}  // namespace
