// Deletion on damaged files: each damage ends the deletion with error 20, every block given back,
// never a crash, a hang or a write outside a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"

namespace {

// Changes a block in the cache, as if the file had held those bytes.
void patch(built_index* t, int32_t block, const std::function<void(uint8_t*)>& change) {
  uint8_t* n = lru_get(t->x()->blockfile, block);
  ASSERT_NE(n, nullptr);
  change(n);
  lru_put(t->x()->blockfile, n, 0);
}

// 128-byte blocks, two entries per node: 9 leaves of two pairs, depth 3. Deleting a pair of the
// last leaf joins it into its left neighbour.
struct damaged_case {
  const char* name;
  int deleted;  // index of the pair deleted
  int16_t context;
  std::function<void(built_index*, const std::vector<std::vector<int32_t>>&)> damage;
};

TEST(DeleteDamaged, EndsWithErrorTwenty) {
  const damaged_case cases[] = {
      {"low path back to the root", 0, CBC_DELETE,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[1][0], [&](uint8_t* n) { cb_set_lowpath(n, lv[0][0]); });
       }},
      {"child beyond lastblk", 17, CBC_SUBTREE,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[0][0], [&](uint8_t* n) { cb_set_child(n, 1, t->x()->control.lastblk + 1); });
       }},
      {"child is a free block", 17, CBC_DELETE,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[0][0], [&](uint8_t* n) { cb_set_child(n, 1, t->x()->control.freelist); });
       }},
      {"child is block 0", 17, CBC_SUBTREE,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[0][0], [&](uint8_t* n) { cb_set_child(n, 1, 0); });
       }},
      {"low path far beyond the file", 0, CBC_SUBTREE,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[0][0], [&](uint8_t* n) { cb_set_lowpath(n, 0x7fffffff); });
       }},
      {"root is a free block", 0, CBC_DELUNUSED,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[0][0], [&](uint8_t* n) { cb_set_lowpath(n, 0); });
       }},
      {"leaf count past its block", 0, CBC_LOWPATH,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[2][0], [&](uint8_t* n) { cb_set_count(n, 40); });
       }},
      {"key text outside the block", 0, CBC_LOWPATH,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[2][0], [&](uint8_t* n) { cb_set_keylen(n, 0, 200); });
       }},
      {"depth below the tree's", 0, CBC_DELETE,
       [](built_index* t, const std::vector<std::vector<int32_t>>&) { t->x()->control.depth = 2; }},
      // The last leaf's left link names itself: the join would move it into itself.
      {"join partner is the node itself", 17, CBC_MOVELEFT,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[2][8], [&](uint8_t* n) { cb_set_left(n, lv[2][8]); });
       }},
      // The last leaf's left link names a branch: entries of another size.
      {"join partner is a branch", 17, CBC_MOVELEFT,
       [](built_index* t, const std::vector<std::vector<int32_t>>& lv) {
         patch(t, lv[2][8], [&](uint8_t* n) { cb_set_left(n, lv[1][0]); });
       }},
  };
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.name);
    tb_options opt;
    opt.blksize = 128;
    opt.max_entries = 2;
    opt.free_blocks = 1;
    std::vector<tb_pair> pairs;
    for (int i = 0; i < 18; ++i)
      pairs.push_back(tb_pair{std::string(1, static_cast<char>('a' + i)), i});
    built_index t(pairs, opt, 4);
    ASSERT_EQ(t.depth(), 3);
    std::vector<std::vector<int32_t>> levels;
    for (int l = 1; l <= 3; ++l) levels.push_back(level_blocks(t.h(), l));
    ASSERT_EQ(levels[2].size(), 9u);
    c.damage(&t, levels);
    const std::string key = pairs[static_cast<size_t>(c.deleted)].key;
    EXPECT_EQ(cbdelete(t.h(), key.data(), 1, c.deleted), -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cb_context, c.context);
    EXPECT_EQ(cb_pool_ptr->pinned, 0);
  }
}

}  // namespace
