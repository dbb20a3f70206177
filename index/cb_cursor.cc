// The cursor of a handle: a leaf block and an entry index, walked along the leaves' right links
// in pair order. The walk reads no branch, except to move a path the handle holds
// (cb_curpath.cc) along with it into the next leaf. Crossing into a right sibling checks that the
// sibling is a leaf with entries, linked back to the leaf just left: on a sound file that always
// holds, and on a damaged one it stops every loop in the right links. Also the fix-up that keeps
// the cursors and marks of every handle on their pairs when a change to the tree moves them.
#include <cstring>

#include "index/cb_internal.h"

namespace {

int16_t valid(cb_handle* h) {
  if (!cb_handle_valid(h)) return -1;
  if (!cb_index_valid(h->index)) return -1;
  return 1;
}

// Pins the cursor's leaf and checks the cursor's entry in it; null with the record set otherwise.
uint8_t* cursor_leaf(cb_handle* h, int16_t context) {
  uint8_t* leaf = cb_getnode(h, h->cur_block, context, false);
  if (leaf == nullptr) return nullptr;
  int16_t error = CB_ERR_NONE;
  if (!cb_is_leaf(leaf)) {
    error = CB_ERR_CORRUPT;
  } else if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(leaf)) {
    error = CB_ERR_CURSOR;
  }
  if (error != CB_ERR_NONE) {
    lru_release(h->index->blockfile, leaf);
    cb_fail(error, context);
    return nullptr;
  }
  return leaf;
}

void past_end(cb_handle* h) {
  h->cur_state = CB_CURSOR_END;
  h->cur_block = -1;
  h->cur_entry = -1;
}

}  // namespace

int16_t cb_firstkey(cb_handle* h) {
  if (h->index->root == 0) {
    past_end(h);
    return CB_CURSOR_END;
  }
  h->cur_state = 1;
  h->cur_block = h->index->firstleaf;
  h->cur_entry = 0;
  return 1;
}

int16_t cb_nextkey(cb_handle* h, uint8_t** still) {
  if (h->cur_state == CB_CURSOR_END) return CB_CURSOR_END;
  if (h->cur_state == CB_CURSOR_UNSET) return cb_firstkey(h);
  cb_index* x = h->index;
  uint8_t* leaf = cb_getnode(h, h->cur_block, CBC_NEXTKEY, false);
  if (leaf == nullptr) return -1;
  if (!cb_is_leaf(leaf)) {
    lru_release(x->blockfile, leaf);
    return cb_fail(CB_ERR_CORRUPT, CBC_NEXTKEY);
  }
  const bool last = cb_node_count(leaf) - h->cur_entry == 1;
  const int32_t right = cb_node_right(leaf);
  if (!last) {
    h->cur_entry = static_cast<int16_t>(h->cur_entry + 1);
    if (still != nullptr) {
      *still = leaf;
    } else {
      lru_release(x->blockfile, leaf);
    }
    return 1;
  }
  lru_release(x->blockfile, leaf);
  if (right == 0) {
    past_end(h);
    return CB_CURSOR_END;
  }
  // The first leaf has no left sibling, so no right link may lead back to it.
  uint8_t* sib = nullptr;
  if (right != h->cur_block && right != x->firstleaf) {
    sib = cb_getnode(h, right, CBC_NEXTKEY, false);
    if (sib == nullptr) return -1;
  }
  const bool linked = sib != nullptr && cb_is_leaf(sib) && cb_node_count(sib) > 0 &&
                      cb_node_left(sib) == h->cur_block;
  if (sib != nullptr) lru_release(x->blockfile, sib);
  if (!linked) return cb_fail(CB_ERR_CORRUPT, CBC_NEXTKEY);
  const int32_t from = h->cur_block;
  h->cur_block = right;
  h->cur_entry = 0;
  if (h->path_depth != 0) cb_path_follow(h, from);
  return 1;
}

namespace {

// The item under the cursor, read from its leaf, which the caller has pinned; gives it back.
int16_t cb_getitem_in(cb_handle* h, uint8_t* leaf, int32_t* item) {
  if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(leaf)) {
    lru_release(h->index->blockfile, leaf);
    return cb_fail(CB_ERR_CURSOR, CBC_GETITEM);
  }
  *item = cb_ent_item(leaf, h->cur_entry);
  if (lru_release(h->index->blockfile, leaf) != 1) return cb_fail(CB_ERR_RELEASE, CBC_GETITEM);
  return 1;
}

}  // namespace

int16_t cb_getitem(cb_handle* h, int32_t* item) {
  if (h->cur_state != 1) return h->cur_state;
  uint8_t* leaf = cursor_leaf(h, CBC_GETITEM);
  if (leaf == nullptr) return -1;
  return cb_getitem_in(h, leaf, item);
}

int16_t cbnext(cb_handle* handle, int32_t* item) {
  cb_function = CB_FN_NEXT;
  if (valid(handle) != 1) return -1;
  // A step within the leaf keeps the leaf pinned for the item.
  uint8_t* still = nullptr;
  const int16_t r = cb_nextkey(handle, &still);
  if (r != 1) return r;
  if (still != nullptr && handle->cur_state == 1) return cb_getitem_in(handle, still, item);
  if (still != nullptr) lru_release(handle->index->blockfile, still);
  return cb_getitem(handle, item);
}

// The arguments are checked before the cursor moves, as cbkey checks them.
int16_t cbnextkey(cb_handle* handle, char* key, int16_t room, int16_t* keylen, int32_t* item) {
  cb_function = CB_FN_NEXT;
  if (valid(handle) != 1) return -1;
  if (room < 0 || (key == nullptr && room > 0)) return cb_fail(CB_ERR_CURSOR, CBC_VALIDATE);
  uint8_t* leaf = nullptr;
  const int16_t r = cb_nextkey(handle, &leaf);
  if (r != 1) return r;
  if (leaf == nullptr) leaf = cursor_leaf(handle, CBC_GETITEM);
  if (leaf == nullptr) return -1;
  const int16_t e = handle->cur_entry;
  if (e < 0 || e >= cb_node_count(leaf)) {
    lru_release(handle->index->blockfile, leaf);
    return cb_fail(CB_ERR_CURSOR, CBC_GETITEM);
  }
  const int16_t len = cb_ent_keylen(leaf, e);
  const int16_t n = len < room ? len : room;
  if (n > 0) std::memcpy(key, cb_ent_key(leaf, e), static_cast<size_t>(n));
  if (len < room) key[len] = 0;
  if (keylen != nullptr) *keylen = len;
  if (item != nullptr) *item = cb_ent_item(leaf, e);
  if (lru_release(handle->index->blockfile, leaf) != 1) return cb_fail(CB_ERR_RELEASE, CBC_GETITEM);
  return 1;
}

int16_t cbcurr(cb_handle* handle, int32_t* item) {
  cb_function = CB_FN_CURR;
  if (valid(handle) != 1) return -1;
  if (handle->cur_state != 1) return handle->cur_state;
  return cb_getitem(handle, item);
}

// A negative length (or no buffer for a positive one) is refused before the cursor is looked at,
// as a bad argument: error 16, context 10.
int16_t cbkey(cb_handle* handle, char* buffer, int16_t length) {
  cb_function = CB_FN_KEY;
  if (valid(handle) != 1) return -1;
  if (length < 0 || (buffer == nullptr && length > 0)) return cb_fail(CB_ERR_CURSOR, CBC_VALIDATE);
  if (handle->cur_state != 1) return handle->cur_state;
  uint8_t* leaf = cursor_leaf(handle, CBC_CURLEAF);
  if (leaf == nullptr) return -1;
  const int16_t keylen = cb_ent_keylen(leaf, handle->cur_entry);
  const int16_t n = keylen < length ? keylen : length;
  if (n > 0) std::memcpy(buffer, cb_ent_key(leaf, handle->cur_entry), static_cast<size_t>(n));
  if (keylen < length) buffer[keylen] = 0;
  if (lru_release(handle->index->blockfile, leaf) != 1) return cb_fail(CB_ERR_RELEASE, CBC_CURLEAF);
  return 1;
}

int16_t cbkeylen(cb_handle* handle, int16_t* length) {
  cb_function = CB_FN_KEYLEN;
  if (valid(handle) != 1) return -1;
  if (handle->cur_state != 1) return handle->cur_state;
  uint8_t* leaf = cursor_leaf(handle, CBC_CURLEAF);
  if (leaf == nullptr) return -1;
  *length = cb_ent_keylen(leaf, handle->cur_entry);
  lru_release(handle->index->blockfile, leaf);
  return 1;
}

void cb_move_positions(const cb_handle* h, int32_t from, int16_t first, int32_t to, int16_t delta) {
  cb_fix_positions(h, [=](int16_t&, int32_t& block, int16_t& entry) {
    if (block != from || entry < first) return;
    block = to;
    entry = static_cast<int16_t>(entry + delta);
  });
}
