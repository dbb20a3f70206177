// The guard of every node read through the cache (cb_node_sane) against a plain statement of its
// rule, on nodes made at random: sound ones, and ones with one field of the layout broken, so
// that the quick pass over the entries is held to the same answers as the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "index/cb_internal.h"

namespace {

// The rule, entry by entry: the array ends at or before keystart, keystart within the block;
// each text lies inside the block from keystart on, and is either its neighbour's text again,
// whole, or begins where the last text ended; the last ends at the block's end.
bool rule(const uint8_t* n, int32_t blksize) {
  const int32_t lowpath = le_get32s(n + CB_NODE_LOWPATH);
  const int32_t count = le_get16s(n + CB_NODE_COUNT);
  const int32_t keystart = le_get16(n + CB_NODE_KEYSTART);
  if (count < (lowpath == -1 ? 0 : -1)) return false;
  const int32_t esize = lowpath == -1 ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
  const int32_t entries = count < 0 ? 0 : count;
  if (CB_HEADER_SIZE + entries * esize > keystart || keystart > blksize) return false;
  int32_t end = keystart;
  int32_t lastoff = -1, lastlen = -1;
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = n + CB_HEADER_SIZE + i * esize;
    const int32_t off = le_get16(e + CB_ENT_KEYOFF);
    const int32_t len = le_get16s(e + CB_ENT_KEYLEN);
    if (len < 0 || off < keystart || off + len > blksize) return false;
    if (off == lastoff && len == lastlen) continue;
    if (off != end) return false;
    end = off + len;
    lastoff = off;
    lastlen = len;
  }
  return entries == 0 || end == blksize;
}

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
};

// A sound node of blksize bytes: count entries, texts packed back to back from keystart to the
// end, some of them shared with the entry before.
std::vector<uint8_t> sound_node(Rng& r, int32_t blksize, bool leaf) {
  std::vector<uint8_t> n(static_cast<size_t>(blksize), 0);
  const int32_t esize = leaf ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
  const int32_t most = (blksize - CB_HEADER_SIZE) / (esize + 4);
  const int32_t count = r.below(most + 1);
  std::vector<int32_t> lens;
  int32_t room = blksize - CB_HEADER_SIZE - count * esize;
  for (int32_t i = 0; i < count; ++i) {
    const bool shared = i > 0 && r.below(3) != 0;
    if (shared) {
      lens.push_back(-1);
      continue;
    }
    const int32_t len = room > 0 ? r.below(std::min(room, 9) + 1) : 0;
    lens.push_back(len);
    room -= len;
  }
  int32_t texts = 0;
  for (int32_t len : lens) texts += len < 0 ? 0 : len;
  const int32_t keystart = count == 0 ? blksize - r.below(8) : blksize - texts;
  le_put32(n.data() + CB_NODE_LOWPATH, leaf ? 0xffffffffu : 3u);
  le_put16(n.data() + CB_NODE_COUNT, static_cast<uint16_t>(count));
  le_put16(n.data() + CB_NODE_KEYSTART, static_cast<uint16_t>(keystart));
  int32_t at = keystart, lastoff = keystart, lastlen = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* e = n.data() + CB_HEADER_SIZE + i * esize;
    int32_t off = lastoff, len = lastlen;
    if (lens[static_cast<size_t>(i)] >= 0) {
      off = at;
      len = lens[static_cast<size_t>(i)];
      at += len;
    }
    le_put16(e + CB_ENT_KEYOFF, static_cast<uint16_t>(off));
    le_put16(e + CB_ENT_KEYLEN, static_cast<uint16_t>(len));
    le_put32(e + CB_ENT_ITEM, r.next());
    lastoff = off;
    lastlen = len;
  }
  return n;
}

TEST(NodeGuardModel, AgreesWithTheRuleOnSoundAndBrokenNodes) {
  Rng r{12345};
  int sound = 0, broken = 0;
  for (int round = 0; round < 40000; ++round) {
    const int32_t blksize = round % 3 == 0 ? 512 : (round % 3 == 1 ? 128 : CB_MIN_BLKSIZE + 6);
    const bool leaf = r.below(4) != 0;
    std::vector<uint8_t> n = sound_node(r, blksize, leaf);
    const int32_t count = le_get16s(n.data() + CB_NODE_COUNT);
    const int32_t esize = leaf ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
    std::string what = "sound";
    switch (round % 4 == 0 ? 0 : r.below(6)) {
      case 0:
        break;
      case 1:  // one byte of an entry's offset or length
      case 2:
        if (count > 0) {
          const int32_t i = r.below(count);
          const int32_t field = r.below(4);
          n[static_cast<size_t>(CB_HEADER_SIZE + i * esize + field)] ^=
              static_cast<uint8_t>(1u << r.below(8));
          what = "entry " + std::to_string(i) + " byte " + std::to_string(field);
        }
        break;
      case 3: {  // an entry's word copied from another: shared out of place
        if (count > 1) {
          const int32_t i = r.below(count), j = r.below(count);
          std::copy_n(n.data() + CB_HEADER_SIZE + j * esize, 4,
                      n.data() + CB_HEADER_SIZE + i * esize);
          what = "entry " + std::to_string(i) + " as " + std::to_string(j);
        }
        break;
      }
      case 4:  // keystart moved
        le_put16(n.data() + CB_NODE_KEYSTART,
                 static_cast<uint16_t>(le_get16(n.data() + CB_NODE_KEYSTART) + r.below(5) - 2));
        what = "keystart";
        break;
      case 5:  // count changed
        le_put16(n.data() + CB_NODE_COUNT, static_cast<uint16_t>(count + r.below(5) - 2));
        what = "count";
        break;
    }
    cb_index x{};
    x.control.blksize = static_cast<int16_t>(blksize);
    const bool want = rule(n.data(), blksize);
    ASSERT_EQ(cb_node_sane(&x, n.data(), false) == 1, want)
        << "round " << round << ", " << what << ", block size " << blksize;
    if (round % 4 == 0) {
      ASSERT_TRUE(want) << "round " << round << ": the made node is not sound";
    }
    (want ? sound : broken)++;
  }
  // Both answers came up often, so the agreement says something.
  EXPECT_GT(sound, 10000);
  EXPECT_GT(broken, 5000);
}

// Layouts whose texts still end at the block's end, so that only the rule for each entry can
// refuse them.
TEST(NodeGuardModel, TextsThatEndRightAreStillHeldToTheirPlaces) {
  constexpr int32_t kBlk = 128;
  struct Text {
    int32_t off, len;
  };
  struct Case {
    const char* what;
    std::vector<Text> texts;
    bool sane;
  } cases[] = {
      {"back to back", {{120, 4}, {124, 4}}, true},
      {"shared whole", {{120, 4}, {120, 4}, {124, 4}}, true},
      {"a negative length made up by the next text", {{120, -2}, {118, 10}}, false},
      {"a text before keystart", {{118, 2}, {120, 8}}, false},
      {"a shared text that is not its neighbour's", {{120, 4}, {124, 4}, {120, 4}}, false},
      {"a part of its neighbour's text", {{120, 4}, {120, 2}, {122, 6}}, false},
      {"a gap", {{120, 3}, {124, 4}}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> n(kBlk, 0);
    le_put32(n.data() + CB_NODE_LOWPATH, 0xffffffffu);
    le_put16(n.data() + CB_NODE_COUNT, static_cast<uint16_t>(c.texts.size()));
    le_put16(n.data() + CB_NODE_KEYSTART, 120);
    for (size_t i = 0; i < c.texts.size(); ++i) {
      uint8_t* e = n.data() + CB_HEADER_SIZE + i * CB_LEAF_ENTRY;
      le_put16(e + CB_ENT_KEYOFF, static_cast<uint16_t>(c.texts[i].off));
      le_put16(e + CB_ENT_KEYLEN, static_cast<uint16_t>(c.texts[i].len));
    }
    cb_index x{};
    x.control.blksize = kBlk;
    EXPECT_EQ(rule(n.data(), kBlk), c.sane) << c.what;
    EXPECT_EQ(cb_node_sane(&x, n.data(), false) == 1, c.sane) << c.what;
  }
}

}  // namespace
