// The failed state of an index file. A change (an insertion or a deletion) that fails part-way,
// at a block it cannot read or write after it changed another, leaves the tree half-changed, and
// nothing is undone. The file's index record then keeps that failure: every later change, flush
// and close of the file, through any of its handles, is refused with it, so that no control
// record is ever written over that tree (cbclose.cc). Reads go on. A failure that left the tree
// as it was is not kept: a refusal (a missing pair, a duplicate, an empty tree), damage found on
// the way down, or a block that could not be read before anything changed.
#include "index/cb_internal.h"

int16_t cb_refuse_failed(const cb_index* x) {
  return x->failed ? cb_fail(x->failed_error, x->failed_context) : 1;
}

cb_change cb_change_begin(const cb_index* x) {
  cb_change c;
  c.changed_blocks = x->changed_blocks;
  c.root = x->root;
  c.lastblk = x->lastblk;
  c.firstleaf = x->firstleaf;
  c.lastleaf = x->lastleaf;
  c.freelist = x->freelist;
  c.depth = x->depth;
  return c;
}

// Anything changed shows as a block given back changed or made new, or as a moved control field.
int16_t cb_change_end(cb_index* x, const cb_change& before, int16_t r) {
  if (r != -1) return r;
  const bool untouched = x->changed_blocks == before.changed_blocks && x->root == before.root &&
                         x->lastblk == before.lastblk && x->firstleaf == before.firstleaf &&
                         x->lastleaf == before.lastleaf && x->freelist == before.freelist &&
                         x->depth == before.depth;
  if (untouched) return r;
  x->failed = true;
  x->failed_error = cb_error;
  x->failed_context = cb_context;
  return r;
}
