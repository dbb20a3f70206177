// Fixed cases that the soak runs found, each laid down block by block as the run left the tree
// just before the operation that failed, then that operation, the verifier and a full walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "platform/endian.h"
#include "tests/support/testenv.h"

namespace {

// In a branch, child holds the pairs from this key and item up to the next entry, and the key
// itself need not occur in any leaf. In a leaf, child is ignored.
struct fx_entry {
  std::string key;
  int32_t item;
  int32_t child;  // branches only
};
// Blocks are numbered from 1, so 0 in left or right means no sibling. Siblings are linked within
// one level, and pairs below the first entry are reached through lowpath.
struct fx_node {
  int32_t lowpath;  // -1 leaf; otherwise the low-path child's block
  int32_t left, right;
  // Written to the block as given, while the slots come from entries, so the two must agree.
  int16_t count;
  std::vector<fx_entry> entries;
};

// Writes the nodes as blocks 1, 2, ... of an index file (no free blocks), texts packed from the
// end of each block, adjacent equal keys sharing one text.
std::string lay_down(int16_t blksize, int32_t root, int32_t firstleaf, int32_t lastleaf,
                     int16_t depth, const std::vector<fx_node>& nodes) {
  const size_t bs = static_cast<size_t>(blksize);
  // One block more than the nodes, for the file header; the zero fill covers every byte not
  // written below.
  std::string file((nodes.size() + 1) * bs, '\0');
  auto* f = reinterpret_cast<uint8_t*>(file.data());
  le_put16(f, static_cast<uint16_t>(blksize));
  le_put32(f + 2, static_cast<uint32_t>(root));
  le_put32(f + 6, static_cast<uint32_t>(nodes.size()));
  le_put32(f + 10, static_cast<uint32_t>(firstleaf));
  le_put32(f + 14, static_cast<uint32_t>(lastleaf));
  le_put32(f + 18, 0);
  le_put16(f + 22, static_cast<uint16_t>(depth));
  // XOR of the twelve 16-bit words at offsets 0 to 23, so it has to follow the header fields; with
  // the parity stored, all thirteen words XOR to zero.
  uint16_t parity = 0;
  for (int i = 0; i < 12; ++i) parity = static_cast<uint16_t>(parity ^ le_get16(f + 2 * i));
  le_put16(f + 24, parity);
  for (size_t b = 0; b < nodes.size(); ++b) {
    const fx_node& n = nodes[b];
    uint8_t* p = f + (b + 1) * bs;
    const bool leaf = n.lowpath == -1;
    // A leaf slot is a text offset (2 bytes), a length (2) and an item (4); a branch slot adds a
    // child (4).
    const size_t esize = leaf ? 8 : 12;
    le_put32(p, static_cast<uint32_t>(n.lowpath));
    le_put32(p + 4, static_cast<uint32_t>(n.left));
    le_put32(p + 8, static_cast<uint32_t>(n.right));
    le_put16(p + 12, static_cast<uint16_t>(n.count));
    size_t text = bs;
    // Runs from the last entry to the first because a shared text takes its offset from slot i +
    // 1, which must already be filled. Nothing checks that texts and slots stay apart, so the
    // entries given must fit the block.
    for (size_t i = n.entries.size(); i-- > 0;) {
      const fx_entry& e = n.entries[i];
      const bool shares = i + 1 < n.entries.size() && n.entries[i + 1].key == e.key;
      if (!shares) {
        text -= e.key.size();
        std::copy(e.key.begin(), e.key.end(), p + text);
      }
      uint8_t* s = p + 16 + esize * i;
      le_put16(s, static_cast<uint16_t>(shares ? le_get16(p + 16 + esize * (i + 1)) : text));
      le_put16(s + 2, static_cast<uint16_t>(e.key.size()));
      le_put32(s + 4, static_cast<uint32_t>(e.item));
      if (!leaf) le_put32(s + 8, static_cast<uint32_t>(e.child));
    }
    // Lowest text offset in use: 249 for a 256-byte block holding only the 7-byte "2358sss", and
    // the block size itself for a node with no entries.
    le_put16(p + 14, static_cast<uint16_t>(text));
  }
  return file;
}

struct pair_t {
  std::string key;
  int32_t item;
  bool operator==(const pair_t&) const = default;
};

// Gathers the reports as lines in the std::string behind ctx, so that a failed assertion can print
// them.
void count_problem(void* ctx, const char* text) {
  auto* s = static_cast<std::string*>(ctx);
  *s += std::string(text) + "\n";
}

// Advances the handle's own cursor, so a full list needs a freshly opened handle. An error ends
// the loop just as the last pair does, which is why the caller checks the size or contents.
std::vector<pair_t> walk(cb_handle* h) {
  std::vector<pair_t> out;
  int32_t item = 0;
  char key[512];
  int16_t len = 0;
  while (cbnext(h, &item) == 1 && cbkey(h, key, sizeof key) == 1 && cbkeylen(h, &len) == 1)
    out.push_back({std::string(key, static_cast<size_t>(len)), item});
  return out;
}

// A key of the largest length inserted beside its equal-prefix neighbours, in a 256-byte-block
// tree of three levels whose first and last branches have only their low paths: the splits it
// sets off must keep every leaf in the tree and every sibling link right.
TEST(SoakCases, LongestKeyIntoBranchesWithOnlyLowPaths) {
  // Block 1 is the root, 2 to 5 are branches and 6 to 16 are leaves. Blocks 2 and 5 have no
  // entries and lead only to leaves 6 and 16.
  const std::vector<fx_node> nodes = {
      {2,
       0,
       0,
       3,
       {{"2234yyyyyyyyyyyyyyyyyyyyyyy", -1, 3},
        {"2303PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", -1, 4},
        {"2355", 0, 5}}},
      {6, 0, 3, 0, {}},
      {7,
       2,
       4,
       3,
       {{"2284wwwwwwwwwwwwwwwwwwwwwwwww", 1, 8},
        {"2297JJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJ", 0, 9},
        {"229VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV", 0, 10}}},
      {11,
       3,
       5,
       4,
       {{"231XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 1, 12},
        {"2336wwwwwwwwwwwwwwwwwwwwwwwwwwwww", -1, 13},
        {"2343DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", -1, 14},
        {"2348iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 0, 15}}},
      {16, 4, 0, 0, {}},
      {-1, 0, 7, 1, {{"2233XXXXXXXXXXXXXXXXXXXXXX", 0, 0}}},
      {-1, 6, 8, 1, {{"2283VVVVVVVVVVVVVVVVVVVVVVVV", 1, 0}}},
      {-1,
       7,
       9,
       4,
       {{"2284wwwwwwwwwwwwwwwwwwwwwwwww", 1, 0},
        {"228uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", 0, 0},
        {"2292eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", -1, 0},
        {"2292eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 1, 0}}},
      {-1, 8, 10, 1, {{std::string("2298") + std::string(224, 'k'), 0, 0}}},
      {-1, 9, 11, 1, {{"2302ooooooooooooooooooooooooooooooooooooooooooo", 1, 0}}},
      {-1,
       10,
       12,
       3,
       {{"2303PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", -1, 0},
        {"2317DDDDDDDDDD", 0, 0},
        {"2317DDDDDDDDDD", 1, 0}}},
      {-1,
       11,
       13,
       2,
       {{"231XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 1, 0}, {"2330qqqqqqqqqqqqqqqqqqqqqqq", 1, 0}}},
      {-1,
       12,
       14,
       2,
       {{"2340aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0},
        {"2342ccccccccccccccccccccccccccccccccccc", 0, 0}}},
      {-1, 13, 15, 1, {{"2343DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", -1, 0}}},
      {-1,
       14,
       16,
       2,
       {{"2348iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 0, 0},
        {"2348iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 1, 0}}},
      {-1, 15, 0, 1, {{"2358sss", 0, 0}}},
  };
  TempDir dir;
  const std::string path = dir.file("case.idx");
  write_file(path, lay_down(256, 1, 6, 16, 3, nodes));
  ASSERT_EQ(cbinit(12, 256), 1);
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  std::string problems;
  // Proves the hand-laid tree sound first, so that a later problem can be put down to the
  // insertion.
  ASSERT_EQ(cbcheck(h, count_problem, &problems), 0) << problems;
  std::vector<pair_t> expected = walk(h);
  ASSERT_EQ(expected.size(), 19u);
  // 228 bytes. In a leaf, 16 of header, 8 of slot and 228 of text make 252 of 256, leaving no room
  // for another slot, so the pairs on both sides of it in block 8 have to end up in other leaves.
  const std::string key = "2284" + std::string(224, 'w');
  ASSERT_EQ(cbinsert(h, key.data(), static_cast<int16_t>(key.size()), 0, 1), 1);
  // Goes after the 2233, 2283 and shorter 2284 keys: the shorter key is a prefix of the new one
  // and sorts first.
  expected.insert(expected.begin() + 3, {key, 0});
  EXPECT_EQ(cbcheck(h, count_problem, &problems), 0) << problems;
  // The first walk ran h's cursor to the end, so the second one needs a handle of its own.
  cb_handle* w = cbopen(path.c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(walk(w), expected);
  EXPECT_EQ(cbclose(w), 1);
  EXPECT_EQ(cbclose(h), 1);
  EXPECT_EQ(cbexit(), 1);
}

}  // namespace
