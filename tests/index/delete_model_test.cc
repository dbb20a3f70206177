// Randomized model test of deletion. Trees laid down by the builder (block sizes 64 to 512,
// depth 1 to 4, duplicate keys, case variants, empty, short and longest keys, free blocks,
// shuffled placement) lose their pairs in random orders. After every deletion the pairs left are
// compared with an in-memory model, the verifier must be content, and three handles on the file
// must have their cursors and marks where the model says: on the same pair, or on the pair that
// followed a deleted one, or past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"
#include "tests/index/emptied_tree.h"

namespace {

uint32_t next_rand(uint64_t* s) {
  *s = *s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*s >> 33);
}

int16_t compare_keys(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), static_cast<int16_t>(a.size()), b.data(),
                    static_cast<int16_t>(b.size()));
}

bool pair_less(const tb_pair& a, const tb_pair& b) {
  const int16_t r = compare_keys(a.key, b.key);
  return r != 0 ? r < 0 : a.item < b.item;
}

std::string flip_case(std::string s, uint64_t* rng) {
  for (char& c : s) {
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && next_rand(rng) % 2 == 0) c ^= 0x20;
  }
  return s;
}

// Keys of every kind: a small pool of duplicates in case variants, empty keys, short ones, and
// long ones up to the longest a block of this size takes.
std::vector<tb_pair> make_pairs(int n, int16_t blksize, uint64_t* rng) {
  const size_t longest = static_cast<size_t>(blksize - CB_KEY_OVERHEAD);
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    std::string key;
    const uint32_t kind = next_rand(rng) % 24;
    if (kind < 2) {
      key = "";
    } else if (kind < 3) {
      const size_t len = longest - next_rand(rng) % 3;
      key = std::string(len, static_cast<char>('a' + next_rand(rng) % 4));
    } else if (kind < 9) {
      key = flip_case("dup" + std::to_string(next_rand(rng) % 3), rng);
    } else if (kind < 13) {
      const size_t len = 1 + next_rand(rng) % (1 + longest / 4);
      for (size_t k = 0; k < len; ++k) key += static_cast<char>('A' + next_rand(rng) % 52);
    } else {
      key = flip_case("k" + std::to_string(next_rand(rng) % 60), rng);
    }
    if (key.size() > longest) key.resize(longest);
    v.push_back(tb_pair{key, static_cast<int32_t>(next_rand(rng) % 1000) - 500});
  }
  // The builder refuses an exact duplicate pair.
  std::sort(v.begin(), v.end(), pair_less);
  v.erase(std::unique(v.begin(), v.end(),
                      [](const tb_pair& a, const tb_pair& b) {
                        return a.item == b.item && compare_keys(a.key, b.key) == 0;
                      }),
          v.end());
  return v;
}

constexpr int kPast = -3;
constexpr int kUnset = -100;

// A handle whose cursor and mark the model follows: an index into the model's pairs, kPast, or
// kUnset for a position never set (block -1, entry -1, whatever its state).
struct tracked {
  cb_handle* h;
  int cur = kUnset;
  int mark = kUnset;
};

// Puts the cursor and the mark of a handle on random pairs.
void place(tracked* t, const std::vector<leaf_pair>& walk, uint64_t* rng) {
  t->cur = static_cast<int>(next_rand(rng) % walk.size());
  t->mark = static_cast<int>(next_rand(rng) % walk.size());
  const leaf_pair& c = walk[static_cast<size_t>(t->cur)];
  const leaf_pair& m = walk[static_cast<size_t>(t->mark)];
  t->h->cur_state = 1;
  t->h->cur_block = c.block;
  t->h->cur_entry = c.entry;
  t->h->mark_state = 1;
  t->h->mark_block = m.block;
  t->h->mark_entry = m.entry;
}

// The model's rule for one position after the pair at index d was deleted; size is the count left.
int follow(int at, int d, int size) {
  if (at < 0) return at;
  if (at == d) return d < size ? d : kPast;
  return at > d ? at - 1 : at;
}

::testing::AssertionResult position_ok(const char* what, int at, int16_t state, int32_t block,
                                       int16_t entry, const std::vector<leaf_pair>& walk) {
  if (at == kUnset || at == kPast) {
    if ((at == kUnset || state == -3) && block == -1 && entry == -1)
      return ::testing::AssertionSuccess();
  } else if (state == 1 && block == walk[static_cast<size_t>(at)].block &&
             entry == walk[static_cast<size_t>(at)].entry) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << what << " expected at " << at << ", found state " << state
                                       << " block " << block << " entry " << entry;
}

struct run_stats {
  int deletions = 0;
  int trees = 0;
  int16_t peak = 0;
  std::map<int, int> depths;
};

// One tree, laid down by the builder or made by insertions in a random order, then emptied (or
// partly emptied) in a random order.
void run_tree(uint64_t seed, bool inserted, run_stats* stats) {
  uint64_t rng = seed;
  static const int16_t sizes[] = {64, 72, 100, 128, 200, 256, 333, 400, 512};
  tb_options opt;
  opt.blksize = sizes[next_rand(&rng) % 9];
  static const int entries[] = {0, 0, 1, 2, 3, 4, 6};
  opt.max_entries = entries[next_rand(&rng) % 7];
  opt.fill_percent = 40 + static_cast<int>(next_rand(&rng) % 61);
  opt.free_blocks = static_cast<int32_t>(next_rand(&rng) % 4);
  opt.shuffle_seed = next_rand(&rng) % 2 == 0 ? 0 : next_rand(&rng) | 1;
  int n = 1 + static_cast<int>(next_rand(&rng) % 120);
  const int16_t buffers = next_rand(&rng) % 2 == 0 ? 4 : 5;
  const int16_t poolsize = next_rand(&rng) % 3 == 0 ? 512 : opt.blksize;

  std::vector<tb_pair> pairs;
  std::unique_ptr<built_index> built;
  for (;;) {
    uint64_t keys = rng;
    pairs = make_pairs(n, opt.blksize, &keys);
    if (inserted) {
      built = std::make_unique<built_index>(opt.blksize, buffers, poolsize);
      ASSERT_NE(built->h(), nullptr);
      std::vector<tb_pair> order = pairs;
      for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[next_rand(&keys) % i]);
      for (const tb_pair& p : order) {
        ASSERT_EQ(cbinsert(built->h(), p.key.data(), static_cast<int16_t>(p.key.size()), p.item, 1),
                  1)
            << "seed " << seed << ": error " << cb_error << " context " << cb_context;
      }
      const std::vector<std::string> problems = check_tree(built->h());
      ASSERT_TRUE(problems.empty()) << "seed " << seed << " after insertion:\n" << joined(problems);
      break;
    }
    built = std::make_unique<built_index>(pairs, opt, buffers, poolsize);
    ASSERT_NE(built->h(), nullptr);
    if (built->depth() <= 4) break;
    built.reset();
    n /= 2;
  }
  built_index& t = *built;
  SCOPED_TRACE(std::string(inserted ? "inserted" : "built") + " seed " + std::to_string(seed) +
               " blksize " + std::to_string(opt.blksize) + " max_entries " +
               std::to_string(opt.max_entries) + " fill " + std::to_string(opt.fill_percent) +
               " pairs " + std::to_string(pairs.size()) + " buffers " + std::to_string(buffers));

  stats->trees += 1;
  stats->depths[t.x()->control.depth] += 1;

  std::vector<tb_pair> model = pairs;  // sorted by the maker
  std::vector<tracked> handles;
  handles.push_back(tracked{t.h()});
  handles.push_back(tracked{t.another()});
  handles.push_back(tracked{t.another()});
  ASSERT_NE(handles[1].h, nullptr);
  ASSERT_NE(handles[2].h, nullptr);

  std::vector<leaf_pair> walk = walk_leaves(t.h());
  for (size_t i = 1; i < handles.size(); ++i) {
    place(&handles[i], walk, &rng);
  }
  // The deleting handle keeps its fresh cursor half of the time.
  if (next_rand(&rng) % 2 == 0) {
    place(&handles[0], walk, &rng);
  }

  const bool all = next_rand(&rng) % 4 != 0;
  const size_t stop = all ? 0 : model.size() / 2;
  while (model.size() > stop) {
    SCOPED_TRACE("pairs left " + std::to_string(model.size()));
    if (next_rand(&rng) % 16 == 0) {
      // A pair that is not there: refused, nothing moves.
      const tb_pair& p = model[next_rand(&rng) % model.size()];
      int32_t item = p.item + 1;
      while (std::binary_search(model.begin(), model.end(), tb_pair{p.key, item}, pair_less))
        ++item;
      ASSERT_EQ(cbdelete(t.h(), p.key.data(), static_cast<int16_t>(p.key.size()), item), -1);
      ASSERT_EQ(cb_error, CB_ERR_KEY_NOT_FOUND);
      ASSERT_EQ(cb_context, CBC_DELETE);
    }
    const size_t d = next_rand(&rng) % model.size();
    const std::string key = flip_case(model[d].key, &rng);
    lru_resetpeak(cb_pool_ptr);
    ASSERT_EQ(cbdelete(t.h(), key.data(), static_cast<int16_t>(key.size()), model[d].item), 1)
        << "deleting '" << key << "' " << model[d].item << ": error " << cb_error << " context "
        << cb_context;
    stats->deletions += 1;
    stats->peak = std::max(stats->peak, cb_pool_ptr->peak);
    ASSERT_EQ(cb_pool_ptr->pinned, 0);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(d));

    walk = walk_leaves(t.h());
    ASSERT_EQ(walk.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_TRUE(compare_keys(walk[i].key, model[i].key) == 0 && walk[i].item == model[i].item)
          << "pair " << i << ": '" << walk[i].key << "' " << walk[i].item << ", model '"
          << model[i].key << "' " << model[i].item;
    }
    const std::vector<std::string> problems = check_tree(t.h());
    ASSERT_TRUE(problems.empty()) << joined(problems);

    const int size = static_cast<int>(model.size());
    for (tracked& k : handles) {
      k.cur = follow(k.cur, static_cast<int>(d), size);
      k.mark = follow(k.mark, static_cast<int>(d), size);
      ASSERT_TRUE(
          position_ok("cursor", k.cur, k.h->cur_state, k.h->cur_block, k.h->cur_entry, walk));
      ASSERT_TRUE(
          position_ok("mark", k.mark, k.h->mark_state, k.h->mark_block, k.h->mark_entry, walk));
      if (k.cur >= 0) {
        int32_t item = 0;
        ASSERT_EQ(cbcurr(k.h, &item), 1);
        ASSERT_EQ(item, model[static_cast<size_t>(k.cur)].item);
      }
    }
    // Now and then a cursor that went past the end stands on a pair again.
    tracked& k = handles[next_rand(&rng) % handles.size()];
    if (size > 0 && (k.cur == kPast || k.mark == kPast) && next_rand(&rng) % 3 == 0) {
      place(&k, walk, &rng);
    }
  }

  if (model.empty()) {
    EXPECT_EQ(emptied_tree_faults(t.h()), "");
  }
  // What was changed in the cache reaches the file.
  t.reopen();
  walk = walk_leaves(t.h());
  ASSERT_EQ(walk.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_TRUE(compare_keys(walk[i].key, model[i].key) == 0 && walk[i].item == model[i].item);
  }
  const std::vector<std::string> problems = check_tree(t.h());
  ASSERT_TRUE(problems.empty()) << joined(problems);
}

void run_trees(bool inserted, int trees, uint64_t seed0) {
  run_stats stats;
  for (int i = 0; i < trees; ++i) {
    run_tree(seed0 + static_cast<uint64_t>(i) * 7919u, inserted, &stats);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << stats.trees << " trees, " << stats.deletions
            << " deletions, most blocks pinned at once: " << stats.peak << "\n";
  for (int depth = 1; depth <= 4; ++depth)
    EXPECT_GT(stats.depths[depth], 0) << "no tree of depth " << depth;
  EXPECT_LE(stats.peak, 4);
  EXPECT_GE(stats.deletions, trees * 10);
}

TEST(DeleteModel, BuiltTreesEmptiedInRandomOrders) {
  run_trees(false, long_tests() ? 100000 : 110, 0x5eed0000u);
}

// Insertion leaves shapes the builder never lays down: branches with only a low path anywhere
// on a level, separators above the first pair of their child.
TEST(DeleteModel, InsertedTreesEmptiedInRandomOrders) {
  run_trees(true, long_tests() ? 50000 : 50, 0x1a5e0000u);
}

}  // namespace
