// Index files and handles: opening, sharing by name, the control record's checks and write-back,
// flushing, closing and the library's stop, with their failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

// The fields of a control record, held apart from the library's own struct so that expected bytes
// do not depend on it. The defaults describe an empty tree in 512-byte blocks.
struct Control {
  int16_t blksize = 512;
  int32_t root = 0, lastblk = 0, firstleaf = 0, lastleaf = 0, freelist = 0;
  int16_t depth = 0;
};

// A populated-looking tree: root over two leaves.
Control two_level() {
  // Blocks 1 to 4 are the root, the two leaves and one free block. The nodes are never built:
  // SetUp fills those blocks with a pattern, so tests on this tree can check the control record
  // but cannot walk keys.
  Control c;
  c.root = 1;
  c.lastblk = 4;
  c.firstleaf = 2;
  c.lastleaf = 3;
  c.freelist = 4;
  c.depth = 2;
  return c;
}

// The 26 bytes of a control record, written independently of the library.
std::string control_bytes(const Control& c) {
  uint8_t b[26];
  le_put16(b + 0, static_cast<uint16_t>(c.blksize));
  le_put32(b + 2, static_cast<uint32_t>(c.root));
  le_put32(b + 6, static_cast<uint32_t>(c.lastblk));
  le_put32(b + 10, static_cast<uint32_t>(c.firstleaf));
  le_put32(b + 14, static_cast<uint32_t>(c.lastleaf));
  le_put32(b + 18, static_cast<uint32_t>(c.freelist));
  le_put16(b + 22, static_cast<uint16_t>(c.depth));
  // Parity is the exclusive or of the twelve 16-bit words before it. For two_level() that is
  // 0x0200 ^ 1 ^ 4 ^ 2 ^ 3 ^ 4 ^ 2 = 0x0202; the high halves of the 32-bit fields are zero and add
  // nothing.
  uint16_t parity = 0;
  for (int i = 0; i < 24; i += 2) parity = static_cast<uint16_t>(parity ^ le_get16(b + i));
  le_put16(b + 24, parity);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// Block 0 padded with a recognisable pattern, then `extra` blocks of another pattern.
std::string index_bytes(const Control& c, int extra = 0) {
  std::string s = control_bytes(c);
  // The padding is nonzero almost throughout, so a write that clears or shifts the rest of block 0
  // shows up in a comparison. With four extra blocks of 512 bytes the file is 2560 bytes long.
  for (int i = 26; i < c.blksize; ++i) s.push_back(static_cast<char>(i * 7));
  s.append(static_cast<size_t>(extra) * static_cast<size_t>(c.blksize), '\x5a');
  return s;
}

// Counts operations and fails those of one kind numbered from..to.
class Fault {
 public:
  // Installs a hook that points at this object, so the object must stay where it was built for as
  // long as the hook is set. The lambda captures nothing, which lets it pass as a plain function
  // pointer; the object travels in ctx.
  Fault() {
    plat_set_hook(
        [](plat_op op, void* ctx) {
          auto* self = static_cast<Fault*>(ctx);
          // Counting comes before the test, so operations are numbered from 1 within their own
          // kind, and a failed operation is counted too.
          int n = ++self->seen_[op];
          return op == self->op_ && n >= self->from_ && n <= self->to_ ? PLAT_FAIL : PLAT_PROCEED;
        },
        this);
  }
  // Tests put a Fault in an inner block so that this runs before the calls that are expected to
  // work again.
  ~Fault() { plat_set_hook(nullptr, nullptr); }
  // Both ends are included: (op, 2, 2) fails the second operation alone. Counts are not cleared
  // here, so the numbers run from construction or the last reset().
  void fail(plat_op op, int from, int to) {
    op_ = op;
    from_ = from;
    to_ = to;
  }
  int seen(plat_op op) const { return seen_[op]; }
  void reset() {
    for (int& n : seen_) n = 0;
  }

 private:
  plat_op op_ = PLAT_OPEN;
  // With to_ at -1 the range is empty, so a Fault on which fail() was not called only counts.
  int from_ = 0, to_ = -1;
  // Indexed by operation, which needs PLAT_ALLOC to be the largest value in plat_op.
  int seen_[PLAT_ALLOC + 1] = {};
};

// Compares addresses and never reads through h, so it can be asked about a handle that may already
// be gone.
bool handle_listed(const cb_handle* h) {
  for (cb_handle* p = cb_handles; p != nullptr; p = p->next) {
    if (p == h) return true;
  }
  return false;
}

int index_count() {
  int n = 0;
  for (cb_index* x = cb_indexes; x != nullptr; x = x->next) ++n;
  return n;
}

// Gives the opposite order to cb_compare. The open test needs a function whose address differs
// from the default, to see that the handle keeps the one it was given.
int16_t reverse_compare(const char* a, int16_t lena, const char* b, int16_t lenb) {
  return static_cast<int16_t>(-cb_compare(a, lena, b, lenb));
}

class FrameOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's state is global, so a pool left by an earlier test would spoil this one; the
    // fatal assertion skips the test body in that case.
    ASSERT_EQ(cb_pool_ptr, nullptr);
    cb_function = cb_context = cb_error = 0;
    path = dir.file("msgbase.idx");
    write_file(path, index_bytes(two_level(), 4));
    ASSERT_EQ(cbinit(0, 0), 1);
  }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    // Tests may end with handles still open, and cbexit closes them here. Tests that have already
    // stopped the library leave no pool, and a second cbexit is skipped. The lists must be empty
    // either way.
    if (cb_pool_ptr != nullptr) {
      EXPECT_EQ(cbexit(), 1);
    }
    EXPECT_EQ(cb_handles, nullptr);
    EXPECT_EQ(cb_indexes, nullptr);
    EXPECT_EQ(lru_files, nullptr);
    EXPECT_EQ(lru_pools, nullptr);
  }
  // After a refused open: nothing made by it survives and no buffer stays pinned.
  void expect_nothing_left() {
    EXPECT_EQ(cb_handles, nullptr);
    EXPECT_EQ(cb_indexes, nullptr);
    EXPECT_EQ(lru_files, nullptr);
    // Reads the pool, so this helper needs the library to be started. The test that opens before
    // cbinit checks cb_indexes directly instead.
    EXPECT_EQ(cb_pool_ptr->pinned, 0);
  }
  // Call it before another library call can overwrite the global record. expect_failure(0, 0)
  // asserts that no failure is recorded.
  void expect_failure(int16_t error, int16_t context) {
    EXPECT_EQ(cb_error, error) << cb_error_text(cb_error);
    EXPECT_EQ(cb_context, context) << cb_context_text(cb_context);
  }

  TempDir dir;
  std::string path;
};

TEST_F(FrameOpenTest, OpenLoadsTheControlRecordIntoAFreshHandle) {
  cb_error = CB_ERR_GET;  // cbopen starts with an empty failure record
  cb_context = CBC_CURKEY;
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cb_function, CB_FN_OPEN);
  expect_failure(0, 0);
  cb_index* x = h->index;
  ASSERT_EQ(cb_indexes, x);
  EXPECT_STREQ(x->name, path.c_str());
  EXPECT_EQ(x->refcount, 1);
  EXPECT_EQ(x->control.blksize, 512);
  EXPECT_EQ(x->control.root, 1);
  EXPECT_EQ(x->control.lastblk, 4);
  EXPECT_EQ(x->control.firstleaf, 2);
  EXPECT_EQ(x->control.lastleaf, 3);
  EXPECT_EQ(x->control.freelist, 4);
  EXPECT_EQ(x->control.depth, 2);
  EXPECT_EQ(h->compare, cb_compare);
  EXPECT_EQ(h->cur_state, -2);
  EXPECT_EQ(h->cur_block, -1);
  EXPECT_EQ(h->cur_entry, -1);
  EXPECT_EQ(h->mark_state, -1);
  EXPECT_EQ(h->mark_block, -1);
  EXPECT_EQ(h->mark_entry, -1);
  EXPECT_EQ(cb_pool_ptr->pinned, 0);

  // The same name shares the index record, but the comparison function is stored in the handle, so
  // two handles on one index may order keys differently.
  cb_handle* r = cbopen(path.c_str(), reverse_compare);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->compare, reverse_compare);
}

TEST_F(FrameOpenTest, OneNameSharesOneRecordAndClosesInOrder) {
  // Used as a counter: no failure is set, and reset() separates the first open's operations from
  // the second's.
  Fault fault;
  cb_handle* h1 = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h1, nullptr);
  EXPECT_GE(fault.seen(PLAT_READ), 1);
  fault.reset();
  cb_handle* h2 = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(fault.seen(PLAT_READ), 0);  // block 0 is read by the first open only
  EXPECT_EQ(fault.seen(PLAT_OPEN), 0);
  EXPECT_NE(h1, h2);
  ASSERT_EQ(h1->index, h2->index);
  cb_index* x = h1->index;
  EXPECT_EQ(x->refcount, 2);
  EXPECT_EQ(index_count(), 1);

  // Closing the first writes the control record but keeps the file open for the second.
  x->control.freelist = 3;
  EXPECT_EQ(cbclose(h1), 1);
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero byte and hold one byte instead of four.
  EXPECT_EQ(read_file(path).substr(18, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(cb_indexes, x);
  EXPECT_EQ(x->refcount, 1);
  EXPECT_EQ(lru_files, x->blockfile);
  EXPECT_EQ(cb_handles, h2);
  EXPECT_EQ(cbflush(h2), 1);

  EXPECT_EQ(cbclose(h2), 1);
  EXPECT_EQ(cb_indexes, nullptr);
  EXPECT_EQ(cb_handles, nullptr);
  EXPECT_EQ(lru_files, nullptr);
}

// Index records are found by the name as spelled, without resolving links or "." parts. One file
// under two names therefore gets two records and two block files, each with a count of 1.
TEST_F(FrameOpenTest, TwoSpellingsOfOneFileGiveTwoRecords) {
  std::string capitals = dir.file("MSGBASE.IDX");
  // The link's target is relative to the link's own directory. On a file system that ignores case
  // this call would fail, because the name would already exist.
  ASSERT_EQ(symlink("msgbase.idx", capitals.c_str()), 0);
  for (const std::string& other : {capitals, dir.path() + "/./msgbase.idx"}) {
    SCOPED_TRACE(other);
    cb_handle* a = cbopen(path.c_str(), nullptr);
    cb_handle* b = cbopen(other.c_str(), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->index, b->index);
    EXPECT_NE(a->index->blockfile, b->index->blockfile);
    EXPECT_EQ(a->index->refcount, 1);
    EXPECT_EQ(b->index->refcount, 1);
    EXPECT_EQ(cb_index_find(other.c_str()), b->index);
    EXPECT_EQ(cb_index_find(path.c_str()), a->index);
    EXPECT_EQ(cbclose(a), 1);
    EXPECT_EQ(cb_indexes, b->index);
    EXPECT_EQ(cbclose(b), 1);
  }
}

TEST_F(FrameOpenTest, FlippedBitInTheControlRecordIsRefused) {
  const std::string good = index_bytes(two_level(), 4);
  // Starts after the block size, since a flip there can be refused earlier for another reason: bit
  // 0 of byte 0 turns 512 into 513, which is too large. Bytes 24 and 25 are the parity word
  // itself, and a flip there must be caught as well.
  for (int byte = 2; byte < 26; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      std::string bad = good;
      bad[static_cast<size_t>(byte)] =
          static_cast<char>(bad[static_cast<size_t>(byte)] ^ (1 << bit));
      write_file(path, bad);
      EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
      // The parity error must win over the range checks. Flipping bit 7 of byte 5 makes the root
      // negative, which with a correct parity word would be reported as CB_ERR_CORRUPT.
      expect_failure(CB_ERR_PARITY, CBC_READCONTROL);
      expect_nothing_left();
    }
  }
}

// Each case alters two_level() and gets a fresh, correct parity word, so a refusal comes from the
// field checks. The limit on the last block is where offsets leave 32 signed bits: block 4194302
// ends at 4194303 * 512 = 2147483136, which still fits, while block 4194303 would end at
// 2147483648, one past the largest value.
TEST_F(FrameOpenTest, ControlFieldsOutsideTheFileAreRefused) {
  struct Case {
    const char* what;
    void (*change)(Control&);
    bool accepted;
  } cases[] = {
      {"as made", [](Control&) {}, true},
      {"empty tree", [](Control& c) { c = Control(); }, true},
      {"empty tree with free blocks",
       [](Control& c) {
         // The last block and the free list stay at 4: a tree may have no root and still own
         // blocks.
         c.root = c.firstleaf = c.lastleaf = 0;
         c.depth = 0;
       },
       true},
      {"root is the last block", [](Control& c) { c.root = c.lastblk; }, true},
      {"depth 64", [](Control& c) { c.depth = 64; }, true},
      {"last block at the 32-bit limit", [](Control& c) { c.lastblk = 4194302; }, true},
      {"last block past the 32-bit limit", [](Control& c) { c.lastblk = 4194303; }, false},
      {"negative last block", [](Control& c) { c.lastblk = -1; }, false},
      {"root past the last block", [](Control& c) { c.root = 5; }, false},
      {"negative root", [](Control& c) { c.root = -1; }, false},
      {"first leaf past the last block", [](Control& c) { c.firstleaf = 5; }, false},
      {"negative last leaf", [](Control& c) { c.lastleaf = INT32_MIN; }, false},
      {"free list past the last block", [](Control& c) { c.freelist = 5; }, false},
      {"negative depth", [](Control& c) { c.depth = -1; }, false},
      {"depth 65", [](Control& c) { c.depth = 65; }, false},
      {"root without depth", [](Control& c) { c.depth = 0; }, false},
      {"depth without root", [](Control& c) { c.root = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control ctl = two_level();
    c.change(ctl);
    // Writes block 0 alone, even where lastblk is 4 or 4194302. The accepted cases show that
    // fields are checked against lastblk and not against the file's length.
    write_file(path, index_bytes(ctl));
    cb_handle* h = cbopen(path.c_str(), nullptr);
    if (c.accepted) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->index->control.lastblk, ctl.lastblk);
      EXPECT_EQ(cbclose(h), 1);
    } else {
      EXPECT_EQ(h, nullptr);
      expect_failure(CB_ERR_CORRUPT, CBC_READCONTROL);
      expect_nothing_left();
    }
  }
}

TEST_F(FrameOpenTest, MissingFileAndOversizedBlocksAreRefused) {
  EXPECT_EQ(cbopen(dir.file("absent.idx").c_str(), nullptr), nullptr);
  expect_failure(CB_ERR_OPEN, CBC_OPEN);
  expect_nothing_left();

  Control big;
  // One byte above the 512 that the other tests open. The record's parity is correct, and the
  // context is CBC_OPEN, so the size is refused before the control record is loaded.
  big.blksize = 513;
  write_file(path, index_bytes(big));
  EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
  expect_failure(CB_ERR_BLKSIZE, CBC_OPEN);
  expect_nothing_left();

  write_file(path, std::string("\x40", 1));  // shorter than the block size field
  EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
  expect_failure(CB_ERR_OPEN, CBC_OPEN);
  expect_nothing_left();
}

TEST_F(FrameOpenTest, OpenBeforeInitFails) {
  // SetUp has started the library, so it must be stopped first. TearDown then finds no pool and
  // does not call cbexit again.
  ASSERT_EQ(cbexit(), 1);
  EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(cb_function, CB_FN_OPEN);
  EXPECT_EQ(cb_error, CB_ERR_NO_POOL);
  EXPECT_EQ(cb_context, CBC_OPEN);
  EXPECT_EQ(cb_indexes, nullptr);
}

// The numbers follow the order in which cbopen allocates and reads, so a change to that order
// moves the rows. The block file's allocation is reported as CB_ERR_OPEN, unlike the two before
// it, which give CB_ERR_MEMORY.
TEST_F(FrameOpenTest, FailuresDuringOpenLeaveNothingBehind) {
  struct Case {
    plat_op op;
    int nth;
    int16_t error, context;
  } cases[] = {
      {PLAT_ALLOC, 1, CB_ERR_MEMORY, CBC_ALLOCCONTROL},  // index record
      {PLAT_ALLOC, 2, CB_ERR_MEMORY, CBC_ALLOCTREE},     // handle
      {PLAT_ALLOC, 3, CB_ERR_OPEN, CBC_OPEN},            // block file record
      {PLAT_OPEN, 1, CB_ERR_OPEN, CBC_OPEN},
      {PLAT_READ, 1, CB_ERR_OPEN, CBC_OPEN},        // the block size field
      {PLAT_READ, 2, CB_ERR_GET, CBC_READCONTROL},  // block 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << c.op << " number " << c.nth);
    {
      Fault fault;
      fault.fail(c.op, c.nth, c.nth);
      EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
    }
    expect_failure(c.error, c.context);
    expect_nothing_left();
    // The hook is gone by now; a clean open and close of the same name shows that the failed
    // attempt left no half-made record to be found.
    cb_handle* h = cbopen(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cbclose(h), 1);
  }
}

TEST_F(FrameOpenTest, FailedSecondHandleKeepsTheFirstWorking) {
  cb_handle* h1 = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h1, nullptr);
  {
    Fault fault;
    // The index record already exists, so the first allocation of this open is the handle, hence
    // CBC_ALLOCTREE. On a first open it would be the index record.
    fault.fail(PLAT_ALLOC, 1, 1);
    EXPECT_EQ(cbopen(path.c_str(), nullptr), nullptr);
  }
  expect_failure(CB_ERR_MEMORY, CBC_ALLOCTREE);
  EXPECT_EQ(cb_handles, h1);
  EXPECT_EQ(cb_indexes, h1->index);
  // The count must be back at 1. If the failed open had left it at 2, closing h1 would keep the
  // record and the file open.
  EXPECT_EQ(h1->index->refcount, 1);
  EXPECT_EQ(cbflush(h1), 1);
  EXPECT_EQ(cbclose(h1), 1);
}

// After the close h is a stale address, which the library must refuse by not finding it among its
// open handles.
TEST_F(FrameOpenTest, ClosedHandleIsRefused) {
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(cbclose(h), 1);
  struct Case {
    int16_t (*call)(cb_handle*);
    int16_t function;
  } cases[] = {{cbclose, CB_FN_CLOSE}, {cbflush, CB_FN_FLUSH}};
  for (const Case& c : cases) {
    // Cleared so that each call is seen to record its own function even when it refuses the
    // handle.
    cb_function = 0;
    EXPECT_EQ(c.call(h), -1);
    EXPECT_EQ(cb_function, c.function);
    expect_failure(CB_ERR_BAD_HANDLE, CBC_VALIDATE);
  }
  EXPECT_EQ(cb_handle_free(h), -1);
  expect_failure(CB_ERR_BAD_HANDLE, CBC_FREETREE);
}

TEST_F(FrameOpenTest, HandleOnAnUnknownRecordIsRefused) {
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  cb_index* x = h->index;
  // The handle itself stays listed, so validation passes it and fails on the record:
  // CB_ERR_BAD_INDEX, not CB_ERR_BAD_HANDLE. The pointer is kept in x and put back below, or the
  // handle could not be closed.
  h->index = nullptr;
  EXPECT_EQ(cbflush(h), -1);
  expect_failure(CB_ERR_BAD_INDEX, CBC_VALIDATE);
  EXPECT_EQ(cbclose(h), -1);
  expect_failure(CB_ERR_BAD_INDEX, CBC_VALIDATE);
  struct Case {
    int16_t (*call)(cb_index*);
    int16_t context;
  } cases[] = {{cb_control_read, CBC_READCONTROL},
               {cb_control_write, CBC_WRITECONTROL},
               {cb_index_free, CBC_VALIDATE}};
  // The internal functions make the same check when called directly, but each reports its own
  // context, apart from cb_index_free, which shares CBC_VALIDATE.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(nullptr), -1);
    expect_failure(CB_ERR_BAD_INDEX, c.context);
  }
  h->index = x;
  EXPECT_EQ(cbclose(h), 1);
}

TEST_F(FrameOpenTest, FlushWritesTheControlFieldsAndKeepsTheRestOfBlockZero) {
  const std::string before = read_file(path);
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  Control now;
  // Every field but the block size differs from two_level(), so a stale one would show. 70000 and
  // 65536 need more than 16 bits; cut to the low word, 65536 would read back as 0. lastblk must be
  // at least as large as freelist, or the reopening below would be refused as corrupt.
  now.root = 3;
  now.lastblk = 70000;
  now.firstleaf = 4;
  now.lastleaf = 2;
  now.freelist = 65536;
  now.depth = 3;
  cb_index* x = h->index;
  x->control.root = now.root;
  x->control.lastblk = now.lastblk;
  x->control.firstleaf = now.firstleaf;
  x->control.lastleaf = now.lastleaf;
  x->control.freelist = now.freelist;
  x->control.depth = now.depth;
  EXPECT_EQ(cbflush(h), 1);
  EXPECT_EQ(cb_function, CB_FN_FLUSH);
  const std::string after = read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 26), control_bytes(now));
  EXPECT_EQ(after.substr(26), before.substr(26));

  // The next open of the file reads what was written.
  EXPECT_EQ(cbclose(h), 1);
  h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->index->control.lastblk, 70000);
  EXPECT_EQ(h->index->control.freelist, 65536);
  EXPECT_EQ(h->index->control.depth, 3);
}

TEST_F(FrameOpenTest, FailedBlockFlushStillWritesTheControlRecord) {
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  h->index->control.freelist = 0;
  {
    Fault fault;
    // The commit fails, yet the new free list must still reach the file, and the later success
    // must not hide the failure: cbflush returns -1 with CB_ERR_FLUSH.
    fault.fail(PLAT_COMMIT, 1, 1);
    EXPECT_EQ(cbflush(h), -1);
  }
  expect_failure(CB_ERR_FLUSH, CBC_FLUSH);
  Control now = two_level();
  now.freelist = 0;
  EXPECT_EQ(read_file(path).substr(0, 26), control_bytes(now));
}

TEST_F(FrameOpenTest, FailedControlWriteKeepsTheHandleOpen) {
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  {
    Fault fault;
    // The first write of the close is the control record. When it fails nothing is freed, so the
    // caller still owns the handle and can close it again, as the last line does.
    fault.fail(PLAT_WRITE, 1, 1);
    EXPECT_EQ(cbclose(h), -1);
  }
  EXPECT_EQ(cb_function, CB_FN_CLOSE);
  expect_failure(CB_ERR_PUT, CBC_WRITECONTROL);
  EXPECT_TRUE(handle_listed(h));
  EXPECT_EQ(h->index->refcount, 1);
  EXPECT_EQ(cbclose(h), 1);
}

TEST_F(FrameOpenTest, FailedFileCloseStillFreesHandleAndRecord) {
  cb_handle* h = cbopen(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  {
    Fault fault;
    fault.fail(PLAT_COMMIT, 2, 2);  // the first commit is the flush's, the second the close's
    // Unlike a failed control write, a failure this late returns -1 with the handle already freed,
    // so the caller must not retry. The error tells the two apart: CB_ERR_CLOSE here, CB_ERR_PUT
    // there.
    EXPECT_EQ(cbclose(h), -1);
  }
  EXPECT_EQ(cb_function, CB_FN_CLOSE);
  expect_failure(CB_ERR_CLOSE, CBC_CLOSEFILE);
  EXPECT_EQ(cb_handles, nullptr);
  EXPECT_EQ(cb_indexes, nullptr);
  EXPECT_EQ(lru_files, nullptr);
}

TEST_F(FrameOpenTest, ExitClosesEveryHandle) {
  std::string second = dir.file("second.idx");
  write_file(second, index_bytes(Control()));
  ASSERT_NE(cbopen(path.c_str(), nullptr), nullptr);
  ASSERT_NE(cbopen(path.c_str(), nullptr), nullptr);
  ASSERT_NE(cbopen(second.c_str(), nullptr), nullptr);
  EXPECT_EQ(cbexit(), 1);
  EXPECT_EQ(cb_function, CB_FN_CLOSE);  // the last function entered
  expect_failure(0, 0);
  EXPECT_EQ(cb_pool_ptr, nullptr);
  EXPECT_EQ(cb_handles, nullptr);
  EXPECT_EQ(cb_indexes, nullptr);
  EXPECT_EQ(lru_files, nullptr);
  EXPECT_EQ(cbbufcnt(), 0);
}

TEST_F(FrameOpenTest, ExitStopsAtAFailedCloseWithTheLibraryStarted) {
  ASSERT_NE(cbopen(path.c_str(), nullptr), nullptr);
  ASSERT_NE(cbopen(path.c_str(), nullptr), nullptr);
  {
    Fault fault;
    // A range of 100 is far more than two closes need, so neither handle can be closed while the
    // hook is set. Both must remain, with the pool, for the second cbexit to finish the job.
    fault.fail(PLAT_WRITE, 1, 100);
    EXPECT_EQ(cbexit(), -1);
  }
  EXPECT_EQ(cb_function, CB_FN_CLOSE);
  expect_failure(CB_ERR_PUT, CBC_WRITECONTROL);
  EXPECT_NE(cb_pool_ptr, nullptr);
  ASSERT_NE(cb_handles, nullptr);
  EXPECT_NE(cb_handles->next, nullptr);
  EXPECT_EQ(cb_indexes->refcount, 2);
  EXPECT_EQ(cbexit(), 1);
}

TEST_F(FrameOpenTest, ExitThatCannotFreeThePoolReportsTheLastClose) {
  ASSERT_NE(cbopen(path.c_str(), nullptr), nullptr);
  // A dirty block of a file the library does not know is written when the pool is freed.
  std::string other = dir.file("other.idx");
  write_file(other, index_bytes(Control(), 1));
  // Opened beneath the index layer, so it is in the pool's file list but not in cb_indexes, and
  // closing the handles does not write its block.
  cb_blockfile* raw = lru_open(other.c_str(), cb_pool_ptr, cb_pool_ptr->bufsize);
  ASSERT_NE(raw, nullptr);
  uint8_t* b = lru_get(raw, 1);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(lru_put(raw, b, 0), 1);
  OutputCapture out;
  {
    Fault fault;
    fault.fail(PLAT_WRITE, 2, 100);  // the first write is the control record of the close
    // The pool is released in spite of the error, so this cbexit cannot be repeated, unlike one
    // stopped by a failed close.
    EXPECT_EQ(cbexit(), -1);
  }
  cb_report();
  EXPECT_EQ(out.text(), "context: releasing buffer pool, function: cbclose\nbuffer pool error\n");
  EXPECT_EQ(cb_pool_ptr, nullptr);
  EXPECT_EQ(cbbufcnt(), 0);
  EXPECT_EQ(cb_handles, nullptr);
  lru_close(raw);  // its pool is gone; this only closes the handle and frees the record
}

// cbcreate writes block 0 of an empty tree at the handle's position, whatever the file held, and
// the library opens the result as a tree with no pairs.
TEST_F(FrameOpenTest, CreateWritesAnEmptyTree) {
  const std::string before = read_file(path);
  int16_t fd = plat_open(path.c_str());
  ASSERT_GE(fd, 0);
  // A leftover error, to show that a successful cbcreate clears it.
  cb_error = CB_ERR_GET;
  EXPECT_EQ(cbcreate(fd, 128), 1);
  EXPECT_EQ(cb_error, CB_ERR_NONE);
  EXPECT_EQ(cb_function, CB_FN_CREATE);
  EXPECT_EQ(plat_close(fd), 1);
  Control empty;
  empty.blksize = 128;
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(0, 26), control_bytes(empty));
  // The rest of the new block is zeroed, but bytes from 128 on keep their old content: the file is
  // neither cut nor cleared beyond one block.
  EXPECT_EQ(after.substr(26, 128 - 26), std::string(128 - 26, '\0'));
  EXPECT_EQ(after.substr(128), before.substr(128));

  const std::string fresh = dir.file("fresh.idx");
  write_file(fresh, "");
  fd = plat_open(fresh.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cbcreate(fd, 512), 1);
  EXPECT_EQ(plat_close(fd), 1);
  EXPECT_EQ(read_file(fresh), control_bytes(Control()) + std::string(512 - 26, '\0'));
  cb_handle* h = cbopen(fresh.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int32_t item = 0;
  // -3 is the result for a position past the end, which in an empty tree is what the first step
  // gives.
  EXPECT_EQ(cbnext(h, &item), -3);
  EXPECT_EQ(cbclose(h), 1);
}

// A block size below the least, no handle, or a failed write: -1 and the failure recorded; a
// refused block size writes nothing.
TEST_F(FrameOpenTest, CreateRefusals) {
  const std::string before = read_file(path);
  int16_t fd = plat_open(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cbcreate(fd, CB_MIN_BLKSIZE - 1), -1);
  expect_failure(CB_ERR_BLKSIZE, CBC_VALIDATE);
  EXPECT_EQ(read_file(path), before);
  {
    Fault fault;
    fault.fail(PLAT_WRITE, 1, 1);
    EXPECT_EQ(cbcreate(fd, 512), -1);
    expect_failure(CB_ERR_PUT, CBC_CREATE);
    // One attempt and no retry. The hook refuses the write before it reaches the file, which is
    // why the content is compared with the original below.
    EXPECT_EQ(fault.seen(PLAT_WRITE), 1);
  }
  EXPECT_EQ(plat_close(fd), 1);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(cbcreate(-1, 512), -1);
  expect_failure(CB_ERR_CREATE, CBC_CREATE);
  EXPECT_EQ(cb_function, CB_FN_CREATE);
}

}  // namespace
