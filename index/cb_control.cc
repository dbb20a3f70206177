// The control record, the first 26 bytes of block 0 (drawn in index/cbformat.h): read, checked
// and written back through the block cache.
//
// The file holds it only after a flush; while the file is open the tree works on the copy in its
// index record (cb_index::control), read and written here whole.
#include <cstring>

#include "index/cb_internal.h"

namespace {

bool block_or_none(int32_t block, int32_t lastblk) {
  return block == 0 || (block >= 1 && block <= lastblk);
}

// The fields of block 0 make sense for a file of block size filesize: every block number the
// tree follows from them lies inside the allocated blocks.
bool control_sane(const cb_control& c, int16_t filesize) {
  if (c.blksize != filesize || c.lastblk < 0) return false;
  if ((int64_t{c.lastblk} + 1) * int64_t{c.blksize} > INT32_MAX) return false;
  if (!block_or_none(c.root, c.lastblk) || !block_or_none(c.firstleaf, c.lastblk) ||
      !block_or_none(c.lastleaf, c.lastblk) || !block_or_none(c.freelist, c.lastblk)) {
    return false;
  }
  if (c.depth < 0 || c.depth > CB_MAX_DEPTH) return false;
  return (c.root == 0) == (c.depth == 0);
}

}  // namespace

// Loads the control fields from block 0 after checking the parity and that the fields are
// usable; a damaged record leaves the index record untouched.
int16_t cb_control_read(cb_index* x) {
  if (!cb_index_valid(x)) {
    cb_context = CBC_READCONTROL;
    return -1;
  }
  cb_pin b(x->blockfile, lru_get(x->blockfile, 0));
  if (!b) return cb_fail(CB_ERR_GET, CBC_READCONTROL);
  if (cb_control_parity(b.data) != le_get16(b.data + CB_CTL_PARITY)) {
    return cb_fail(CB_ERR_PARITY, CBC_READCONTROL);
  }
  const cb_control c = cb_control_get(b.data);
  if (!control_sane(c, x->blockfile->blksize)) return cb_fail(CB_ERR_CORRUPT, CBC_READCONTROL);
  x->control = c;
  return b.release(CBC_READCONTROL);
}

// Writes the record's control fields with a fresh parity into block 0, through to the file at
// once; bytes from 26 on stay as they are.
int16_t cb_control_write(cb_index* x) {
  if (!cb_index_valid(x)) {
    cb_context = CBC_WRITECONTROL;
    return -1;
  }
  cb_pin b(x->blockfile, lru_get(x->blockfile, 0));
  if (!b) return cb_fail(CB_ERR_GET, CBC_WRITECONTROL);
  uint8_t rec[CB_CONTROL_SIZE];
  cb_control_put(rec, x->control);
  // A file opened to be read only has nothing to write while its record is unchanged.
  if (!x->blockfile->writable && std::memcmp(rec, b.data, sizeof rec) == 0) {
    return b.release(CBC_WRITECONTROL);
  }
  b.change();
  std::memcpy(b.data, rec, sizeof rec);
  return b.put(1, CBC_WRITECONTROL);
}
