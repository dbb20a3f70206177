// Shared pieces of the deletion tests: an index file laid down by the tree builder and opened
// through the library, the pairs read straight from its leaves, and the verifier's findings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

// A pair as it stands in a leaf.
struct leaf_pair {
  int32_t block;
  int16_t entry;
  std::string key;
  int32_t item;
};

// Keys k000, k001, ... padded with dots to length bytes, item i.
inline std::vector<tb_pair> numbered(int n, size_t length = 4) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%03d", i);
    std::string key = buf;
    key.resize(length, '.');
    v.push_back({key, i});
  }
  return v;
}

// Sets the handle's cursor on the pair at c and its mark on the pair at m, without a walk.
inline void place_on(cb_handle* h, const leaf_pair& c, const leaf_pair& m) {
  h->cur_state = 1;
  h->cur_block = c.block;
  h->cur_entry = c.entry;
  h->mark_state = 1;
  h->mark_block = m.block;
  h->mark_entry = m.entry;
}

// Every pair of the tree in leaf-chain order, from firstleaf along the right links.
inline std::vector<leaf_pair> walk_leaves(cb_handle* h) {
  std::vector<leaf_pair> v;
  cb_index* x = h->index;
  int32_t b = x->control.firstleaf;
  for (int32_t steps = 0; b != 0 && steps <= x->control.lastblk; ++steps) {
    uint8_t* n = lru_get(x->blockfile, b);
    if (n == nullptr) {
      ADD_FAILURE() << "leaf " << b << " cannot be read";
      break;
    }
    for (int16_t i = 0; i < cb_node_count(n); ++i) {
      v.push_back(leaf_pair{b, i,
                            std::string(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i))),
                            cb_ent_item(n, i)});
    }
    const int32_t next = cb_node_right(n);
    lru_release(x->blockfile, n);
    b = next;
  }
  return v;
}

// The verifier's findings, one line each.
inline std::vector<std::string> check_tree(cb_handle* h) {
  std::vector<std::string> problems;
  const int32_t n = cbcheck(
      h,
      [](void* ctx, const char* text) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(text);
      },
      &problems);
  if (n != static_cast<int32_t>(problems.size()))
    problems.push_back("cbcheck returned " + std::to_string(n));
  return problems;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The blocks on the free list, head first (stops at a loop or a block out of range).
inline std::vector<int32_t> free_chain(cb_handle* h) {
  std::vector<int32_t> v;
  cb_index* x = h->index;
  for (int32_t b = x->control.freelist;
       b != 0 && static_cast<int32_t>(v.size()) <= x->control.lastblk;) {
    v.push_back(b);
    uint8_t* n = lru_get(x->blockfile, b);
    if (n == nullptr) break;
    const int32_t next = cb_node_left(n);
    lru_release(x->blockfile, n);
    b = next;
  }
  return v;
}

// A node's header and entries, copied out of the cache.
struct node_view {
  int32_t lowpath = 0, left = 0, right = 0;
  int16_t count = 0;
  uint16_t keystart = 0;
  std::vector<std::string> keys;
  std::vector<int32_t> items, children;
};

inline node_view read_node(cb_handle* h, int32_t block) {
  node_view v;
  uint8_t* n = lru_get(h->index->blockfile, block);
  if (n == nullptr) {
    ADD_FAILURE() << "block " << block << " cannot be read";
    return v;
  }
  v.lowpath = cb_node_lowpath(n);
  v.left = cb_node_left(n);
  v.right = cb_node_right(n);
  v.count = cb_node_count(n);
  v.keystart = cb_node_keystart(n);
  for (int16_t i = 0; v.lowpath != 0 && i < v.count; ++i) {
    v.keys.emplace_back(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i)));
    v.items.push_back(cb_ent_item(n, i));
    if (v.lowpath != -1) v.children.push_back(cb_ent_child(n, i));
  }
  lru_release(h->index->blockfile, n);
  return v;
}

// The nodes of one level of the tree (1 = the root's), left to right, found down the low paths
// and along the right links.
inline std::vector<int32_t> level_blocks(cb_handle* h, int level) {
  std::vector<int32_t> v;
  int32_t b = h->index->control.root;
  for (int i = 1; i < level && b != 0; ++i) b = read_node(h, b).lowpath;
  for (; b != 0 && static_cast<int32_t>(v.size()) <= h->index->control.lastblk;
       b = read_node(h, b).right)
    v.push_back(b);
  return v;
}

// A built index file, the library started with a pool for it, and one handle open on the file.
class built_index {
 public:
  built_index(const std::vector<tb_pair>& pairs, const tb_options& opt, int16_t buffers = 5,
              int16_t poolsize = 0) {
    path_ = dir_.file("t.idx");
    std::string error;
    depth_ = tb_build(path_, pairs, opt, &error);
    if (depth_ < 0) {
      ADD_FAILURE() << "builder: " << error;
      return;
    }
    start(buffers, poolsize == 0 ? opt.blksize : poolsize);
  }
  // An empty index of the given block size.
  explicit built_index(int16_t blksize, int16_t buffers = 5, int16_t poolsize = 0) {
    path_ = dir_.file("t.idx");
    std::string error;
    depth_ = tb_empty(path_, blksize, &error);
    if (depth_ < 0) {
      ADD_FAILURE() << "builder: " << error;
      return;
    }
    start(buffers, poolsize == 0 ? blksize : poolsize);
  }
  ~built_index() {
    if (started_) cbexit();
  }
  built_index(const built_index&) = delete;
  built_index& operator=(const built_index&) = delete;

  cb_handle* h() const { return h_; }
  cb_index* x() const { return h_->index; }
  const std::string& path() const { return path_; }
  int depth() const { return depth_; }
  cb_handle* another() { return cbopen(path_.c_str(), nullptr); }

  // Closes every handle (writing the file) and opens one fresh handle on it.
  void reopen() {
    while (cb_handles != nullptr) ASSERT_EQ(cbclose(cb_handles), 1);
    h_ = cbopen(path_.c_str(), nullptr);
    ASSERT_NE(h_, nullptr);
  }

 private:
  void start(int16_t buffers, int16_t poolsize) {
    ASSERT_EQ(cbinit(buffers, poolsize), 1);
    started_ = true;
    h_ = cbopen(path_.c_str(), nullptr);
    ASSERT_NE(h_, nullptr) << "cbopen: error " << cb_error << " context " << cb_context;
  }

  TempDir dir_;
  std::string path_;
  int depth_ = -1;
  bool started_ = false;
  cb_handle* h_ = nullptr;
};

// Every buffer the pool holds clean for the file holds the file's bytes (a new block whose
// first write failed holds zeros the file does not reach yet): a block changed and given back
// as unchanged would be dropped unwritten or read over by the next change.
inline std::string clean_buffers_hold_the_file(const cb_index* x) {
  const cb_blockfile* f = x->blockfile;
  std::vector<uint8_t> disk(static_cast<size_t>(f->blksize));
  for (const cb_buffer* b = cb_pool_ptr->lru; b != nullptr; b = b->newer) {
    if (b->fd != f->fd || b->dirty != 0) continue;
    const auto n = static_cast<size_t>(f->blksize);
    if (lru_readblk(f->fd, b->block, f->blksize, disk.data()) != 1) {
      const std::vector<uint8_t> zeros(n, 0);
      if (std::memcmp(b->data, zeros.data(), n) == 0) continue;
      return "block " + std::to_string(b->block) + " is clean in the pool but not in the file";
    }
    if (std::memcmp(b->data, disk.data(), n) != 0)
      return "block " + std::to_string(b->block) + " was changed and given back as clean";
  }
  return "";
}

// A change refused with the failure of a change before (error, context), as the entered function.
inline bool refused_with(int16_t result, int16_t error, int16_t context, int16_t function) {
  return result == -1 && cb_error == error && cb_context == context && cb_function == function;
}
