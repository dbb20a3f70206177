// The platform layer keeps index blocks it has read or written, so that a block the library's
// few buffers let go of comes back without a system call. Whatever it keeps must never hide
// what the file holds.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

// The tests work out their offsets from this size: block 2 starts at byte 1024, and half a block
// is 256 bytes.
constexpr int32_t kBlock = 512;

// Block i holds only the letter first + i, so blocks(4, 'a') is 2048 bytes whose block 2 is all
// 'c', and a block taken from the wrong place shows by its letter.
std::string blocks(int n, char first) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(kBlock, static_cast<char>(first + i));
  return s;
}

// Seeks before it reads, so the result does not depend on where an earlier call left the handle. A
// failed check is recorded but does not stop the test.
std::string read_block(int16_t fd, int32_t block) {
  std::string b(kBlock, '\0');
  EXPECT_EQ(plat_seek(fd, block * kBlock), block * kBlock);
  EXPECT_EQ(plat_read(fd, b.data(), kBlock), kBlock);
  return b;
}

// bytes must hold at least kBlock bytes, because the write takes that many whatever the string's
// size.
void write_block(int16_t fd, int32_t block, const std::string& bytes) {
  EXPECT_EQ(plat_seek(fd, block * kBlock), block * kBlock);
  EXPECT_EQ(plat_write(fd, bytes.data(), kBlock), kBlock);
}

class BlockStore : public ::testing::Test {
 protected:
  // Runs even when a test ends early, so no verdict reaches the next test.
  void TearDown() override { plat_set_hook(nullptr, nullptr); }
  TempDir dir_;
  std::string path_ = dir_.file("idx");
};

TEST_F(BlockStore, ReadsGiveWhatWasLastWrittenAndTheFileHoldsIt) {
  write_file(path_, blocks(4, 'a'));
  int16_t fd = plat_open(path_.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_block(fd, 2), std::string(kBlock, 'c'));
  write_block(fd, 2, std::string(kBlock, 'x'));
  EXPECT_EQ(read_block(fd, 2), std::string(kBlock, 'x'));
  EXPECT_EQ(read_file(path_).substr(2 * kBlock, kBlock), std::string(kBlock, 'x'));
  // A write that covers part of a kept block drops it: the next read comes from the file.
  EXPECT_EQ(plat_seek(fd, 2 * kBlock + 10), 2 * kBlock + 10);
  // Changes only bytes 1034 and 1035 of the file, so the block becomes 10 'x', "yy" and 500 'x'.
  EXPECT_EQ(plat_write(fd, "yy", 2), 2);
  EXPECT_EQ(read_block(fd, 2), std::string(10, 'x') + "yy" + std::string(kBlock - 12, 'x'));
  EXPECT_EQ(plat_close(fd), 1);
}

TEST_F(BlockStore, ShortWriteKeepsNothingStale) {
  write_file(path_, blocks(2, 'a'));
  int16_t fd = plat_open(path_.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'b'));
  plat_set_hook([](plat_op op, void*) { return op == PLAT_WRITE ? PLAT_SHORT : PLAT_PROCEED; },
                nullptr);
  EXPECT_EQ(plat_seek(fd, kBlock), kBlock);
  std::string z(kBlock, 'z');
  EXPECT_EQ(plat_write(fd, z.data(), kBlock), kBlock / 2);
  plat_set_hook(nullptr, nullptr);
  // The file now has 256 new bytes followed by 256 old ones. Neither the block read earlier nor
  // the full buffer handed to the write would match that.
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock / 2, 'z') + std::string(kBlock / 2, 'b'));
  EXPECT_EQ(plat_close(fd), 1);
}

TEST_F(BlockStore, TwoHandlesOnOneFileSeeEachOthersWrites) {
  write_file(path_, blocks(2, 'a'));
  int16_t one = plat_open(path_.c_str());
  ASSERT_GE(one, 0);
  EXPECT_EQ(read_block(one, 0), std::string(kBlock, 'a'));
  int16_t two = plat_open(path_.c_str());
  ASSERT_GE(two, 0);
  EXPECT_EQ(read_block(two, 0), std::string(kBlock, 'a'));
  write_block(two, 0, std::string(kBlock, 'q'));
  // This handle read the block as 'a' before the other one wrote it, so a copy kept from that read
  // would fail here.
  EXPECT_EQ(read_block(one, 0), std::string(kBlock, 'q'));
  write_block(one, 0, std::string(kBlock, 'r'));
  EXPECT_EQ(read_block(two, 0), std::string(kBlock, 'r'));
  EXPECT_EQ(plat_close(two), 1);
  EXPECT_EQ(plat_close(one), 1);
}

TEST_F(BlockStore, ReopenSeesChangesMadeWhileClosed) {
  write_file(path_, blocks(2, 'a'));
  int16_t fd = plat_open(path_.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'b'));
  EXPECT_EQ(plat_close(fd), 1);
  write_file(path_, blocks(2, 'm'));  // another program rewrites the file
  fd = plat_open(path_.c_str());  // most likely the same handle number
  ASSERT_GE(fd, 0);
  // The second block of the new contents is 'm' + 1. A 'b' here would be a block kept from before
  // the close.
  EXPECT_EQ(read_block(fd, 1), std::string(kBlock, 'n'));
  EXPECT_EQ(plat_close(fd), 1);
}

TEST_F(BlockStore, FailedReadStillFailsForAKeptBlock) {
  write_file(path_, blocks(2, 'a'));
  int16_t fd = plat_open(path_.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_block(fd, 0), std::string(kBlock, 'a'));
  plat_set_hook([](plat_op op, void*) { return op == PLAT_READ ? PLAT_FAIL : PLAT_PROCEED; },
                nullptr);
  std::string b(kBlock, '\0');
  EXPECT_EQ(plat_seek(fd, 0), 0);
  // Block 0 was read successfully above, so a kept copy could supply the bytes; the hook's verdict
  // must win all the same.
  EXPECT_EQ(plat_read(fd, b.data(), kBlock), -1);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(plat_close(fd), 1);
}

}  // namespace
