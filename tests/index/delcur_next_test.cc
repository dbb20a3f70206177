// The cursor delete that hands back the following pair (cbdelnext) and the look ahead at the
// next leaf's items (cbpeeknext): their refusals, what each hands back where the cursor ends in
// the same leaf, the next one or past the end, and a next leaf that fails its check. That the
// handed-back pair is what the cursor calls read, over many trees, is shown by the identity
// walks beside the cursor delete's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/index/delcur_twin.h"
#include "tests/index/delete_fixture.h"

namespace {

// Sixty pairs in 128-byte blocks, nine a leaf: a leaf that loses one or two pairs stays above
// the fill threshold, so that no neighbour is looked at.
tb_options small_blocks() {
  tb_options opt;
  opt.blksize = 128;
  return opt;
}

std::vector<int32_t> items_left(cb_handle* h) {
  std::vector<int32_t> v;
  for (const leaf_pair& p : walk_leaves(h)) v.push_back(p.item);
  return v;
}

// Changes a node's count in the pool without telling the library, and puts it back.
class count_damage {
 public:
  count_damage(cb_handle* h, int32_t block, int16_t count) : file_(h->index->blockfile) {
    n_ = lru_get(file_, block);
    if (n_ == nullptr) return;
    was_ = cb_node_count(n_);
    cb_set_count(n_, count);
  }
  ~count_damage() {
    if (n_ == nullptr) return;
    cb_set_count(n_, was_);
    lru_release(file_, n_);
  }
  count_damage(const count_damage&) = delete;
  count_damage& operator=(const count_damage&) = delete;

 private:
  cb_blockfile* file_;
  uint8_t* n_ = nullptr;
  int16_t was_ = 0;
};

// The pair that follows a deleted one: in the same leaf, at entry 0 of the next leaf after a
// leaf's last pair, or the end after the index's last; the key cut to the room given.
TEST(Delnext, HandsBackThePairTheCursorComesTo) {
  built_index t(numbered(60), small_blocks());
  cb_handle* h = t.h();
  const int32_t first = t.x()->control.firstleaf;
  ASSERT_EQ(read_node(h, first).count, 9);
  const std::vector<tb_pair> pairs = numbered(60);
  struct Case {
    int32_t deleted;
    int32_t next;  // -1: the end
    int16_t room;
  };
  // 0 and 8 leave the first leaf above the threshold; 8 is its last, 59 the index's last.
  const Case cases[] = {{0, 1, 16}, {1, 2, 2}, {8, 9, 0}, {59, -1, 16}};
  int32_t item = -1;
  ASSERT_EQ(cbnext(h, &item), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("deleting " + std::to_string(c.deleted));
    while (item != c.deleted) ASSERT_EQ(cbnext(h, &item), 1);
    const int32_t leaf = h->cur_block;
    char key[17] = "################";
    int16_t at = 0;
    int16_t keylen = -1;
    int32_t next = -1;
    ASSERT_EQ(cbdelnext(h, &at, c.room == 0 ? nullptr : key, c.room, &keylen, &next), 1);
    if (c.next == -1) {
      EXPECT_EQ(at, CB_CURSOR_END);
      EXPECT_EQ(h->cur_state, CB_CURSOR_END);
      continue;
    }
    ASSERT_EQ(at, 1);
    EXPECT_EQ(next, c.next);
    const std::string& want = pairs[static_cast<size_t>(c.next)].key;
    EXPECT_EQ(keylen, static_cast<int16_t>(want.size()));
    std::string expect = want.substr(0, static_cast<size_t>(c.room));
    if (static_cast<int16_t>(want.size()) < c.room) expect += '\0';
    expect.resize(16, '#');
    EXPECT_EQ(std::string(key, 16), expect);
    EXPECT_EQ(h->cur_block == leaf, c.deleted != 8);
    ASSERT_EQ(cbcurr(h, &item), 1);
    EXPECT_EQ(item, c.next);
  }
  std::vector<int32_t> want;
  for (int32_t i = 2; i < 59; ++i)
    if (i != 8) want.push_back(i);
  EXPECT_EQ(items_left(h), want);
  EXPECT_TRUE(check_tree(h).empty());
}

// Bad arguments are refused before anything is deleted; a cursor on no pair deletes nothing and
// leaves *at alone, as a closed handle does.
TEST(Delnext, RefusesBeforeDeleting) {
  built_index t(numbered(5), tb_options{});
  cb_handle* h = t.h();
  int16_t at = 77;
  int32_t item = 0;
  EXPECT_EQ(cbdelnext(h, &at, nullptr, 0, nullptr, &item), CB_CURSOR_UNSET);
  ASSERT_EQ(cbnext(h, &item), 1);
  char buf[8];
  for (const auto& [key, room] : {std::pair<char*, int16_t>{buf, -1}, {nullptr, 4}}) {
    EXPECT_EQ(cbdelnext(h, &at, key, room, nullptr, &item), -1);
    EXPECT_EQ(cb_error, CB_ERR_CURSOR);
    EXPECT_EQ(cb_context, CBC_VALIDATE);
    EXPECT_EQ(cb_function, CB_FN_DELETE);
  }
  EXPECT_EQ(at, 77);
  EXPECT_EQ(items_left(h), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  while (cbnext(h, &item) == 1) {
  }
  EXPECT_EQ(cbdelnext(h, &at, nullptr, 0, nullptr, nullptr), CB_CURSOR_END);
  EXPECT_EQ(at, 77);
  cb_handle* other = t.another();
  ASSERT_EQ(cbclose(other), 1);
  EXPECT_EQ(cbdelnext(other, &at, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(at, 77);
  EXPECT_EQ(items_left(h).size(), 5u);
}

// The next leaf is read as the cursor calls read it: one that fails its check is named after
// the delete, which stands, as cbcurr would name it.
TEST(Delnext, ANextLeafThatFailsItsCheckIsNamedAfterTheDelete) {
  built_index t(numbered(60), small_blocks());
  cb_handle* h = t.h();
  const int32_t second = read_node(h, t.x()->control.firstleaf).right;
  int32_t item = -1;
  while (item != 8) ASSERT_EQ(cbnext(h, &item), 1);
  int16_t at = 0;
  {
    count_damage damage(h, second, 120);
    ASSERT_EQ(cbdelnext(h, &at, nullptr, 0, nullptr, &item), 1);
    EXPECT_EQ(at, -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cb_context, CBC_GETITEM);
    EXPECT_EQ(h->cur_block, second);
    EXPECT_EQ(cbcurr(h, &item), -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
  }
  ASSERT_EQ(cbcurr(h, &item), 1);
  EXPECT_EQ(item, 9);
  const std::vector<int32_t> left = items_left(h);
  EXPECT_EQ(left.size(), 59u);
  EXPECT_EQ(left[8], 9);
  EXPECT_TRUE(check_tree(h).empty());
}

// The items of the leaf after the cursor's, as many as asked for, from the first leaf to the
// one before the last; none from the last leaf or a cursor on no pair. The cursor, its path and
// the file stay as they were.
TEST(Peeknext, GivesTheNextLeafsItems) {
  built_index t(numbered(60), small_blocks());
  cb_handle* h = t.h();
  int32_t items[40];
  EXPECT_EQ(cbpeeknext(h, items, 40), 0);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  ASSERT_EQ(cbdelcur(h), 1);  // takes the path
  ASSERT_TRUE(cb_path_held(h));
  size_t leaves = 0;
  for (int16_t r = 1; r == 1; r = cbnext(h, &item)) {
    if (h->cur_entry != 0 && leaves > 0) continue;
    ++leaves;
    SCOPED_TRACE("leaf " + std::to_string(h->cur_block));
    const node_view next = read_node(h, h->cur_block);
    const std::vector<int32_t> want =
        next.right == 0 ? std::vector<int32_t>{} : read_node(h, next.right).items;
    const std::string where = positions(h);
    const bool held = cb_path_held(h);
    const uint64_t changes = t.x()->changes;
    for (int16_t max : {int16_t{40}, int16_t{3}, int16_t{0}}) {
      const int16_t n = cbpeeknext(h, items, max);
      const size_t expect =
          want.size() < static_cast<size_t>(max) ? want.size() : static_cast<size_t>(max);
      ASSERT_EQ(n, static_cast<int16_t>(expect));
      EXPECT_EQ(std::vector<int32_t>(items, items + n),
                std::vector<int32_t>(want.begin(), want.begin() + static_cast<long>(expect)));
    }
    EXPECT_EQ(positions(h), where);
    EXPECT_EQ(cb_path_held(h), held);
    EXPECT_EQ(t.x()->changes, changes);
  }
  EXPECT_EQ(leaves, level_blocks(h, t.depth()).size());
  EXPECT_EQ(cbpeeknext(h, items, 40), 0);  // past the end
  EXPECT_EQ(items_left(h).size(), 59u);
}

// A next leaf that fails its check, or does not link back, gives nothing and leaves the failure
// record as it was; bad arguments are refused.
TEST(Peeknext, GivesNothingFromALeafThatFailsAStepsChecks) {
  built_index t(numbered(60), small_blocks());
  cb_handle* h = t.h();
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  const int32_t second = read_node(h, h->cur_block).right;
  int32_t items[16];
  // Damaged before the library has looked at it: a node once checked is trusted until changed.
  cb_function = 97;
  cb_error = 99;
  cb_context = 98;
  {
    count_damage damage(h, second, 120);
    EXPECT_EQ(cbpeeknext(h, items, 16), 0);
  }
  {
    // A next leaf that is not linked back to the cursor's.
    uint8_t* n = lru_get(t.x()->blockfile, second);
    ASSERT_NE(n, nullptr);
    const int32_t left = cb_node_left(n);
    cb_set_left(n, second);
    EXPECT_EQ(cbpeeknext(h, items, 16), 0);
    cb_set_left(n, left);
    lru_release(t.x()->blockfile, n);
  }
  EXPECT_EQ(cb_function, 97);
  EXPECT_EQ(cb_error, 99);
  EXPECT_EQ(cb_context, 98);
  EXPECT_EQ(cbpeeknext(h, items, -1), -1);
  EXPECT_EQ(cb_error, CB_ERR_CURSOR);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(cbpeeknext(h, nullptr, 2), -1);
  EXPECT_EQ(cb_error, CB_ERR_CURSOR);
  EXPECT_EQ(cbpeeknext(h, items, 16), 9);
  ASSERT_EQ(cbcurr(h, &item), 1);
  EXPECT_EQ(item, 0);
}

}  // namespace
