// The block size of an index file comes from its control record, which the open reads and tells
// the block cache: a file of blocks smaller than the pool's buffers is worked in its own blocks,
// and a size the pool cannot hold, or no block can be, is refused as the library's block size
// error; a file too short to give one cannot be opened.
#include <gtest/gtest.h>

#include <string>

#include "index/cb_internal.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

// An empty index of blocks of blksize bytes, as the library makes one.
std::string empty_index(const std::string& path, int16_t blksize) {
  write_file(path, "");
  const int16_t fd = plat_open(path.c_str());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(cbcreate(fd, blksize), 1);
  EXPECT_EQ(plat_close(fd), 1);
  return read_file(path);
}

TEST(ToldBlockSize, OpenTellsTheCacheTheControlRecordsSize) {
  TempDir dir;
  const std::string path = dir.file("t.idx");
  struct Case {
    const char* what;
    int16_t made;       // the block size of the index made; 0: the bytes below stand alone
    std::string bytes;  // with made: its first bytes, put over the index's
    int16_t error;      // CB_ERR_NONE: opened, worked in blocks of made
  };
  const Case cases[] = {
      {"the pool's buffer size", 512, "", CB_ERR_NONE},
      {"a quarter of it", 128, "", CB_ERR_NONE},
      {"the smallest", CB_MIN_BLKSIZE, "", CB_ERR_NONE},
      {"one over the buffer size", 512, std::string("\x01\x02", 2), CB_ERR_BLKSIZE},
      {"one under the smallest block", 512, std::string("\x19\x00", 2), CB_ERR_BLKSIZE},
      {"zero", 512, std::string("\x00\x00", 2), CB_ERR_BLKSIZE},
      {"negative", 512, std::string("\xff\xff", 2), CB_ERR_BLKSIZE},
      {"one byte", 0, std::string("\x00", 1), CB_ERR_OPEN},
      {"empty", 0, "", CB_ERR_OPEN},
  };
  ASSERT_EQ(cbinit(4, 512), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.made != 0 ? empty_index(path, c.made) : "";
    bytes.replace(0, c.bytes.size(), c.bytes);
    write_file(path, bytes);
    cb_handle* h = cbopen(path.c_str(), nullptr);
    if (c.error != CB_ERR_NONE) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(cb_error, c.error);
      EXPECT_EQ(cb_context, CBC_OPEN);
      EXPECT_EQ(lru_files, nullptr);
      EXPECT_EQ(cb_indexes, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->index->blockfile->blksize, c.made);
    EXPECT_EQ(h->index->control.blksize, c.made);
    // Worked in its own blocks: a pair inserted lands in block 1, c.made bytes from the start.
    ASSERT_EQ(cbinsert(h, "key", 3, 7, 0), 1);
    ASSERT_EQ(cbclose(h), 1);
    const std::string after = read_file(path);
    EXPECT_EQ(after.size(), 2 * static_cast<size_t>(c.made));
    EXPECT_EQ(static_cast<uint8_t>(after[static_cast<size_t>(c.made)]), 0xff)
        << "block 1 is not a leaf";
  }
  EXPECT_EQ(cbexit(), 1);
}

}  // namespace
