// Tree-path steps of deletion and insertion: follow a low path down to its leaf and its first
// pair, put an entry in front of a branch's low path, route a pair through a branch, compare a
// pair with the first pair under a low path, read or patch one header field, lay down a fresh
// header. Every step but cb_lowpair gives back every block it pins before it returns.
#include "index/cb_internal.h"

namespace {

// Pins a block for one field, reads it with get_field, gives it back.
template <typename T, typename F>
int16_t read_field(cb_handle* h, int32_t block, int16_t context, T* out, F get_field) {
  cb_pin n = cb_getnode(h, block, context, true);
  if (!n) return -1;
  *out = get_field(n.data);
  return n.release(context);
}

}  // namespace

int16_t cb_lowleaf(cb_handle* h, int32_t block, int32_t* leaf) {
  const cb_index* x = h->index;
  // A path from any node down to a leaf reads at most depth blocks, never more than the file has.
  const int32_t limit = x->control.depth < 1 ? 1 : x->control.depth;
  int32_t reads = 0;
  for (;;) {
    *leaf = block;
    if (++reads > limit || reads > x->control.lastblk) return cb_fail(CB_ERR_CORRUPT, CBC_LOWLEAF);
    cb_pin n = cb_getnode(h, block, CBC_LOWLEAF, false);
    if (!n) return -1;
    const int32_t next = cb_node_lowpath(n.data);
    // A branch without a low path has nothing to follow; an empty leaf has no first pair.
    const bool dead_end = cb_node_count(n.data) < (next == CB_LEAF_LOWPATH ? 1 : 0);
    if (n.release(CBC_LOWLEAF) != 1) return -1;
    if (dead_end) return cb_fail(CB_ERR_CORRUPT, CBC_LOWLEAF);
    if (next == CB_LEAF_LOWPATH) return 1;
    block = next;
  }
}

int16_t cb_lowpair(cb_handle* h, int32_t lowpath, int16_t context, cb_pin* leaf, cb_entry* pair) {
  int32_t block = 0;
  if (cb_lowleaf(h, lowpath, &block) != 1) return -1;
  *leaf = cb_getnode(h, block, context, false);
  if (!*leaf) return -1;
  // cb_lowleaf saw a leaf with a pair there a moment ago; this pin is checked for itself.
  if (!cb_is_leaf(leaf->data) || cb_node_count(leaf->data) < 1) {
    leaf->drop();
    return cb_fail(CB_ERR_CORRUPT, context);
  }
  *pair = cb_entry_of(leaf->data, 0, 1);
  pair->child = lowpath;
  return 1;
}

int16_t cb_entry_insert(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos) {
  if (cb_is_leaf(node) || pos != -1) return cb_entry_place(h, e, node, pos, 0);
  if (cb_node_count(node) == -1) {
    cb_set_lowpath(node, e->child);
    cb_set_count(node, 0);
    return 1;
  }
  // The old low path becomes entry 0, named by the first pair below it, and e's child the new
  // low path.
  // The leaf only lends its first key: once the node has changed, nothing may fail.
  cb_pin leaf;
  cb_entry low;
  if (cb_lowpair(h, cb_node_lowpath(node), CBC_INSERT, &leaf, &low) != 1) return -1;
  return cb_entry_place(h, &low, node, 0, e->child);
}

int32_t cb_subtree(cb_handle* h, const cb_entry* e, int32_t block, int16_t* pos) {
  cb_pin n = cb_getnode(h, block, CBC_SUBTREE, false);
  if (!n) return -1;
  return cb_subtree_in(h, e, &n, pos);
}

int32_t cb_subtree_in(cb_handle* h, const cb_entry* e, cb_pin* branch, int16_t* pos) {
  cb_index* x = h->index;
  const uint8_t* n = branch->data;
  if (cb_is_leaf(n) || cb_node_count(n) < 0) {
    branch->drop();
    return cb_fail(CB_ERR_CORRUPT, CBC_SUBTREE);
  }
  int16_t found = 0;
  const int16_t r = cb_search(h, e, n, &found);
  const int16_t chosen = r == 0 ? found : static_cast<int16_t>(found - 1);
  const int32_t child = cb_child_at(n, chosen);
  *pos = chosen;
  if (branch->release(CBC_SUBTREE) != 1) return -1;
  if (!cb_block_inrange(x, child)) return cb_fail(CB_ERR_CORRUPT, CBC_SUBTREE);
  return child;
}

int16_t cb_lowcompare(cb_handle* h, const cb_entry* e, const uint8_t* branch, int16_t* cmp) {
  // A branch that has no low path yet has nothing below it: every pair goes in front.
  if (cb_node_count(branch) == -1) {
    *cmp = -1;
    return 1;
  }
  cb_pin leaf;
  cb_entry low;
  if (cb_lowpair(h, cb_node_lowpath(branch), CBC_LOWLEAF, &leaf, &low) != 1) return -1;
  *cmp = cb_paircmp(h, e->key, e->keylen, e->item, low.key, low.keylen, low.item);
  return leaf.release(CBC_LOWLEAF);
}

int16_t cb_lowpath(cb_handle* h, int32_t block, int32_t* out) {
  return read_field(h, block, CBC_LOWPATH, out, cb_node_lowpath);
}

int16_t cb_rightsib(cb_handle* h, int32_t block, int32_t* out) {
  return read_field(h, block, CBC_RIGHTSIB, out, cb_node_right);
}

int16_t cb_leftsib(cb_handle* h, int32_t block, int32_t* out) {
  return read_field(h, block, CBC_LEFTSIB, out, cb_node_left);
}

int16_t cb_keycount(cb_handle* h, int32_t block, int16_t* out) {
  return read_field(h, block, CBC_KEYCOUNT, out, cb_node_count);
}

int16_t cb_fixright(cb_handle* h, int32_t block, int32_t value) {
  cb_pin n = cb_getnode(h, block, CBC_FIXRIGHT, true);
  if (!n) return -1;
  n.change();
  cb_set_right(n.data, value);
  return n.put(0, CBC_FIXRIGHT);
}

// Unlike cb_fixright, a failed put is reported as error 6, not 8: the record this step has always
// left, kept as callers have always been given it.
int16_t cb_fixleft(cb_handle* h, int32_t block, int32_t value) {
  cb_pin n = cb_getnode(h, block, CBC_FIXLEFT, true);
  if (!n) return -1;
  n.change();
  cb_set_left(n.data, value);
  if (n.put(0, CBC_FIXLEFT) != 1) return cb_fail(CB_ERR_GET, CBC_FIXLEFT);
  return 1;
}

void cb_initbranch(uint8_t* node, int32_t lowpath, int32_t left, int32_t right, uint16_t keystart) {
  cb_set_lowpath(node, lowpath);
  cb_set_left(node, left);
  cb_set_right(node, right);
  cb_set_count(node, -1);
  cb_set_keystart(node, keystart);
}

void cb_initleaf(uint8_t* node, int32_t left, int32_t right, uint16_t keystart) {
  cb_set_lowpath(node, -1);
  cb_set_left(node, left);
  cb_set_right(node, right);
  cb_set_count(node, 0);
  cb_set_keystart(node, keystart);
}
