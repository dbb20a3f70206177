// Key areas that break the node layout (texts not back to back, overlapping, out of order, or a
// node without entries whose key area leaves no room): the changing calls refuse them with error
// 20 instead of moving texts out of the block. Fixed cases of a fuzzing finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "platform/endian.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

constexpr int16_t k_blk = 256;

struct Damage {
  const char* name;
  void (*spoil)(uint8_t* leaf);  // block 1: the one leaf, keys "aaaa", "bbbb", "cccc"
};

uint8_t* slot(uint8_t* leaf, int i) {
  return leaf + 16 + 8 * i;
}

TEST(DamagedLayout, ChangesRefuseABrokenKeyArea) {
  const std::vector<Damage> table = {
      {"texts out of entry order",
       [](uint8_t* n) {
         le_put16(slot(n, 0), static_cast<uint16_t>(k_blk - 4));
         le_put16(slot(n, 2), static_cast<uint16_t>(k_blk - 12));
       }},
      {"a text overlapping its neighbour",
       [](uint8_t* n) { le_put16(slot(n, 1), static_cast<uint16_t>(le_get16(slot(n, 1)) - 2)); }},
      {"shared text of another length",
       [](uint8_t* n) {
         le_put16(slot(n, 1), le_get16(slot(n, 0)));
         le_put16(slot(n, 1) + 2, 2);
       }},
      {"gap at the end of the key area",
       [](uint8_t* n) {
         le_put16(n + 14, static_cast<uint16_t>(le_get16(n + 14) - 8));
         for (int i = 0; i < 3; ++i)
           le_put16(slot(n, i), static_cast<uint16_t>(le_get16(slot(n, i)) - 8));
       }},
      {"no entries and a key area reaching the header",
       [](uint8_t* n) {
         le_put16(n + 12, 0);
         le_put16(n + 14, 20);
       }},
  };
  const std::string longkey(200, 'k');
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string path = dir.file("x.idx");
    std::string error;
    ASSERT_EQ(tb_build(path, {{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}}, tb_options{k_blk}, &error), 1)
        << error;
    std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 2u * k_blk);
    d.spoil(reinterpret_cast<uint8_t*>(bytes.data()) + k_blk);
    write_file(path, bytes);
    ASSERT_EQ(cbinit(4, k_blk), 1);
    cb_handle* h = cbopen(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cbinsert(h, longkey.data(), static_cast<int16_t>(longkey.size()), 9, 1), -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cbinsert(h, "bbbc", 4, 9, 1), -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    if (cb_node_count(reinterpret_cast<uint8_t*>(bytes.data()) + k_blk) > 0) {
      EXPECT_EQ(cbdelete(h, "bbbb", 4, 2), -1);
      EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    }
    EXPECT_EQ(cbclose(h), 1);
    EXPECT_EQ(cbexit(), 1);
  }
}

}  // namespace
