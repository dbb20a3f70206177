// The cursor of a handle: a leaf block and an entry index, walked along the leaves' right links
// in pair order. The walk reads no branch, except to move a path the handle holds
// (cb_curpath.cc) along with it into the next leaf. Crossing into a right sibling checks that the
// sibling is a leaf with entries, linked back to the leaf just left: on a sound file that always
// holds, and on a damaged one it stops every loop in the right links. Also the fix-up that keeps
// the cursors and marks of every handle on their pairs when a change to the tree moves them.
#include <cstring>
#include <utility>

#include "index/cb_internal.h"

namespace {

int16_t valid(cb_handle* h) {
  if (!cb_handle_valid(h)) return -1;
  if (!cb_index_valid(h->index)) return -1;
  return 1;
}

// Pins the cursor's leaf and checks the cursor's entry in it; empty with the record set otherwise.
cb_pin cursor_leaf(cb_handle* h, int16_t context) {
  cb_pin leaf = cb_getnode(h, h->cur_block, context, false);
  if (!leaf) return leaf;
  int16_t error = CB_ERR_NONE;
  if (!cb_is_leaf(leaf.data)) {
    error = CB_ERR_CORRUPT;
  } else if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(leaf.data)) {
    error = CB_ERR_CURSOR;
  }
  if (error != CB_ERR_NONE) {
    leaf.drop();
    cb_fail(error, context);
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
  if (h->index->control.root == 0) {
    past_end(h);
    return CB_CURSOR_END;
  }
  h->cur_state = 1;
  h->cur_block = h->index->control.firstleaf;
  h->cur_entry = 0;
  return 1;
}

int16_t cb_nextkey(cb_handle* h, cb_pin* still) {
  if (h->cur_state == CB_CURSOR_END) return CB_CURSOR_END;
  if (h->cur_state == CB_CURSOR_UNSET) return cb_firstkey(h);
  cb_index* x = h->index;
  cb_pin leaf = cb_getnode(h, h->cur_block, CBC_NEXTKEY, false);
  if (!leaf) return -1;
  if (!cb_is_leaf(leaf.data)) return cb_fail(CB_ERR_CORRUPT, CBC_NEXTKEY);
  const bool last = cb_node_count(leaf.data) - h->cur_entry == 1;
  const int32_t right = cb_node_right(leaf.data);
  if (!last) {
    h->cur_entry = static_cast<int16_t>(h->cur_entry + 1);
    if (still != nullptr) *still = std::move(leaf);
    return 1;
  }
  leaf.drop();
  if (right == 0) {
    past_end(h);
    return CB_CURSOR_END;
  }
  // The first leaf has no left sibling, so no right link may lead back to it.
  cb_pin sib;
  if (right != h->cur_block && right != x->control.firstleaf) {
    sib = cb_getnode(h, right, CBC_NEXTKEY, false);
    if (!sib) return -1;
  }
  const bool linked = sib && cb_is_leaf(sib.data) && cb_node_count(sib.data) > 0 &&
                      cb_node_left(sib.data) == h->cur_block;
  sib.drop();
  if (!linked) return cb_fail(CB_ERR_CORRUPT, CBC_NEXTKEY);
  const int32_t from = h->cur_block;
  h->cur_block = right;
  h->cur_entry = 0;
  if (h->path_depth != 0) cb_path_follow(h, from);
  return 1;
}

namespace {

// The item under the cursor, read from its leaf, which the caller has pinned; gives it back.
int16_t cb_getitem_in(cb_handle* h, cb_pin* leaf, int32_t* item) {
  if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(leaf->data)) {
    leaf->drop();
    return cb_fail(CB_ERR_CURSOR, CBC_GETITEM);
  }
  *item = cb_ent_item(leaf->data, h->cur_entry);
  return leaf->release(CBC_GETITEM);
}

}  // namespace

int16_t cb_getitem(cb_handle* h, int32_t* item) {
  if (h->cur_state != 1) return h->cur_state;
  cb_pin leaf = cursor_leaf(h, CBC_GETITEM);
  if (!leaf) return -1;
  return cb_getitem_in(h, &leaf, item);
}

int16_t cbnext(cb_handle* handle, int32_t* item) {
  cb_function = CB_FN_NEXT;
  if (valid(handle) != 1) return -1;
  // A step within the leaf keeps the leaf pinned for the item.
  cb_pin still;
  const int16_t r = cb_nextkey(handle, &still);
  if (r != 1) return r;
  if (still && handle->cur_state == 1) return cb_getitem_in(handle, &still, item);
  still.drop();
  return cb_getitem(handle, item);
}

// The arguments are checked before the cursor moves, as cbkey checks them.
int16_t cbnextkey(cb_handle* handle, char* key, int16_t room, int16_t* keylen, int32_t* item) {
  cb_function = CB_FN_NEXT;
  if (valid(handle) != 1) return -1;
  if (room < 0 || (key == nullptr && room > 0)) return cb_fail(CB_ERR_CURSOR, CBC_VALIDATE);
  cb_pin leaf;
  const int16_t r = cb_nextkey(handle, &leaf);
  if (r != 1) return r;
  if (!leaf) leaf = cursor_leaf(handle, CBC_GETITEM);
  if (!leaf) return -1;
  const int16_t e = handle->cur_entry;
  if (e < 0 || e >= cb_node_count(leaf.data)) {
    leaf.drop();
    return cb_fail(CB_ERR_CURSOR, CBC_GETITEM);
  }
  cb_pair_copy(leaf.data, e, key, room, keylen, item);
  return leaf.release(CBC_GETITEM);
}

int16_t cb_cursor_pair(cb_handle* h, int16_t context, char* key, int16_t room, int16_t* keylen,
                       int32_t* item) {
  cb_pin leaf = cursor_leaf(h, context);
  if (!leaf) return -1;
  cb_pair_copy(leaf.data, h->cur_entry, key, room, keylen, item);
  return leaf.release(context);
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
  cb_pin leaf = cursor_leaf(handle, CBC_CURLEAF);
  if (!leaf) return -1;
  const int16_t keylen = cb_ent_keylen(leaf.data, handle->cur_entry);
  const int16_t n = keylen < length ? keylen : length;
  if (n > 0) std::memcpy(buffer, cb_ent_key(leaf.data, handle->cur_entry), static_cast<size_t>(n));
  if (keylen < length) buffer[keylen] = 0;
  return leaf.release(CBC_CURLEAF);
}

int16_t cbkeylen(cb_handle* handle, int16_t* length) {
  cb_function = CB_FN_KEYLEN;
  if (valid(handle) != 1) return -1;
  if (handle->cur_state != 1) return handle->cur_state;
  cb_pin leaf = cursor_leaf(handle, CBC_CURLEAF);
  if (!leaf) return -1;
  *length = cb_ent_keylen(leaf.data, handle->cur_entry);
  return 1;
}

namespace {

// The items of the leaf right of the cursor's, when both pass the checks of a step between
// them: up to max into items; 0 when there is no such leaf.
int16_t peek_right(cb_handle* h, int32_t* items, int16_t max) {
  if (h->cur_state != 1 || max <= 0) return 0;
  cb_index* x = h->index;
  cb_pin leaf = cb_getnode(h, h->cur_block, CBC_NEXTKEY, false);
  if (!leaf || !cb_is_leaf(leaf.data)) return 0;
  const int32_t right = cb_node_right(leaf.data);
  if (leaf.drop() != 1 || right == 0 || right == h->cur_block || right == x->control.firstleaf)
    return 0;
  cb_pin sib = cb_getnode(h, right, CBC_NEXTKEY, false);
  if (!sib || !cb_is_leaf(sib.data) || cb_node_left(sib.data) != h->cur_block) return 0;
  const int16_t count = cb_node_count(sib.data);
  const int16_t n = count < max ? count : max;
  for (int16_t i = 0; i < n; ++i) items[i] = cb_ent_item(sib.data, i);
  return sib.drop() == 1 ? n : int16_t{0};
}

}  // namespace

int16_t cbpeeknext(cb_handle* handle, int32_t* items, int16_t max) {
  if (valid(handle) != 1) {
    cb_function = CB_FN_NEXT;
    return -1;
  }
  if (max < 0 || (items == nullptr && max > 0)) {
    cb_function = CB_FN_NEXT;
    return cb_fail(CB_ERR_CURSOR, CBC_VALIDATE);
  }
  // A look ahead that finds nothing leaves the failure record as it was.
  const int16_t function = cb_function;
  const int16_t error = cb_error;
  const int16_t context = cb_context;
  const int16_t n = peek_right(handle, items, max);
  cb_function = function;
  cb_error = error;
  cb_context = context;
  return n;
}

void cb_move_positions(const cb_handle* h, int32_t from, int16_t first, int32_t to, int16_t delta) {
  cb_fix_positions(h, [=](int16_t&, int32_t& block, int16_t& entry) {
    if (block != from || entry < first) return;
    block = to;
    entry = static_cast<int16_t>(entry + delta);
  });
}
