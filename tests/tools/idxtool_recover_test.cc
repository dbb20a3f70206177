// idxtool recover and check --data, run as the built program: recover keeps exactly the pairs of
// a sound file and every pair of every intact leaf of a damaged one, whatever the order of its
// leaves and entries, in the memory of a few leaves (and pack after it); check --data lists each
// item that points at no whole record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "platform/endian.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

using Result = idxtool_result;

Result idxtool(const TempDir& dir, const std::vector<std::string>& args,
               const std::string& input = "") {
  return run_idxtool(IDXTOOL_BINARY, dir, args, input);
}

// The line recover prints, up to the sizes that follow it.
std::string recovered_line(const std::string& f, int pairs, int read, int unusable, int dups) {
  return f + ": " + std::to_string(pairs) + " pairs recovered, " + std::to_string(read) +
         " blocks read, " + std::to_string(unusable) + " blocks could not be used, " +
         std::to_string(dups) + " duplicates dropped, ";
}

// Recovers f and expects success with that line.
void expect_recovered(const TempDir& dir, const std::string& f, int pairs, int read, int unusable,
                      int dups, const std::string& what) {
  const Result r = idxtool(dir, {"recover", f});
  ASSERT_EQ(r.status, 0) << what << r.err;
  EXPECT_EQ(r.out.rfind(recovered_line(f, pairs, read, unusable, dups), 0), 0u) << what << r.out;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << what << r.out;
  const Result check = idxtool(dir, {"check", f});
  EXPECT_EQ(check.status, 0) << what << check.out;
  EXPECT_FALSE(file_exists(f + ".idxtool-tmp")) << what;
}

TEST(IdxtoolRecover, KeepsExactlyThePairsOfASoundFile) {
  TempDir dir;
  // Made by the library: deletions leave freed leaves whose old entries are still in the block,
  // and 'Apple' shares the stored text of 'apple'.
  const std::string f = dir.file("a.idx");
  ASSERT_EQ(idxtool(dir, {"create", f, "256"}).status, 0);
  std::string input = "apple\t1\nApple\t2\n\t3\n", doomed;
  for (int32_t i = 0; i < 3000; ++i) {
    const std::string line =
        "k" + std::to_string((i * 7919) % 3000) + "\t" + std::to_string(i) + "\n";
    input += line;
    if (i % 10 != 0) doomed += line;
  }
  ASSERT_EQ(idxtool(dir, {"load", f}, input).status, 0);
  ASSERT_EQ(idxtool(dir, {"delete", f}, doomed).status, 0);
  ASSERT_EQ(idxtool(dir, {"stats", f}).out.find("free blocks:     0\n"), std::string::npos);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const std::string before = idxtool(dir, {"dump", f}).out;
  const int blocks = static_cast<int>(read_file(f).size() / 256);
  expect_recovered(dir, f, 303, blocks - 1, 0, 0, "deleted");
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, before);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A built tree with its blocks shuffled and free blocks among them.
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 500; ++i) pairs.push_back({"key" + std::to_string(i), -i});
  tb_options opt;
  opt.blksize = 64;
  opt.free_blocks = 7;
  opt.shuffle_seed = 5;
  std::string error;
  const std::string g = dir.file("b.idx");
  ASSERT_GE(tb_build(g, pairs, opt, &error), 2) << error;
  const std::string built = idxtool(dir, {"dump", g}).out;
  expect_recovered(dir, g, 500, static_cast<int>(read_file(g).size() / 64) - 1, 0, 0, "built");
  EXPECT_EQ(idxtool(dir, {"dump", g}).out, built);

  const std::string empty = dir.file("c.idx");
  ASSERT_EQ(idxtool(dir, {"create", empty}).status, 0);
  expect_recovered(dir, empty, 0, 0, 0, 0, "empty");
  EXPECT_EQ(idxtool(dir, {"dump", empty}).out, "");
}

// A built tree and where its nodes are: leaves in chain order, and the branches.
struct Tree {
  std::string path;
  int16_t blksize;
  int32_t blocks;
  std::vector<int32_t> leaves, branches;
  std::string dump;
};

Tree built(const TempDir& dir, int16_t blksize, int32_t count, int max_entries) {
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < count; ++i) pairs.push_back({"key" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = blksize;
  opt.max_entries = max_entries;
  opt.free_blocks = 2;
  std::string error;
  Tree t{dir.file("t.idx"), blksize, 0, {}, {}, ""};
  EXPECT_GE(tb_build(t.path, pairs, opt, &error), 2) << error;
  const std::string bytes = read_file(t.path);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  t.blocks = static_cast<int32_t>(bytes.size() / static_cast<size_t>(blksize));
  for (int32_t n = 1; n < t.blocks; ++n) {
    const int32_t lowpath = le_get32s(b + n * blksize);
    if (lowpath != -1 && lowpath != 0) t.branches.push_back(n);
  }
  for (int32_t n = le_get32s(b + 10); n != 0; n = le_get32s(b + n * blksize + 8)) {
    t.leaves.push_back(n);
  }
  t.dump = idxtool(dir, {"dump", t.path}).out;
  return t;
}

// The dump without the pairs of one leaf (its items), as recover must leave it.
std::string dump_without_leaf(const Tree& t, int32_t leaf) {
  const std::string bytes = read_file(t.path);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + leaf * t.blksize;
  std::set<std::string> gone;
  for (int16_t i = 0; i < le_get16s(b + 12); ++i) {
    gone.insert(std::to_string(le_get32s(b + 16 + 8 * i + 4)));
  }
  std::string out;
  for (const std::string& line : lines_of(t.dump)) {
    if (!gone.count(line.substr(line.find('\t') + 1))) out += line + "\n";
  }
  return out;
}

TEST(IdxtoolRecover, RecoversEveryPairOfEveryIntactLeaf) {
  enum Damage {
    RIGHT_LINK_ZERO,    // the first leaf ends the chain: a walk finds that leaf alone
    RIGHT_LINK_SELF,    // a loop in the chain
    RIGHT_LINK_BEYOND,  // past the end of the file
    BRANCH_ZEROED,      // a lost branch: its leaves are reached by the scan alone
    PARITY,             // the library refuses the file
    BRANCH_GARBAGE,     // random bytes over a branch
    BRANCH_BEYOND,      // a branch whose low path lies past the end of the file
    LEAF_GARBAGE,       // random bytes over a leaf: its pairs are lost
    LEAF_HUGE_COUNT,    // a count far beyond the block
    LEAF_COUNT_AT_END,  // a count beyond the last block of the file, every entry in it valid
    LEAF_KEY_TOO_LONG,  // a key that fits the block but is longer than a key may be
    LEAF_KEY_BEYOND,    // an entry's key text past the end of the block
    LEAF_COPIED,        // a leaf's copy over a branch: each of its pairs twice
  };
  struct Case {
    const char* what;
    Damage damage;
    bool leaf_lost;
    int unusable;
  };
  const Case cases[] = {
      {"right link 0", RIGHT_LINK_ZERO, false, 0},
      {"right link to itself", RIGHT_LINK_SELF, false, 0},
      {"right link beyond the file", RIGHT_LINK_BEYOND, false, 0},
      {"a branch zeroed", BRANCH_ZEROED, false, 0},
      {"control record parity", PARITY, false, 0},
      {"garbage over a branch", BRANCH_GARBAGE, false, 1},
      {"a branch's low path beyond the file", BRANCH_BEYOND, false, 1},
      {"garbage over a leaf", LEAF_GARBAGE, true, 1},
      {"a leaf's count 30000", LEAF_HUGE_COUNT, true, 1},
      {"a last block of empty keys, count 30000", LEAF_COUNT_AT_END, false, 1},
      {"a key of blksize - 24 bytes", LEAF_KEY_TOO_LONG, true, 1},
      {"a key beyond the block", LEAF_KEY_BEYOND, true, 1},
      {"a leaf copied over a branch", LEAF_COPIED, false, 0},
  };
  struct Shape {
    int16_t blksize;
    int32_t pairs;
    int max_entries;
  };
  for (const Shape& shape : {Shape{128, 60, 4}, Shape{1024, 2000, 0}}) {
    for (const Case& c : cases) {
      TempDir dir;
      const Tree t = built(dir, shape.blksize, shape.pairs, shape.max_entries);
      const std::string what = std::string(c.what) + " at " + std::to_string(shape.blksize);
      ASSERT_GE(t.leaves.size(), 3u) << what;
      ASSERT_FALSE(t.branches.empty()) << what;
      const int32_t leaf = t.leaves[1];
      const size_t at = static_cast<size_t>(leaf) * static_cast<size_t>(t.blksize);
      const size_t branch_at = static_cast<size_t>(t.branches.back()) * t.blksize;
      const std::string expected = c.leaf_lost ? dump_without_leaf(t, leaf) : t.dump;
      std::string garbage(static_cast<size_t>(t.blksize), '\0');
      std::mt19937 rng(7);
      for (char& ch : garbage) ch = static_cast<char>(rng());
      int dups = 0, blocks = t.blocks;
      switch (c.damage) {
        case RIGHT_LINK_ZERO:
          patch(t.path, at + 8, le32(0));
          break;
        case RIGHT_LINK_SELF:
          patch(t.path, at + 8, le32(leaf));
          break;
        case RIGHT_LINK_BEYOND:
          patch(t.path, at + 8, le32(100000));
          break;
        case BRANCH_ZEROED:
          patch(t.path, branch_at, std::string(static_cast<size_t>(t.blksize), '\0'));
          break;
        case PARITY:
          patch(t.path, 24, le16(static_cast<int16_t>(~control_parity(read_file(t.path)))));
          break;
        case BRANCH_GARBAGE:
          patch(t.path, branch_at, garbage);
          break;
        case BRANCH_BEYOND:
          patch(t.path, branch_at, le32(t.blocks));
          break;
        case LEAF_GARBAGE:
          patch(t.path, at, garbage);
          break;
        case LEAF_HUGE_COUNT:
          patch(t.path, at + 12, le16(30000));
          break;
        case LEAF_COUNT_AT_END: {
          // Entries of empty keys at the end of the block fill it: only the count is wrong, and
          // a reader that trusted it would read past the file's last byte.
          std::string block = le32(-1) + le32(0) + le32(0) + le16(30000) + le16(t.blksize);
          while (block.size() < static_cast<size_t>(t.blksize)) {
            block += le16(t.blksize) + le16(0) + le32(7);
          }
          patch(t.path, static_cast<size_t>(t.blocks) * t.blksize, block);
          ++blocks;
          break;
        }
        case LEAF_KEY_TOO_LONG: {
          const int16_t len = static_cast<int16_t>(t.blksize - 24);
          patch(t.path, at,
                le32(-1) + le32(0) + le32(0) + le16(1) + le16(24) + le16(24) + le16(len) + le32(7) +
                    std::string(static_cast<size_t>(len), 'z'));
          break;
        }
        case LEAF_KEY_BEYOND: {
          // The last entry's text ends at the end of the block: one byte longer runs past it.
          const std::string block = read_file(t.path).substr(at, t.blksize);
          const auto* b = reinterpret_cast<const uint8_t*>(block.data());
          const size_t entry = 16 + 8 * static_cast<size_t>(le_get16s(b + 12) - 1);
          patch(t.path, at + entry + 2, le16(static_cast<int16_t>(le_get16s(b + entry + 2) + 1)));
          break;
        }
        case LEAF_COPIED: {
          const std::string block = read_file(t.path).substr(at, t.blksize);
          patch(t.path, branch_at, block);
          dups = le_get16s(reinterpret_cast<const uint8_t*>(block.data()) + 12);
          break;
        }
      }
      // check reads the blocks up to lastblk only: a block past them leaves it sound.
      const Result check = idxtool(dir, {"check", t.path});
      ASSERT_EQ(check.status == 0, c.damage == LEAF_COUNT_AT_END) << what;
      const bool parity =
          check.err.find("its control record fails its parity") != std::string::npos;
      if (check.status == 1 && !parity) {
        EXPECT_EQ(lines_of(check.err).back(),
                  "idxtool: " + t.path + ": " + std::to_string(lines_of(check.out).size()) +
                      (lines_of(check.out).size() == 1 ? " problem" : " problems") +
                      "; idxtool recover " + t.path + " rebuilds what can be found")
            << what;
      }
      const int pairs = static_cast<int>(lines_of(expected).size());
      expect_recovered(dir, t.path, pairs, blocks - 1, c.unusable, dups, what);
      EXPECT_EQ(idxtool(dir, {"dump", t.path}).out, expected) << what;
    }
  }
}

// The address space a run may take: far more than a few times the files below, far less than a
// copy of the shared text for each entry. The address sanitizer reserves terabytes up front, so
// there the runs go without a limit.
#if defined(__SANITIZE_ADDRESS__)
#define RC_NO_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RC_NO_LIMIT 1
#endif
#endif
#ifdef RC_NO_LIMIT
constexpr const char* kLimitKb = nullptr;
#else
constexpr const char* kLimitKb = "262144";
#endif

Result idxtool_limited(const TempDir& dir, const std::vector<std::string>& args) {
  if (!kLimitKb) return idxtool(dir, args);
  std::vector<std::string> shell = {
      "-c", std::string("ulimit -v ") + kLimitKb + R"( && exec "$0" "$@")", IDXTOOL_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return run_idxtool("/bin/sh", dir, shell);
}

int16_t append_to(void* ctx, const uint8_t* bytes, int32_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(bytes),
                                         static_cast<size_t>(n));
  return 1;
}

TEST(IdxtoolRecover, HoldsAKeyTextSharedByManyEntriesOnce) {
  // Leaves of 32000 bytes whose 1997 entries point at two texts, one of 16000 bytes (three
  // entries in four) and "b"; the last leaf repeats the first. A copy of the long text for each
  // entry would take 300 MB.
  constexpr int16_t blksize = 32000;
  constexpr int32_t leaves = 12;
  const std::string text(16000, 'k');
  const int32_t keystart = blksize - 16001;
  const int32_t count = (keystart - 16) / 8;
  std::string file = le16(blksize) + std::string(blksize - 2, '\0');  // its parity does not hold
  std::vector<cb_pair> pairs;
  for (int32_t l = 0; l < leaves; ++l) {
    std::string leaf = le32(-1) + le32(0) + le32(0) + le16(static_cast<int16_t>(count)) +
                       le16(static_cast<int16_t>(keystart));
    const int32_t first = (l + 1 == leaves ? 0 : l) * count;
    for (int32_t i = 0; i < count; ++i) {
      const bool shortkey = i % 4 == 3;
      leaf += le16(static_cast<int16_t>(shortkey ? keystart + 16000 : keystart)) +
              le16(shortkey ? 1 : 16000) + le32(first + i);
      if (l + 1 < leaves)
        pairs.push_back(
            {shortkey ? "b" : text.data(), shortkey ? int16_t{1} : int16_t{16000}, first + i});
    }
    leaf.resize(static_cast<size_t>(keystart), '\0');
    file += leaf + text + "b";
  }
  ASSERT_EQ(file.size(), static_cast<size_t>(leaves + 1) * blksize);
  // What both commands must leave: the library's build of the pairs, filled to the last byte.
  const cb_build_options dense{blksize, 100, 0, 0, 0};
  std::string built;
  ASSERT_GE(
      cbbuild(pairs.data(), static_cast<int32_t>(pairs.size()), &dense, append_to, &built, nullptr),
      2);

  TempDir dir;
  const std::string f = dir.file("a.idx");
  write_file(f, file);
  Result r = idxtool_limited(dir, {"recover", f});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(recovered_line(f, static_cast<int>(pairs.size()), leaves, 0, count), 0), 0u)
      << r.out;
  EXPECT_TRUE(read_file(f) == built);
  r = idxtool_limited(dir, {"pack", f});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(f) == built);
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  EXPECT_FALSE(file_exists(f + ".idxtool-tmp"));
}

// A leaf block holding the entries in the order given, each with a text of its own.
std::string leaf_block(int16_t blksize, const std::vector<tb_pair>& entries, int32_t right) {
  size_t text = 0;
  for (const tb_pair& e : entries) text += e.key.size();
  const auto keystart = static_cast<int32_t>(blksize - static_cast<int32_t>(text));
  std::string b = le32(-1) + le32(0) + le32(right) + le16(static_cast<int16_t>(entries.size())) +
                  le16(static_cast<int16_t>(keystart));
  std::string texts;
  for (const tb_pair& e : entries) {
    b += le16(static_cast<int16_t>(keystart + texts.size())) +
         le16(static_cast<int16_t>(e.key.size())) + le32(e.item);
    texts += e.key;
  }
  b.resize(static_cast<size_t>(keystart), '\0');
  return b + texts;
}

// What recover must make of a file of leaves alone: the pairs in the order found (along the chain
// from firstleaf when the parity holds, then the blocks in order), sorted, the first found of
// equal pairs kept, laid down densely. The number of pairs found twice in *dups.
std::string recovered_image(const std::string& file, int16_t blksize, int* dups, int* pairs) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const auto blocks = static_cast<int32_t>(file.size() / static_cast<size_t>(blksize));
  std::vector<int32_t> order;
  std::vector<bool> seen(static_cast<size_t>(blocks));
  if (control_parity(file.substr(0, static_cast<size_t>(blksize))) == le_get16(b + 24)) {
    for (int32_t n = le_get32s(b + 10); n >= 1 && n < blocks && !seen[static_cast<size_t>(n)];
         n = le_get32s(b + static_cast<size_t>(n) * blksize + 8)) {
      seen[static_cast<size_t>(n)] = true;
      order.push_back(n);
    }
  }
  for (int32_t n = 1; n < blocks; ++n) {
    if (!seen[static_cast<size_t>(n)]) order.push_back(n);
  }
  std::vector<tb_pair> found;
  for (int32_t n : order) {
    const uint8_t* leaf = b + static_cast<size_t>(n) * blksize;
    for (int16_t i = 0; i < le_get16s(leaf + 12); ++i) {
      const uint8_t* e = leaf + 16 + 8 * i;
      found.push_back({std::string(reinterpret_cast<const char*>(leaf) + le_get16(e),
                                   static_cast<size_t>(le_get16s(e + 2))),
                       le_get32s(e + 4)});
    }
  }
  const auto less = [](const tb_pair& x, const tb_pair& y) {
    const int16_t r = cb_compare(x.key.data(), static_cast<int16_t>(x.key.size()), y.key.data(),
                                 static_cast<int16_t>(y.key.size()));
    return r != 0 ? r < 0 : x.item < y.item;
  };
  std::stable_sort(found.begin(), found.end(), less);
  std::vector<tb_pair> kept;
  for (const tb_pair& p : found) {
    if (kept.empty() || less(kept.back(), p)) kept.push_back(p);
  }
  *dups = static_cast<int>(found.size() - kept.size());
  *pairs = static_cast<int>(kept.size());
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_GE(tb_image(kept, tb_options{.blksize = blksize}, &image, &error), 0) << error;
  return std::string(image.begin(), image.end());
}

// Leaves met in any order merge as one sorted list: shuffled, in falling order (every leaf a run
// of its own, more runs than the leaves recover holds at once with the largest blocks), entries
// out of order inside a leaf, pairs found twice with keys in another case (the first found is
// kept), and a chain from firstleaf followed by chains that only the right links of the other
// leaves form.
TEST(IdxtoolRecover, MergesLeavesFoundInAnyOrder) {
  enum Layout { SHUFFLED, FALLING, CHAINS };
  struct Case {
    const char* what;
    int16_t blksize;
    int32_t leaves;
    int per_leaf;
    Layout layout;
    bool unsorted;  // each leaf's entries reversed
    bool twice;     // every third leaf again, its keys in capitals
  };
  const Case cases[] = {
      {"shuffled leaves without links", 64, 300, 2, SHUFFLED, false, false},
      {"leaves in falling order, 32000 bytes each", 32000, 120, 3, FALLING, false, false},
      {"entries out of order, pairs found twice", 128, 200, 5, SHUFFLED, true, true},
      {"a chain, then chains of right links", 256, 240, 6, CHAINS, true, true},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<uint32_t>(c.leaves));
    std::vector<std::vector<tb_pair>> leaves;
    for (int32_t l = 0; l < c.leaves; ++l) {
      std::vector<tb_pair> entries;
      for (int i = 0; i < c.per_leaf; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "k%05d", l * c.per_leaf + i);
        entries.push_back({key, static_cast<int32_t>(rng() % 1000)});
      }
      if (c.unsorted) std::reverse(entries.begin(), entries.end());
      leaves.push_back(entries);
    }
    if (c.twice) {
      for (int32_t l = 0; l < c.leaves; l += 3) {
        std::vector<tb_pair> again = leaves[static_cast<size_t>(l)];
        for (tb_pair& e : again) e.key[0] = 'K';
        leaves.push_back(again);
      }
    }
    // Block of each leaf, and the leaves' right links.
    const auto n = static_cast<int32_t>(leaves.size());
    std::vector<int32_t> block(static_cast<size_t>(n)), right(static_cast<size_t>(n), 0);
    for (int32_t l = 0; l < n; ++l) block[static_cast<size_t>(l)] = l + 1;
    if (c.layout == SHUFFLED || c.layout == CHAINS) std::shuffle(block.begin(), block.end(), rng);
    if (c.layout == FALLING) std::reverse(block.begin(), block.end());
    int32_t first = 0;
    if (c.layout == CHAINS) {
      // Leaves 0-19 along the chain from firstleaf; then chains of ten, whose heads nothing
      // links to, and the last leaf linked back into the middle of its own chain.
      first = block[0];
      for (int32_t l = 0; l + 1 < n; ++l) {
        if (l == 19 || l % 10 == 9) continue;
        right[static_cast<size_t>(l)] = block[static_cast<size_t>(l + 1)];
      }
      right[static_cast<size_t>(n - 1)] = block[static_cast<size_t>(n - 5)];
    }
    std::vector<std::string> blocks(static_cast<size_t>(n + 1));
    for (int32_t l = 0; l < n; ++l) {
      blocks[static_cast<size_t>(block[static_cast<size_t>(l)])] =
          leaf_block(c.blksize, leaves[static_cast<size_t>(l)], right[static_cast<size_t>(l)]);
    }
    std::string control =
        le16(c.blksize) + le32(0) + le32(n) + le32(first) + le32(0) + le32(0) + le16(1);
    control += le16(static_cast<int16_t>(control_parity(control + std::string(2, '\0'))));
    if (c.layout != CHAINS) control[24] = static_cast<char>(control[24] ^ 1);
    control.resize(static_cast<size_t>(c.blksize), '\0');
    blocks[0] = control;
    std::string file;
    for (const std::string& b : blocks) file += b;

    int dups = 0, pairs = 0;
    const std::string expected = recovered_image(file, c.blksize, &dups, &pairs);
    TempDir dir;
    const std::string f = dir.file("a.idx");
    write_file(f, file);
    expect_recovered(dir, f, pairs, n, 0, dups, c.what);
    EXPECT_TRUE(read_file(f) == expected) << c.what;
    EXPECT_EQ(dups > 0, c.twice) << c.what;
  }
}

TEST(IdxtoolRecover, RefusesWhatItCannotRecoverAndLeavesTheFile) {
  TempDir dir;
  std::string garbage(128 * 5, '\0');
  std::mt19937 rng(3);
  for (char& ch : garbage) ch = static_cast<char>(rng());
  const std::string blk128 = le16(128), blk16 = le16(16);
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"block size 16", blk16 + garbage.substr(2), "block size 16 cannot be recovered"},
      {"block size 40000", le16(static_cast<int16_t>(40000)) + garbage.substr(2),
       "block size 40000 cannot be recovered"},
      {"one byte", "x", "no block size can be read"},
      {"nothing but garbage", blk128 + garbage.substr(2), "no pair could be recovered"},
  };
  const std::string f = dir.file("a.idx");
  for (const Case& c : cases) {
    write_file(f, c.bytes);
    const Result r = idxtool(dir, {"recover", f});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(read_file(f) == c.bytes) << c.what;
  }
  EXPECT_EQ(dir_names(dir.path()),
            (std::vector<std::string>{".stderr", ".stdin", ".stdout", "a.idx"}));
  EXPECT_EQ(idxtool(dir, {"recover", dir.file("missing.idx")}).status, 2);

  // Another run's lock: status 75, the file as it was.
  const Tree t = built(dir, 128, 60, 4);
  const std::string before = read_file(t.path);
  const int other = open(t.path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  const Result r = idxtool(dir, {"recover", t.path});
  close(other);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.err, "idxtool: " + t.path + " is in use by another run; nothing done.\n");
  EXPECT_TRUE(read_file(t.path) == before);
}

TEST(IdxtoolCheckData, ListsEveryItemWithoutAWholeRecord) {
  TempDir dir;
  MsgBase base;
  const int32_t good = base.add({.subject = "fine"});
  const int32_t empty = base.add({.length = 0});
  const int32_t longest = base.add_raw(4070, std::string(4070, 'b'));
  const int32_t too_long = base.add_raw(4071, std::string(4071, 'b'));
  const int32_t last_whole = base.add({.subject = "last"});
  const int32_t past_body = base.add_raw(100, std::string(10, 'c'));
  const auto size = static_cast<int32_t>(base.bytes().size());
  const std::string data = dir.file("msgbase.dat");
  base.write(data);
  const std::string f = dir.file("msgbase.idx");
  ASSERT_EQ(idxtool(dir, {"create", f}).status, 0);

  const std::string goods = "a\t" + std::to_string(good) + "\nb\t" + std::to_string(empty) +
                            "\nc\t" + std::to_string(longest) + "\nd\t" +
                            std::to_string(last_whole) + "\n";
  ASSERT_EQ(idxtool(dir, {"load", f}, goods).status, 0);
  Result r = idxtool(dir, {"check", f, "--data", data});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, f + ": sound\n");

  // In index order; the key escaped as dump writes it.
  const std::vector<std::pair<std::string, int32_t>> bad = {
      {"e", too_long}, {"f", past_body},        {"g", size}, {"h", size - 1}, {"i", size + 50},
      {"j", -2},       {"k\\x01", longest + 2},
  };
  std::string input, expected;
  for (const auto& [key, item] : bad) {
    input += key + "\t" + std::to_string(item) + "\n";
    expected += key + "\t" + std::to_string(item) + ": no record at that offset\n";
  }
  ASSERT_EQ(idxtool(dir, {"load", f}, input).status, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"check", f, "--data", data},
                                                                {"check", "--data", data, f},
                                                                {"check", "--data=" + data, f}}) {
    r = idxtool(dir, args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, expected) << args[1];
    EXPECT_EQ(r.err, "idxtool: " + f + ": 7 items point at no record of " + data + "\n");
  }
  // Without --data the structure alone is checked.
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  EXPECT_EQ(idxtool(dir, {"check", f, "--data", dir.file("missing.dat")}).status, 2);
  EXPECT_EQ(idxtool(dir, {"check", f, "--data", dir.path()}).status, 2);
  EXPECT_EQ(idxtool(dir, {"check", f, "--data"}).status, 2);
  EXPECT_EQ(idxtool(dir, {"dump", f, "--data", data}).status, 2);
}

}  // namespace
