// The control record, the first 26 bytes of block 0 of every index file (little-endian):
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
// The file holds it only after a flush; while the file is open the index record is the copy
// the tree works on.
#include <cstring>

#include "index/cb_internal.h"

namespace {

// Deeper than any tree a 16-bit block size and 32-bit block numbers can hold.
constexpr int16_t CB_MAX_DEPTH = 64;

void control_encode(const cb_index* x, uint8_t* b) {
  le_put16(b + 0, static_cast<uint16_t>(x->blksize));
  le_put32(b + 2, static_cast<uint32_t>(x->root));
  le_put32(b + 6, static_cast<uint32_t>(x->lastblk));
  le_put32(b + 10, static_cast<uint32_t>(x->firstleaf));
  le_put32(b + 14, static_cast<uint32_t>(x->lastleaf));
  le_put32(b + 18, static_cast<uint32_t>(x->freelist));
  le_put16(b + 22, static_cast<uint16_t>(x->depth));
  le_put16(b + 24, cb_parity(b, 12));
}

bool block_or_none(int32_t block, int32_t lastblk) {
  return block == 0 || (block >= 1 && block <= lastblk);
}

// The fields of block 0 b make sense for a file of block size filesize: every block number the
// tree follows from them lies inside the allocated blocks.
bool control_sane(const uint8_t* b, int16_t filesize) {
  int16_t blksize = le_get16s(b + 0);
  int32_t root = le_get32s(b + 2);
  int32_t lastblk = le_get32s(b + 6);
  int16_t depth = le_get16s(b + 22);
  if (blksize != filesize || lastblk < 0) return false;
  if ((int64_t{lastblk} + 1) * int64_t{blksize} > INT32_MAX) return false;
  if (!block_or_none(root, lastblk) || !block_or_none(le_get32s(b + 10), lastblk) ||
      !block_or_none(le_get32s(b + 14), lastblk) || !block_or_none(le_get32s(b + 18), lastblk)) {
    return false;
  }
  if (depth < 0 || depth > CB_MAX_DEPTH) return false;
  return (root == 0) == (depth == 0);
}

}  // namespace

uint16_t cb_parity(const uint8_t* words, int16_t count) {
  uint16_t p = 0;
  for (int16_t i = 0; i < count; ++i) p = static_cast<uint16_t>(p ^ le_get16(words + 2 * i));
  return p;
}

// Loads the control fields from block 0 after checking the parity and that the fields are
// usable; a damaged record leaves the index record untouched.
int16_t cb_control_read(cb_index* x) {
  if (!cb_index_valid(x)) {
    cb_context = CBC_READCONTROL;
    return -1;
  }
  uint8_t* b = lru_get(x->blockfile, 0);
  if (b == nullptr) return cb_fail(CBE_GET, CBC_READCONTROL);
  if (cb_parity(b, 12) != le_get16(b + 24)) {
    lru_release(x->blockfile, b);
    return cb_fail(CBE_PARITY, CBC_READCONTROL);
  }
  if (!control_sane(b, x->blockfile->blksize)) {
    lru_release(x->blockfile, b);
    return cb_fail(CBE_CORRUPT, CBC_READCONTROL);
  }
  x->blksize = le_get16s(b + 0);
  x->root = le_get32s(b + 2);
  x->lastblk = le_get32s(b + 6);
  x->firstleaf = le_get32s(b + 10);
  x->lastleaf = le_get32s(b + 14);
  x->freelist = le_get32s(b + 18);
  x->depth = le_get16s(b + 22);
  if (lru_release(x->blockfile, b) == -1) return cb_fail(CBE_RELEASE, CBC_READCONTROL);
  return 1;
}

// Writes the record's control fields with a fresh parity into block 0, through to the file at
// once; bytes from 26 on stay as they are.
int16_t cb_control_write(cb_index* x) {
  if (!cb_index_valid(x)) {
    cb_context = CBC_WRITECONTROL;
    return -1;
  }
  uint8_t* b = lru_get(x->blockfile, 0);
  if (b == nullptr) return cb_fail(CBE_GET, CBC_WRITECONTROL);
  uint8_t rec[CB_CONTROL_SIZE];
  control_encode(x, rec);
  // A file opened to be read only has nothing to write while its record is unchanged.
  if (!x->blockfile->writable && std::memcmp(rec, b, sizeof rec) == 0) {
    if (lru_release(x->blockfile, b) == -1) return cb_fail(CBE_RELEASE, CBC_WRITECONTROL);
    return 1;
  }
  control_encode(x, b);
  x->parity = le_get16(b + 24);
  if (lru_put(x->blockfile, b, 1) == -1) return cb_fail(CBE_PUT, CBC_WRITECONTROL);
  return 1;
}

// Gives the record the control fields of an empty tree and writes them as a new block 0.
int16_t cb_control_make(cb_index* x, int16_t blksize) {
  if (!cb_index_valid(x)) {
    cb_context = CBC_MAKECONTROL;
    return -1;
  }
  x->blksize = blksize;
  x->root = 0;
  x->lastblk = 0;
  x->firstleaf = 0;
  x->lastleaf = 0;
  x->freelist = 0;
  x->depth = 0;
  uint8_t rec[CB_CONTROL_SIZE];
  control_encode(x, rec);
  x->parity = le_get16(rec + 24);
  uint8_t* b = lru_new(x->blockfile, 0);
  if (b == nullptr) return cb_fail(CBE_NEW, CBC_MAKECONTROL);
  std::memcpy(b, rec, sizeof rec);
  if (lru_put(x->blockfile, b, 1) == -1) return cb_fail(CBE_PUT, CBC_MAKECONTROL);
  return 1;
}
