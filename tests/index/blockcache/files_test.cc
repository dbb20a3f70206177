// Several files on one pool: what the pool and the block store keep belongs to the open file, so
// two files open at once never see each other's blocks, a handle number that comes back after a
// close finds nothing of the file that had it, and closing one file leaves the other's kept
// blocks and held writes as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/blockcache/lru.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

constexpr int16_t kBlk = 512;
constexpr int kBlocks = 12;  // more than the pool's buffers, so that blocks go to the store

// Bytes of block b of a file marked tag, version v.
std::string block_bytes(char tag, int b, int v) {
  std::string s(kBlk, static_cast<char>(tag + v));
  s[0] = static_cast<char>(kBlk & 0xff);  // block 0 keeps its size in its first two bytes
  s[1] = static_cast<char>(kBlk >> 8);
  s[2] = static_cast<char>(b);
  return s;
}

// A file as it is meant to end: every block's bytes.
struct Model {
  char tag;
  std::vector<std::string> blocks;
  std::string whole() const {
    std::string s;
    for (const auto& b : blocks) s += b;
    return s;
  }
};

Model fresh(char tag) {
  Model m{tag, {}};
  for (int b = 0; b < kBlocks; ++b) m.blocks.push_back(block_bytes(tag, b, 0));
  return m;
}

// Fails every write-back of held blocks while it stands.
struct FailWriteBacks {
  FailWriteBacks() {
    plat_set_hook([](plat_op op, void*) { return op == PLAT_WRITEBACK ? PLAT_FAIL : PLAT_PROCEED; },
                  nullptr);
  }
  ~FailWriteBacks() { plat_set_hook(nullptr, nullptr); }
};

class BlockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = lru_init(kBlk, 4);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    while (lru_files) lru_close(lru_files);
    while (lru_pools) lru_term(lru_pools);
  }

  // Writes the model's bytes as the file at name and opens it with held writes.
  cb_blockfile* open(const std::string& name, const Model& m, bool hold = true) {
    write_file(dir_.file(name), m.whole());
    return lru_open_fd(plat_open(dir_.file(name).c_str()), pool_, kBlk, hold);
  }

  // Every block of the file as the cache gives it, against the model.
  static void expect_reads(cb_blockfile* f, const Model& m) {
    for (int b = 0; b < kBlocks; ++b) {
      uint8_t* d = lru_get(f, b);
      ASSERT_NE(d, nullptr) << m.tag << " block " << b;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(d), kBlk), m.blocks[static_cast<size_t>(b)])
          << m.tag << " block " << b;
      ASSERT_EQ(lru_release(f, d), 1);
    }
  }

  // Changes block b to version v, put back to be written later.
  static void change(cb_blockfile* f, Model& m, int b, int v) {
    uint8_t* d = lru_get(f, b);
    ASSERT_NE(d, nullptr) << m.tag << " block " << b;
    const std::string bytes = block_bytes(m.tag, b, v);
    std::copy(bytes.begin(), bytes.end(), d);
    m.blocks[static_cast<size_t>(b)] = bytes;
    ASSERT_EQ(lru_put(f, d, 0), 1);
  }

  std::string disk(const std::string& name) { return read_file(dir_.file(name)); }

  TempDir dir_;
  cb_pool* pool_ = nullptr;
};

TEST_F(BlockFiles, TwoFilesOpenAtOnceKeepTheirOwnBlocks) {
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held writes" : "writes through");
    Model a = fresh('A'), b = fresh('a');
    cb_blockfile* fa = open("a.idx", a, hold);
    cb_blockfile* fb = open("b.idx", b, hold);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    ASSERT_NE(fa->fd, fb->fd);
    // The same block numbers of both, in turns, more than the pool holds.
    for (int round = 1; round <= 2; ++round) {
      for (int k = 1; k < kBlocks; ++k) {
        change(fa, a, k, round);
        change(fb, b, kBlocks - k, round + 2);
      }
      expect_reads(fa, a);
      expect_reads(fb, b);
    }
    EXPECT_EQ(lru_close(fa), 1);
    EXPECT_EQ(lru_close(fb), 1);
    EXPECT_EQ(disk("a.idx"), a.whole());
    EXPECT_EQ(disk("b.idx"), b.whole());
  }
}

// The system hands a closed file's handle number to the next open: that file must be read from
// its own bytes, and must not inherit a failure of the file before it.
TEST_F(BlockFiles, HandleNumberThatComesBackFindsNothingOfTheLastFile) {
  for (bool failed_close : {false, true}) {
    SCOPED_TRACE(failed_close ? "the first file's close failed" : "the first file closed well");
    Model a = fresh('A');
    cb_blockfile* fa = open("a.idx", a);
    ASSERT_NE(fa, nullptr);
    const int16_t fd = fa->fd;
    expect_reads(fa, a);  // every block of a kept
    const Model written = a;
    for (int k = 1; k < kBlocks; ++k) change(fa, a, k, 1);
    if (failed_close) {
      FailWriteBacks fail;
      EXPECT_EQ(lru_close(fa), -1);
      a = written;  // what reached the file
    } else {
      EXPECT_EQ(lru_close(fa), 1);
    }
    EXPECT_EQ(disk("a.idx"), a.whole());

    Model b = fresh('b');
    cb_blockfile* fb = open("b.idx", b);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(fb->fd, fd);  // the handle number came back
    expect_reads(fb, b);
    change(fb, b, 3, 1);
    EXPECT_EQ(lru_flush(fb), 1);
    EXPECT_EQ(lru_close(fb), 1);
    EXPECT_EQ(disk("b.idx"), b.whole());
    EXPECT_EQ(disk("a.idx"), a.whole());
  }
}

TEST_F(BlockFiles, FileClosedWhileAnotherStaysOpenLeavesTheOtherAsItWas) {
  Model a = fresh('A'), b = fresh('b');
  cb_blockfile* fa = open("a.idx", a);
  cb_blockfile* fb = open("b.idx", b);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  for (int k = 1; k < kBlocks; ++k) {
    change(fa, a, k, 1);
    change(fb, b, k, 1);
  }
  const std::string b_on_disk = disk("b.idx");
  EXPECT_EQ(lru_close(fa), 1);
  EXPECT_EQ(disk("a.idx"), a.whole());
  EXPECT_EQ(disk("b.idx"), b_on_disk) << "the other file's held writes were made";
  expect_reads(fb, b);
  change(fb, b, 5, 2);
  // The other file's write-backs still fail and are tried again as its own.
  {
    FailWriteBacks fail;
    EXPECT_EQ(lru_flush(fb), -1);
  }
  expect_reads(fb, b);
  EXPECT_EQ(lru_close(fb), 1);
  EXPECT_EQ(disk("b.idx"), b.whole());
  EXPECT_EQ(disk("a.idx"), a.whole());
}

}  // namespace
