// In-node operations on hand-made node blocks: search, shared texts, text insertion and removal,
// low paths, space accounting, and the guard that judges whether a node read from a file fits
// its block.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/index/node_fixture.h"

namespace {

const std::vector<test_pair> BD = {{"b", 5}, {"d", 1}};

TEST(NodeSearch, ResultsAndPositions) {
  node_fixture f(128);
  struct Case {
    std::vector<test_pair> node;
    test_pair probe;
    int16_t result;
    int16_t pos;
  };
  const std::vector<Case> cases = {
      {{}, {"a", 0}, 1, 0},
      {BD, {"c", 0}, -1, 1},
      {BD, {"b", 5}, 0, 0},
      {BD, {"B", 5}, 0, 0},
      {BD, {"b", 7}, -1, 1},
      {BD, {"b", 4}, -1, 0},
      {BD, {"e", 0}, 1, 2},
      {BD, {"a", 9}, -1, 0},
      {BD, {"d", 1}, 0, 1},
      {BD, {"d", 2}, 1, 2},
      {{{"", 3}, {"a", 1}}, {"", 3}, 0, 0},
      {{{"", 3}, {"a", 1}}, {"", 4}, -1, 1},
      {{{"x", -5}, {"x", 0}, {"x", 7}}, {"X", -6}, -1, 0},
      {{{"x", -5}, {"x", 0}, {"x", 7}}, {"x", 1}, -1, 2},
      {{{"x", -5}, {"x", 0}, {"x", 7}}, {"x", 7}, 0, 2},
  };
  for (const Case& c : cases) {
    f.lay(-1, c.node);
    int16_t pos = -7;
    const cb_entry e = entry_for(c.probe);
    EXPECT_EQ(cb_search(&f.h, &e, f.node(), &pos), c.result) << c.probe.key << "," << c.probe.item;
    EXPECT_EQ(pos, c.pos) << c.probe.key << "," << c.probe.item;
  }
}

// Every probe lands where a linear scan says, for nodes of 1 to 12 entries with repeated keys,
// in a leaf and in a branch.
TEST(NodeSearch, AgreesWithLinearScan) {
  node_fixture f(512);
  const char* keys[] = {"", "a", "A", "ab", "b", "bb"};
  for (int32_t lowpath : {-1, 77}) {
    for (int n = 1; n <= 12; ++n) {
      std::vector<test_pair> pairs;
      for (int i = 0; i < n; ++i) pairs.push_back({keys[(i * 5 / 3) % 6], i * 2, i});
      std::sort(pairs.begin(), pairs.end(), [&](const test_pair& a, const test_pair& b) {
        return cb_paircmp(&f.h, a.key.data(), static_cast<int16_t>(a.key.size()), a.item,
                          b.key.data(), static_cast<int16_t>(b.key.size()), b.item) < 0;
      });
      f.lay(lowpath, pairs);
      for (const char* k : keys) {
        for (int32_t item = -1; item <= 2 * n; ++item) {
          const test_pair probe{k, item};
          const cb_entry e = entry_for(probe);
          int16_t want = 0;
          while (want < n &&
                 cb_paircmp(&f.h, pairs[want].key.data(),
                            static_cast<int16_t>(pairs[want].key.size()), pairs[want].item, k,
                            static_cast<int16_t>(strlen(k)), item) < 0) {
            ++want;
          }
          const bool found = want < n && keys_equal(pairs[want].key, k) && pairs[want].item == item;
          int16_t pos = -7;
          const int16_t r = cb_search(&f.h, &e, f.node(), &pos);
          EXPECT_EQ(pos, want) << n << " '" << k << "' " << item;
          EXPECT_EQ(r, found ? 0 : (want < n ? -1 : 1)) << n << " '" << k << "' " << item;
        }
      }
    }
  }
}

TEST(NodeKeys, EqualityDuplicatesAndTextLookup) {
  node_fixture f(128);
  f.lay(-1, {{"abc", 5}, {"abd", 1}});
  const test_pair upper{"ABC", 7};
  cb_entry e = entry_for(upper, 0);
  EXPECT_EQ(cb_keyeq(&f.h, &e, f.node(), 0), 1);
  EXPECT_EQ(cb_keyeq(&f.h, &e, f.node(), 1), 0);
  EXPECT_EQ(cb_samekey(&f.h, f.node(), 0, f.node(), 1), 0);
  EXPECT_EQ(cb_samekey(&f.h, f.node(), 1, f.node(), 1), 1);
  // A refused duplicate is seen on either side of the position, and never with dups set.
  EXPECT_EQ(cb_isdup(&f.h, &e, f.node(), 0), 1);
  EXPECT_EQ(cb_isdup(&f.h, &e, f.node(), 1), 1);
  EXPECT_EQ(cb_isdup(&f.h, &e, f.node(), 2), 0);
  e.dups = 1;
  EXPECT_EQ(cb_isdup(&f.h, &e, f.node(), 0), 0);
  // An entry going in at a position shares the stored text of an equal key beside it, on
  // either side; with none beside it, there is no text to share.
  struct Lookup {
    std::vector<test_pair> node;
    const char* key;
    int16_t pos;
    const char* shared;  // the stored spelling it shares; nullptr: none
  };
  const std::vector<test_pair> abc_abd = {{"abc", 5}, {"abd", 1}};
  const std::vector<Lookup> lookups = {
      {abc_abd, "ABC", 1, "abc"},                             // equal to the entry before
      {abc_abd, "ABC", 0, "abc"},                             // equal to the entry after
      {abc_abd, "ABD", 1, "abd"},                             // after
      {abc_abd, "ABD", 2, "abd"},                             // before, at the end
      {abc_abd, "abcd", 1, nullptr},                          // neither
      {abc_abd, "zz", 2, nullptr},                            // at the end, nothing after
      {{{"abc", 5}, {"ABC", 9}, {"x", 1}}, "Abc", 1, "abc"},  // both sides: their one text
      {{}, "a", 0, nullptr},                                  // an empty node
      {{{"", 1}, {"b", 2}}, "", 1, ""},                       // an empty key beside one
  };
  for (const Lookup& c : lookups) {
    f.lay(-1, c.node);
    const test_pair p{c.key, 0};
    const cb_entry k = entry_for(p);
    uint16_t off = 0;
    EXPECT_EQ(cb_findtext(&f.h, &k, f.node(), c.pos, &off), c.shared ? 1 : 0)
        << c.key << " at " << c.pos;
    if (!c.shared) continue;
    bool of_equal_neighbour = false;
    for (int16_t i = static_cast<int16_t>(c.pos - 1); i <= c.pos; ++i) {
      if (i >= 0 && i < cb_node_count(f.node()) && cb_ent_keyoff(f.node(), i) == off &&
          keys_equal(c.node[static_cast<size_t>(i)].key, c.key))
        of_equal_neighbour = true;
    }
    EXPECT_TRUE(of_equal_neighbour) << c.key << " at " << c.pos;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.node()) + off, std::strlen(c.key)),
              c.shared)
        << c.key << " at " << c.pos;
  }
}

TEST(NodeInsert, EqualKeySharesTheStoredSpelling) {
  node_fixture f(128);
  f.lay(-1, {{"abc", 5}, {"x", 1}});
  const uint16_t keystart = cb_node_keystart(f.node());
  const test_pair p{"ABC", 7};
  const cb_entry e = entry_for(p);
  ASSERT_EQ(cb_entry_insert(&f.h, &e, f.node(), 1), 1);
  EXPECT_EQ(cb_node_keystart(f.node()), keystart);
  EXPECT_EQ(cb_ent_keyoff(f.node(), 1), cb_ent_keyoff(f.node(), 0));
  const std::vector<test_pair> want = {{"abc", 5}, {"abc", 7}, {"x", 1}};
  EXPECT_EQ(f.contents(), want);
  EXPECT_EQ(f.layout_problem(), "");
  // Equal to the entry after it only.
  const test_pair q{"Abc", 2};
  const cb_entry g = entry_for(q);
  ASSERT_EQ(cb_entry_insert(&f.h, &g, f.node(), 0), 1);
  EXPECT_EQ(cb_ent_keyoff(f.node(), 0), cb_ent_keyoff(f.node(), 1));
  EXPECT_EQ(f.contents()[0], (test_pair{"abc", 2}));
  EXPECT_EQ(f.layout_problem(), "");
}

// A new text goes right below the text of the entry after it; every earlier entry's text moves
// down by its length, later ones stay.
TEST(NodeInsert, KeepsTextsBackToBack) {
  node_fixture f(128);
  const std::vector<test_pair> start = {{"aa", 1}, {"bbb", 2}, {"dddd", 3}};
  for (int16_t pos = 0; pos <= 3; ++pos) {
    f.lay(-1, start);
    std::vector<uint16_t> before;
    for (int16_t i = 0; i < 3; ++i) before.push_back(cb_ent_keyoff(f.node(), i));
    const char* key[] = {"0", "ab", "c", "zzzzz"};
    const test_pair p{key[pos], 9};
    const cb_entry e = entry_for(p);
    ASSERT_EQ(cb_entry_insert(&f.h, &e, f.node(), pos), 1);
    std::vector<test_pair> want = start;
    want.insert(want.begin() + pos, p);
    EXPECT_EQ(f.contents(), want) << pos;
    EXPECT_EQ(f.layout_problem(), "") << pos;
    EXPECT_EQ(cb_node_keystart(f.node()), 128 - 9 - p.key.size()) << pos;
    for (int16_t i = 0; i < 3; ++i) {
      const int16_t now = static_cast<int16_t>(i < pos ? i : i + 1);
      const int delta = i < pos ? -static_cast<int>(p.key.size()) : 0;
      EXPECT_EQ(cb_ent_keyoff(f.node(), now), before[i] + delta) << pos << " " << i;
    }
  }
}

TEST(NodeRemove, SharedTextKeptThenSqueezedOut) {
  node_fixture f(64);
  f.lay(-1, {{"ab", 1}, {"key", 2}, {"KEY", 3}, {"zz", 4}});
  const uint16_t keystart = cb_node_keystart(f.node());
  const uint16_t ab = cb_ent_keyoff(f.node(), 0);
  cb_entry_remove(f.node(), 2);
  EXPECT_EQ(cb_node_keystart(f.node()), keystart);
  EXPECT_EQ(cb_ent_keyoff(f.node(), 0), ab);
  EXPECT_EQ(f.layout_problem(), "");
  cb_entry_remove(f.node(), 1);
  EXPECT_EQ(cb_node_keystart(f.node()), keystart + 3);
  EXPECT_EQ(cb_ent_keyoff(f.node(), 0), ab + 3);
  const std::vector<test_pair> want = {{"ab", 1}, {"zz", 4}};
  EXPECT_EQ(f.contents(), want);
  // Freed slot and freed text bytes are zero again.
  EXPECT_EQ(f.layout_problem(), "");
  cb_entry_remove(f.node(), 0);
  cb_entry_remove(f.node(), 0);
  EXPECT_EQ(cb_node_count(f.node()), 0);
  EXPECT_EQ(cb_node_keystart(f.node()), 64);
  EXPECT_EQ(f.layout_problem(), "");
  // Out of range: nothing happens.
  cb_entry_remove(f.node(), 0);
  EXPECT_EQ(cb_node_count(f.node()), 0);
}

// An empty key has the offset of the text after it but shares nothing with it.
TEST(NodeRemove, EmptyKeyBesideAKey) {
  node_fixture f(64);
  struct Case {
    std::vector<test_pair> node;
    int16_t remove;
    std::vector<test_pair> want;
  };
  const std::vector<Case> cases = {
      {{{"", 1}, {"xy", 2}}, 1, {{"", 1}}},
      {{{"", 1}, {"xy", 2}}, 0, {{"xy", 2}}},
      {{{"", 1}, {"", 2}, {"xy", 3}}, 2, {{"", 1}, {"", 2}}},
      {{{"", 1}, {"", 2}, {"xy", 3}}, 1, {{"", 1}, {"xy", 3}}},
      {{{"a", 1}, {"", 2}}, 0, {{"", 2}}},
  };
  for (const Case& c : cases) {
    f.lay(-1, c.node);
    cb_entry_remove(f.node(), c.remove);
    EXPECT_EQ(f.contents(), c.want) << c.remove;
    EXPECT_EQ(f.layout_problem(), "") << c.remove;
    uint16_t text = 0;
    for (const test_pair& p : c.want) text = static_cast<uint16_t>(text + p.key.size());
    EXPECT_EQ(cb_node_keystart(f.node()), 64 - text) << c.remove;
  }
  // Inserting an empty key before and after a key stores nothing.
  f.lay(-1, {{"xy", 2}});
  const test_pair empty{"", 1};
  const cb_entry e = entry_for(empty);
  ASSERT_EQ(cb_entry_insert(&f.h, &e, f.node(), 0), 1);
  ASSERT_EQ(cb_entry_insert(&f.h, &e, f.node(), 2), 1);
  const std::vector<test_pair> want = {{"", 1}, {"xy", 2}, {"", 1}};
  EXPECT_EQ(f.contents(), want);
  EXPECT_EQ(cb_node_keystart(f.node()), 62);
  EXPECT_EQ(f.layout_problem(), "");
  EXPECT_EQ(cb_shared_text(f.node(), 0), 0);
  EXPECT_EQ(cb_shared_text(f.node(), 1), 0);
}

TEST(NodeLowPath, InsertAndRemoveInBranches) {
  node_fixture f(128);
  // A branch without a low path gets one and nothing else.
  f.lay(0x55, {}, -1);
  const std::vector<uint8_t> before(f.buf.begin() + 12, f.buf.begin() + 128);
  const test_pair child{"", 0, 42};
  const cb_entry e = entry_for(child);
  ASSERT_EQ(cb_entry_insert(&f.h, &e, f.node(), -1), 1);
  EXPECT_EQ(cb_node_lowpath(f.node()), 42);
  EXPECT_EQ(cb_node_count(f.node()), 0);
  EXPECT_EQ(std::vector<uint8_t>(f.buf.begin() + 14, f.buf.begin() + 128),
            std::vector<uint8_t>(before.begin() + 2, before.end()));
  // Removing the low path of a branch with no entries makes it childless again.
  cb_entry_remove(f.node(), -1);
  EXPECT_EQ(cb_node_count(f.node()), -1);
  // With entries, entry 0's child becomes the low path and its pair is dropped.
  f.lay(7, {{"bb", 1, 8}, {"cc", 2, 9}, {"dd", 3, 10}});
  cb_entry_remove(f.node(), -1);
  EXPECT_EQ(cb_node_lowpath(f.node()), 8);
  const std::vector<test_pair> want = {{"cc", 2, 9}, {"dd", 3, 10}};
  EXPECT_EQ(f.contents(), want);
  EXPECT_EQ(f.layout_problem(), "");
}

TEST(NodeSpace, UsedFreeAndSpan) {
  node_fixture f(128);
  f.lay(-1, {{"0123456789", 1}});
  EXPECT_EQ(cb_span(f.node(), 0, 0), 18);
  EXPECT_EQ(cb_nodeused(&f.h, f.node()), 16 + 8 + 10);
  EXPECT_EQ(cb_nodefree(&f.h, f.node()), 128 - 34);
  f.lay(3, {{"aaa", 1, 4}, {"bb", 2, 5}, {"BB", 3, 6}, {"c", 4, 7}});
  EXPECT_EQ(cb_nodeused(&f.h, f.node()), 16 + 4 * 12 + 6);
  EXPECT_EQ(cb_span(f.node(), 0, 3), 4 * 12 + 6);
  // A text shared with an entry outside the run is counted with the run, on either side.
  EXPECT_EQ(cb_span(f.node(), 0, 1), 2 * 12 + 5);
  EXPECT_EQ(cb_span(f.node(), 2, 3), 2 * 12 + 3);
  EXPECT_EQ(cb_span(f.node(), -3, 0), 12 + 3);
  EXPECT_EQ(cb_span(f.node(), 2, 1), 0);
  // A run ending on an empty key counts no text for it.
  f.lay(-1, {{"ab", 1}, {"", 2}, {"", 3}, {"cd", 4}});
  EXPECT_EQ(cb_span(f.node(), 1, 2), 16);
  EXPECT_EQ(cb_span(f.node(), 0, 2), 24 + 2);
}

// With a 512-byte block and a run spanning 480 bytes, 16 bytes are left for the new entry.
TEST(NodeSpace, FitsAtTheExactBoundary) {
  node_fixture f(512);
  const std::string big(472, 'k');
  f.lay(-1, {{big, 1}});
  ASSERT_EQ(cb_span(f.node(), 0, 0), 480);
  struct Case {
    std::string key;
    int16_t pos, first, last;
    int16_t fits;
  };
  const std::vector<Case> cases = {
      {"12345678", 1, 0, 0, 1},
      {"123456789", 1, 0, 0, 0},
      {"123456789", 0, 0, 0, 0},
      {std::string(472, 'K'), 1, 0, 0, 1},   // equal to entry 0 inside the run: need 8
      {std::string(472, 'K'), 0, 0, 0, 1},   // equal to entry 0 after the position
      {std::string(472, 'K'), 2, 0, 0, 0},   // beyond the run's end: its text counts
      {std::string(472, 'K'), 0, 0, -1, 1},  // empty run: 496 bytes of room
      {std::string(489, 'K'), 0, 0, -1, 0},
      {std::string(488, 'K'), 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    const test_pair p{c.key, 0};
    const cb_entry e = entry_for(p);
    EXPECT_EQ(cb_fits(&f.h, &e, f.node(), c.pos, c.first, c.last), c.fits)
        << c.key.size() << " at " << c.pos << " run " << c.first << ".." << c.last;
  }
  // In a run that starts after an equal neighbour, that neighbour's text is not in the run:
  // ("aA", 3) at position 2 costs 8 + 2 in the run 2..2 (span 9), but 8 in the run 1..2 (span 19).
  f.lay(-1, {{"aa", 1}, {"AA", 2}, {"b", 3}});
  const test_pair aa{"aA", 3};
  const cb_entry e = entry_for(aa);
  ASSERT_EQ(cb_span(f.node(), 2, 2), 9);
  ASSERT_EQ(cb_span(f.node(), 1, 2), 19);
  struct Room {
    int16_t blksize, first;
    int16_t fits;
  };
  for (const Room& r : std::vector<Room>{{35, 2, 1}, {34, 2, 0}, {43, 1, 1}, {42, 1, 0}}) {
    f.x.control.blksize = r.blksize;  // only the room changes; the node stays as laid out
    EXPECT_EQ(cb_fits(&f.h, &e, f.node(), 2, r.first, 2), r.fits) << r.blksize;
  }
}

TEST(NodeSlots, RemoveZeroFillsTheOldLastSlot) {
  node_fixture f(128);
  f.lay(9, {{"a", 1, 11}, {"b", 2, 12}, {"c", 3, 13}});
  uint16_t off = 0;
  int16_t len = 0;
  cb_slot_remove(f.node(), 0, &off, &len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(cb_node_count(f.node()), 2);
  for (int b = 16 + 2 * 12; b < 16 + 3 * 12; ++b) EXPECT_EQ(f.buf[b], 0) << b;
  EXPECT_EQ(cb_ent_child(f.node(), 0), 12);
}

TEST(NodeInit, Headers) {
  node_fixture f(256);
  std::memset(f.node(), 0xEE, 256);
  cb_initbranch(f.node(), 12, 3, 4, 256);
  EXPECT_EQ(cb_node_lowpath(f.node()), 12);
  EXPECT_EQ(cb_node_left(f.node()), 3);
  EXPECT_EQ(cb_node_right(f.node()), 4);
  EXPECT_EQ(cb_node_count(f.node()), -1);
  EXPECT_EQ(cb_node_keystart(f.node()), 256);
  EXPECT_EQ(f.buf[16], 0xEE);
  cb_initleaf(f.node(), 5, 6, 200);
  EXPECT_EQ(cb_node_lowpath(f.node()), -1);
  EXPECT_EQ(cb_node_left(f.node()), 5);
  EXPECT_EQ(cb_node_right(f.node()), 6);
  EXPECT_EQ(cb_node_count(f.node()), 0);
  EXPECT_EQ(cb_node_keystart(f.node()), 200);
  EXPECT_EQ(f.buf[16], 0xEE);
}

// The guard on blocks read from a file: each broken header or entry is refused.
TEST(NodeSane, RefusesWhatDoesNotFitTheBlock) {
  node_fixture f(64);
  struct Case {
    const char* name;
    void (*spoil)(uint8_t*);
    bool allow_free;
    int16_t sane;
  };
  const std::vector<Case> cases = {
      {"sound", [](uint8_t*) {}, false, 1},
      {"free refused", [](uint8_t* n) { cb_set_lowpath(n, 0); }, false, 0},
      {"free allowed", [](uint8_t* n) { cb_set_lowpath(n, 0); }, true, 1},
      {"count too large", [](uint8_t* n) { cb_set_count(n, 5); }, false, 0},
      {"count negative", [](uint8_t* n) { cb_set_count(n, -1); }, false, 0},
      {"keystart past block", [](uint8_t* n) { cb_set_keystart(n, 65); }, false, 0},
      {"keystart over entries", [](uint8_t* n) { cb_set_keystart(n, 20); }, false, 0},
      {"text past block", [](uint8_t* n) { cb_set_keyoff(n, 1, 63); }, false, 0},
      {"text below keystart", [](uint8_t* n) { cb_set_keyoff(n, 0, 40); }, false, 0},
      {"negative length", [](uint8_t* n) { cb_set_keylen(n, 0, -1); }, false, 0},
      {"huge offset", [](uint8_t* n) { cb_set_keyoff(n, 0, 0xFFFF); }, false, 0},
  };
  for (const Case& c : cases) {
    f.lay(-1, {{"ab", 1}, {"cd", 2}});
    c.spoil(f.node());
    EXPECT_EQ(cb_node_sane(&f.x, f.node(), c.allow_free), c.sane) << c.name;
  }
  // An empty node's keystart still lies within the block.
  f.lay(-1, {});
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 1);
  cb_set_keystart(f.node(), 65);
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 0);
  // A branch may have count -1 (no low path yet), never below; its entries are 12 bytes.
  f.lay(5, {}, -1);
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 1);
  cb_set_count(f.node(), -2);
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 0);
  f.lay(5, {{"a", 1, 2}, {"b", 2, 3}, {"c", 3, 4}});
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 1);
  cb_set_count(f.node(), 4);  // 16 + 48 = 64 > keystart 61
  EXPECT_EQ(cb_node_sane(&f.x, f.node(), false), 0);
  EXPECT_EQ(cb_block_inrange(&f.x, 0), 0);
  EXPECT_EQ(cb_block_inrange(&f.x, 1), 1);
  EXPECT_EQ(cb_block_inrange(&f.x, 1000), 1);
  EXPECT_EQ(cb_block_inrange(&f.x, 1001), 0);
  EXPECT_EQ(cb_block_inrange(&f.x, -1), 0);
}

}  // namespace
