// Built index files for the cursor and tree-path tests: pair sets with repeated keys and case
// variants, the expected pair order, and byte patches that damage a file before it is opened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "index/cb_internal.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

inline int16_t len16(const std::string& s) {
  return static_cast<int16_t>(s.size());
}

inline bool pair_less(const tb_pair& a, const tb_pair& b) {
  const int16_t r = cb_compare(a.key.data(), len16(a.key), b.key.data(), len16(b.key));
  return r != 0 ? r < 0 : a.item < b.item;
}

inline bool same_key_text(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), len16(a), b.data(), len16(b)) == 0;
}

// n pairs over a small key space: every key comes in several spellings and with several items,
// lengths run from 0 to maxkey.
inline std::vector<tb_pair> mixed_pairs(int n, int maxkey, uint32_t seed) {
  std::vector<tb_pair> out;
  uint32_t s = seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    const int stem = static_cast<int>((s >> 8) % static_cast<uint32_t>(n / 3 + 1));
    int len = maxkey < 1 ? 0 : (stem * 7) % (maxkey + 1);
    std::string key;
    for (int c = 0; c < len; ++c) key.push_back(static_cast<char>('a' + (stem + c) % 26));
    if (len > 0 && (s >> 20) % 2) key[0] = static_cast<char>(key[0] - 'a' + 'A');
    out.push_back({key, i * 3 - n});
  }
  return out;
}

inline std::vector<tb_pair> sorted(std::vector<tb_pair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), pair_less);
  return pairs;
}

// A file on disk that tests build, damage and open.
class tree_file {
 public:
  explicit tree_file(const std::string& name = "t.idx") : path_(dir_.file(name)) {}
  const std::string& path() const { return path_; }

  int build(const std::vector<tb_pair>& pairs, const tb_options& opt) {
    std::string error;
    const int depth = tb_build(path_, pairs, opt, &error);
    EXPECT_GE(depth, 0) << error;
    blksize_ = opt.blksize;
    bytes_ = read_file(path_);
    return depth;
  }
  int empty(int16_t blksize) {
    std::string error;
    const int r = tb_empty(path_, blksize, &error);
    EXPECT_EQ(r, 0) << error;
    blksize_ = blksize;
    bytes_ = read_file(path_);
    return r;
  }

  // The file's bytes, to read or damage; save() writes them back (with a fresh parity).
  uint8_t* block(int32_t b) {
    return reinterpret_cast<uint8_t*>(bytes_.data()) + static_cast<size_t>(b) * blksize_;
  }
  int32_t control(int offset) { return le_get32s(block(0) + offset); }
  void set_control32(int offset, int32_t v) {
    le_put32(block(0) + offset, static_cast<uint32_t>(v));
  }
  void set_control16(int offset, int16_t v) {
    le_put16(block(0) + offset, static_cast<uint16_t>(v));
  }
  void save() {
    uint16_t parity = 0;
    for (int i = 0; i < 12; ++i)
      parity = static_cast<uint16_t>(parity ^ le_get16(block(0) + 2 * i));
    le_put16(block(0) + 24, parity);
    write_file(path_, bytes_);
  }

  int32_t root() { return control(2); }
  int32_t lastblk() { return control(6); }
  int32_t firstleaf() { return control(10); }
  int16_t blksize() const { return blksize_; }

  // The first free block (lowpath 0) of the file, or 0.
  int32_t free_block() {
    for (int32_t b = 1; b <= lastblk(); ++b)
      if (cb_node_lowpath(block(b)) == 0) return b;
    return 0;
  }

  // Leaves in chain order, read from the bytes.
  std::vector<int32_t> leaves() {
    std::vector<int32_t> out;
    for (int32_t b = firstleaf(); b != 0 && out.size() < 100000; b = cb_node_right(block(b)))
      out.push_back(b);
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  int16_t blksize_ = 0;
  std::string bytes_;
};

// Starts the library for one test and stops it after.
class library_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cbinit(4, 512), 1); }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    cbexit();
  }
};

// Sixteen one-letter pairs in 64-byte blocks, two entries a node, one free block: a tree of
// depth 3 small enough to damage by hand. Returns the depth.
inline int build_letters(tree_file& f, uint32_t shuffle_seed) {
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 16; ++i) pairs.push_back({std::string(1, static_cast<char>('a' + i)), i});
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 2;
  opt.free_blocks = 1;
  opt.shuffle_seed = shuffle_seed;
  return f.build(pairs, opt);
}

// Walks the cursor, reading each key and its length, until a result other than 1 or after
// max_steps calls of cbnext. The last result and the number of cbnext calls.
inline std::pair<int16_t, int64_t> walk_reading_keys(cb_handle* h, int64_t max_steps) {
  int32_t item = 0;
  int16_t r = 1;
  int64_t steps = 0;
  while (r == 1 && steps < max_steps) {
    r = cbnext(h, &item);
    if (r == 1) {
      int16_t len = 0;
      char buf[600];
      r = cbkeylen(h, &len);
      if (r == 1) r = cbkey(h, buf, sizeof buf);
    }
    ++steps;
  }
  return {r, steps};
}
