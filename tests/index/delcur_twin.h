// Two copies of one index file, opened side by side in one library session, for changes made
// one way on the first and another way on the second that must leave both byte for byte alike:
// deletion by key (cbdelete) on copy A, deletion under the cursor (cbdelcur) on copy B.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

class twin_files {
 public:
  // Both copies laid down from the same pairs; handles opened on each once the library is
  // started (by the caller).
  twin_files(const std::vector<tb_pair>& pairs, const tb_options& opt) {
    std::vector<uint8_t> image;
    std::string error;
    depth_ = tb_image(pairs, opt, &image, &error);
    if (depth_ < 0) {
      ADD_FAILURE() << "builder: " << error;
      return;
    }
    const std::string bytes(image.begin(), image.end());
    write_file(path_a(), bytes);
    write_file(path_b(), bytes);
  }
  // Two empty copies of the given block size.
  explicit twin_files(int16_t blksize) {
    std::vector<uint8_t> image;
    std::string error;
    depth_ = tb_empty_image(blksize, &image, &error);
    if (depth_ < 0) {
      ADD_FAILURE() << "builder: " << error;
      return;
    }
    const std::string bytes(image.begin(), image.end());
    write_file(path_a(), bytes);
    write_file(path_b(), bytes);
  }

  std::string path_a() const { return dir_.file("a.idx"); }
  std::string path_b() const { return dir_.file("b.idx"); }
  int depth() const { return depth_; }

  cb_handle* open_a() { return cbopen(path_a().c_str(), nullptr); }
  cb_handle* open_b() { return cbopen(path_b().c_str(), nullptr); }

  // Flushes both files through the given handles and compares every byte: "" when alike, else
  // where they first differ.
  std::string differ(cb_handle* a, cb_handle* b) const {
    if (cbflush(a) != 1) return "flush of A failed: error " + std::to_string(cb_error);
    if (cbflush(b) != 1) return "flush of B failed: error " + std::to_string(cb_error);
    return compare_files();
  }
  // The same without writing: the control fields, and every block as the library reads it.
  static std::string differ_now(cb_handle* a, cb_handle* b) {
    const cb_index* x = a->index;
    const cb_index* y = b->index;
    if (x->control.root != y->control.root || x->control.lastblk != y->control.lastblk ||
        x->control.firstleaf != y->control.firstleaf ||
        x->control.lastleaf != y->control.lastleaf || x->control.freelist != y->control.freelist ||
        x->control.depth != y->control.depth)
      return "control fields differ";
    for (int32_t block = 1; block <= x->control.lastblk; ++block) {
      uint8_t* p = lru_get(x->blockfile, block);
      uint8_t* q = lru_get(y->blockfile, block);
      const bool same = p != nullptr && q != nullptr &&
                        std::memcmp(p, q, static_cast<size_t>(x->control.blksize)) == 0;
      if (p != nullptr) lru_release(x->blockfile, p);
      if (q != nullptr) lru_release(y->blockfile, q);
      if (!same) return "block " + std::to_string(block) + " differs";
    }
    return "";
  }
  std::string compare_files() const {
    const std::string x = read_file(path_a());
    const std::string y = read_file(path_b());
    const size_t blksize = static_cast<size_t>(a_blksize(x));
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] != y[i]) {
        return "byte " + std::to_string(i) + " (block " + std::to_string(i / blksize) +
               ", offset " + std::to_string(i % blksize) + ") differs";
      }
    }
    if (x.size() != y.size())
      return "sizes differ: " + std::to_string(x.size()) + " and " + std::to_string(y.size());
    return "";
  }

 private:
  static int32_t a_blksize(const std::string& bytes) {
    if (bytes.size() < 2) return 1;
    const int32_t b = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8;
    return b > 0 ? b : 1;
  }

  TempDir dir_;
  int depth_ = -1;
};

// Where a handle's cursor and mark stand, to compare the two copies' handles.
inline std::string positions(const cb_handle* h) {
  return std::to_string(h->cur_state) + "/" + std::to_string(h->cur_block) + "/" +
         std::to_string(h->cur_entry) + " mark " + std::to_string(h->mark_state) + "/" +
         std::to_string(h->mark_block) + "/" + std::to_string(h->mark_entry);
}
