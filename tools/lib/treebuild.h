// The tree builder for tests and tools: a whole index file from a list of key/item pairs, laid
// down by the library's cbbuild without going through insertion, so that any part of the library
// can be tested on trees of a chosen shape (block size, fill, depth, free blocks, block
// placement). These calls carry the pairs, images and messages as strings and vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/cbformat.h"

struct tb_pair {
  std::string key;  // any bytes, 0 to blksize - CB_KEY_OVERHEAD long
  int32_t item;
};

struct tb_options {
  int16_t blksize = CB_STD_BLKSIZE;
  int fill_percent =
      100;              // fill each node up to this share of its room (bytes), at least one entry
  int max_entries = 0;  // at most this many entries per node (0: no limit) -- forces depth
  int32_t free_blocks = 0;    // extra blocks on the free list
  uint32_t shuffle_seed = 0;  // 0: node blocks in order; otherwise placed in a shuffled order
};

// Lays down a whole, valid index file at path, straight in the block format, from the pairs
// (sorted here by cb_compare on the key, then item; an exact duplicate pair is refused).
// Returns the tree's depth (0 for no pairs), or -1 with a message in *error.
int tb_build(const std::string& path, std::vector<tb_pair> pairs, const tb_options& opt,
             std::string* error);

// The same file's bytes in memory, for a caller that writes them itself.
int tb_image(std::vector<tb_pair> pairs, const tb_options& opt, std::vector<uint8_t>* image,
             std::string* error);
// The bytes of an index holding only a control record (an empty tree): one block.
int tb_empty_image(int16_t blksize, std::vector<uint8_t>* image, std::string* error);

// Writes an index file holding only a control record (an empty tree) of the given block size:
// one block of blksize bytes. Returns 0 (the depth of an empty tree), or -1 with a message.
int tb_empty(const std::string& path, int16_t blksize, std::string* error);
