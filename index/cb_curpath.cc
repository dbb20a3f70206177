// The cursor's path, and deletion where the cursor stands. A handle may hold the blocks from the
// root down to its cursor's leaf with the position of each in the one above: the path that
// cbdelete's descent would take to the cursor's pair. cbdelcur deletes that pair along the held
// path by the very steps of cbdelete (the leaf step, then a sweep at each level that lost a
// child, then the root's removal), so the file ends the same byte for byte. The path holds only
// while no block of the file changed since it was taken (the file's changes count); the cursor
// delete's own change to its leaf alone keeps it. A step of the cursor into the right sibling
// moves the path along through the branches above; anything else makes the next cursor delete
// take it again by the descent. Other handles' cursors and marks are kept on their pairs by the
// deletion steps themselves, as for cbdelete, and their paths lapse with the changes count.
// After a delete that changed only the leaf, the leaf stays noted as checked, and cbdelnext
// reads the following pair from it before it is given back.
#include <cstdint>

#include "index/cb_internal.h"

bool cb_path_held(const cb_handle* h) {
  const int16_t d = h->path_depth;
  return d > 0 && h->path_stamp == h->index->changes &&
         h->path_block[0] == h->index->control.root && h->path_block[d - 1] == h->cur_block;
}

namespace {

// Pins a branch of the path for one look; empty when it cannot be got or is no branch with a
// child. The failure record may have changed; the caller restores it.
cb_pin path_branch(cb_handle* h, int32_t block) {
  cb_pin n = cb_getnode(h, block, CBC_NEXTKEY, false);
  if (n && (cb_is_leaf(n.data) || cb_node_count(n.data) < 0)) n.drop();
  return n;
}

// Moves the path from leaf from to the next leaf in tree order: up to the lowest branch with a
// child right of the path, over to that child, down its low paths. True when that ends at the
// cursor's leaf.
bool path_next(cb_handle* h, int32_t from) {
  cb_index* x = h->index;
  const int16_t d = h->path_depth;
  if (h->path_stamp != x->changes || h->path_block[0] != x->control.root ||
      h->path_block[d - 1] != from)
    return false;
  int16_t i = static_cast<int16_t>(d - 1);
  for (; i >= 1; --i) {
    cb_pin n = path_branch(h, h->path_block[i - 1]);
    if (!n) return false;
    const int16_t at = h->path_pos[i];
    const bool on_path =
        at >= -1 && at < cb_node_count(n.data) && cb_child_at(n.data, at) == h->path_block[i];
    const bool more = on_path && at + 1 < cb_node_count(n.data);
    const int32_t child = more ? cb_ent_child(n.data, static_cast<int16_t>(at + 1)) : 0;
    if (n.drop() != 1 || !on_path) return false;
    if (more) {
      h->path_pos[i] = static_cast<int16_t>(at + 1);
      h->path_block[i] = child;
      break;
    }
  }
  if (i < 1) return false;
  for (int16_t j = static_cast<int16_t>(i + 1); j < d; ++j) {
    cb_pin n = path_branch(h, h->path_block[j - 1]);
    if (!n) return false;
    h->path_block[j] = cb_node_lowpath(n.data);
    h->path_pos[j] = -1;
    if (n.drop() != 1) return false;
  }
  return h->path_block[d - 1] == h->cur_block;
}

}  // namespace

void cb_path_follow(cb_handle* h, int32_t from) {
  if (h->path_depth == 0) return;
  const int16_t error = cb_error;
  const int16_t context = cb_context;
  if (!path_next(h, from)) cb_path_drop(h);
  cb_error = error;
  cb_context = context;
}

// The descent is cbdelete's: the same blocks looked at in the same order, the same checks and
// failure numbers, the pair routed by the handle's comparison at every branch.
int16_t cb_path_take(cb_handle* h) {
  cb_path_drop(h);
  cb_index* x = h->index;
  // The cursor's leaf stays pinned through the descent: the pair's key points into it.
  cb_pin cur = cb_getnode(h, h->cur_block, CBC_DELETE, false);
  if (!cur) return -1;
  if (!cb_is_leaf(cur.data)) return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
  if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(cur.data))
    return cb_fail(CB_ERR_CURSOR, CBC_DELETE);
  const cb_entry e = cb_entry_of(cur.data, h->cur_entry, 1);
  const int32_t levels = cb_branch_levels(x);
  int32_t block = x->control.root;
  int16_t pos = 0;
  for (int16_t level = 0; level < CB_MAX_DEPTH; ++level) {
    cb_pin n = cb_getnode(h, block, CBC_LOWPATH, true);
    if (!n) return -1;
    const int32_t lowpath = cb_node_lowpath(n.data);
    h->path_block[level] = block;
    h->path_pos[level] = pos;
    if (lowpath == 0) return cb_fail(CB_ERR_CORRUPT, level == 0 ? CBC_DELUNUSED : CBC_DELETE);
    if (lowpath == CB_LEAF_LOWPATH) {
      if (n.release(CBC_LOWPATH) != 1) return -1;
      // The key leads to another leaf, or to another equal pair: cbdelete would not find it.
      int16_t found = 0;
      if (block != h->cur_block || cb_search(h, &e, cur.data, &found) != 0)
        return cb_fail(CB_ERR_KEY_NOT_FOUND, CBC_DELETE);
      if (found != h->cur_entry) return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
      if (cur.release(CBC_DELETE) != 1) return -1;
      h->path_depth = static_cast<int16_t>(level + 1);
      h->path_stamp = x->changes;
      return 1;
    }
    if (level >= levels) return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
    block = cb_subtree_in(h, &e, &n, &pos);
    if (block == -1) return -1;
  }
  return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
}

namespace {

// Where a cursor delete hands back the pair the cursor comes to (cbdelnext); filled when that
// pair was read from the deleted pair's leaf before it was given back.
struct cb_following {
  char* key;
  int16_t room;
  int16_t* keylen;
  int32_t* item;
  bool filled;
};

// Deletes the pair under the cursor along the held path; returns cbdelete's result, and in
// *leaf_only whether the leaf's own step changed nothing but the leaf. When it did and the
// cursor stays in the leaf, the following pair goes to *next (when given) from the same pin.
int16_t cb_delpath(cb_handle* h, bool* leaf_only, cb_following* next) {
  const int16_t d = h->path_depth;
  const int32_t leaf = h->path_block[d - 1];
  cb_pin pin = cb_getnode(h, leaf, CBC_DELETE, false);
  if (!pin) return -1;
  if (!cb_is_leaf(pin.data)) return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
  if (h->cur_entry < 0 || h->cur_entry >= cb_node_count(pin.data))
    return cb_fail(CB_ERR_CURSOR, CBC_DELETE);
  const int32_t parent = d > 1 ? h->path_block[d - 2] : 0;
  const int16_t ppos = d > 1 ? h->path_pos[d - 1] : int16_t{0};
  int16_t r = cb_delleaf_in(h, &pin, leaf, h->cur_entry, parent, ppos);
  *leaf_only = r == CB_DEL_DONE;
  if (r == CB_DEL_DONE && next != nullptr && h->cur_state == 1 && h->cur_block == leaf &&
      h->cur_entry >= 0 && h->cur_entry < cb_node_count(pin.data)) {
    cb_pair_copy(pin.data, h->cur_entry, next->key, next->room, next->keylen, next->item);
    next->filled = true;
  }
  r = pin.put_after(r, CBC_DELETE);
  for (int16_t i = static_cast<int16_t>(d - 2); i >= 0 && r == CB_DEL_FREED; --i) {
    const int32_t above = i > 0 ? h->path_block[i - 1] : 0;
    const int16_t at = i > 0 ? h->path_pos[i] : int16_t{0};
    r = cb_sweep(h, h->path_block[i], h->path_pos[i + 1], above, at);
  }
  if (r == CB_DEL_FREED) r = cb_rmroot(h);
  return r;
}

int16_t cb_delcur(cb_handle* handle, cb_following* next) {
  if (cb_handle_valid(handle) != 1) return -1;
  cb_index* x = handle->index;
  if (cb_index_valid(x) != 1) return -1;
  if (cb_refuse_failed(x) != 1) return -1;
  if (handle->cur_state != 1) return handle->cur_state;
  if (x->control.root == 0) return cb_fail(CB_ERR_EMPTY, CBC_DELEMPTY);
  if (!cb_path_held(handle) && cb_path_take(handle) != 1) return -1;
  const int32_t leaf = handle->cur_block;
  const cb_change before = cb_change_begin(x);
  const uint64_t changes = x->changes;
  bool leaf_only = false;
  const int16_t r = cb_change_end(x, before, cb_delpath(handle, &leaf_only, next));
  // Only the leaf changed: the path still leads to it, and on to the next leaf when the cursor
  // went there.
  if (r != 1 || !leaf_only || x->changes != changes + 1 || handle->cur_state != 1) {
    cb_path_drop(handle);
    return r;
  }
  handle->path_stamp = x->changes;
  // The leaf passed the node check when it was pinned, and taking one pair out keeps its layout.
  cb_keep_checked(x, leaf);
  if (handle->cur_block != leaf) cb_path_follow(handle, leaf);
  return r;
}

}  // namespace

int16_t cbdelcur(cb_handle* handle) {
  cb_function = CB_FN_DELETE;
  return cb_delcur(handle, nullptr);
}

int16_t cbdelnext(cb_handle* handle, int16_t* at, char* key, int16_t room, int16_t* keylen,
                  int32_t* item) {
  cb_function = CB_FN_DELETE;
  if (cb_handle_valid(handle) != 1) return -1;
  if (room < 0 || (key == nullptr && room > 0)) return cb_fail(CB_ERR_CURSOR, CBC_VALIDATE);
  cb_following next{key, room, keylen, item, false};
  const int16_t r = cb_delcur(handle, &next);
  if (r != 1) return r;
  int16_t where = handle->cur_state;
  if (next.filled) {
    where = 1;
  } else if (where == 1) {
    where = cb_cursor_pair(handle, CBC_GETITEM, key, room, keylen, item);
  }
  if (at != nullptr) *at = where;
  return r;
}
