// The block cache: replacement order, pinning, write-back, file checks and failure codes, with
// file operations counted and failed through the platform hook.
#include "index/blockcache/lru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/testenv.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That query sits in
// an #if of its own because a preprocessor without __has_feature could not parse the call in the
// same condition.
#define LRU_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LRU_TEST_LSAN 1
#endif
#endif
#ifdef LRU_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Sizes count_, which is indexed by the operation's value. PLAT_ALLOC must therefore stay the
// highest plat_op, or the hook would write past the array.
constexpr int kOps = PLAT_ALLOC + 1;

// Counts every platform operation and fails one kind of them on request.
class Ops {
 public:
  // The hook gets this object's address as its context, which is why copying is deleted. The
  // destructor clears the hook and does not restore an earlier one, so two Ops must not overlap in
  // lifetime.
  Ops() { plat_set_hook(&Ops::hook, this); }
  ~Ops() { plat_set_hook(nullptr, nullptr); }
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // Lets `pass` calls of op through, then answers every later one with verdict.
  void fail(plat_op op, plat_verdict verdict, int pass = 0) {
    fail_op_ = op;
    verdict_ = verdict;
    pass_ = pass;
    failing_ = true;
  }
  // Only stops the failing; the counts and the R/W trace go on. reset() is the reverse: it clears
  // those and leaves an armed failure armed.
  void heal() { failing_ = false; }
  void reset() {
    for (int& c : count_) c = 0;
    io_.clear();
  }
  int n(plat_op op) const { return count_[op]; }
  // Reads and writes in the order they were asked for.
  const std::string& io() const { return io_; }

 private:
  static plat_verdict hook(plat_op op, void* ctx) {
    auto* self = static_cast<Ops*>(ctx);
    // Counting comes before the verdict, so a refused call is counted too: with pass 3, the
    // failing call is the fourth and n() gives 4.
    self->count_[op]++;
    if (op == PLAT_READ) self->io_ += 'R';
    if (op == PLAT_WRITE) self->io_ += 'W';
    if (!self->failing_ || op != self->fail_op_) return PLAT_PROCEED;
    if (self->pass_ > 0) {
      self->pass_--;
      return PLAT_PROCEED;
    }
    return self->verdict_;
  }

  int count_[kOps] = {};
  std::string io_;
  bool failing_ = false;
  plat_op fail_op_ = PLAT_OPEN;
  plat_verdict verdict_ = PLAT_FAIL;
  int pass_ = 0;
};

cb_buffer* header(uint8_t* data) {
  // A buffer's cb_buffer header lies directly before its data bytes, so one header back from the
  // pointer lru_get returns reaches pins, dirty, fd and block.
  return reinterpret_cast<cb_buffer*>(data) - 1;
}

// Block numbers from the lru end to the mru end (-1 for free buffers).
std::vector<int32_t> order(const cb_pool* pool) {
  std::vector<int32_t> v;
  // Walks the newer links from the lru end, so the first element is the next candidate for reuse,
  // pinned or not.
  for (const cb_buffer* b = pool->lru; b; b = b->newer) v.push_back(b->block);
  return v;
}

int buffers(const cb_pool* pool) {
  return static_cast<int>(order(pool).size());
}

char fill_of(int block) {
  // Block 0 gives 'a' and block 6 gives 'g', so a buffer filled from the wrong block shows in the
  // first byte compared.
  return static_cast<char>('a' + block);
}

class LruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pools and open files hang on global lists; a test that left something there would disturb
    // the next, so each one starts by checking that both are empty.
    ASSERT_EQ(lru_pools, nullptr);
    ASSERT_EQ(lru_files, nullptr);
  }

  // Files are closed before the pools go, because closing a file writes its held blocks through a
  // pool that must still be alive. Tests that loop over cases call this themselves between rounds;
  // pool and file dangle afterwards until open_one sets them again.
  void TearDown() override {
    while (lru_files) lru_close(lru_files);
    while (lru_pools) lru_term(lru_pools);
  }

  // An index file of `blocks` blocks of `blksize` bytes; block n is filled with fill_of(n),
  // except the block size in the first two bytes.
  std::string make_index(const std::string& name, int blksize, int blocks) {
    std::string bytes(static_cast<size_t>(blksize * blocks), '\0');
    for (int b = 0; b < blocks; b++)
      std::memset(&bytes[static_cast<size_t>(b * blksize)], fill_of(b),
                  static_cast<size_t>(blksize));
    // The size goes in low byte first, over the fill of block 0. That block is thus not uniform,
    // and the content checks use blocks from 1 on.
    bytes[0] = static_cast<char>(blksize & 0xff);
    bytes[1] = static_cast<char>((blksize >> 8) & 0xff);
    std::string p = dir.file(name);
    write_file(p, bytes);
    return p;
  }

  static std::string block_of(const std::string& path, int block, int blksize) {
    // Reads the file itself and not the cache, so it shows whether a held write has reached the
    // disk yet.
    return read_file(path).substr(static_cast<size_t>(block * blksize),
                                  static_cast<size_t>(blksize));
  }

  static std::string filled(int blksize, char c) {
    return std::string(static_cast<size_t>(blksize), c);
  }

  static std::string bytes_of(const uint8_t* data, int n) {
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }

  // A pool and one open file of 32-byte blocks 0..7.
  void open_one(int16_t bufsize, int16_t count) {
    // Most callers pass a bufsize of 64 with 32-byte blocks, so a buffer is larger than the block
    // it holds.
    pool = lru_init(bufsize, count);
    ASSERT_NE(pool, nullptr);
    path = make_index("a.idx", kBlk, 8);
    file = lru_open(path.c_str(), pool, kBlk);
    ASSERT_NE(file, nullptr);
  }

  void get_release(std::initializer_list<int32_t> blocks) {
    // Each block is unpinned before the next is asked for, so any number of them can pass through
    // a single free buffer.
    for (int32_t b : blocks) {
      uint8_t* d = lru_get(file, b);
      ASSERT_NE(d, nullptr) << "block " << b;
      ASSERT_EQ(lru_release(file, d), 1);
    }
  }

  static constexpr int kBlk = 32;
  TempDir dir;
  cb_pool* pool = nullptr;
  cb_blockfile* file = nullptr;
  std::string path;
};

TEST_F(LruTest, ReplacesTheLeastRecentlyUsedBuffer) {
  struct Case {
    std::vector<int32_t> touched;  // got and released in this order
    int32_t reused;                // the block whose buffer block 6 takes
  };
  // Five buffers hold blocks 1 to 5, so block 6 must evict one. In the third case the second
  // touches of 3, 1 and 2 leave the order 4, 5, 3, 1, 2, and block 4 goes. In the last, 5 and 4
  // only move among the newest, and 1 is still the oldest.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 1},
      {{1, 2, 3, 4, 5, 1}, 2},
      {{1, 2, 3, 4, 5, 3, 1, 2}, 4},
      {{1, 2, 3, 4, 5, 5, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.touched));
    open_one(64, 5);
    std::vector<uint8_t*> at(8, nullptr);
    for (int32_t b : c.touched) {
      at[static_cast<size_t>(b)] = lru_get(file, b);
      ASSERT_NE(at[static_cast<size_t>(b)], nullptr);
      lru_release(file, at[static_cast<size_t>(b)]);
    }
    uint8_t* six = lru_get(file, 6);
    ASSERT_NE(six, nullptr);
    // Equal data addresses show whose buffer was taken; the lookup below shows that the old block
    // no longer answers for it.
    EXPECT_EQ(six, at[static_cast<size_t>(c.reused)]);
    EXPECT_EQ(bytes_of(six, kBlk), filled(kBlk, fill_of(6)));
    EXPECT_EQ(lru_find(pool, file->fd, c.reused), nullptr);
    lru_release(file, six);
    // Empties the global lists, so that the next case starts with a new pool and no recency left
    // over.
    TearDown();
  }
}

TEST_F(LruTest, DirtyVictimIsWrittenBeforeItsBufferIsReused) {
  open_one(64, 5);
  uint8_t* one = lru_get(file, 1);
  ASSERT_NE(one, nullptr);
  std::memset(one, 'X', kBlk);
  ASSERT_EQ(lru_put(file, one, 0), 1);
  get_release({2, 3, 4, 5});
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, fill_of(1)));  // deferred

  Ops ops;
  uint8_t* six = lru_get(file, 6);
  EXPECT_EQ(six, one);
  // The write must come first: reading block 6 into the same memory would destroy the only copy of
  // the changed bytes.
  EXPECT_EQ(ops.io(), "WR");
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'X'));
  EXPECT_EQ(bytes_of(six, kBlk), filled(kBlk, fill_of(6)));
  EXPECT_EQ(header(six)->dirty, 0);
}

TEST_F(LruTest, BuffersAddedLaterAreTheFirstToBeReused) {
  open_one(64, 2);
  get_release({1, 2});
  ASSERT_EQ(lru_addbufs(pool, 1), 1);
  // The added buffer is free and enters at the lru end. Block 3 therefore fills it without
  // evicting anything, and only block 4 pushes out block 1.
  EXPECT_EQ(order(pool), (std::vector<int32_t>{-1, 1, 2}));
  get_release({3});
  EXPECT_EQ(order(pool), (std::vector<int32_t>{1, 2, 3}));
  get_release({4});
  EXPECT_EQ(order(pool), (std::vector<int32_t>{2, 3, 4}));
}

TEST_F(LruTest, GetOfAPooledBlockReadsNothing) {
  open_one(64, 3);
  uint8_t* first = lru_get(file, 2);
  ASSERT_NE(first, nullptr);
  // The change is released and not put, so it is not marked for writing. A second read of the file
  // would bring back 'c' bytes in place of the Qs.
  std::memset(first, 'Q', 4);  // held bytes are shared, not re-read
  lru_release(file, first);

  Ops ops;
  uint8_t* again = lru_get(file, 2);
  EXPECT_EQ(again, first);
  EXPECT_EQ(ops.io(), "");
  EXPECT_EQ(bytes_of(again, 4), "QQQQ");
  lru_release(file, again);
}

TEST_F(LruTest, ABlockPinnedTwiceIsKeptUntilBothHoldersGiveItBack) {
  open_one(64, 2);
  uint8_t* a = lru_get(file, 1);
  uint8_t* b = lru_get(file, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(header(a)->pins, 2);
  lru_release(file, a);
  EXPECT_EQ(header(a)->pins, 1);

  get_release({2, 3, 4});  // all go through the one other buffer
  EXPECT_EQ(lru_find(pool, file->fd, 1), header(a));

  lru_release(file, b);
  EXPECT_EQ(header(a)->pins, 0);
  // Two gets pass through both buffers now that neither is pinned, so block 1 is evicted.
  get_release({5, 6});
  EXPECT_EQ(lru_find(pool, file->fd, 1), nullptr);
}

TEST_F(LruTest, AllPinnedExhaustsThePoolButPooledBlocksStillCome) {
  open_one(64, 3);
  uint8_t* held[3];
  for (int i = 0; i < 3; i++) held[i] = lru_get(file, i + 1);

  Ops ops;
  // With each of the three buffers pinned there is no victim. Both lru_get and lru_new give null
  // and code 3, before any read or write is tried.
  EXPECT_EQ(lru_get(file, 4), nullptr);
  EXPECT_EQ(lru_error, 3);
  EXPECT_EQ(lru_new(file, 9), nullptr);
  EXPECT_EQ(lru_error, 3);
  EXPECT_EQ(ops.io(), "");

  // A block already in the pool needs no victim, so it comes even now; the success also sets
  // lru_error back to 0.
  uint8_t* again = lru_get(file, 2);
  EXPECT_EQ(again, held[1]);
  EXPECT_EQ(lru_error, 0);
  EXPECT_EQ(header(again)->pins, 2);
  lru_release(file, again);
  for (uint8_t* d : held) lru_release(file, d);
}

TEST_F(LruTest, FailedWriteBackPassesTheBufferOver) {
  open_one(64, 2);
  uint8_t* one = lru_get(file, 1);
  std::memset(one, 'X', kBlk);
  lru_put(file, one, 0);
  get_release({2});

  Ops ops;
  ops.fail(PLAT_WRITE, PLAT_FAIL);
  uint8_t* three = lru_get(file, 3);  // block 1's write fails, block 2's buffer is taken
  ASSERT_NE(three, nullptr);
  EXPECT_NE(three, one);
  // A get can succeed and still leave a code behind, so callers must judge it by the returned
  // pointer and not by lru_error.
  EXPECT_EQ(lru_error, 4);  // left by the failed write-back
  EXPECT_EQ(header(one)->dirty, 1);
  EXPECT_EQ(lru_find(pool, file->fd, 1), header(one));

  // With the other buffer pinned, the failed dirty one leaves nothing to take.
  EXPECT_EQ(lru_get(file, 4), nullptr);
  // Block 1's write still fails and block 3 is pinned, so the code is the one for an exhausted
  // pool, not the failed write's 4.
  EXPECT_EQ(lru_error, 3);

  ops.heal();
  lru_release(file, three);
  // The changed bytes stayed in the pool through both failures, so a flush after the fault has
  // passed still saves them.
  EXPECT_EQ(lru_flush(file), 1);
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'X'));
}

TEST_F(LruTest, FailedReadLeavesTheTakenBufferFree) {
  struct Case {
    const char* name;
    int32_t block;
    int file_bytes;     // the file is cut to this length (-1: 8 whole blocks)
    bool reaches_file;  // whether a read is tried at all
  };
  // Offsets are block times 32. Block 9 starts at 288 in a 256-byte file, and block 7 at 224 finds
  // only 10 bytes of a file cut to 234. Block 2^27 + 1 gives 2^32 + 32, which in 32 bits would
  // become 32, the start of block 1: the wrong block would be read without an error.
  const Case cases[] = {
      {"wholly past the end", 9, -1, true},
      {"partly past the end", 7, 7 * kBlk + 10, true},
      {"negative", -1, -1, false},
      {"offset beyond 32 bits", INT32_MAX / 16, -1, false},
      {"offset that wraps to block 1", (1 << 27) + 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_one(64, 1);
    if (c.file_bytes >= 0)
      write_file(path, read_file(path).substr(0, static_cast<size_t>(c.file_bytes)));
    // The only buffer holds block 1, so the failing get has to evict it before it can read.
    get_release({1});
    Ops ops;
    EXPECT_EQ(lru_get(file, c.block), nullptr);
    EXPECT_EQ(lru_error, 4);
    EXPECT_EQ(ops.n(PLAT_READ), c.reaches_file ? 1 : 0);
    const cb_buffer* b = pool->lru;
    // The buffer must be marked free: its bytes may be partly overwritten, and a later lookup of
    // either block must not find them.
    EXPECT_EQ(b->fd, -1);
    EXPECT_EQ(b->block, -1);
    EXPECT_EQ(b->pins, 0);
    EXPECT_EQ(pool->pinned, 0);
    EXPECT_EQ(lru_find(pool, file->fd, 1), nullptr);
    TearDown();
  }
}

TEST_F(LruTest, BlockOffsetsThatOverflowTouchNoFile) {
  open_one(512, 1);
  uint8_t buf[512] = {};
  struct Case {
    int32_t block;
    int16_t size;
    int reads;
  };
  const Case cases[] = {
      {4194304, 512, 0},                       // 2^31: one past the last 32-bit position
      {INT32_MAX, 512, 0}, {8388609, 512, 0},  // 2^32 + 512 wraps to block 1 in 32 bits
      {-1, 32, 0},         {0, -1, 0},
      {4194303, 512, 1},  // 2^31 - 512: fits, but lies past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Ops ops;
    EXPECT_EQ(lru_readblk(file->fd, c.block, c.size, buf), -1);
    EXPECT_EQ(ops.n(PLAT_READ), c.reads);
    // Writing is tried only where the offset is refused. Block 4194303 has a position that fits,
    // so a write there could extend the file to 2 GB.
    if (c.reads == 0) {
      EXPECT_EQ(lru_writeblk(file->fd, c.block, c.size, buf), -1);
      EXPECT_EQ(ops.n(PLAT_READ) + ops.n(PLAT_WRITE), 0);
    }
  }
  EXPECT_EQ(read_file(path).size(), 8u * kBlk);
}

// The opener tells the block size (the index library reads it from the control record); the
// cache reads nothing to learn it and refuses one its pool cannot hold or no block can be.
TEST_F(LruTest, OpenChecksTheBlockSizeItIsTold) {
  struct Case {
    const char* name;
    int16_t blksize;
    int code;    // 0: opened
    int closes;  // handles closed again by the failed open
  };
  // The pool's buffers hold 64 bytes, which sets the upper limit, and 26 is the lower one. A
  // refused size shows one close, so the handle that was already opened is given back.
  const Case cases[] = {
      {"equal to the buffer size", 64, 0, 0},
      {"smallest block", 26, 0, 0},
      {"one over the buffer size", 65, 7, 1},
      {"one under the smallest", 25, 7, 1},
      {"zero", 0, 7, 1},
      {"negative", -1, 7, 1},
      {"most negative", INT16_MIN, 7, 1},
  };
  pool = lru_init(64, 2);
  ASSERT_NE(pool, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.file("t.idx");
    write_file(p, std::string("\x10\x00", 2) + std::string(126, 'x'));  // says 16: not asked
    Ops ops;
    cb_blockfile* f = lru_open(p.c_str(), pool, c.blksize);
    EXPECT_EQ(lru_error, c.code);
    EXPECT_EQ(ops.n(PLAT_CLOSE), c.closes);
    EXPECT_EQ(ops.n(PLAT_READ), 0);
    if (c.code == 0) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(lru_files, f);
      EXPECT_EQ(f->blksize, c.blksize);
      uint8_t* d = lru_get(f, 1);
      ASSERT_NE(d, nullptr);
      // Block 1 starts after the two size bytes, at 26 or 64, so it is all 'x' when the told size
      // sets the offset.
      EXPECT_EQ(bytes_of(d, c.blksize), filled(c.blksize, 'x'));
      ASSERT_EQ(lru_release(f, d), 1);
      EXPECT_EQ(lru_close(f), 1);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(lru_files, nullptr);
    }
  }
}

TEST_F(LruTest, OpenFailsCleanlyWithoutFileOrMemory) {
  pool = lru_init(64, 2);
  ASSERT_NE(pool, nullptr);
  {
    Ops ops;
    EXPECT_EQ(lru_open(dir.file("missing.idx").c_str(), pool, kBlk), nullptr);
    EXPECT_EQ(lru_error, 4);
    EXPECT_FALSE(file_exists(dir.file("missing.idx")));  // never created
  }
  path = make_index("a.idx", kBlk, 2);
  {
    Ops ops;
    ops.fail(PLAT_ALLOC, PLAT_FAIL);
    EXPECT_EQ(lru_open(path.c_str(), pool, kBlk), nullptr);
    EXPECT_EQ(lru_error, 2);
    // The allocation is made before the file is opened, so running out of memory leaves no handle
    // to close.
    EXPECT_EQ(ops.n(PLAT_OPEN), 0);
  }
  // A pool that lru_init did not make is refused with code 1.
  cb_pool dead{};
  EXPECT_EQ(lru_open(path.c_str(), &dead, kBlk), nullptr);
  EXPECT_EQ(lru_error, 1);
  EXPECT_EQ(lru_files, nullptr);
}

TEST_F(LruTest, PutWithWriteNowLeavesNothingForFlush) {
  open_one(64, 3);
  uint8_t* d = lru_get(file, 3);
  std::memset(d, 'W', kBlk);
  Ops ops;
  ASSERT_EQ(lru_put(file, d, 1), 1);
  EXPECT_EQ(ops.n(PLAT_WRITE), 1);
  EXPECT_EQ(header(d)->dirty, 0);
  EXPECT_EQ(block_of(path, 3, kBlk), filled(kBlk, 'W'));
  ASSERT_EQ(lru_flush(file), 1);
  // The put has already written the block and cleared its dirty flag, so the flush must not write
  // it again. The two calls together make one commit.
  EXPECT_EQ(ops.n(PLAT_WRITE), 1);
  EXPECT_EQ(ops.n(PLAT_COMMIT), 1);
}

TEST_F(LruTest, FlushWritesOnlyItsOwnDirtyBlocks) {
  open_one(64, 4);
  std::string other_path = make_index("b.idx", kBlk, 4);
  cb_blockfile* other = lru_open(other_path.c_str(), pool, kBlk);
  ASSERT_NE(other, nullptr);

  uint8_t* mine = lru_get(file, 1);
  std::memset(mine, 'M', kBlk);
  lru_put(file, mine, 0);
  uint8_t* held = lru_get(file, 2);  // dirty and still pinned: written too
  // The second pin outlasts the put below, which gives back one, so block 2 is both dirty and
  // pinned at the flush.
  lru_get(file, 2);
  std::memset(held, 'H', kBlk);
  lru_put(file, held, 0);
  uint8_t* theirs = lru_get(other, 1);
  std::memset(theirs, 'T', kBlk);
  lru_put(other, theirs, 0);
  get_release({3});

  std::vector<int32_t> before = order(pool);
  Ops ops;
  ASSERT_EQ(lru_flush(file), 1);
  EXPECT_EQ(ops.n(PLAT_WRITE), 2);
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'M'));
  EXPECT_EQ(block_of(path, 2, kBlk), filled(kBlk, 'H'));
  EXPECT_EQ(block_of(other_path, 1, kBlk), filled(kBlk, fill_of(1)));
  // Both files share the pool and the block number, yet flushing one leaves the other's block 1
  // dirty and its disk bytes old.
  EXPECT_EQ(header(theirs)->dirty, 1);
  EXPECT_EQ(header(held)->pins, 1);
  // A flush is not a use: if it moved buffers in the order, it would change which block is evicted
  // next.
  EXPECT_EQ(order(pool), before);
  lru_release(file, held);
}

TEST_F(LruTest, NewGivesAZeroedBufferAndReadsNothing) {
  open_one(64, 1);
  uint8_t* d = lru_get(file, 1);
  // A block is 32 bytes here and the buffer 64; zeroing only the block would leave 0xAA in the
  // second half.
  std::memset(d, 0xAA, 64);  // the whole data area, past the block size
  lru_release(file, d);

  Ops ops;
  uint8_t* fresh = lru_new(file, 8);
  ASSERT_EQ(fresh, d);
  EXPECT_EQ(bytes_of(fresh, 64), std::string(64, '\0'));
  EXPECT_EQ(ops.io(), "");
  EXPECT_EQ(header(fresh)->block, 8);
  EXPECT_EQ(header(fresh)->pins, 1);
  ASSERT_EQ(lru_put(file, fresh, 1), 1);
  // Writing block 8 extends the file from 8 blocks to 9, 288 bytes; until the put, the new block
  // exists only in the pool.
  EXPECT_EQ(read_file(path).size(), 9u * kBlk);
  EXPECT_EQ(block_of(path, 8, kBlk), filled(kBlk, '\0'));
}

TEST_F(LruTest, NewRefusesBlocksNoFileCanHold) {
  open_one(64, 1);
  Ops ops;
  for (int32_t block : {-1, INT32_MAX}) {
    EXPECT_EQ(lru_new(file, block), nullptr);
    EXPECT_EQ(lru_error, 4);
  }
  // A refused block costs the pool nothing: its one buffer is still free and unpinned.
  EXPECT_EQ(pool->lru->fd, -1);
  EXPECT_EQ(pool->pinned, 0);
  EXPECT_EQ(ops.io(), "");
}

// After the close the handle number goes to the next file opened; the old buffers must not
// answer for it or be written to it.
TEST_F(LruTest, CloseWithAPinnedBufferDetachesIt) {
  open_one(64, 3);
  uint8_t* held = lru_get(file, 1);
  get_release({2});
  int16_t fd = file->fd;

  Ops ops;
  // The -1 with code 6 reports the pin left over, not a file still open: the handle is closed and
  // the file is off the list, so the close must not be repeated.
  EXPECT_EQ(lru_close(file), -1);
  EXPECT_EQ(lru_error, 6);
  EXPECT_EQ(ops.n(PLAT_CLOSE), 1);
  EXPECT_EQ(lru_files, nullptr);
  // LRU_DETACHED is kept apart from -1, which marks a free buffer. A free one could be handed to
  // another block while the holder still uses the pointer; a detached one waits for its last pin.
  EXPECT_EQ(header(held)->fd, LRU_DETACHED);
  EXPECT_EQ(header(held)->block, -1);
  EXPECT_EQ(header(held)->pins, 1);
  EXPECT_EQ(pool->pinned, 1);
  EXPECT_EQ(lru_find(pool, fd, 2), nullptr);

  std::string next_path = make_index("b.idx", kBlk, 4);
  cb_blockfile* next = lru_open(next_path.c_str(), pool, kBlk);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->fd, fd);  // the handle number came back
  ops.reset();
  uint8_t* one = lru_get(next, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one, held);
  // Exactly one read shows that block 1 came from the new file, although the old file's block 1
  // had the same handle number and block number.
  EXPECT_EQ(ops.n(PLAT_READ), 1);
  EXPECT_EQ(bytes_of(one, kBlk), filled(kBlk, fill_of(1)));
  lru_release(next, one);

  // The detached buffer is never written and, once given back, is free for reuse.
  std::memset(held, 'Z', kBlk);
  // A put that asks for a later write is accepted for a detached buffer, but it only gives back
  // the pin. The dirty flag stays 0, so the bytes meant for the old file cannot reach the new one.
  EXPECT_EQ(lru_put(next, held, 0), 1);
  EXPECT_EQ(pool->pinned, 0);
  EXPECT_EQ(header(held)->fd, -1);
  EXPECT_EQ(header(held)->dirty, 0);
  ops.reset();
  EXPECT_EQ(lru_flush(next), 1);
  EXPECT_EQ(ops.n(PLAT_WRITE), 0);
  // Given back once more, the free buffer is refused and stays free.
  EXPECT_EQ(lru_release(next, held), -1);
  EXPECT_EQ(lru_error, LRU_E_UNPINNED);
  EXPECT_EQ(header(held)->fd, -1);
  EXPECT_EQ(header(held)->pins, 0);
  EXPECT_EQ(pool->pinned, 0);
  uint8_t* three = lru_get(next, 3);
  EXPECT_NE(three, nullptr);
  lru_release(next, three);
}

TEST_F(LruTest, CloseAfterAFailedFlushDropsTheFilesBuffers) {
  open_one(64, 3);
  uint8_t* loose = lru_get(file, 1);
  std::memset(loose, 'L', kBlk);
  lru_put(file, loose, 0);
  uint8_t* held = lru_get(file, 2);
  lru_get(file, 2);
  std::memset(held, 'P', kBlk);
  lru_put(file, held, 0);
  int16_t fd = file->fd;

  Ops ops;
  ops.fail(PLAT_WRITE, PLAT_FAIL);
  EXPECT_EQ(lru_close(file), -1);
  EXPECT_EQ(lru_error, 4);
  // The failed flush does not stop the close: the handle still goes back to the system.
  EXPECT_EQ(ops.n(PLAT_CLOSE), 1);
  EXPECT_EQ(lru_files, nullptr);
  EXPECT_EQ(header(loose)->fd, -1);
  // The unsaved change is dropped. Left dirty under this handle number, it would be written into
  // the next file to receive the number.
  EXPECT_EQ(header(loose)->dirty, 0);
  EXPECT_EQ(header(held)->fd, LRU_DETACHED);
  EXPECT_EQ(header(held)->dirty, 0);

  ops.heal();
  std::string next_path = make_index("b.idx", kBlk, 4);
  cb_blockfile* next = lru_open(next_path.c_str(), pool, kBlk);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->fd, fd);
  EXPECT_EQ(lru_find(pool, fd, 1), nullptr);
  EXPECT_EQ(lru_find(pool, fd, 2), nullptr);
  std::string before = read_file(next_path);
  ops.reset();
  EXPECT_EQ(lru_flush(next), 1);
  // Asking for an immediate write of a detached buffer is an error, unlike a put for later,
  // because the caller would otherwise believe the bytes were saved.
  EXPECT_EQ(lru_put(next, held, 1), -1);  // its bytes have nowhere to go
  EXPECT_EQ(lru_error, 4);
  EXPECT_EQ(lru_close(next), 1);
  EXPECT_EQ(lru_term(pool), 1);
  // lru_term has ended the pool, so the fixture must not keep the pointer.
  pool = nullptr;
  EXPECT_EQ(ops.n(PLAT_WRITE), 0);
  EXPECT_EQ(read_file(next_path), before);
}

TEST_F(LruTest, RmbufsWritesDirtyBuffersAndKeepsPinnedOnes) {
  open_one(64, 4);
  uint8_t* held = lru_get(file, 1);
  uint8_t* dirty = lru_get(file, 2);
  std::memset(dirty, 'D', kBlk);
  lru_put(file, dirty, 0);
  get_release({3});

  // The number asked for is an upper limit and the result is what was removed. Of four buffers
  // three go, the dirty one after its write-back, and falling short because of a pin is no error.
  EXPECT_EQ(lru_rmbufs(pool, 10), 3);
  EXPECT_EQ(lru_error, 0);
  EXPECT_EQ(block_of(path, 2, kBlk), filled(kBlk, 'D'));
  ASSERT_EQ(buffers(pool), 1);
  EXPECT_EQ(pool->lru, header(held));
  EXPECT_EQ(pool->mru, header(held));
  EXPECT_EQ(lru_rmbufs(pool, 1), 0);
  lru_release(file, held);
  EXPECT_EQ(lru_rmbufs(pool, 1), 1);
  // A pool may shrink to no buffers at all; both ends of the order are then null, and lru_addbufs
  // makes it usable again.
  EXPECT_EQ(pool->lru, nullptr);
  EXPECT_EQ(pool->mru, nullptr);
  EXPECT_EQ(lru_addbufs(pool, 2), 2);
  get_release({4, 5, 6});
}

TEST_F(LruTest, RmbufsKeepsABufferWhoseWriteBackFails) {
  open_one(64, 3);
  uint8_t* dirty = lru_get(file, 2);
  std::memset(dirty, 'D', kBlk);
  lru_put(file, dirty, 0);
  get_release({3});  // the mru buffer, after block 2

  Ops ops;
  ops.fail(PLAT_WRITE, PLAT_FAIL);
  // The order is a free buffer, block 2, block 3. The walk passes over block 2, whose write fails,
  // and goes on to block 3, so two are removed.
  EXPECT_EQ(lru_rmbufs(pool, 3), 2);
  // Unlike lru_get, which leaves code 4 after passing over a failed write-back, lru_rmbufs ends
  // with 0; the smaller count is the only sign.
  EXPECT_EQ(lru_error, 0);
  EXPECT_EQ(pool->lru, header(dirty));
  EXPECT_EQ(pool->mru, header(dirty));
  EXPECT_EQ(header(dirty)->dirty, 1);
}

TEST_F(LruTest, InitThatRunsOutOfMemoryLeavesNothing) {
  for (int pass : {0, 1, 3, 5}) {  // allocations that succeed: the pool, then buffers
    SCOPED_TRACE(pass);
    Ops ops;
    ops.fail(PLAT_ALLOC, PLAT_FAIL, pass);
    EXPECT_EQ(lru_init(64, 5), nullptr);
    EXPECT_EQ(lru_error, 2);
    EXPECT_EQ(lru_pools, nullptr);
    // With pass 3 the pool and two buffers are allocated and the third buffer fails, which makes
    // four calls. One more would mean that lru_init went on after the failure.
    EXPECT_EQ(ops.n(PLAT_ALLOC), pass + 1);
#ifdef LRU_TEST_LSAN
    // The empty list alone would not show buffers that were allocated and then lost; the leak
    // check finds them in the same round.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  }
  Ops ops;
  // Six allocations cover the pool and its five buffers, so the first one made by lru_addbufs
  // fails. It adds none and reports 0, and the pool stays usable.
  ops.fail(PLAT_ALLOC, PLAT_FAIL, 6);
  pool = lru_init(64, 5);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(buffers(pool), 5);
  EXPECT_EQ(lru_addbufs(pool, 3), 0);
  EXPECT_EQ(lru_error, 2);
}

TEST_F(LruTest, FailedWritesKeepTheBlockDirtyForALaterFlush) {
  struct Case {
    const char* name;
    plat_op op;
    plat_verdict verdict;
  };
  const Case cases[] = {
      {"write fails", PLAT_WRITE, PLAT_FAIL},
      {"write is short", PLAT_WRITE, PLAT_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_one(64, 3);
    uint8_t* d = lru_get(file, 1);
    lru_put(file, d, 0);
    // The block is pinned again while already dirty, so the failing put below must keep an older
    // change marked as well as its own.
    d = lru_get(file, 1);
    std::memset(d, 'N', kBlk);

    Ops ops;
    ops.fail(c.op, c.verdict);
    EXPECT_EQ(lru_put(file, d, 1), -1);
    EXPECT_EQ(lru_error, 4);
    // A failed put still gives back the pin, so the caller must not release the buffer again; the
    // dirty flag is what keeps the change for a later flush.
    EXPECT_EQ(header(d)->pins, 0);
    EXPECT_EQ(header(d)->dirty, 1);
    EXPECT_EQ(lru_flush(file), -1);
    EXPECT_EQ(lru_error, 4);
    EXPECT_EQ(header(d)->dirty, 1);
    EXPECT_EQ(lru_term(pool), -1);  // a failed write-back in term does not keep the pool
    EXPECT_EQ(lru_error, 4);
    EXPECT_EQ(lru_pools, nullptr);
    if (c.verdict == PLAT_FAIL) {  // a short write moves half the bytes before failing
      EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, fill_of(1)));
    }
    ops.heal();
    // The pool is already gone, so the result is not checked; this takes the file off the list and
    // closes its handle.
    lru_close(file);
    TearDown();

    open_one(64, 3);
    d = lru_get(file, 1);
    std::memset(d, 'N', kBlk);
    lru_put(file, d, 0);
    // The same Ops is armed again only after open_one and the put, so the failure meets the flush
    // alone.
    ops.fail(c.op, c.verdict);
    EXPECT_EQ(lru_flush(file), -1);
    ops.heal();
    EXPECT_EQ(lru_flush(file), 1);
    EXPECT_EQ(header(d)->dirty, 0);
    EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'N'));
    TearDown();
  }
}

TEST_F(LruTest, ShortReadFailsTheGet) {
  open_one(64, 2);
  Ops ops;
  ops.fail(PLAT_READ, PLAT_SHORT);
  // A read that brings only part of a block counts as failed, since the rest of the buffer would
  // hold bytes of something else.
  EXPECT_EQ(lru_get(file, 1), nullptr);
  EXPECT_EQ(lru_error, 4);
  EXPECT_EQ(pool->pinned, 0);
}

TEST_F(LruTest, CommitFailureFailsFlushAndClose) {
  open_one(64, 2);
  uint8_t* d = lru_get(file, 1);
  std::memset(d, 'C', kBlk);
  lru_put(file, d, 0);

  Ops ops;
  ops.fail(PLAT_COMMIT, PLAT_FAIL);
  EXPECT_EQ(lru_flush(file), -1);
  EXPECT_EQ(lru_error, 4);
  // The bytes were written before the commit failed, so the block is clean and a later flush has
  // nothing to rewrite. The failure is carried by the return value alone.
  EXPECT_EQ(header(d)->dirty, 0);
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'C'));
  // The close meets the same commit failure and reports it, but still closes the handle and drops
  // the file.
  EXPECT_EQ(lru_close(file), -1);
  EXPECT_EQ(lru_error, 4);
  EXPECT_EQ(lru_files, nullptr);
  EXPECT_EQ(ops.n(PLAT_CLOSE), 1);
}

TEST_F(LruTest, PeakCountsTheMostBuffersPinnedAtOnce) {
  open_one(64, 4);
  EXPECT_EQ(pool->peak, 0);
  uint8_t* one = lru_get(file, 1);
  uint8_t* two = lru_get(file, 2);
  // This is a second pin on a buffer already counted: pinned and peak count buffers, not pins, so
  // both stay at 2. One release then leaves block 1 pinned, and it takes the put to bring the
  // count to 1.
  lru_get(file, 1);
  EXPECT_EQ(pool->pinned, 2);
  EXPECT_EQ(pool->peak, 2);
  lru_release(file, one);
  EXPECT_EQ(pool->pinned, 2);
  lru_put(file, one, 0);
  EXPECT_EQ(pool->pinned, 1);
  lru_resetpeak(pool);
  // The reset sets the peak to what is pinned now and not to zero, so the peak is not below the
  // current count.
  EXPECT_EQ(pool->peak, 1);

  uint8_t* three = lru_new(file, 9);
  uint8_t* four = lru_get(file, 4);
  // The fourth buffer is taken for block 20, whose read fails past the end. The peak stays 3, so a
  // pin is counted only once the get has succeeded.
  EXPECT_EQ(lru_get(file, 20), nullptr);  // a failed get pins nothing
  EXPECT_EQ(pool->pinned, 3);
  EXPECT_EQ(pool->peak, 3);
  for (uint8_t* d : {two, three, four}) lru_release(file, d);
  EXPECT_EQ(pool->pinned, 0);
  EXPECT_EQ(pool->peak, 3);

  // One give-back too many: a release is refused with nothing changed, not even the buffer's
  // place in the order (two is not the most recent one); a put leaves the counts alone.
  const std::vector<int32_t> before = order(pool);
  for (uint8_t* d : {two, four}) {
    EXPECT_EQ(lru_release(file, d), -1);
    EXPECT_EQ(lru_error, LRU_E_UNPINNED);
    EXPECT_EQ(header(d)->pins, 0);
  }
  EXPECT_EQ(header(two)->block, 2);
  EXPECT_EQ(header(two)->dirty, 0);
  EXPECT_EQ(order(pool), before);
  EXPECT_EQ(pool->pinned, 0);
  // An extra put is accepted where an extra release is refused, so a double put is not reported;
  // the pin count still stops at 0.
  EXPECT_EQ(lru_put(file, four, 0), 1);
  EXPECT_EQ(header(four)->pins, 0);
  EXPECT_EQ(pool->pinned, 0);
  lru_resetpeak(pool);
  EXPECT_EQ(pool->peak, 0);
}

TEST_F(LruTest, TermWritesDirtyBuffersThroughTheirOwnHandles) {
  open_one(64, 3);
  uint8_t* held = lru_get(file, 1);
  std::memset(held, 'T', kBlk);
  lru_put(file, held, 0);
  lru_get(file, 1);  // pinned when the pool goes
  Ops ops;
  // A pin does not hold the pool back: the dirty block is written and the pool goes, so held must
  // not be touched from here on.
  EXPECT_EQ(lru_term(pool), 1);
  EXPECT_EQ(ops.n(PLAT_WRITE), 1);
  EXPECT_EQ(lru_pools, nullptr);
  EXPECT_EQ(block_of(path, 1, kBlk), filled(kBlk, 'T'));

  // The file stays open on a dead pool: everything but close refuses it.
  EXPECT_EQ(lru_files, file);
  EXPECT_EQ(lru_get(file, 1), nullptr);
  EXPECT_EQ(lru_error, 1);
  EXPECT_EQ(lru_flush(file), -1);
  EXPECT_EQ(lru_error, 1);
  EXPECT_EQ(lru_term(pool), -1);
  EXPECT_EQ(lru_error, 1);
  // The close cannot succeed without its pool, but it still has to close the handle and unlink the
  // file, or both would leak.
  EXPECT_EQ(lru_close(file), -1);
  EXPECT_EQ(lru_files, nullptr);
  EXPECT_EQ(ops.n(PLAT_CLOSE), 1);
}

TEST_F(LruTest, UnknownFileIsRefusedWithCode8) {
  open_one(64, 2);
  uint8_t* d = lru_get(file, 1);
  // The copy has the same handle and pool as the real file and differs only in its address, so
  // being refused shows that a file is known by its place in the lru_files list and not by its
  // contents.
  cb_blockfile stranger = *file;
  stranger.next = nullptr;
  Ops ops;
  EXPECT_EQ(lru_get(&stranger, 1), nullptr);
  EXPECT_EQ(lru_error, 8);
  EXPECT_EQ(lru_new(&stranger, 9), nullptr);
  EXPECT_EQ(lru_error, 8);
  EXPECT_EQ(lru_put(&stranger, d, 1), -1);
  EXPECT_EQ(lru_error, 8);
  EXPECT_EQ(lru_release(&stranger, d), -1);
  EXPECT_EQ(lru_error, 8);
  EXPECT_EQ(lru_flush(&stranger), -1);
  EXPECT_EQ(lru_error, 8);
  EXPECT_EQ(lru_close(&stranger), -1);
  EXPECT_EQ(lru_error, 8);
  // The refused put and release changed nothing: the pin is still there and has to be given back
  // through the real file.
  EXPECT_EQ(header(d)->pins, 1);
  EXPECT_EQ(ops.n(PLAT_CLOSE) + ops.n(PLAT_READ) + ops.n(PLAT_WRITE), 0);
  lru_release(file, d);
}

}  // namespace
