// Tree-path steps of deletion and insertion: route a pair through a branch, compare a pair with
// the first pair under a low path, read or patch one header field, lay down a fresh header.
// Every step pins at most one block and gives it back before it returns.
#include "index/cb_internal.h"

namespace {

// Pins a block for one field, reads it with get_field, gives it back.
template <typename T, typename F>
int16_t read_field(cb_handle* h, int32_t block, int16_t context, T* out, F get_field) {
  uint8_t* n = cb_getnode(h, block, context, true);
  if (n == nullptr) return -1;
  *out = get_field(n);
  if (lru_release(h->index->blockfile, n) != 1) return cb_fail(CBE_RELEASE, context);
  return 1;
}

}  // namespace

int32_t cb_subtree(cb_handle* h, const cb_entry* e, int32_t block, int16_t* pos) {
  uint8_t* n = cb_getnode(h, block, CBC_SUBTREE, false);
  if (n == nullptr) return -1;
  return cb_subtree_in(h, e, n, pos);
}

int32_t cb_subtree_in(cb_handle* h, const cb_entry* e, uint8_t* n, int16_t* pos) {
  cb_index* x = h->index;
  if (cb_is_leaf(n) || cb_node_count(n) < 0) {
    lru_release(x->blockfile, n);
    return cb_fail(CBE_CORRUPT, CBC_SUBTREE);
  }
  int16_t found = 0;
  const int16_t r = cb_search(h, e, n, &found);
  const int16_t chosen = r == 0 ? found : static_cast<int16_t>(found - 1);
  const int32_t child = cb_child_at(n, chosen);
  *pos = chosen;
  if (lru_release(x->blockfile, n) != 1) return cb_fail(CBE_RELEASE, CBC_SUBTREE);
  if (!cb_block_inrange(x, child)) return cb_fail(CBE_CORRUPT, CBC_SUBTREE);
  return child;
}

int16_t cb_lowcompare(cb_handle* h, const cb_entry* e, const uint8_t* branch, int16_t* cmp) {
  if (cb_node_count(branch) == -1) {
    *cmp = -1;
    return 1;
  }
  int32_t block = 0;
  if (cb_lowleaf(h, cb_node_lowpath(branch), &block) != 1) return -1;
  uint8_t* leaf = cb_getnode(h, block, CBC_LOWLEAF, false);
  if (leaf == nullptr) return -1;
  *cmp = cb_paircmp(h, e->key, e->keylen, e->item, cb_ent_key(leaf, 0), cb_ent_keylen(leaf, 0),
                    cb_ent_item(leaf, 0));
  if (lru_release(h->index->blockfile, leaf) != 1) return cb_fail(CBE_RELEASE, CBC_LOWLEAF);
  return 1;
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
  uint8_t* n = cb_getnode(h, block, CBC_FIXRIGHT, true);
  if (n == nullptr) return -1;
  cb_set_right(n, value);
  if (lru_put(h->index->blockfile, n, 0) != 1) return cb_fail(CBE_PUT, CBC_FIXRIGHT);
  return 1;
}

// Unlike cb_fixright, a failed put is reported as error 6, not 8.
int16_t cb_fixleft(cb_handle* h, int32_t block, int32_t value) {
  uint8_t* n = cb_getnode(h, block, CBC_FIXLEFT, true);
  if (n == nullptr) return -1;
  cb_set_left(n, value);
  if (lru_put(h->index->blockfile, n, 0) != 1) return cb_fail(CBE_GET, CBC_FIXLEFT);
  return 1;
}

void cb_initbranch(uint8_t* node, int32_t lowpath, int32_t left, int32_t right,
                   uint16_t keystart) {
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
