// The join a delete offers two neighbouring leaves: made exactly when the joined leaf would stay
// below the fill threshold, counting B's first key text once when it equals A's last key. Sizes
// one below, at and one above the threshold, with and without that shared text, with the pair
// deleted from the right leaf or the left one, by cursor and by key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"

namespace {

struct join_case {
  bool shared;      // the right leaf's first key equals the left leaf's last
  int delta;        // the joined leaf's size minus the threshold
  bool from_right;  // the pair deleted is the right leaf's last, else the left leaf's first
  bool by_cursor;
};

std::string describe(const join_case& c) {
  return std::string(c.shared ? "shared text" : "no shared text") + ", size threshold" +
         (c.delta < 0 ? "" : "+") + std::to_string(c.delta) +
         (c.from_right ? ", from the right leaf" : ", from the left leaf") +
         (c.by_cursor ? ", by cursor" : ", by key");
}

// Two leaves of two pairs under one root, 128-byte blocks: keys k1 k2 | k3 k4. The pair deleted
// (k4 or k1) leaves three, whose joined leaf takes the header, three entries and their texts,
// k3's once when it equals k2.
void run(const join_case& c) {
  SCOPED_TRACE(describe(c));
  constexpr int16_t kBlock = 128;
  const int32_t threshold = 3 * (kBlock - CB_HEADER_SIZE) / 4;
  const int32_t fixed = CB_HEADER_SIZE + 3 * CB_LEAF_ENTRY;
  const int32_t texts = threshold + c.delta - fixed;  // the texts the joined leaf must hold
  // The three keys left, their texts adding up to texts: (a, b, c) with the shared one counted
  // once.
  const size_t other = 10;  // the deleted pair's key
  std::string k1, k2, k3, k4;
  if (c.from_right) {
    // Left: k1 k2 and k3 stay.
    if (c.shared) {
      k1 = std::string(static_cast<size_t>(texts / 2), 'a');
      k2 = std::string(static_cast<size_t>(texts - texts / 2), 'b');
      k3 = k2;
    } else {
      k1 = std::string(static_cast<size_t>(texts / 3), 'a');
      k2 = std::string(static_cast<size_t>(texts / 3), 'b');
      k3 = std::string(static_cast<size_t>(texts - 2 * (texts / 3)), 'c');
    }
    k4 = std::string(other, 'd');
  } else {
    k1 = std::string(other, 'a');
    // k2, k3 and k4 stay.
    if (c.shared) {
      k2 = std::string(static_cast<size_t>(texts / 2), 'b');
      k3 = k2;
      k4 = std::string(static_cast<size_t>(texts - texts / 2), 'd');
    } else {
      k2 = std::string(static_cast<size_t>(texts / 3), 'b');
      k3 = std::string(static_cast<size_t>(texts / 3), 'c');
      k4 = std::string(static_cast<size_t>(texts - 2 * (texts / 3)), 'd');
    }
  }
  tb_options opt;
  opt.blksize = kBlock;
  opt.max_entries = 2;
  built_index t({{k1, 1}, {k2, 2}, {k3, 3}, {k4, 4}}, opt);
  cb_handle* h = t.h();
  ASSERT_EQ(t.depth(), 2);
  const int32_t left = t.x()->control.firstleaf;
  const node_view a = read_node(h, left);
  ASSERT_EQ(a.count, 2);
  ASSERT_EQ(read_node(h, a.right).count, 2);
  const int32_t deleted = c.from_right ? 4 : 1;
  if (c.by_cursor) {
    int32_t item = 0;
    do {
      ASSERT_EQ(cbnext(h, &item), 1);
    } while (item != deleted);
    ASSERT_EQ(cbdelcur(h), 1);
  } else {
    const std::string& k = c.from_right ? k4 : k1;
    ASSERT_EQ(cbdelete(h, k.data(), static_cast<int16_t>(k.size()), deleted), 1);
  }
  const bool joined = c.delta < 0;
  EXPECT_EQ(t.x()->control.firstleaf == t.x()->control.lastleaf, joined);
  EXPECT_EQ(t.x()->control.depth, joined ? 1 : 2);
  if (joined) {
    EXPECT_EQ(read_node(h, t.x()->control.firstleaf).keystart, kBlock - texts);
  }
  EXPECT_EQ(walk_leaves(h).size(), 3u);
  EXPECT_TRUE(check_tree(h).empty());
}

TEST(DelcurJoin, JoinsExactlyBelowTheThreshold) {
  for (bool shared : {false, true})
    for (int delta : {-1, 0, 1})
      for (bool from_right : {true, false})
        for (bool by_cursor : {true, false}) run({shared, delta, from_right, by_cursor});
}

}  // namespace
