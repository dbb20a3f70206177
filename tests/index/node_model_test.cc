// Random insertions and removals in one node, checked after every step against a list of pairs
// and against the layout rules (texts back to back, shared exactly between equal neighbours,
// free bytes zero, the guard's node check), with the space routines compared to sums taken over
// the list.
#include <gtest/gtest.h>

#include <random>

#include "tests/index/node_fixture.h"
#include "tests/support/testenv.h"

namespace {

const char* const KEYS[] = {"",    "a",   "A",      "ab", "aB",        "abc",       "b",
                            "bcd", "BCD", "zzzzzz", "q",  "mnopqrstu", "mnopqrstU", "x"};

struct model {
  node_fixture& f;
  std::vector<test_pair> pairs;  // with the spelling the node must hand back

  int16_t esize() const { return cb_esize(f.buf.data()); }
  bool eq(size_t i, size_t j) const { return keys_equal(pairs[i].key, pairs[j].key); }

  int32_t span(int first, int last) const {
    int32_t s = 0;
    for (int i = first; i <= last; ++i) {
      s += esize();
      if (i == first || !eq(static_cast<size_t>(i - 1), static_cast<size_t>(i))) {
        s += static_cast<int32_t>(pairs[static_cast<size_t>(i)].key.size());
      }
    }
    return s;
  }
  int32_t used() const {
    return 16 + (pairs.empty() ? 0 : span(0, static_cast<int>(pairs.size()) - 1));
  }
};

void run(uint32_t seed, int16_t blksize, bool leaf, int steps) {
  node_fixture f(blksize);
  f.lay(leaf ? -1 : 3, {});
  model m{f, {}};
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    uint8_t* n = f.node();
    const int16_t count = cb_node_count(n);
    if (count > 0 && pick(100) < 40) {
      const int16_t pos = static_cast<int16_t>(pick(count));
      EXPECT_EQ(
          cb_shared_text(n, pos),
          (pos > 0 && m.eq(static_cast<size_t>(pos - 1), static_cast<size_t>(pos))) ||
              (pos + 1 < count && m.eq(static_cast<size_t>(pos), static_cast<size_t>(pos + 1))));
      if (!leaf && pick(4) == 0) {
        cb_entry_remove(n, -1);
        ASSERT_EQ(cb_node_lowpath(n), m.pairs[0].child);
        m.pairs.erase(m.pairs.begin());
      } else {
        cb_entry_remove(n, pos);
        m.pairs.erase(m.pairs.begin() + pos);
      }
    } else {
      test_pair p{KEYS[pick(14)], pick(7) - 3, pick(1000) + 1};
      const cb_entry e = entry_for(p);
      int16_t pos = -1;
      const int16_t r = cb_search(&f.h, &e, n, &pos);
      size_t want = 0;
      while (want < m.pairs.size() && cb_paircmp(&f.h, m.pairs[want].key.data(),
                                                 static_cast<int16_t>(m.pairs[want].key.size()),
                                                 m.pairs[want].item, e.key, e.keylen, e.item) < 0) {
        ++want;
      }
      ASSERT_EQ(static_cast<size_t>(pos), want);
      if (r == 0) continue;  // already there
      const bool share = (want < m.pairs.size() && keys_equal(m.pairs[want].key, p.key)) ||
                         (want > 0 && keys_equal(m.pairs[want - 1].key, p.key));
      const int32_t need = m.esize() + (share ? 0 : static_cast<int32_t>(p.key.size()));
      const int16_t fits = cb_fits(&f.h, &e, n, pos, 0, static_cast<int16_t>(count - 1));
      ASSERT_EQ(fits, blksize - m.used() >= need ? 1 : 0);
      if (!fits) continue;
      ASSERT_EQ(cb_entry_insert(&f.h, &e, n, pos), 1);
      // The stored spelling: the text of the equal entry after, else the one before.
      if (want < m.pairs.size() && keys_equal(m.pairs[want].key, p.key)) {
        p.key = m.pairs[want].key;
      } else if (want > 0 && keys_equal(m.pairs[want - 1].key, p.key)) {
        p.key = m.pairs[want - 1].key;
      }
      if (leaf) p.child = 0;
      m.pairs.insert(m.pairs.begin() + pos, p);
    }
    ASSERT_EQ(f.contents(), m.pairs);
    ASSERT_EQ(f.layout_problem(), "");
    // The guard's node check passes after every step: a cursor delete keeps its leaf as checked.
    ASSERT_EQ(cb_node_sane(&f.x, n, false), 1);
    ASSERT_EQ(cb_nodeused(&f.h, n), m.used());
    ASSERT_EQ(cb_nodefree(&f.h, n), blksize - m.used());
    if (!m.pairs.empty()) {
      const int a = pick(static_cast<int>(m.pairs.size()));
      const int b = a + pick(static_cast<int>(m.pairs.size()) - a);
      ASSERT_EQ(cb_span(n, static_cast<int16_t>(a), static_cast<int16_t>(b)), m.span(a, b));
    }
  }
}

TEST(NodeModel, RandomInsertAndRemove) {
  const int rounds = long_tests() ? 400 : 40;
  for (int i = 0; i < rounds; ++i) {
    for (int16_t blksize : {64, 100, 512}) {
      run(static_cast<uint32_t>(i * 7 + blksize), blksize, true, 300);
      run(static_cast<uint32_t>(i * 11 + blksize), blksize, false, 300);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
