// Writing ahead of the flush (cbwriteahead): every changed block reaches the file and the system
// is asked to start putting it on the disk, with no sync and the old control record left in
// block 0; the close then ends the file exactly as it would have. A failure on the way leaves
// the file failed: nothing more is written, and no control record goes over the blocks that did
// reach the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

constexpr int16_t kBlk = 512;
constexpr int kPairs = 3000;

// Counts the file operations of a kind and fails the fail-th of them (0: none).
struct Counter {
  plat_op op = PLAT_WRITE;
  int fail = 0;
  int seen[PLAT_ALLOC + 1] = {};
  static plat_verdict hook(plat_op o, void* ctx) {
    auto* c = static_cast<Counter*>(ctx);
    ++c->seen[o];
    return o == c->op && c->seen[o] == c->fail ? PLAT_FAIL : PLAT_PROCEED;
  }
};

class WriteAhead : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cbinit(5, kBlk), 1); }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    cbexit();
  }

  // An empty index at name, opened to hold its writes, then pairs inserted so that many of its
  // blocks are changed or new.
  cb_handle* changed_index(const std::string& name) {
    const std::string path = dir_.file(name);
    write_file(path, "");
    int16_t fd = plat_open(path.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(cbcreate(fd, kBlk), 1);
    EXPECT_EQ(plat_close(fd), 1);
    cb_handle* h = cbopenfd(path.c_str(), plat_open(path.c_str()), nullptr, CB_OPEN_HOLD_WRITES);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return nullptr;
    for (int i = 0; i < kPairs; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%05d", (i * 7919) % kPairs);
      EXPECT_EQ(cbinsert(h, key, 6, i, 0), 1);
    }
    return h;
  }

  std::string bytes(const std::string& name) { return read_file(dir_.file(name)); }

  // The file a plain close gives after the same changes.
  std::string twin() {
    cb_handle* h = changed_index("twin.idx");
    EXPECT_EQ(cbclose(h), 1);
    return bytes("twin.idx");
  }

  TempDir dir_;
};

TEST_F(WriteAhead, WritesEveryChangedBlockButNotTheControlRecordAndSyncsNothing) {
  const std::string want = twin();
  ASSERT_GT(want.size(), 20u * kBlk);
  cb_handle* h = changed_index("a.idx");
  ASSERT_NE(h, nullptr);
  const std::string before = bytes("a.idx");
  Counter count;
  plat_set_hook(&Counter::hook, &count);
  EXPECT_EQ(cbwriteahead(h), 1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(count.seen[PLAT_COMMIT], 0);
  EXPECT_GE(count.seen[PLAT_WRITEBACK], 1);
  const std::string ahead = bytes("a.idx");
  ASSERT_EQ(ahead.size(), want.size()) << "some block did not reach the file";
  EXPECT_EQ(ahead.substr(0, kBlk), before.substr(0, kBlk)) << "block 0 was written";
  EXPECT_EQ(ahead.substr(kBlk), want.substr(kBlk));
  EXPECT_NE(before.substr(kBlk), want.substr(kBlk)) << "the writes were not held before";

  // The close writes only the control record and ends the file as a plain close does.
  plat_set_hook(&Counter::hook, &count);
  count = Counter{};
  EXPECT_EQ(cbclose(h), 1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(count.seen[PLAT_WRITE], 1);      // block 0, held
  EXPECT_EQ(count.seen[PLAT_WRITEBACK], 1);  // and written at the sync
  EXPECT_EQ(bytes("a.idx"), want);
}

// Every write and write-back of the write-ahead failed in turn, the start of the system's
// writing included (the last write-back asked).
TEST_F(WriteAhead, FailureLeavesTheFileFailedWithTheOldControlRecord) {
  Counter all;
  {
    cb_handle* h = changed_index("count.idx");
    ASSERT_NE(h, nullptr);
    plat_set_hook(&Counter::hook, &all);
    ASSERT_EQ(cbwriteahead(h), 1);
    plat_set_hook(nullptr, nullptr);
    ASSERT_EQ(cbclose(h), 1);
  }
  ASSERT_GE(all.seen[PLAT_WRITEBACK], 2);
  for (plat_op op : {PLAT_WRITE, PLAT_WRITEBACK}) {
    for (int k = 1; k <= all.seen[op]; ++k) {
      SCOPED_TRACE((op == PLAT_WRITE ? "write " : "write-back ") + std::to_string(k));
      const std::string name = "f" + std::to_string(op) + "_" + std::to_string(k) + ".idx";
      cb_handle* h = changed_index(name);
      ASSERT_NE(h, nullptr);
      const std::string block0 = bytes(name).substr(0, kBlk);
      Counter fail;
      fail.op = op;
      fail.fail = k;
      plat_set_hook(&Counter::hook, &fail);
      EXPECT_EQ(cbwriteahead(h), -1);
      plat_set_hook(nullptr, nullptr);
      EXPECT_EQ(cb_function, CB_FN_FLUSH);
      EXPECT_EQ(cb_error, CB_ERR_FLUSH);
      EXPECT_EQ(cb_context, CBC_FLUSH);
      // Refused from now on with that failure; nothing more reaches the file.
      const std::string after = bytes(name);
      EXPECT_EQ(cbwriteahead(h), -1);
      EXPECT_EQ(cbinsert(h, "zz", 2, 1, 0), -1);
      EXPECT_EQ(cb_error, CB_ERR_FLUSH);
      EXPECT_EQ(cb_context, CBC_FLUSH);
      EXPECT_EQ(cbflush(h), -1);
      EXPECT_EQ(cbclose(h), -1);
      EXPECT_EQ(cb_error, CB_ERR_FLUSH);
      EXPECT_EQ(cb_handles, nullptr) << "the close ended the handle";
      EXPECT_EQ(bytes(name), after);
      EXPECT_EQ(after.substr(0, kBlk), block0);
    }
  }
}

TEST_F(WriteAhead, RefusesWhatIsNoHandle) {
  cb_handle* h = changed_index("a.idx");
  ASSERT_NE(h, nullptr);
  int not_a_handle = 0;
  EXPECT_EQ(cbwriteahead(reinterpret_cast<cb_handle*>(&not_a_handle)), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cbwriteahead(nullptr), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cbclose(h), 1);
}

}  // namespace
