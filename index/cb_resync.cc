// Parent re-synchronisation and root growth: after a child level split or shifted, a branch gets
// a fresh separator for every child that lacks one, walking the child level's right links from
// the child before the descent position to the next child it still names. At the top, a root
// level of more than one node gets a new root above it.
#include <cstring>

#include "index/cb_internal.h"

namespace {

// The longest key any index of this library can hold is shorter than the largest block.
constexpr int32_t CB_KEYBUF = 32767;

}  // namespace

int16_t cb_resync(cb_handle* h, int32_t b, int16_t d, int32_t parent, int16_t ppos) {
  cb_index* x = h->index;
  int16_t result = CB_INS_PLACED;
  cb_pin n = cb_getnode(h, b, CBC_RESYNC, false);
  if (!n) return -1;
  int16_t i = d - 1 < -1 ? int16_t{-1} : static_cast<int16_t>(d - 1);
  if (cb_is_leaf(n.data) || i >= cb_node_count(n.data)) return cb_fail(CB_ERR_CORRUPT, CBC_RESYNC);

  // The first child to visit: the right neighbour of the child before the descent position,
  // or the one after it when the descent child still has its separator.
  cb_pin xn = cb_getnode(h, cb_child_at(n.data, i), CBC_RESYNC, false);
  if (!xn) return -1;
  int32_t c = cb_node_right(xn.data);
  i = static_cast<int16_t>(i + 1);
  if (i < cb_node_count(n.data) && cb_ent_child(n.data, i) == c) {
    xn.drop();
    xn = cb_getnode(h, c, CBC_RESYNC, false);
    if (!xn) return -1;
    c = cb_node_right(xn.data);
    i = static_cast<int16_t>(i + 1);
  }
  if (xn.release(CBC_RESYNC) != 1) return -1;

  // The walk ends at the next child N names, else at the first child of N's right neighbour.
  int32_t stop = 0;
  if (i < cb_node_count(n.data)) {
    stop = cb_ent_child(n.data, i);
  } else if (cb_node_right(n.data) != 0) {
    if (cb_lowpath(h, cb_node_right(n.data), &stop) != 1) {
      cb_context = CBC_RESYNC;
      return -1;
    }
  }

  // A sound level reaches the stop child within lastblk steps.
  for (int32_t steps = 0; c != stop; ++steps) {
    if (c == 0 || steps > x->control.lastblk) return cb_fail(CB_ERR_CORRUPT, CBC_RESYNC);
    int16_t p = 0;
    int16_t r = cb_addsep(h, b, n.data, c, parent, ppos, &p);
    if (r == -1) return -1;
    if (cb_lacks_sep(r)) {
      if (p >= cb_node_count(n.data)) {
        // The separator went on to N's right neighbour; so do the ones after it.
        b = cb_node_right(n.data);
        n.drop();
        n = cb_getnode(h, b, CBC_RESYNC, false);
        if (!n) return -1;
      }
      result = r;
    }
    if (cb_rightsib(h, c, &c) != 1) return -1;
  }
  if (n.release(CBC_RESYNC) != 1) return -1;
  return result;
}

int16_t cb_addsep(cb_handle* h, int32_t b, uint8_t* n, int32_t c, int32_t parent, int16_t ppos,
                  int16_t* p) {
  // The separator's key is copied out and its leaf let go before the insertion, which may need
  // every buffer of the smallest pool.
  char key[CB_KEYBUF];
  cb_pin leaf;
  cb_entry sep;
  if (cb_lowpair(h, c, CBC_RESYNC, &leaf, &sep) != 1) return -1;
  std::memcpy(key, sep.key, static_cast<size_t>(sep.keylen));
  sep.key = key;
  if (leaf.release(CBC_RESYNC) != 1) return -1;
  int16_t r = cb_insnode(h, &sep, b, parent, ppos);
  if (r != -1) cb_search(h, &sep, n, p);
  return r;
}

int16_t cb_growroot(cb_handle* h) {
  cb_index* x = h->index;
  for (;;) {
    int32_t old = x->control.root;
    if (cb_newroot(h) == -1) return -1;
    int32_t c = 0;
    if (cb_rightsib(h, old, &c) != 1) {
      cb_context = CBC_NEWROOT;
      return -1;
    }
    // The node that receives the separators, pinned for the position search of cb_addsep; it
    // moves right when a split put a node to its right.
    int32_t pb = x->control.root;
    cb_pin pn = cb_getnode(h, pb, CBC_NEWROOT, false);
    if (!pn) return -1;
    for (int32_t steps = 0; c != 0; ++steps) {
      if (steps > x->control.lastblk) return cb_fail(CB_ERR_CORRUPT, CBC_NEWROOT);
      int16_t p = 0;
      int16_t r = cb_addsep(h, pb, pn.data, c, 0, 0, &p);
      if (r == -1) {
        cb_context = CBC_NEWROOT;
        return -1;
      }
      // A root level has no parent to shift into: a split is all that can come back.
      if (r == CB_INS_SPLIT) {
        int32_t next = cb_node_right(pn.data);
        if (pn.release(CBC_NEWROOT) != 1) return -1;
        pb = next;
        pn = cb_getnode(h, pb, CBC_NEWROOT, false);
        if (!pn) return -1;
      }
      if (cb_rightsib(h, c, &c) != 1) {
        cb_context = CBC_NEWROOT;
        return -1;
      }
    }
    if (pn.release(CBC_NEWROOT) != 1) return -1;
    if (pb == x->control.root) return 1;
  }
}

int16_t cb_newroot(cb_handle* h) {
  cb_index* x = h->index;
  int32_t block = 0;
  cb_pin node = cb_getblock(h, &block);
  if (!node) {
    cb_context = CBC_NEWROOT;
    return -1;
  }
  node.change();
  cb_initbranch(node.data, x->control.root, 0, 0, static_cast<uint16_t>(x->control.blksize));
  cb_set_count(node.data, 0);
  if (node.put(0, CBC_NEWROOT) != 1) return -1;
  x->control.root = block;
  x->control.depth = static_cast<int16_t>(x->control.depth + 1);
  return 1;
}
