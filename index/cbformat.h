// The on-disk layout of an index file: the offsets, sizes and limits of the control record and
// of the node blocks, and the control record's parity. The library and every tool that reads
// index bytes take the layout from here; every integer is little-endian (platform/endian.h).
//
// Block 0 starts with the control record, 26 bytes:
//
//    0  int16   blksize    block size of the file
//    2  int32   root       root node; 0 while the tree has no entries
//    6  int32   lastblk    highest block allocated so far
//   10  int32   firstleaf  leftmost leaf
//   14  int32   lastleaf   rightmost leaf
//   18  int32   freelist   first free block; 0 none
//   22  int16   depth      levels of the tree; 0 no node
//   24  uint16  parity     XOR of the twelve 16-bit words at 0..22
//   26  ...                rest of the block, never interpreted, written back as read
//
// Every other block, 1 to lastblk, is a node or a free block of blksize bytes:
//
//   0               16                  16 + count*esize         keystart              blksize
//   +---------------+-------------------+------------------------+---------------------+
//   | header        | entry 0 .. n-1    |   free (zero bytes)    | text 0 | text 1 ... |
//   +---------------+-------------------+------------------------+---------------------+
//
//   header   0 int32  lowpath   -1 leaf; 0 free block; otherwise a branch and its low-path child
//            4 int32  left      left sibling on the same level (0 none); free block: next free
//            8 int32  right     right sibling (0 none)
//           12 int16  count     entries; a branch has -1 while it has no low-path child
//           14 uint16 keystart  first byte of the key area (blksize when empty)
//   entry    0 uint16 keyoff    offset of the key text in the block
//            2 int16  keylen    key length; texts are not terminated
//            4 int32  item
//            8 int32  child     branch only: the child holding pairs from this pair up to the next
//
// Texts lie back to back in entry order, the last one ending at the last byte of the block.
// Adjacent entries with equal keys share one text (same keyoff and keylen); an empty key stores
// nothing and has the offset of the text after it.
#pragma once

#include <cstdint>

#include "platform/endian.h"

// ---- Control record (block 0).
constexpr int16_t CB_CTL_BLKSIZE = 0;
constexpr int16_t CB_CTL_ROOT = 2;
constexpr int16_t CB_CTL_LASTBLK = 6;
constexpr int16_t CB_CTL_FIRSTLEAF = 10;
constexpr int16_t CB_CTL_LASTLEAF = 14;
constexpr int16_t CB_CTL_FREELIST = 18;
constexpr int16_t CB_CTL_DEPTH = 22;
constexpr int16_t CB_CTL_PARITY = 24;
constexpr int16_t CB_CONTROL_SIZE = 26;
// 16-bit words the parity covers: offsets 0 to 22.
constexpr int16_t CB_PARITY_WORDS = CB_CTL_PARITY / 2;

// ---- Node blocks.
constexpr int16_t CB_NODE_LOWPATH = 0;
constexpr int16_t CB_NODE_LEFT = 4;
constexpr int16_t CB_NODE_RIGHT = 8;
constexpr int16_t CB_NODE_COUNT = 12;
constexpr int16_t CB_NODE_KEYSTART = 14;
constexpr int16_t CB_HEADER_SIZE = 16;
// The low path of a leaf; a free block has 0.
constexpr int32_t CB_LEAF_LOWPATH = -1;

constexpr int16_t CB_ENT_KEYOFF = 0;
constexpr int16_t CB_ENT_KEYLEN = 2;
constexpr int16_t CB_ENT_ITEM = 4;
constexpr int16_t CB_ENT_CHILD = 8;
constexpr int16_t CB_LEAF_ENTRY = 8;
constexpr int16_t CB_BRANCH_ENTRY = 12;

// The bytes of a block a key may not use: the header and room for the low-path separator of a
// branch. A key is at most blksize - CB_KEY_OVERHEAD bytes long.
constexpr int16_t CB_KEY_OVERHEAD = CB_HEADER_SIZE + CB_BRANCH_ENTRY;
// The smallest block size a tree is made with: a node then holds keys of up to 4 bytes.
constexpr int16_t CB_MIN_BLKSIZE = CB_KEY_OVERHEAD + 4;
// The largest block size: the control record holds it in 16 signed bits.
constexpr int16_t CB_MAX_BLKSIZE = INT16_MAX;
// The block size tollack reads, and the one the tools make an index with unless told otherwise.
constexpr int16_t CB_STD_BLKSIZE = 512;
// The bytes at the start of a file that hold its block size, read before anything else.
constexpr int16_t CB_BLKSIZE_HEAD = CB_CTL_BLKSIZE + 2;
// The block size those bytes hold, as an unsigned 16-bit number.
inline int32_t cb_blksize_get(const uint8_t* head) {
  return le_get16(head + CB_CTL_BLKSIZE);
}
// Deeper than any tree a 16-bit block size and 32-bit block numbers can hold; a control record
// that claims more levels is refused.
constexpr int16_t CB_MAX_DEPTH = 64;

// XOR of count 16-bit words from words (none for a count below 1).
inline uint16_t cb_parity(const uint8_t* words, int16_t count) {
  uint16_t p = 0;
  for (int16_t i = 0; i < count; ++i) p = static_cast<uint16_t>(p ^ le_get16(words + 2 * i));
  return p;
}

// The parity a control record must carry at CB_CTL_PARITY.
inline uint16_t cb_control_parity(const uint8_t* rec) {
  return cb_parity(rec, CB_PARITY_WORDS);
}

// The control record's fields as stored.
struct cb_control {
  int16_t blksize;
  int32_t root;
  int32_t lastblk;
  int32_t firstleaf;
  int32_t lastleaf;
  int32_t freelist;
  int16_t depth;
};

inline cb_control cb_control_get(const uint8_t* rec) {
  cb_control c;
  c.blksize = le_get16s(rec + CB_CTL_BLKSIZE);
  c.root = le_get32s(rec + CB_CTL_ROOT);
  c.lastblk = le_get32s(rec + CB_CTL_LASTBLK);
  c.firstleaf = le_get32s(rec + CB_CTL_FIRSTLEAF);
  c.lastleaf = le_get32s(rec + CB_CTL_LASTLEAF);
  c.freelist = le_get32s(rec + CB_CTL_FREELIST);
  c.depth = le_get16s(rec + CB_CTL_DEPTH);
  return c;
}

// Writes the 26 bytes of the record with its parity.
inline void cb_control_put(uint8_t* rec, const cb_control& c) {
  le_put16(rec + CB_CTL_BLKSIZE, static_cast<uint16_t>(c.blksize));
  le_put32(rec + CB_CTL_ROOT, static_cast<uint32_t>(c.root));
  le_put32(rec + CB_CTL_LASTBLK, static_cast<uint32_t>(c.lastblk));
  le_put32(rec + CB_CTL_FIRSTLEAF, static_cast<uint32_t>(c.firstleaf));
  le_put32(rec + CB_CTL_LASTLEAF, static_cast<uint32_t>(c.lastleaf));
  le_put32(rec + CB_CTL_FREELIST, static_cast<uint32_t>(c.freelist));
  le_put16(rec + CB_CTL_DEPTH, static_cast<uint16_t>(c.depth));
  le_put16(rec + CB_CTL_PARITY, cb_control_parity(rec));
}
