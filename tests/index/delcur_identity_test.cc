// Deletion under the cursor leaves the file byte for byte as deletion by key does. Trees of depth
// 1 to 6 (distinct keys, one key with many items, case variants sharing texts, keys of every
// length up to the longest), built at fills from 20 to 100 percent, barely of their depth or as
// full as it allows, lose pairs in walks that delete every other pair, runs, all, the last or the
// first of each leaf, a seeded random choice, or a random choice while a second handle deletes
// elsewhere by key. Each walk runs on two copies of the file: by key with cbdelete on one, with
// cbdelcur on the other. After every step the results, the items, the cursors and marks of every
// handle and every block of the two copies must agree; at the end every byte of the two files,
// flushed and again once closed. Every other walk deletes on B by cbdelnext, whose pair handed
// back (key, its length and item, cut to a room that varies) must be what A's cursor reads, and
// looks ahead at each leaf's start, which must give the next leaf's items and change nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/index/delcur_twin.h"
#include "tests/index/delete_fixture.h"
#include "tests/index/tree_fixture.h"

namespace {

uint32_t step_rand(uint64_t* s) {
  *s = *s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*s >> 33);
}

enum key_kind { DISTINCT, ONE_KEY, SPELLINGS, LONGEST };
const char* kind_name(key_kind k) {
  return k == DISTINCT    ? "distinct"
         : k == ONE_KEY   ? "one key"
         : k == SPELLINGS ? "spellings"
                          : "longest";
}

// n pairs of a kind for blocks of blksize. ONE_KEY: a few keys, each with many items, in case
// variants, so that runs of equal keys cross leaves and share texts inside them.
std::vector<tb_pair> make_pairs(key_kind kind, int n, int16_t blksize) {
  const int longest = blksize - CB_KEY_OVERHEAD;
  std::vector<tb_pair> v;
  uint64_t rng = static_cast<uint64_t>(n) * 7919u + static_cast<uint64_t>(blksize);
  for (int i = 0; i < n; ++i) {
    std::string key;
    if (kind == DISTINCT) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "k%05d", i);
      key = buf;
    } else if (kind == ONE_KEY) {
      key = i % 7 == 6 ? "other" : "Thread";
      for (char& c : key)
        if (step_rand(&rng) % 2 == 0 && c >= 'A') c = static_cast<char>(c ^ 0x20);
    } else if (kind == SPELLINGS) {
      return mixed_pairs(n, longest < 40 ? longest : 40, static_cast<uint32_t>(n));
    } else {
      key = std::string(static_cast<size_t>(longest - i % 3), static_cast<char>('a' + i % 5));
      key += std::to_string(i);
      key.resize(static_cast<size_t>(longest - i % 3));
    }
    if (static_cast<int>(key.size()) > longest) key.resize(static_cast<size_t>(longest));
    v.push_back({key, i * 5 - n});
  }
  return v;
}

enum pattern { EVERY_OTHER, RUNS, ALL, LAST_OF_LEAF, FIRST_OF_LEAF, RANDOM, RANDOM_AND_OTHER };
const char* pattern_name(pattern p) {
  static const char* names[] = {"every other",
                                "runs",
                                "all",
                                "last of leaf",
                                "first of leaf",
                                "random",
                                "random, other handle deleting"};
  return names[p];
}

struct shape {
  int16_t blksize;
  int max_entries;
};

// The cursor's entry and its leaf's count, read from the copy's pool.
std::pair<int16_t, int16_t> leaf_spot(cb_handle* h) {
  uint8_t* n = lru_get(h->index->blockfile, h->cur_block);
  if (n == nullptr) return {-1, -1};
  const int16_t count = cb_node_count(n);
  lru_release(h->index->blockfile, n);
  return {h->cur_entry, count};
}

// Whether the walk deletes the pair it stands on, the visit'th pair it examines.
bool dies(pattern p, int visit, cb_handle* h, uint64_t* rng) {
  switch (p) {
    case EVERY_OTHER:
      return visit % 2 == 0;
    case RUNS:
      return visit % 9 < 5;
    case ALL:
      return true;
    case LAST_OF_LEAF: {
      const auto [entry, count] = leaf_spot(h);
      return entry == count - 1;
    }
    case FIRST_OF_LEAF:
      return leaf_spot(h).first == 0;
    case RANDOM:
    case RANDOM_AND_OTHER:
      return step_rand(rng) % 3 != 0;
  }
  return false;
}

struct run_totals {
  std::map<int, int> depths;
  int64_t deletions = 0;
  int64_t other_deletions = 0;
  int64_t compares = 0;
};

// One walk on both copies. Returns "" or what went wrong.
std::string run_walk(const std::vector<tb_pair>& pairs, const tb_options& opt, pattern p,
                     bool handback, run_totals* totals) {
  twin_files twin(pairs, opt);
  if (twin.depth() < 0) return "builder refused";
  totals->depths[twin.depth()] += 1;
  cb_handle* a = twin.open_a();
  cb_handle* b = twin.open_b();
  cb_handle* a2 = twin.open_a();
  cb_handle* b2 = twin.open_b();
  if (a == nullptr || b == nullptr || a2 == nullptr || b2 == nullptr) return "cbopen";
  std::string why;
  auto check = [&](const std::string& where) {
    if (!why.empty()) return;
    if (positions(a) != positions(b))
      why = where + ": cursors differ: " + positions(a) + " and " + positions(b);
    else if (positions(a2) != positions(b2))
      why = where + ": second handles differ: " + positions(a2) + " and " + positions(b2);
    else {
      const std::string d = twin_files::differ_now(a, b);
      totals->compares += 1;
      if (!d.empty()) why = where + ": " + d;
    }
  };

  // The second handles stand on pairs the walk will pass, their marks too.
  uint64_t rng = static_cast<uint64_t>(pairs.size()) * 31u + static_cast<uint64_t>(p);
  const std::vector<leaf_pair> walk = walk_leaves(b);
  if (!walk.empty()) {
    const leaf_pair& c = walk[step_rand(&rng) % walk.size()];
    const leaf_pair& m = walk[step_rand(&rng) % walk.size()];
    for (cb_handle* h : {a2, b2}) place_on(h, c, m);
  }

  char key[512];
  char key_b[512];
  int32_t item_a = 0, item_b = 0;
  bool current = false;
  for (int visit = 0; why.empty(); ++visit) {
    const std::string at = "visit " + std::to_string(visit);
    if (!current) {
      int16_t len_b = 0;
      const int16_t ra = cbnext(a, &item_a);
      const int16_t rb = cbnextkey(b, nullptr, 0, &len_b, &item_b);
      if (ra != rb)
        return at + ": cbnext " + std::to_string(ra) + ", cbnextkey " + std::to_string(rb);
      if (rb != 1) break;
    }
    current = false;
    if (item_a != item_b) return at + ": items differ";
    if (handback && b->cur_entry == 0) {
      // The look ahead gives the next leaf's items, read here from the pool.
      int32_t ahead[64];
      const int16_t n = cbpeeknext(b, ahead, 64);
      const int32_t right = read_node(b, b->cur_block).right;
      std::vector<int32_t> want = right == 0 ? std::vector<int32_t>{} : read_node(b, right).items;
      if (want.size() > 64) want.resize(64);
      if (std::vector<int32_t>(ahead, ahead + (n < 0 ? 0 : n)) != want)
        return at + ": cbpeeknext gave other items";
    }
    if (!dies(p, visit, b, &rng)) continue;
    int16_t keylen = 0;
    if (cbkeylen(a, &keylen) != 1 || cbkey(a, key, sizeof key) != 1) return at + ": key of A";
    const int16_t da = cbdelete(a, key, keylen, item_a);
    // The room for the key handed back: none, a few bytes, or all of it.
    const int16_t room = static_cast<int16_t>(visit % 3 == 0 ? 0 : visit % 3 == 1 ? 3 : 512);
    int16_t at_b = 0;
    int16_t len_b = -1;
    std::memset(key_b, '#', sizeof key_b);
    const int16_t db = handback
                           ? cbdelnext(b, &at_b, room == 0 ? nullptr : key_b, room, &len_b, &item_b)
                           : cbdelcur(b);
    if (da != 1 || db != 1) {
      return at + ": cbdelete " + std::to_string(da) + ", cbdelcur " + std::to_string(db) +
             " (error " + std::to_string(cb_error) + ", context " + std::to_string(cb_context) +
             ")";
    }
    totals->deletions += 1;
    check(at + " after the cursor delete");
    // Now and then the second handle deletes a pair elsewhere by key, on both copies.
    if (p == RANDOM_AND_OTHER && step_rand(&rng) % 4 == 0) {
      const std::vector<leaf_pair> left = walk_leaves(b);
      if (left.size() > 1) {
        const leaf_pair& q = left[step_rand(&rng) % left.size()];
        const bool on_cursor = q.block == b->cur_block && q.entry == b->cur_entry;
        if (!on_cursor) {
          const int16_t len = static_cast<int16_t>(q.key.size());
          if (cbdelete(a2, q.key.data(), len, q.item) != 1 ||
              cbdelete(b2, q.key.data(), len, q.item) != 1)
            return at + ": second handle's delete";
          totals->other_deletions += 1;
          check(at + " after the second handle's delete");
        }
      }
    }
    current = true;
    const int16_t ca = cbcurr(a, &item_a);
    const int16_t cb = handback ? at_b : cbcurr(b, &item_b);
    if (ca != cb) return at + ": cbcurr " + std::to_string(ca) + " and " + std::to_string(cb);
    if (cb != 1) break;
    if (handback) {
      if (item_a != item_b) return at + ": cbdelnext handed back another item";
      if (cbkeylen(a, &keylen) != 1 || cbkey(a, key, sizeof key) != 1) return at + ": key of A";
      if (len_b != keylen) return at + ": cbdelnext handed back another key length";
      const int16_t n = keylen < room ? keylen : room;
      if (std::memcmp(key, key_b, static_cast<size_t>(n)) != 0)
        return at + ": cbdelnext handed back another key";
      // A zero byte after a key shorter than the room, and nothing written past the room.
      if (keylen < room && key_b[keylen] != 0) return at + ": no zero byte after the key";
      const size_t end = static_cast<size_t>(keylen < room ? keylen + 1 : room);
      for (size_t i = end; i < sizeof key_b; ++i)
        if (key_b[i] != '#') return at + ": cbdelnext wrote past the key";
    }
  }
  if (!why.empty()) return why;
  const std::string d = twin.differ(a, b);
  totals->compares += 1;
  if (!d.empty()) return "at the end: " + d;
  const std::vector<std::string> problems = check_tree(b);
  if (!problems.empty()) return "the file fails its check: " + problems[0];
  if (cbclose(a2) != 1 || cbclose(b2) != 1 || cbclose(a) != 1 || cbclose(b) != 1) return "close";
  const std::string c = twin.compare_files();
  return c.empty() ? "" : "once closed: " + c;
}

class DelcurIdentity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cbinit(4, 512), 1); }
  void TearDown() override { cbexit(); }
};

// The depth the builder gives the first n pairs.
int depth_of(const std::vector<tb_pair>& all, int n, const tb_options& opt) {
  std::vector<uint8_t> image;
  std::string error;
  return tb_image(std::vector<tb_pair>(all.begin(), all.begin() + n), opt, &image, &error);
}

// The fewest (or, with most, the most) of the first pairs that give a tree of the depth; 0 when
// no prefix does.
int pairs_for_depth(const std::vector<tb_pair>& all, int depth, bool most, const tb_options& opt) {
  const int cap = static_cast<int>(all.size());
  int lo = 1;  // the first n with at least the depth (or one more, for most)
  int hi = cap + 1;
  const int want = most ? depth + 1 : depth;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (depth_of(all, mid, opt) >= want) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const int n = most ? lo - 1 : lo;
  return n >= 1 && n <= cap && depth_of(all, n, opt) == depth ? n : 0;
}

TEST_F(DelcurIdentity, EveryWalkLeavesBothCopiesAlike) {
  const shape shapes[] = {{64, 0}, {128, 2}, {512, 2}};
  const key_kind kinds[] = {DISTINCT, ONE_KEY, SPELLINGS, LONGEST};
  const int fills[] = {100, 80, 60, 40, 20};
  const pattern patterns[] = {EVERY_OTHER,     RUNS, ALL, LAST_OF_LEAF, FIRST_OF_LEAF, RANDOM,
                              RANDOM_AND_OTHER};
  constexpr int kMostPairs = 800;
  run_totals totals;
  int runs = 0;
  int trees = 0;
  for (int depth = 1; depth <= 6; ++depth) {
    for (key_kind kind : kinds) {
      for (int fill : fills) {
        // The shapes take turns; a tree barely of the depth, or as full as the depth allows.
        const shape& s = shapes[trees % 3];
        const bool most = trees % 2 == 1;
        ++trees;
        tb_options opt;
        opt.blksize = s.blksize;
        opt.max_entries = s.max_entries;
        opt.fill_percent = fill;
        opt.free_blocks = trees % 3;
        opt.shuffle_seed = trees % 4 < 2 ? 0 : static_cast<uint32_t>(trees) | 1u;
        const std::vector<tb_pair> all = make_pairs(kind, kMostPairs, s.blksize);
        const int n = pairs_for_depth(all, depth, most, opt);
        if (n == 0) continue;
        const std::vector<tb_pair> pairs(all.begin(), all.begin() + n);
        for (pattern p : patterns) {
          SCOPED_TRACE(std::string(kind_name(kind)) + ", " + pattern_name(p) + ", depth " +
                       std::to_string(depth) + ", blksize " + std::to_string(s.blksize) +
                       ", max_entries " + std::to_string(s.max_entries) + ", fill " +
                       std::to_string(fill) + ", pairs " + std::to_string(n));
          const bool handback = (trees + static_cast<int>(p)) % 2 == 1;
          SCOPED_TRACE(handback ? "by cbdelnext" : "by cbdelcur");
          ASSERT_EQ(run_walk(pairs, opt, p, handback, &totals), "");
          ++runs;
        }
      }
    }
  }
  std::printf("%d walks, %lld cursor deletes, %lld by the second handle, %lld compares\n", runs,
              static_cast<long long>(totals.deletions),
              static_cast<long long>(totals.other_deletions),
              static_cast<long long>(totals.compares));
  for (const auto& [depth, n] : totals.depths) std::printf("depth %d: %d walks\n", depth, n);
  for (int depth = 1; depth <= 6; ++depth) EXPECT_GE(totals.depths[depth], 100) << depth;
}

}  // namespace
