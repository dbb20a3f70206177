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

namespace {

bool same_control(const cb_control& a, const cb_control& b) {
  return a.blksize == b.blksize && a.root == b.root && a.lastblk == b.lastblk &&
         a.firstleaf == b.firstleaf && a.lastleaf == b.lastleaf && a.freelist == b.freelist &&
         a.depth == b.depth;
}

}  // namespace

cb_change cb_change_begin(const cb_index* x) {
  cb_change c;
  c.changed_blocks = x->changed_blocks;
  c.control = x->control;
  return c;
}

// Anything changed shows as a block given back changed or made new, or as a moved control field.
int16_t cb_change_end(cb_index* x, const cb_change& before, int16_t r) {
  if (r != -1) return r;
  if (x->changed_blocks == before.changed_blocks && same_control(x->control, before.control))
    return r;
  cb_mark_failed(x);
  return r;
}

void cb_mark_failed(cb_index* x) {
  x->failed = true;
  x->failed_error = cb_error;
  x->failed_context = cb_context;
}
