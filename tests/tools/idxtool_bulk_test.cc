// idxtool on large files: a shuffled load dumps back sorted and checks clean, and pack after a
// purge of nine pairs in ten keeps every survivor in a file no larger than a fresh load of them.
// TOLLACK_LONG=1 runs it with a million pairs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "tests/support/testenv.h"
#include "tools/idxtool/lines.h"

namespace {

int idxtool(const TempDir& dir, const std::string& args, const std::string& input = "") {
  write_file(dir.file(".stdin"), input);
  // A sanitizer's report exits 99, never the tool's own status 1.
  const std::string cmd = std::string(
                              "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99 "
                              "UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=99 '") +
                          IDXTOOL_BINARY + "' " + args + " < '" + dir.file(".stdin") + "' > '" +
                          dir.file(".stdout") + "'";
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct Pair {
  std::string key;
  int32_t item;
};

bool pair_less(const Pair& a, const Pair& b) {
  const int16_t c = cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                               static_cast<int16_t>(b.key.size()));
  return c != 0 ? c < 0 : a.item < b.item;
}

std::string lines(const std::vector<Pair>& pairs) {
  std::string text;
  for (const Pair& p : pairs) text += idx_format_pair(p.key, p.item);
  return text;
}

TEST(IdxtoolBulk, ShuffledLoadDumpsSortedAndPackKeepsTheSurvivorsDensely) {
  const size_t n = long_tests() ? 1000000 : 25000;
  std::mt19937 rnd(20261222);
  std::vector<Pair> pairs;
  // Lower-case keys of 1 to 24 bytes, one in eight repeating an earlier key with its own item;
  // with no capitals every stored key reads back as it went in.
  for (size_t i = 0; i < n; ++i) {
    std::string key;
    if (i > 0 && rnd() % 8 == 0) {
      key = pairs[rnd() % i].key;
    } else {
      for (size_t len = 1 + rnd() % 24; key.size() < len;)
        key += "abcdefghijklmnopqrstuvwxyz0123"[rnd() % 30];
    }
    pairs.push_back({key, static_cast<int32_t>(i) - static_cast<int32_t>(n / 2)});
  }
  std::shuffle(pairs.begin(), pairs.end(), rnd);

  TempDir dir;
  const std::string f = "'" + dir.file("a.idx") + "'";
  ASSERT_EQ(idxtool(dir, "create " + f), 0);
  ASSERT_EQ(idxtool(dir, "load " + f, lines(pairs)), 0);
  std::vector<Pair> sorted = pairs;
  std::sort(sorted.begin(), sorted.end(), pair_less);
  ASSERT_EQ(idxtool(dir, "dump " + f), 0);
  EXPECT_TRUE(read_file(dir.file(".stdout")) == lines(sorted)) << "dump differs from the input";
  EXPECT_EQ(idxtool(dir, "check " + f), 0) << read_file(dir.file(".stdout"));

  // Delete nine pairs in ten, in shuffled order.
  std::vector<Pair> doomed, survivors;
  for (size_t i = 0; i < pairs.size(); ++i) (i % 10 == 3 ? survivors : doomed).push_back(pairs[i]);
  ASSERT_EQ(idxtool(dir, "delete " + f, lines(doomed)), 0);
  std::sort(survivors.begin(), survivors.end(), pair_less);
  ASSERT_EQ(idxtool(dir, "pack " + f), 0);
  ASSERT_EQ(idxtool(dir, "dump " + f), 0);
  EXPECT_TRUE(read_file(dir.file(".stdout")) == lines(survivors)) << "packed dump differs";
  EXPECT_EQ(idxtool(dir, "check " + f), 0) << read_file(dir.file(".stdout"));

  const std::string g = "'" + dir.file("fresh.idx") + "'";
  ASSERT_EQ(idxtool(dir, "create " + g), 0);
  std::shuffle(survivors.begin(), survivors.end(), rnd);
  ASSERT_EQ(idxtool(dir, "load " + g, lines(survivors)), 0);
  EXPECT_LE(read_file(dir.file("a.idx")).size(), read_file(dir.file("fresh.idx")).size());
}

}  // namespace
