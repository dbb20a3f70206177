// The raw scan: every block of the file given once, whatever its links say, each judged by its
// layout alone; the leaf chain first while it holds; a damaged block named bad, never a crash or a
// read past the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// What one scan of a file gave: the findings in order, and every leaf's pairs read again.
struct scanned {
  // It is filled even when the block size is refused, so that the caller can name the size found.
  int32_t blksize = 0;
  int16_t error = 0;  // cb_error when the scan could not start
  // blocks counts whole blocks with block 0 among them, so a scan gives one fewer; leafmost is the
  // most entries a leaf of this size can hold.
  cb_scan_size size{};
  std::vector<cb_scan_block> found;
  std::vector<tb_pair> pairs;
};

// Runs a whole scan and gathers what it gave. The descriptor belongs to the caller of cbscanopen
// and not to the scan, so it is closed here on both ways out, after the scan where there is one.
scanned scan_file(const TempDir& dir, const std::string& bytes) {
  const std::string f = dir.file("scan.idx");
  write_file(f, bytes);
  scanned r;
  const int16_t fd = plat_open(f.c_str());
  EXPECT_GE(fd, 0);
  cb_scan* s = cbscanopen(fd, static_cast<int64_t>(bytes.size()), &r.blksize);
  if (s == nullptr) {
    // The error is taken before the descriptor is closed, so that the close cannot disturb it.
    r.error = cb_error;
    plat_close(fd);
    return r;
  }
  r.size = cbscansize(s);
  std::vector<uint8_t> leaf(static_cast<size_t>(r.blksize));
  for (cb_scan_block b; cbscannext(s, &b) == 1;) {
    r.found.push_back(b);
    // A proper scan gives blocks - 1 findings. Going past blocks stops the loop with too many in
    // the list, which expect_each_block_once then reports.
    if (r.found.size() > static_cast<size_t>(r.size.blocks)) break;  // a scan that loops
    if (b.kind != CB_SCAN_LEAF) continue;
    int16_t count = -1;
    // The leaf is read a second time into a buffer of the test's own; its count must agree with
    // the one the scan gave.
    EXPECT_EQ(cbscanleaf(s, b.block, leaf.data(), &count), 1) << "block " << b.block;
    EXPECT_EQ(count, b.count);
    EXPECT_LE(count, r.size.leafmost);
    for (int16_t i = 0; i < count; ++i) {
      const cb_pair p = cbscanpair(leaf.data(), i);
      // The key points into the leaf buffer and must lie wholly inside it. The text is copied
      // below because the next leaf overwrites the buffer.
      const auto off = reinterpret_cast<const uint8_t*>(p.key) - leaf.data();
      EXPECT_GE(off, 0);
      EXPECT_LE(off + p.keylen, r.blksize);
      r.pairs.push_back({std::string(p.key, static_cast<size_t>(p.keylen)), p.item});
    }
  }
  cbscanclose(s);
  plat_close(fd);
  return r;
}

// The image is built in memory and returned as a string, so that a test can damage a copy or cut
// it with substr and keep the sound one.
std::string image(const std::vector<tb_pair>& pairs, const tb_options& opt) {
  std::vector<uint8_t> v;
  std::string error;
  EXPECT_GE(tb_image(pairs, opt, &v, &error), 0) << error;
  return std::string(v.begin(), v.end());
}

std::vector<tb_pair> some_pairs(int n) {
  std::vector<tb_pair> pairs;
  // 100003 is prime, so the keys are distinct for the small n used here, yet not in order: i = 12
  // gives 95028 and i = 13 gives 102947 - 100003 = 2944.
  for (int i = 0; i < n; ++i) pairs.push_back({"key " + std::to_string(i * 7919 % 100003), i});
  return pairs;
}

uint8_t* block(std::string* bytes, int32_t blksize, int32_t n) {
  // The pointer goes into the string's own bytes, so it holds only while the string is neither
  // resized nor replaced.
  return reinterpret_cast<uint8_t*>(bytes->data()) + static_cast<size_t>(n) * blksize;
}

std::map<int32_t, int> times_given(const scanned& r) {
  std::map<int32_t, int> seen;
  for (const cb_scan_block& b : r.found) seen[b.block] += 1;
  return seen;
}

// Every block from 1 to the last whole one, once.
void expect_each_block_once(const scanned& r) {
  const std::map<int32_t, int> seen = times_given(r);
  // Block 0 is the control block and is not given: 10 blocks make 9 findings. The max keeps a file
  // without a whole block at 0 instead of -1. A failed ASSERT leaves only this function, and the
  // calling test goes on.
  ASSERT_EQ(r.found.size(), static_cast<size_t>(std::max(r.size.blocks - 1, 0)));
  for (int32_t n = 1; n < r.size.blocks; ++n) EXPECT_EQ(seen.count(n) ? seen.at(n) : 0, 1) << n;
}

// The leaves in the order the right links lead from firstleaf.
std::vector<int32_t> chain_of(std::string bytes, int32_t blksize) {
  // The string is taken by value because block() needs bytes it may write to. The loop stops only
  // at a link of 0, so this is for sound images: a looping chain would not end.
  std::vector<int32_t> v;
  const cb_control c = cb_control_get(block(&bytes, blksize, 0));
  for (int32_t b = c.firstleaf; b != 0; b = cb_node_right(block(&bytes, blksize, b)))
    v.push_back(b);
  return v;
}

bool same_pairs(std::vector<tb_pair> a, std::vector<tb_pair> b) {
  // This is plain byte order, not the order of the index. It only has to be the same for both
  // sides, so that two lists with the same pairs line up whatever order they were found in.
  const auto less = [](const tb_pair& x, const tb_pair& y) {
    return x.key != y.key ? x.key < y.key : x.item < y.item;
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].item != b[i].item) return false;
  return true;
}

TEST(CbScan, GivesEveryBlockOfASoundTreeOnceTheChainFirst) {
  TempDir dir;
  const std::vector<tb_pair> pairs = some_pairs(400);
  // The chain is followed by its links, so the expected order holds with either seed.
  for (const uint32_t seed : {0u, 5u}) {
    tb_options opt;
    opt.blksize = 128;
    opt.max_entries = 6;
    opt.free_blocks = 9;
    opt.shuffle_seed = seed;
    const std::string bytes = image(pairs, opt);
    const scanned r = scan_file(dir, bytes);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.blksize, 128);
    EXPECT_EQ(r.size.blocks, static_cast<int32_t>(bytes.size() / 128));
    EXPECT_EQ(r.size.leafmost, (128 - CB_HEADER_SIZE) / CB_LEAF_ENTRY);
    expect_each_block_once(r);
    const std::vector<int32_t> chain = chain_of(bytes, 128);
    ASSERT_GE(r.found.size(), chain.size());
    for (size_t i = 0; i < r.found.size(); ++i) {
      const cb_scan_block& b = r.found[i];
      if (i < chain.size()) {
        EXPECT_EQ(b.block, chain[i]);
        EXPECT_EQ(b.chain, 1);
        EXPECT_EQ(b.kind, CB_SCAN_LEAF);
      } else {
        EXPECT_EQ(b.chain, 0);
        EXPECT_NE(b.kind, CB_SCAN_LEAF) << "a leaf off the chain: block " << b.block;
        EXPECT_TRUE(b.kind == CB_SCAN_BRANCH || b.kind == CB_SCAN_FREE) << b.kind;
        // The first block after the chain is skipped, as the one before it is a leaf given in
        // chain order. From then on the block numbers must rise.
        if (i > chain.size()) {
          EXPECT_GT(b.block, r.found[i - 1].block) << "not in file order";
        }
      }
    }
    const auto frees = std::count_if(r.found.begin(), r.found.end(),
                                     [](const cb_scan_block& b) { return b.kind == CB_SCAN_FREE; });
    EXPECT_EQ(frees, 9);
    // The pairs read from the leaves are exactly those built, none lost and none given twice.
    EXPECT_TRUE(same_pairs(r.pairs, pairs));
  }
}

TEST(CbScan, RefusesABlockSizeItCannotRead) {
  TempDir dir;
  // The block size is the first two bytes of the file, low byte first and without a sign: 1f 00 is
  // 31 and 00 80 is 32768. A refused size is still reported; a file too short to hold it leaves 0.
  struct {
    std::string bytes;
    int16_t error;
    int32_t blksize;
  } const cases[] = {
      {"", CB_ERR_GET, 0},
      {"\x01", CB_ERR_GET, 0},
      {std::string("\x1f\x00", 2) + std::string(60, '\0'), CB_ERR_BLKSIZE, 31},
      {std::string("\xff\xff", 2) + std::string(60, '\0'), CB_ERR_BLKSIZE, 65535},
      {std::string("\x00\x80", 2) + std::string(60, '\0'), CB_ERR_BLKSIZE, 32768},
  };
  for (const auto& c : cases) {
    const scanned r = scan_file(dir, c.bytes);
    EXPECT_EQ(r.error, c.error) << c.bytes.size();
    EXPECT_EQ(r.blksize, c.blksize);
  }
  // The smallest block size is scanned; a file shorter than a block has no block to give.
  const scanned r = scan_file(dir, std::string("\x20\x00", 2) + std::string(20, '\0'));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.size.blocks, 0);
  EXPECT_TRUE(r.found.empty());
  // A size below 0 is no block at all.
  const std::string f = dir.file("negative.idx");
  write_file(f, image(some_pairs(5), tb_options{}));
  const int16_t fd = plat_open(f.c_str());
  int32_t blksize = 0;
  cb_scan* s = cbscanopen(fd, -1, &blksize);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cbscansize(s).blocks, 0);
  cb_scan_block b{};
  EXPECT_EQ(cbscannext(s, &b), 0);
  cbscanclose(s);
  plat_close(fd);
}

TEST(CbScan, NamesEachDamagedBlockBadAndKeepsTheRest) {
  TempDir dir;
  constexpr int32_t bs = 128;
  tb_options opt;
  opt.blksize = bs;
  opt.max_entries = 4;
  const std::string sound = image(some_pairs(60), opt);
  const std::vector<int32_t> chain = chain_of(sound, bs);
  ASSERT_GE(chain.size(), 3u);
  // The second leaf is taken so that the chain has a leaf before the damage and at least one after
  // it.
  const int32_t leaf = chain[1];
  // Blocks are numbered from 0, so this count is also the first number past the file, as the rows
  // for a low path and a child use it.
  const int32_t blocks = static_cast<int32_t>(sound.size() / bs);
  std::string copy = sound;
  const int32_t branch = cb_control_get(block(&copy, bs, 0)).root;
  struct damage {
    const char* what;
    int32_t target;
    // std::function is needed because two rows capture blocks. bs is a constant expression and can
    // be used in the other lambdas without a capture.
    std::function<void(uint8_t*)> apply;
    int16_t kind;
  };
  const damage cases[] = {
      {"count below 0", leaf, [](uint8_t* b) { cb_set_count(b, -1); }, CB_SCAN_BAD},
      {"entries past keystart", leaf, [](uint8_t* b) { cb_set_count(b, 14); }, CB_SCAN_BAD},
      {"keystart past the block", leaf, [](uint8_t* b) { cb_set_keystart(b, bs + 1); },
       CB_SCAN_BAD},
      {"key text before keystart", leaf,
       [](uint8_t* b) { cb_set_keyoff(b, 0, static_cast<uint16_t>(cb_node_keystart(b) - 1)); },
       CB_SCAN_BAD},
      {"key text past the block", leaf,
       [](uint8_t* b) {
         // The text would run from 126 to 126 + 3 = 129, one byte past a block of 128.
         cb_set_keyoff(b, 1, bs - 2);
         cb_set_keylen(b, 1, 3);
       },
       CB_SCAN_BAD},
      {"key length below 0", leaf, [](uint8_t* b) { cb_set_keylen(b, 0, -1); }, CB_SCAN_BAD},
      {"key longer than a key may be", leaf,
       [](uint8_t* b) {
         cb_set_keyoff(b, 0, CB_HEADER_SIZE);
         cb_set_keystart(b, CB_HEADER_SIZE);
         cb_set_count(b, 1);
         cb_set_keylen(b, 0, bs - CB_KEY_OVERHEAD + 1);
       },
       CB_SCAN_BAD},
      {"the longest key", leaf,
       [](uint8_t* b) {
         // The limit from the good side: keystart follows the single entry directly, and the key
         // begins at CB_KEY_OVERHEAD and ends exactly at the end of the block, so the leaf must
         // still pass.
         cb_set_keystart(b, CB_HEADER_SIZE + CB_LEAF_ENTRY);
         cb_set_count(b, 1);
         cb_set_keyoff(b, 0, bs - (bs - CB_KEY_OVERHEAD));
         cb_set_keylen(b, 0, bs - CB_KEY_OVERHEAD);
       },
       CB_SCAN_LEAF},
      {"low path past the file", branch, [=](uint8_t* b) { cb_set_lowpath(b, blocks); },
       CB_SCAN_BAD},
      {"low path below -1", branch, [](uint8_t* b) { cb_set_lowpath(b, -2); }, CB_SCAN_BAD},
      {"child past the file", branch, [=](uint8_t* b) { cb_set_child(b, 0, blocks); }, CB_SCAN_BAD},
      {"child 0", branch, [](uint8_t* b) { cb_set_child(b, 0, 0); }, CB_SCAN_BAD},
      {"a branch being made", branch, [](uint8_t* b) { cb_set_count(b, -1); }, CB_SCAN_BRANCH},
      {"a branch below -1 entries", branch, [](uint8_t* b) { cb_set_count(b, -2); }, CB_SCAN_BAD},
      {"a leaf made free", leaf, [](uint8_t* b) { cb_set_lowpath(b, 0); }, CB_SCAN_FREE},
  };
  for (const damage& d : cases) {
    std::string bytes = sound;
    d.apply(block(&bytes, bs, d.target));
    const scanned r = scan_file(dir, bytes);
    ASSERT_EQ(r.error, 0) << d.what;
    expect_each_block_once(r);
    for (const cb_scan_block& b : r.found) {
      // The target must get the kind of its row and no other block may turn bad, so the damage is
      // judged where it lies.
      if (b.block == d.target) {
        EXPECT_EQ(b.kind, d.kind) << d.what;
      } else if (b.kind == CB_SCAN_BAD) {
        ADD_FAILURE() << d.what << ": block " << b.block << " found bad too";
      }
    }
    // A leaf that no longer passes ends the chain there; the rest come in file order.
    if (d.target == leaf && d.kind != CB_SCAN_LEAF) {
      EXPECT_EQ(r.found[0].block, chain[0]);
      EXPECT_EQ(r.found[1].block, leaf);
      // The sound leaf before it led here, so the damaged block still counts as reached by the
      // chain; its own right link is not followed.
      EXPECT_EQ(r.found[1].chain, 1);
      EXPECT_EQ(r.found[2].chain, 0) << d.what;
    }
  }
}

TEST(CbScan, FollowsALoopingChainOnceAndTrustsNoRecordThatFailsItsParity) {
  TempDir dir;
  constexpr int32_t bs = 128;
  tb_options opt;
  opt.blksize = bs;
  opt.max_entries = 4;
  opt.shuffle_seed = 3;
  const std::string sound = image(some_pairs(80), opt);
  const std::vector<int32_t> chain = chain_of(sound, bs);
  ASSERT_GE(chain.size(), 4u);
  // The last leaf is linked back to the first, to the third and to itself: a full circle, a part
  // of one and a loop of one block.
  for (const size_t back : {size_t{0}, size_t{2}, chain.size() - 1}) {
    std::string bytes = sound;
    cb_set_right(block(&bytes, bs, chain.back()), chain[back]);
    const scanned r = scan_file(dir, bytes);
    expect_each_block_once(r);
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(r.found[i].block, chain[i]);
      EXPECT_EQ(r.found[i].chain, 1);
    }
    // The scan leaves the chain at the first leaf it has already given. The tree has a branch as
    // well, so there is a finding after the chain.
    EXPECT_EQ(r.found[chain.size()].chain, 0);
  }
  // The record's parity broken: no link is followed, every block comes in file order.
  std::string bytes = sound;
  // One bit of firstleaf is turned and the parity left as it was, so the record no longer agrees
  // with itself.
  block(&bytes, bs, 0)[CB_CTL_FIRSTLEAF] ^= 1;
  const scanned r = scan_file(dir, bytes);
  expect_each_block_once(r);
  for (size_t i = 0; i < r.found.size(); ++i) {
    EXPECT_EQ(r.found[i].block, static_cast<int32_t>(i + 1));
    EXPECT_EQ(r.found[i].chain, 0);
  }
  // firstleaf past the file, and a chain that runs into a branch.
  for (const int32_t first : {int32_t{1} << 30, cb_control_get(block(&bytes, bs, 0)).root}) {
    std::string b2 = sound;
    cb_control c = cb_control_get(block(&b2, bs, 0));
    c.firstleaf = first;
    cb_control_put(block(&b2, bs, 0), c);
    const scanned r2 = scan_file(dir, b2);
    expect_each_block_once(r2);
    // The leaves are told by their layout, so the pairs are all found although the chain gives no
    // way to them.
    EXPECT_TRUE(same_pairs(r2.pairs, some_pairs(80)));
  }
}

TEST(CbScan, SurvivesEveryByteOfAFileDamaged) {
  TempDir dir;
  constexpr int32_t bs = 64;
  tb_options opt;
  opt.blksize = bs;
  opt.max_entries = 3;
  opt.free_blocks = 2;
  const std::string sound = image(some_pairs(12), opt);
  for (size_t at = 0; at < sound.size(); ++at) {
    // The masks turn the lowest bit, the highest bit and the whole byte.
    for (const uint8_t with : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string bytes = sound;
      bytes[at] = static_cast<char>(static_cast<uint8_t>(bytes[at]) ^ with);
      const scanned r = scan_file(dir, bytes);
      // A change in the first two bytes alters the block size and with it what counts as a block.
      // There the scan only has to come to an end within its bounds.
      if (at < 2) continue;  // the block size itself
      expect_each_block_once(r);
      // Stops at the first failure, as the remaining bytes would repeat it many times over.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Cut anywhere: only whole blocks are given.
  for (size_t cut = 2; cut < sound.size(); cut += 7) {
    const scanned r = scan_file(dir, sound.substr(0, cut));
    EXPECT_EQ(r.size.blocks, static_cast<int32_t>(cut / bs));
    expect_each_block_once(r);
  }
}

TEST(CbScan, ReadsALeafAgainAsItNowStands) {
  TempDir dir;
  constexpr int32_t bs = 128;
  tb_options opt;
  opt.blksize = bs;
  opt.max_entries = 4;
  const std::string bytes = image(some_pairs(30), opt);
  const std::string f = dir.file("again.idx");
  write_file(f, bytes);
  const int16_t fd = plat_open(f.c_str());
  int32_t blksize = 0;
  cb_scan* s = cbscanopen(fd, static_cast<int64_t>(bytes.size()), &blksize);
  ASSERT_NE(s, nullptr);
  cb_scan_block b{};
  // The first finding is the start of the chain, so it is a leaf that can be read again.
  ASSERT_EQ(cbscannext(s, &b), 1);
  ASSERT_EQ(b.kind, CB_SCAN_LEAF);
  std::vector<uint8_t> leaf(bs);
  int16_t count = 0;
  EXPECT_EQ(cbscanleaf(s, b.block, leaf.data(), &count), 1);
  // The block overwritten as a free block, then the file cut before it.
  std::vector<uint8_t> zero(bs, 0);
  // A block of zeros has a low path of 0 and so reads as free. cbscanleaf looks at the file anew
  // and answers 0, as it does for block 0 and for a number past the end.
  ASSERT_EQ(plat_pwrite(fd, zero.data(), bs, int64_t{b.block} * bs), bs);
  EXPECT_EQ(cbscanleaf(s, b.block, leaf.data(), &count), 0);
  EXPECT_EQ(cbscanleaf(s, 0, leaf.data(), &count), 0);
  EXPECT_EQ(cbscanleaf(s, static_cast<int32_t>(bytes.size() / bs), leaf.data(), &count), 0);
  // The scan keeps the size it was opened with, so the block still counts as inside the file. The
  // read comes back short, which gives -1 and not the 0 of a block that is no leaf.
  write_file(f, bytes.substr(0, static_cast<size_t>(b.block) * bs));
  EXPECT_EQ(cbscanleaf(s, b.block, leaf.data(), &count), -1);
  cbscanclose(s);
  plat_close(fd);
}

}  // namespace
