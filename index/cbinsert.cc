// Key insertion: the public entry, the descent from the root to the receiving leaf, the placing
// of one entry in one node (pairs in leaves, separators in branches), and block allocation.
//
// Result codes (CB_INS_... in index/cb_internal.h) travel back up the descent: placed, split (the
// node's new right sibling has no separator yet), shifted (entries went to a sibling under the
// same parent, whose separator was removed there), shifted and placed, or -1 for failure. A
// branch that receives any but placed re-synchronises with its children; at the top the tree
// grows a new root.
#include <climits>

#include "index/cb_internal.h"

namespace {

// The descent through branch b; levels is the number of branch levels from b down, so that a
// damaged file whose children loop back up ends with error 20 instead of endless recursion.
int16_t cb_inslevel_at(cb_handle* h, const cb_entry* e, int32_t b, int32_t parent, int16_t ppos,
                       int16_t levels) {
  if (levels <= 0) return cb_fail(CB_ERR_CORRUPT, CBC_INSERT);
  int16_t pos = 0;
  int32_t c = cb_subtree(h, e, b, &pos);
  if (c == -1) return -1;
  int32_t lowpath = 0;
  if (cb_lowpath(h, c, &lowpath) != 1) return -1;
  int16_t r;
  if (lowpath == CB_LEAF_LOWPATH) {
    r = cb_insnode(h, e, c, b, pos);
  } else if (lowpath == 0) {
    return cb_fail(CB_ERR_CORRUPT, CBC_INSERT);
  } else {
    r = cb_inslevel_at(h, e, c, b, pos, static_cast<int16_t>(levels - 1));
  }
  if (cb_lacks_sep(r)) return cb_resync(h, b, pos, parent, ppos);
  return r;
}

}  // namespace

int16_t cbinsert(cb_handle* h, const char* key, int16_t keylen, int32_t item, int16_t dups) {
  cb_function = CB_FN_INSERT;
  if (cb_handle_valid(h) != 1) return -1;
  if (cb_index_valid(h->index) != 1) return -1;
  if (cb_refuse_failed(h->index) != 1) return -1;
  if (cb_keyfits(keylen) != 1) return -1;
  // Refused like an overlong key, with the failure record untouched: a negative length, a key
  // that a node of this file (whose blocks may be smaller than the pool's) cannot hold.
  if (keylen < 0 || keylen > h->index->control.blksize - CB_KEY_OVERHEAD) return -1;
  if (key == nullptr && keylen > 0) return -1;
  cb_entry e;
  e.key = key ? key : "";
  e.keylen = keylen;
  e.item = item;
  e.dups = dups;
  e.child = 0;
  const cb_change before = cb_change_begin(h->index);
  const int16_t r = h->index->control.root == 0 ? cb_firstnode(h, &e) : cb_instree(h, &e);
  return cb_change_end(h->index, before, r);
}

// Asks the public cbbufsize rather than reading cb_block_size, for its one side effect: it sets
// cb_function, so that every key cbinsert refuses by its length leaves cbbufsize named there
// with the rest of the record untouched, as it always has.
int16_t cb_keyfits(int16_t keylen) {
  int16_t size = cbbufsize();
  return static_cast<int16_t>(size - CB_KEY_OVERHEAD) >= keylen ? 1 : 0;
}

int16_t cb_firstnode(cb_handle* h, const cb_entry* e) {
  cb_index* x = h->index;
  int32_t block = 0;
  cb_pin node = cb_getblock(h, &block);
  if (!node) {
    cb_context = CBC_FIRSTNODE;
    return -1;
  }
  node.change();
  cb_initleaf(node.data, 0, 0, static_cast<uint16_t>(x->control.blksize));
  if (node.put(0, CBC_FIRSTNODE) != 1) return -1;
  x->control.root = block;
  x->control.firstleaf = block;
  x->control.lastleaf = block;
  x->control.depth = 1;
  return cb_insnode(h, e, block, 0, 0) == CB_INS_PLACED ? 1 : -1;
}

int16_t cb_instree(cb_handle* h, const cb_entry* e) {
  cb_index* x = h->index;
  int32_t lowpath = 0;
  if (cb_lowpath(h, x->control.root, &lowpath) != 1) return -1;
  int16_t r;
  if (lowpath == CB_LEAF_LOWPATH) {
    r = cb_insnode(h, e, x->control.root, 0, 0);
  } else if (lowpath == 0) {
    return cb_fail(CB_ERR_CORRUPT, CBC_INSERT);
  } else {
    r = cb_inslevel(h, e, x->control.root, 0, 0);
  }
  if (r == -1) return -1;
  if (cb_lacks_sep(r) && cb_growroot(h) == -1) return -1;
  return 1;
}

int16_t cb_inslevel(cb_handle* h, const cb_entry* e, int32_t b, int32_t parent, int16_t ppos) {
  // A root branch has depth - 1 branch levels at most, itself included.
  int16_t levels = static_cast<int16_t>(h->index->control.depth - 1);
  return cb_inslevel_at(h, e, b, parent, ppos, levels);
}

int16_t cb_insnode(cb_handle* h, const cb_entry* e, int32_t b, int32_t parent, int16_t ppos) {
  cb_pin pin = cb_getnode(h, b, CBC_INSERT, false);
  uint8_t* node = pin.data;
  if (!pin) return -1;
  int16_t p = 0;
  if (cb_search(h, e, node, &p) == 0) return cb_fail(CB_ERR_DUP_PAIR, CBC_INSERT);
  bool leaf = cb_is_leaf(node);
  if (!leaf && p == 0) {
    int16_t cmp = 0;
    if (cb_lowcompare(h, e, node, &cmp) != 1) return -1;
    if (cmp == 0) return cb_fail(CB_ERR_DUP_PAIR, CBC_INSERT);
    if (cmp < 0) p = -1;
  }
  if (leaf && cb_isdup(h, e, node, p) == 1) return cb_fail(CB_ERR_DUP_KEY, CBC_INSERT);
  int16_t f = cb_nofit(h, e, node, p);
  if (f == -1) return -1;
  // Placing the entry fails only before the node changes; a repair may fail after it changed.
  if (f == 1) pin.change();
  int16_t r = f == 1 ? cb_overflow(h, e, b, node, p, parent, ppos) : cb_addentry(h, e, b, node, p);
  return pin.put_after(r, CBC_INSERT);
}

int16_t cb_addentry(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p) {
  if (cb_entry_insert(h, e, node, p) == -1) return -1;
  if (!cb_is_leaf(node)) return CB_INS_PLACED;
  // The positions from p on stand one entry further.
  cb_move_positions(h, b, p, b, 1);
  return CB_INS_PLACED;
}

int16_t cb_nofit(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p) {
  bool leaf = cb_is_leaf(node);
  int16_t count = cb_node_count(node);
  if ((leaf && count == 0) || (!leaf && count == -1)) return 0;
  int16_t last = static_cast<int16_t>(count - 1);
  if (!leaf && p == -1) {
    // The entry that takes room is the old low path's separator, not e.
    cb_pin low;
    cb_entry x;
    if (cb_lowpair(h, cb_node_lowpath(node), CBC_INSERT, &low, &x) != 1) return -1;
    int16_t fits = cb_fits(h, &x, node, 0, 0, last);
    if (low.release(CBC_INSERT) != 1) return -1;
    return fits == 1 ? 0 : 1;
  }
  return cb_fits(h, e, node, p, 0, last) == 1 ? 0 : 1;
}

cb_pin cb_getblock(cb_handle* h, int32_t* block) {
  cb_index* x = h->index;
  cb_blockfile* file = x->blockfile;
  cb_context = CBC_GETBLOCK;
  if (x->control.freelist != 0) {
    // The head of the free list comes from the file: it must name a free block of the file.
    int32_t head = x->control.freelist;
    cb_pin node = cb_getnode(h, head, CBC_GETBLOCK, true);
    if (!node) return node;
    if (!cb_is_free(node.data)) {
      node.drop();
      cb_error = CB_ERR_CORRUPT;
      return node;
    }
    *block = head;
    x->control.freelist = cb_node_left(node.data);
    return node;
  }
  // Block offsets are 32-bit byte counts: the file cannot grow past them.
  if (x->control.lastblk < 0 || x->control.lastblk >= INT32_MAX / x->control.blksize - 1) {
    cb_error = CB_ERR_NEW;
    return cb_pin();
  }
  int32_t next = x->control.lastblk + 1;
  // The new block is written out as it is made, then pinned again for the caller.
  cb_pin fresh(file, lru_new(file, next));
  if (!fresh) {
    cb_error = CB_ERR_NEW;
    return fresh;
  }
  fresh.change();
  x->control.lastblk = next;
  *block = next;
  if (fresh.put(1, CBC_GETBLOCK) != 1) return fresh;
  fresh = cb_pin(file, lru_get(file, next));
  if (!fresh) cb_error = CB_ERR_GET;
  return fresh;
}
