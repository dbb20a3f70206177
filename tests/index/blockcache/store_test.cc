// The block store keeps index blocks the pool has read or written, so that a block the library's
// few buffers let go of comes back without a system call. Whatever it keeps must never hide
// what the file holds. Files opened to hold their writes hold their block writes: those must be
// read back at once, reach the file by the commit or close, and never be lost when writing fails.
#include "index/blockcache/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/blockcache/lru.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

constexpr int32_t kBlock = 512;

std::string blocks(int n, char first) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(kBlock, static_cast<char>(first + i));
  return s;
}

// A file the store serves: its record, as a block file holds one, and its handle.
typedef lru_store_file* store_file;

std::string read_block(store_file f, int32_t block) {
  std::string b(kBlock, '\0');
  EXPECT_EQ(lru_store_read(f, block * kBlock, b.data(), kBlock), kBlock);
  return b;
}

void write_block(store_file f, int32_t block, const std::string& bytes) {
  EXPECT_EQ(lru_store_write(f, block * kBlock, bytes.data(), kBlock), kBlock);
}

// A file of kBlock blocks opened as the block cache opens one; null when it cannot be opened.
store_file open_file(const std::string& path, bool hold) {
  int16_t fd = plat_open(path.c_str());
  if (fd < 0) return nullptr;
  auto* f = new lru_store_file{};
  lru_store_opened(f, fd, kBlock, hold);
  return f;
}

// The held writes made and the data on the disk, as the block cache's flush ends.
int16_t commit(store_file f) {
  const int16_t written = lru_store_flush(f);
  return plat_commit(f->fd) == 1 && written == 1 ? 1 : -1;
}

int16_t close_file(store_file f) {
  const int16_t written = lru_store_closing(f);
  const int16_t closed = plat_close(f->fd);
  delete f;
  return closed == 1 && written == 1 ? 1 : -1;
}

// Counts the write-backs of held writes and fails the next `fail` of them (-1: every one).
struct WriteBacks {
  int asked = 0;
  int fail = 0;
};

plat_verdict count_writebacks(plat_op op, void* ctx) {
  auto* w = static_cast<WriteBacks*>(ctx);
  if (op != PLAT_WRITEBACK) return PLAT_PROCEED;
  ++w->asked;
  if (w->fail == 0) return PLAT_PROCEED;
  if (w->fail > 0) --w->fail;
  return PLAT_FAIL;
}

class BlockStore : public ::testing::Test {
 protected:
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    EXPECT_EQ(lru_store_size(0), 1);
  }
  store_file open_plain() { return open_file(path_, false); }
  store_file open_held() { return open_file(path_, true); }
  void watch_writebacks() { plat_set_hook(count_writebacks, &wb_); }

  TempDir dir_;
  std::string path_ = dir_.file("idx");
  WriteBacks wb_;
};

TEST_F(BlockStore, ReadsGiveWhatWasLastWrittenAndTheFileHoldsIt) {
  write_file(path_, blocks(4, 'a'));
  store_file fd = open_plain();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 2), std::string(kBlock, 'c'));
  write_block(fd, 2, std::string(kBlock, 'x'));
  EXPECT_EQ(read_block(fd, 2), std::string(kBlock, 'x'));
  EXPECT_EQ(read_file(path_).substr(2 * kBlock, kBlock), std::string(kBlock, 'x'));
  // A write that covers part of a kept block drops it: the next read comes from the file.
  EXPECT_EQ(lru_store_write(fd, 2 * kBlock + 10, "yy", 2), 2);
  EXPECT_EQ(read_block(fd, 2), std::string(10, 'x') + "yy" + std::string(kBlock - 12, 'x'));
  EXPECT_EQ(close_file(fd), 1);
}

TEST_F(BlockStore, ShortWriteKeepsNothingStale) {
  write_file(path_, blocks(2, 'a'));
  store_file fd = open_plain();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'b'));
  plat_set_hook([](plat_op op, void*) { return op == PLAT_WRITE ? PLAT_SHORT : PLAT_PROCEED; },
                nullptr);
  std::string z(kBlock, 'z');
  EXPECT_EQ(lru_store_write(fd, kBlock, z.data(), kBlock), kBlock / 2);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock / 2, 'z') + std::string(kBlock / 2, 'b'));
  EXPECT_EQ(close_file(fd), 1);
}

TEST_F(BlockStore, TwoHandlesOnOneFileSeeEachOthersWrites) {
  write_file(path_, blocks(2, 'a'));
  store_file one = open_plain();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(read_block(one, 0), std::string(kBlock, 'a'));
  store_file two = open_plain();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(read_block(two, 0), std::string(kBlock, 'a'));
  write_block(two, 0, std::string(kBlock, 'q'));
  EXPECT_EQ(read_block(one, 0), std::string(kBlock, 'q'));
  write_block(one, 0, std::string(kBlock, 'r'));
  EXPECT_EQ(read_block(two, 0), std::string(kBlock, 'r'));
  EXPECT_EQ(close_file(two), 1);
  EXPECT_EQ(close_file(one), 1);
}

TEST_F(BlockStore, ReopenSeesChangesMadeWhileClosed) {
  write_file(path_, blocks(2, 'a'));
  store_file fd = open_plain();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'b'));
  EXPECT_EQ(close_file(fd), 1);
  write_file(path_, blocks(2, 'm'));  // another program rewrites the file
  fd = open_plain();                  // most likely the same handle number
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'n'));
  EXPECT_EQ(close_file(fd), 1);
}

TEST_F(BlockStore, FailedReadStillFailsForAKeptBlock) {
  write_file(path_, blocks(2, 'a'));
  store_file fd = open_plain();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 0), std::string(kBlock, 'a'));
  plat_set_hook([](plat_op op, void*) { return op == PLAT_READ ? PLAT_FAIL : PLAT_PROCEED; },
                nullptr);
  std::string b(kBlock, '\0');
  EXPECT_EQ(lru_store_read(fd, 0, b.data(), kBlock), -1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(close_file(fd), 1);
}

// ---- Held writes.

TEST_F(BlockStore, HeldWriteIsReadAtOnceAndOnTheFileByCommitAndClose) {
  write_file(path_, blocks(4, 'a'));
  store_file fd = open_held();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'b'));
  write_block(fd, 1, std::string(kBlock, 'x'));
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'x'));
  EXPECT_EQ(read_file(path_), blocks(4, 'a')) << "the write was not held";
  EXPECT_EQ(commit(fd), 1);
  EXPECT_EQ(read_file(path_).substr(kBlock, kBlock), std::string(kBlock, 'x'));
  write_block(fd, 3, std::string(kBlock, 'y'));
  write_block(fd, 1, std::string(kBlock, 'z'));  // a block already written back, held again
  EXPECT_EQ(close_file(fd), 1);
  EXPECT_EQ(read_file(path_),
            blocks(1, 'a') + std::string(kBlock, 'z') + blocks(1, 'c') + std::string(kBlock, 'y'));
}

// A transfer that is not a whole block goes to the file: the held blocks it touches must get
// there first, so that it reads them and lands on top of them.
TEST_F(BlockStore, TransferThatIsNotABlockSeesAndKeepsHeldBytes) {
  struct Case {
    const char* what;
    bool write;
    int32_t at;
    int32_t n;
    bool shortened = false;  // the hook halves the transfer
  } cases[] = {
      {"two bytes written inside a held block", true, kBlock + 10, 2},
      {"two bytes written across two held blocks", true, 2 * kBlock - 1, 2},
      {"two held blocks written as one transfer", true, kBlock, 2 * kBlock},
      {"a part of a held block and the next written", true, kBlock + 100, kBlock},
      {"a block write shortened over a held block", true, kBlock, kBlock, true},
      {"two bytes read inside a held block", false, kBlock + 10, 2},
      {"a read across held blocks and a plain one", false, kBlock / 2, 2 * kBlock},
      {"a block read shortened over a held block", false, 2 * kBlock, kBlock, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, blocks(4, 'a'));
    store_file fd = open_held();
    ASSERT_NE(fd, nullptr);
    std::string model = blocks(4, 'a');
    for (int32_t b : {1, 2}) {
      const std::string held(kBlock, static_cast<char>('p' + b));
      write_block(fd, b, held);
      model.replace(static_cast<size_t>(b * kBlock), kBlock, held);
    }
    if (c.shortened)
      plat_set_hook(
          [](plat_op op, void*) {
            return op == PLAT_READ || op == PLAT_WRITE ? PLAT_SHORT : PLAT_PROCEED;
          },
          nullptr);
    const int32_t moved = c.shortened ? c.n / 2 : c.n;
    if (c.write) {
      std::string bytes(static_cast<size_t>(c.n), '#');
      EXPECT_EQ(lru_store_write(fd, c.at, bytes.data(), c.n), moved);
      model.replace(static_cast<size_t>(c.at), static_cast<size_t>(moved), bytes, 0,
                    static_cast<size_t>(moved));
    } else {
      std::string got(static_cast<size_t>(c.n), '\0');
      EXPECT_EQ(lru_store_read(fd, c.at, got.data(), c.n), moved);
      EXPECT_EQ(got.substr(0, static_cast<size_t>(moved)),
                model.substr(static_cast<size_t>(c.at), static_cast<size_t>(moved)));
    }
    plat_set_hook(nullptr, nullptr);
    for (int32_t b = 0; b < 4; ++b)
      EXPECT_EQ(read_block(fd, b), model.substr(static_cast<size_t>(b * kBlock), kBlock)) << b;
    EXPECT_EQ(close_file(fd), 1);
    EXPECT_EQ(read_file(path_), model);
  }
}

TEST_F(BlockStore, NeighbouringHeldBlocksAreWrittenInRuns) {
  constexpr int kBlocks = 48;
  write_file(path_, blocks(kBlocks, '0'));
  store_file fd = open_held();
  ASSERT_NE(fd, nullptr);
  watch_writebacks();
  const std::string want = blocks(kBlocks, 'A');
  for (int32_t b = 0; b < kBlocks; ++b)
    write_block(fd, b, want.substr(static_cast<size_t>(b * kBlock), kBlock));
  EXPECT_EQ(commit(fd), 1);
  EXPECT_EQ(read_file(path_), want);
  EXPECT_GE(wb_.asked, 1);
  EXPECT_LE(wb_.asked, kBlocks / 8) << "write-backs for " << kBlocks << " neighbouring blocks";
  EXPECT_EQ(close_file(fd), 1);
  EXPECT_EQ(read_file(path_), want);
}

TEST_F(BlockStore, FailedWriteBackKeepsTheHeldBytesAndTriesAgain) {
  write_file(path_, blocks(4, 'a'));
  store_file fd = open_held();
  ASSERT_NE(fd, nullptr);
  const std::string want = blocks(4, 'k');
  for (int32_t b = 0; b < 4; ++b)
    write_block(fd, b, want.substr(static_cast<size_t>(b * kBlock), kBlock));
  watch_writebacks();
  wb_.fail = 1;
  EXPECT_EQ(commit(fd), -1);
  EXPECT_EQ(wb_.fail, 0);
  for (int32_t b = 0; b < 4; ++b)
    EXPECT_EQ(read_block(fd, b), want.substr(static_cast<size_t>(b * kBlock), kBlock)) << b;
  EXPECT_EQ(commit(fd), 1);
  EXPECT_EQ(read_file(path_), want);

  // Write-backs that keep failing: the close says so, and nothing unwritten outlives the handle.
  write_block(fd, 2, std::string(kBlock, 'z'));
  wb_.fail = -1;
  EXPECT_EQ(close_file(fd), -1);
  wb_.fail = 0;
  EXPECT_EQ(read_file(path_), want);
  fd = open_plain();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 2), std::string(kBlock, 'm'));
  EXPECT_EQ(close_file(fd), 1);
}

// More blocks than the store has slots, so that some share one: a slot wanted while its held
// write cannot be made keeps that write, and the new block is written through. The same with a
// table of another size, allocated, where neighbouring blocks share slots as well.
TEST_F(BlockStore, SlotWantedWhileWriteBacksFailLosesNoWrite) {
  for (int32_t size : {0, 100}) {
    SCOPED_TRACE("a store of " + std::to_string(size) + " blocks asked for");
    ASSERT_EQ(lru_store_size(size), 1);
    EXPECT_EQ(lru_store_blocks(), size == 0 ? LRU_STORE_DEFAULT : 64);
    const int kBlocks = size == 0 ? 5000 : 300;
    std::string model(static_cast<size_t>(kBlocks) * kBlock, '.');
    write_file(path_, model);
    store_file fd = open_held();
    ASSERT_NE(fd, nullptr);
    wb_ = {0, -1};
    watch_writebacks();
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t b = pass; b < kBlocks; b += pass + 1) {
        std::string bytes(kBlock, static_cast<char>('A' + (b + pass * 7) % 26));
        bytes[0] = static_cast<char>(b);
        bytes[1] = static_cast<char>(b >> 8);
        write_block(fd, b, bytes);
        model.replace(static_cast<size_t>(b) * kBlock, kBlock, bytes);
      }
    }
    ASSERT_GT(wb_.asked, 0) << "no two blocks shared a slot";
    for (int32_t b = 0; b < kBlocks; ++b)
      ASSERT_EQ(read_block(fd, b), model.substr(static_cast<size_t>(b) * kBlock, kBlock)) << b;
    wb_.fail = 0;
    EXPECT_EQ(commit(fd), 1);
    EXPECT_EQ(read_file(path_), model);
    EXPECT_EQ(close_file(fd), 1);
    plat_set_hook(nullptr, nullptr);
  }
}

// The size changes only while no file is open (it forgets what it keeps) and only when the
// memory is there; otherwise the store keeps the size it had and keeps working.
TEST_F(BlockStore, SizeStaysWhileAFileIsOpenOrMemoryRunsOut) {
  write_file(path_, blocks(4, 'a'));
  store_file fd = open_held();
  ASSERT_NE(fd, nullptr);
  write_block(fd, 1, std::string(kBlock, 'x'));
  EXPECT_EQ(lru_store_size(1 << 10), -1);
  EXPECT_EQ(lru_store_blocks(), LRU_STORE_DEFAULT);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'x'));
  EXPECT_EQ(close_file(fd), 1);
  plat_set_hook([](plat_op op, void*) { return op == PLAT_ALLOC ? PLAT_FAIL : PLAT_PROCEED; },
                nullptr);
  EXPECT_EQ(lru_store_size(1 << 10), -1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(lru_store_blocks(), LRU_STORE_DEFAULT);
  fd = open_held();
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'x'));
  EXPECT_EQ(close_file(fd), 1);
}

TEST_F(BlockStore, SecondHandleOnTheFileFindsTheFirstsHeldWritesWritten) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the write-back fails" : "the write-back is made");
    write_file(path_, blocks(3, 'a'));
    store_file one = open_held();
    ASSERT_NE(one, nullptr);
    write_block(one, 1, std::string(kBlock, 'x'));
    watch_writebacks();
    wb_ = {0, fail ? -1 : 0};
    store_file two = open_plain();
    ASSERT_NE(two, nullptr);
    EXPECT_GE(wb_.asked, 1);
    plat_set_hook(nullptr, nullptr);
    const std::string seen(kBlock, fail ? 'b' : 'x');
    EXPECT_EQ(read_block(two, 1), seen);
    EXPECT_EQ(read_block(one, 1), seen);
    // Both write through now.
    write_block(two, 2, std::string(kBlock, 'q'));
    EXPECT_EQ(read_block(one, 2), std::string(kBlock, 'q'));
    write_block(one, 0, std::string(kBlock, 'r'));
    EXPECT_EQ(read_block(two, 0), std::string(kBlock, 'r'));
    EXPECT_EQ(commit(one), fail ? -1 : 1);
    EXPECT_EQ(close_file(two), 1);
    EXPECT_EQ(close_file(one), fail ? -1 : 1);
    EXPECT_EQ(read_file(path_), std::string(kBlock, 'r') + seen + std::string(kBlock, 'q'));
  }
}

// A read that follows on from the last reads ahead from the file; the held blocks in that range
// are newer than the file and must win.
TEST_F(BlockStore, ReadAheadNeverHidesAHeldBlock) {
  constexpr int kBlocks = 20;
  write_file(path_, blocks(kBlocks, 'a'));
  store_file fd = open_held();
  ASSERT_NE(fd, nullptr);
  std::string model = blocks(kBlocks, 'a');
  for (int32_t b : {1, 5, 7, 8, 12, 19}) {
    const std::string held(kBlock, static_cast<char>('A' + b));
    write_block(fd, b, held);
    model.replace(static_cast<size_t>(b * kBlock), kBlock, held);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t b = 0; b < kBlocks; ++b)
      EXPECT_EQ(read_block(fd, b), model.substr(static_cast<size_t>(b * kBlock), kBlock))
          << "pass " << pass << ", block " << b;
  EXPECT_EQ(close_file(fd), 1);
  EXPECT_EQ(read_file(path_), model);
}

}  // namespace
