// The library's state: start and stop, the pool settings, the failure texts and the report,
// and the default key order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

// Fails the allocations numbered from..to (counted from when it is installed).
class AllocFault {
 public:
  // The captureless lambda converts to a plain function pointer, so the object's counters reach it
  // through ctx. The hook holds this, so the object must stay in place until its destructor
  // uninstalls it; the tests bound the fault with a braced scope.
  AllocFault(int from, int to) : from_(from), to_(to) {
    plat_set_hook(
        [](plat_op op, void* ctx) {
          auto* self = static_cast<AllocFault*>(ctx);
          if (op != PLAT_ALLOC) return PLAT_PROCEED;
          // Refused allocations are counted too, and the first is number 1: with (3, 3) numbers 1
          // and 2 go through, 3 fails and 4 goes through again.
          int n = ++self->seen_;
          return n >= self->from_ && n <= self->to_ ? PLAT_FAIL : PLAT_PROCEED;
        },
        this);
  }
  ~AllocFault() { plat_set_hook(nullptr, nullptr); }

 private:
  int from_, to_, seen_ = 0;
};

// Counts by walking the list from lru along newer, so it checks cbbufcnt() against the buffers
// really linked. It dereferences cb_pool_ptr and therefore needs a running pool.
int pool_buffers() {
  int n = 0;
  for (cb_buffer* b = cb_pool_ptr->lru; b != nullptr; b = b->newer) ++n;
  return n;
}

// The pool and the cb_function, cb_context and cb_error records are globals shared by all tests
// here, so each test must start with no pool and leave none behind.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cb_pool_ptr, nullptr);
    cb_function = cb_context = cb_error = 0;
  }
  void TearDown() override {
    // The hook goes first, so that no injected failure can disturb the cbexit() below.
    plat_set_hook(nullptr, nullptr);
    // Some tests stop the library themselves and others leave it running, also when a fatal
    // assertion cuts them short; calling cbexit() without a pool would return -1.
    if (cb_pool_ptr != nullptr) {
      EXPECT_EQ(cbexit(), 1);
    }
    EXPECT_EQ(lru_pools, nullptr);
  }
};

// Zero selects the defaults, 5 buffers of 512 bytes. Other buffer counts below 4 become 4, and
// block sizes below 26 become 512 rather than 26: {2, 20} gives 4 and 512, while {4, 26} is taken
// as it stands.
TEST_F(FrameTest, InitAppliesDefaultsAndLimits) {
  struct Case {
    int16_t buffers, blocksize;
    int want_buffers, want_size;
  } cases[] = {
      {0, 0, 5, 512}, {2, 20, 4, 512}, {6, 1024, 6, 1024}, {-3, -7, 4, 512},
      {4, 26, 4, 26}, {4, 25, 4, 512}, {0, 100, 5, 100},   {3, 0, 4, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cbinit(" << c.buffers << ", " << c.blocksize << ")");
    ASSERT_EQ(cbinit(c.buffers, c.blocksize), 1);
    EXPECT_EQ(cbbufcnt(), c.want_buffers);
    EXPECT_EQ(cbbufsize(), c.want_size);
    EXPECT_EQ(pool_buffers(), c.want_buffers);
    EXPECT_EQ(cb_pool_ptr->bufsize, c.want_size);
    // The pool has to go before the next case, because cbinit refuses to run while one exists.
    ASSERT_EQ(cbexit(), 1);
    EXPECT_EQ(cb_pool_ptr, nullptr);
    EXPECT_EQ(cbbufcnt(), 0);
    EXPECT_EQ(cbbufsize(), 0);
  }
}

TEST_F(FrameTest, SecondInitIsRefusedAndKeepsThePool) {
  ASSERT_EQ(cbinit(6, 1024), 1);
  cb_pool* pool = cb_pool_ptr;
  EXPECT_EQ(cbinit(0, 0), -1);
  EXPECT_EQ(cb_error, CB_ERR_POOL);
  EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
  EXPECT_EQ(cb_function, CB_FN_INIT);
  // The same address shows that the refused call did not replace the pool; the two size checks
  // show that it did not resize it either.
  EXPECT_EQ(cb_pool_ptr, pool);
  EXPECT_EQ(cbbufcnt(), 6);
  EXPECT_EQ(cbbufsize(), 1024);
}

TEST_F(FrameTest, InitOutOfMemoryLeavesTheLibraryStopped) {
  {
    AllocFault fault(3, 3);  // the pool record and one buffer succeed
    EXPECT_EQ(cbinit(5, 512), -1);
  }
  EXPECT_EQ(cb_error, CB_ERR_MEMORY);
  EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
  EXPECT_EQ(cb_pool_ptr, nullptr);
  EXPECT_EQ(cbbufcnt(), 0);
  // The fault ended with its scope, so this start succeeds and proves that the failed one left
  // nothing in the way.
  EXPECT_EQ(cbinit(5, 512), 1);
}

TEST_F(FrameTest, SizeQueriesStoreTheirNumberAndKeepTheFailure) {
  // Planted values: the size queries may change cb_function but must leave an earlier failure
  // readable, even with no pool to ask.
  cb_error = CB_ERR_GET;
  cb_context = CBC_CURKEY;
  EXPECT_EQ(cbbufsize(), 0);
  EXPECT_EQ(cb_function, CB_FN_BUFSIZE);
  EXPECT_EQ(cbbufcnt(), 0);
  EXPECT_EQ(cb_function, CB_FN_BUFCNT);
  EXPECT_EQ(cb_error, CB_ERR_GET);
  EXPECT_EQ(cb_context, CBC_CURKEY);
}

TEST_F(FrameTest, PoolChangesWithoutAPoolFail) {
  EXPECT_EQ(cbaddbufs(3), 0);
  EXPECT_EQ(cb_function, CB_FN_ADDBUFS);
  EXPECT_EQ(cb_error, CB_ERR_NO_POOL);
  EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
  // Cleared so that cbrmbufs has to record the failure itself instead of passing on what cbaddbufs
  // left.
  cb_error = cb_context = 0;
  EXPECT_EQ(cbrmbufs(3), 0);
  EXPECT_EQ(cb_function, CB_FN_RMBUFS);
  EXPECT_EQ(cb_error, CB_ERR_NO_POOL);
  EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
}

TEST_F(FrameTest, AddBufsCountsWhatWasAdded) {
  ASSERT_EQ(cbinit(5, 512), 1);
  EXPECT_EQ(cbaddbufs(3), 3);
  EXPECT_EQ(cbbufcnt(), 8);
  EXPECT_EQ(pool_buffers(), 8);
  EXPECT_EQ(cb_error, 0);
  {
    // The first allocation succeeds and the second fails, so one buffer of three is added. The
    // call returns that partial count, keeps the buffer (8 + 1 = 9) and still records the memory
    // error.
    AllocFault fault(2, 100);
    EXPECT_EQ(cbaddbufs(3), 1);
  }
  EXPECT_EQ(cb_error, CB_ERR_MEMORY);
  EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
  EXPECT_EQ(cbbufcnt(), 9);
  EXPECT_EQ(pool_buffers(), 9);
}

TEST_F(FrameTest, AddBufsKeepsTheCountInSixteenBits) {
  // With 26-byte blocks, the smallest size accepted, even 32767 buffers hold less than a megabyte
  // of block data.
  ASSERT_EQ(cbinit(5, 26), 1);
  // The request is cut to the room left under the 16-bit limit: 32767 - 5 = 32762 buffers are
  // added.
  EXPECT_EQ(cbaddbufs(INT16_MAX), INT16_MAX - 5);
  EXPECT_EQ(cb_error, CB_ERR_MEMORY);  // fewer than asked
  EXPECT_EQ(cbbufcnt(), INT16_MAX);
  EXPECT_EQ(cbaddbufs(1), 0);
  EXPECT_EQ(cbbufcnt(), INT16_MAX);
}

TEST_F(FrameTest, RmBufsKeepsFourBuffers) {
  ASSERT_EQ(cbinit(6, 512), 1);
  // Six buffers less the minimum of four leaves two to remove. A request that removes fewer than
  // asked, or a negative one, is no error here, unlike a short cbaddbufs.
  EXPECT_EQ(cbrmbufs(10), 2);
  EXPECT_EQ(cbbufcnt(), 4);
  EXPECT_EQ(pool_buffers(), 4);
  EXPECT_EQ(cbrmbufs(1), 0);
  EXPECT_EQ(cbrmbufs(INT16_MIN), 0);
  EXPECT_EQ(cbbufcnt(), 4);
  EXPECT_EQ(cb_error, 0);
  EXPECT_EQ(cbaddbufs(2), 2);
  EXPECT_EQ(cbrmbufs(1), 1);
  EXPECT_EQ(cbbufcnt(), 5);
  EXPECT_EQ(pool_buffers(), 5);
}

// The cases sit on the edges of each table: contexts end at 50, errors at 22 and functions at 26.
// One past the end and negative numbers must give the fallback text.
TEST_F(FrameTest, TextsForKnownAndUnknownNumbers) {
  struct Case {
    const char* (*text)(int16_t);
    int16_t n;
    const char* want;
  } cases[] = {
      {cb_context_text, 0, "no context set"},
      {cb_context_text, 42, "re-syncronizing parent and child nodes"},
      {cb_context_text, 50, "positioning to mark in index"},
      {cb_context_text, 51, "Unknown cbt context number"},
      {cb_context_text, -1, "Unknown cbt context number"},
      {cb_context_text, INT16_MIN, "Unknown cbt context number"},
      {cb_error_text, 0, "no error"},
      {cb_error_text, 11, "error closing LRU buffered file"},
      {cb_error_text, 22, "no mark in index"},
      {cb_error_text, 23, "Unknown cbt error number"},
      {cb_error_text, -1, "Unknown cbt error number"},
      {cb_function_text, 0, "no function set"},
      {cb_function_text, 26, "cbblksize"},
      {cb_function_text, 27, "Unknown cbt function number"},
      {cb_function_text, -1, "Unknown cbt function number"},
      {cb_function_text, INT16_MAX, "Unknown cbt function number"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text(c.n), c.want) << "number " << c.n;
}

TEST_F(FrameTest, FunctionNumbersNameTheirFunctions) {
  struct Case {
    int16_t n;
    const char* want;
  } cases[] = {
      {CB_FN_INIT, "cbinit"},       {CB_FN_EXIT, "cbexit"},       {CB_FN_CLOSE, "cbclose"},
      {CB_FN_FLUSH, "cbflush"},     {CB_FN_OPEN, "cbopen"},       {CB_FN_NEXT, "cbnext"},
      {CB_FN_CURR, "cbcurr"},       {CB_FN_KEY, "cbkey"},         {CB_FN_KEYLEN, "cbkeylen"},
      {CB_FN_INSERT, "cbinsert"},   {CB_FN_DELETE, "cbdelete"},   {CB_FN_BUFCNT, "cbbufcnt"},
      {CB_FN_BUFSIZE, "cbbufsize"}, {CB_FN_ADDBUFS, "cbaddbufs"}, {CB_FN_RMBUFS, "cbrmbufs"},
  };
  for (const Case& c : cases) EXPECT_STREQ(cb_function_text(c.n), c.want);
}

TEST_F(FrameTest, ReportPrintsTwoLinesAndKeepsTheRecord) {
  OutputCapture out;
  cb_context = CBC_OPEN;
  cb_function = CB_FN_OPEN;
  cb_error = CB_ERR_OPEN;
  cb_report();
  EXPECT_EQ(out.text(),
            "context: opening btree file for read/write, function: cbopen\n"
            "cannot open a btree file\n");
  EXPECT_EQ(cb_context, CBC_OPEN);
  EXPECT_EQ(cb_function, CB_FN_OPEN);
  EXPECT_EQ(cb_error, CB_ERR_OPEN);
  out.clear();
  // Each number lies outside its own table, so the report has to print three fallback texts.
  cb_context = 99;
  cb_function = -4;
  cb_error = 23;
  cb_report();
  EXPECT_EQ(out.text(),
            "context: Unknown cbt context number, function: Unknown cbt function number\n"
            "Unknown cbt error number\n");
}

TEST_F(FrameTest, ExitBeforeInitFails) {
  OutputCapture out;
  // The failing cbexit() fills in function, context and error itself, which the report then shows.
  EXPECT_EQ(cbexit(), -1);
  cb_report();
  EXPECT_EQ(out.text(), "context: releasing all resources, function: cbexit\nno buffer pool\n");
}

TEST_F(FrameTest, ExitStopsTheLibraryForAnotherStart) {
  ASSERT_EQ(cbinit(0, 0), 1);
  // A stale failure is planted here: a successful cbexit() clears it, whereas the size queries
  // leave it alone.
  cb_error = CB_ERR_GET;
  cb_context = CBC_CURKEY;
  EXPECT_EQ(cbexit(), 1);
  // Checked before the size queries below, which overwrite cb_function with their own numbers.
  EXPECT_EQ(cb_function, CB_FN_EXIT);
  EXPECT_EQ(cb_error, 0);
  EXPECT_EQ(cb_context, 0);
  EXPECT_EQ(cb_pool_ptr, nullptr);
  EXPECT_EQ(cbbufsize(), 0);
  EXPECT_EQ(cbbufcnt(), 0);
  EXPECT_EQ(cbinit(4, 256), 1);
  EXPECT_EQ(cbbufsize(), 256);
}

TEST_F(FrameTest, ValidationOfUnknownPointers) {
  ASSERT_EQ(cbinit(0, 0), 1);
  int dummy = 0;
  // Only an int lies behind this address, so reading it as a cb_handle would run past the object.
  EXPECT_EQ(cb_handle_valid(reinterpret_cast<cb_handle*>(&dummy)), 0);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  cb_error = cb_context = 0;
  EXPECT_EQ(cb_index_valid(nullptr), 0);
  EXPECT_EQ(cb_error, CB_ERR_BAD_INDEX);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
}

// The "_" rows fix the direction of folding: '_' (0x5f) sorts before 'a' (0x61), so 'A' must fold
// to lower case; folded to upper case, "a" would come first.
TEST_F(FrameTest, DefaultKeyOrder) {
  struct Case {
    std::string a, b;
    int16_t want;
  } cases[] = {
      {"abc", "ABC", 0},
      {"abc", "abcd", -1},
      {"", "a", -1},
      {"", "", 0},
      {"_", "A", -1},
      {"_", "a", -1},
      {"Zebra", "apple", 1},
      {"[", "a", -1},                                        // '[' follows 'Z' but is not folded
      {"@", "A", -1},                                        // '@' precedes 'A' and is not folded
      {"\xe9", "z", 1},                                      // bytes compare unsigned
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // a zero byte does not end a key
      {"abD", "ABc", 1},
  };
  for (const Case& c : cases) {
    int16_t la = static_cast<int16_t>(c.a.size()), lb = static_cast<int16_t>(c.b.size());
    EXPECT_EQ(cb_compare(c.a.data(), la, c.b.data(), lb), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, and equal keys must stay 0 both ways.
    EXPECT_EQ(cb_compare(c.b.data(), lb, c.a.data(), la), -c.want) << c.b << " vs " << c.a;
  }
}

// The comparison skips equal bytes eight at a time; random keys over the bytes around the letters
// and the high ones, and every pair of bytes, must order exactly as a byte-by-byte fold does.
TEST_F(FrameTest, DefaultKeyOrderAgreesWithByteByByteFolding) {
  // The plain model of the order: the first differing folded byte decides, unsigned; if there is
  // none, the shorter key comes first.
  auto reference = [](const std::string& a, const std::string& b) -> int16_t {
    auto fold = [](char c) {
      uint8_t u = static_cast<uint8_t>(c);
      return u >= 'A' && u <= 'Z' ? static_cast<uint8_t>(u + 32) : u;
    };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  };
  // The explicit length 15 is needed because the literal contains a zero byte, where the string
  // would otherwise end. The last four of those bytes are 'A', 'Z', 'a' and 'z' with the high bit
  // set, which must not fold.
  const std::string alphabet = std::string("@AZ[`az{\x00\x7f\x80\xc1\xda\xe1\xfa", 15) + "mM";
  // The fixed seed gives the same keys on every run, so the round number printed on a failure
  // identifies the pair.
  std::mt19937 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    std::string a;
    // Lengths run from 0 to 39, which covers empty keys, up to four whole eight-byte words and
    // tails of up to seven bytes.
    for (int len = static_cast<int>(rng() % 40); len > 0; --len)
      a += alphabet[rng() % alphabet.size()];
    std::string b = a;
    // Mostly near neighbours: a change of case, a change, a cut or an extension somewhere.
    size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 5) {
      case 0:
        // Flipping 0x20 changes the case of a letter, which must compare equal, but also turns '@'
        // into '`' and '[' into '{', which must not.
        if (!b.empty()) b[at] = static_cast<char>(b[at] ^ 0x20);
        break;
      case 1:
        if (!b.empty()) b[at] = alphabet[rng() % alphabet.size()];
        break;
      case 2:
        // Since at is below the length, this leaves a proper prefix of a, possibly empty; an empty
        // key stays empty.
        b.resize(at);
        break;
      case 3:
        b += alphabet[rng() % alphabet.size()];
        break;
      default:
        b.clear();
        for (int len = static_cast<int>(rng() % 40); len > 0; --len)
          b += alphabet[rng() % alphabet.size()];
    }
    int16_t la = static_cast<int16_t>(a.size()), lb = static_cast<int16_t>(b.size());
    ASSERT_EQ(cb_compare(a.data(), la, b.data(), lb), reference(a, b)) << round;
  }
  // Every pair of bytes, at each place of an eight-byte word and in the bytes after it.
  for (int place : {0, 5, 7, 9}) {
    for (int x = 0; x < 256; ++x) {
      for (int y = 0; y < 256; ++y) {
        // Twelve bytes make one eight-byte word and a tail of four: places 0, 5 and 7 fall in the
        // word and 9 in the tail. The equal bytes around the place leave the decision to x and y.
        std::string a(12, 'q'), b(12, 'q');
        a[static_cast<size_t>(place)] = static_cast<char>(x);
        b[static_cast<size_t>(place)] = static_cast<char>(y);
        ASSERT_EQ(cb_compare(a.data(), 12, b.data(), 12), reference(a, b)) << x << " " << y;
      }
    }
  }
}

// The second argument counts words, not bytes. The words read 0x0201, 0x2010 and 0x00ff: the first
// two give 0x2211, and the third turns that into 0x22ee. A zero or negative count gives 0.
TEST_F(FrameTest, ParityIsTheXorOfLittleEndianWords) {
  const uint8_t words[] = {0x01, 0x02, 0x10, 0x20, 0xff, 0x00};
  EXPECT_EQ(cb_parity(words, 2), 0x2211);
  EXPECT_EQ(cb_parity(words, 3), 0x22ee);
  EXPECT_EQ(cb_parity(words, 0), 0);
  EXPECT_EQ(cb_parity(words, -1), 0);
}

}  // namespace
