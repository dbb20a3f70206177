// Deletion of one key/item pair: the descent from the root to the pair's leaf, then the repair on
// the way back up. A node that loses its last entry leaves its level and goes on the free list
// (lowpath 0, chained through left from freelist); its parent sweeps the freed children out; a
// node left below the fill threshold is offered to its neighbours (cb_balance); a root left with
// a single child, or none, is removed. Steps return CB_DEL_DONE, CB_DEL_FREED (a node under this
// parent was freed, the parent must sweep) or -1 (failure, record set). Cursors and marks of every
// handle on the file stay on their pairs; one whose pair is deleted moves to the pair that
// followed it.
#include <cstdint>
#include <utility>

#include "index/cb_internal.h"

namespace {

// Pins a node on the way down for its lowpath: a leaf (-1) and a free block (0) are let go at
// once; any other node is a branch, as for the cursor's descent (cb_path_take), and stays pinned
// in *branch (which must hold nothing) for the step that routes the pair through it, so that each
// level is looked up once. 1, or -1.
int16_t cb_descend_to(cb_handle* h, int32_t block, int32_t* lowpath, cb_pin* branch) {
  cb_pin n = cb_getnode(h, block, CBC_LOWPATH, true);
  if (!n) return -1;
  *lowpath = cb_node_lowpath(n.data);
  if (*lowpath == CB_LEAF_LOWPATH || *lowpath == 0) return n.release(CBC_LOWPATH);
  *branch = std::move(n);
  return 1;
}

// The descent below a branch, which the caller has pinned; levels counts the branch levels still
// allowed above the leaves, so that a damaged file whose children lead back up ends with error
// 20 instead of recursing on.
int16_t cb_delbranch_at(cb_handle* h, const cb_entry* e, int32_t block, cb_pin* branch,
                        int32_t parent, int16_t ppos, int32_t levels) {
  if (levels <= 0) {
    branch->drop();
    return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
  }
  int16_t pos = 0;
  const int32_t child = cb_subtree_in(h, e, branch, &pos);
  if (child == -1) return -1;
  int32_t lowpath = 0;
  cb_pin below;
  if (cb_descend_to(h, child, &lowpath, &below) != 1) return -1;
  int16_t r;
  if (lowpath == CB_LEAF_LOWPATH) {
    r = cb_delleaf(h, e, child, block, pos);
  } else if (lowpath == 0) {
    return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
  } else {
    r = cb_delbranch_at(h, e, child, &below, block, pos, levels - 1);
  }
  if (r == -1) return -1;
  if (r == CB_DEL_FREED) return cb_sweep(h, block, pos, parent, ppos);
  return r;
}

}  // namespace

int32_t cb_branch_levels(const cb_index* x) {
  return x->control.depth - 1 < x->control.lastblk ? x->control.depth - 1 : x->control.lastblk;
}

int16_t cbdelete(cb_handle* handle, const char* key, int16_t keylen, int32_t item) {
  cb_function = CB_FN_DELETE;
  if (cb_handle_valid(handle) != 1) return -1;
  if (cb_index_valid(handle->index) != 1) return -1;
  if (cb_refuse_failed(handle->index) != 1) return -1;
  if (handle->index->control.root == 0) return cb_fail(CB_ERR_EMPTY, CBC_DELEMPTY);
  // No stored key has a negative length.
  if (keylen < 0) return cb_fail(CB_ERR_KEY_NOT_FOUND, CBC_DELETE);
  cb_entry e;
  e.key = key;
  e.keylen = keylen;
  e.item = item;
  e.dups = 1;
  e.child = 0;
  const cb_change before = cb_change_begin(handle->index);
  return cb_change_end(handle->index, before, cb_deltree(handle, &e));
}

int16_t cb_deltree(cb_handle* h, const cb_entry* e) {
  cb_index* x = h->index;
  int32_t lowpath = 0;
  cb_pin root;
  if (cb_descend_to(h, x->control.root, &lowpath, &root) != 1) return -1;
  int16_t r;
  if (lowpath == CB_LEAF_LOWPATH) {
    r = cb_delleaf(h, e, x->control.root, 0, 0);
  } else if (lowpath == 0) {
    return cb_fail(CB_ERR_CORRUPT, CBC_DELUNUSED);
  } else {
    r = cb_delbranch_at(h, e, x->control.root, &root, 0, 0, cb_branch_levels(x));
  }
  if (r == -1) return -1;
  if (r == CB_DEL_FREED) return cb_rmroot(h);
  return r;
}

int16_t cb_delbranch(cb_handle* h, const cb_entry* e, int32_t block, int32_t parent, int16_t ppos) {
  cb_pin branch = cb_getnode(h, block, CBC_SUBTREE, false);
  if (!branch) return -1;
  return cb_delbranch_at(h, e, block, &branch, parent, ppos, cb_branch_levels(h->index));
}

int16_t cb_delleaf(cb_handle* h, const cb_entry* e, int32_t block, int32_t parent, int16_t ppos) {
  cb_pin pin = cb_getnode(h, block, CBC_DELETE, false);
  uint8_t* leaf = pin.data;
  if (!pin) return -1;
  int16_t pos = 0;
  if (!cb_is_leaf(leaf)) return cb_fail(CB_ERR_CORRUPT, CBC_DELETE);
  if (cb_search(h, e, leaf, &pos) != 0) return cb_fail(CB_ERR_KEY_NOT_FOUND, CBC_DELETE);
  return cb_delleaf_at(h, &pin, block, pos, parent, ppos);
}

int16_t cb_delleaf_at(cb_handle* h, cb_pin* pin, int32_t block, int16_t pos, int32_t parent,
                      int16_t ppos) {
  return pin->put_after(cb_delleaf_in(h, pin, block, pos, parent, ppos), CBC_DELETE);
}

int16_t cb_delleaf_in(cb_handle* h, cb_pin* pin, int32_t block, int16_t pos, int32_t parent,
                      int16_t ppos) {
  cb_index* x = h->index;
  uint8_t* leaf = pin->data;
  int16_t r = CB_DEL_DONE;
  const bool last = cb_node_count(leaf) <= 1;
  pin->change();
  cb_dropentry(h, block, leaf, pos);
  if (last) {
    if (cb_freenode(h, block, leaf) != 1) return -1;
    r = CB_DEL_FREED;
  }
  if (!cb_is_free(leaf) && cb_nodeused(h, leaf) < cb_threshold(x)) {
    const cb_held held{block, leaf};
    const int16_t b = cb_balance_held(h, parent, ppos, &held);
    if (b == -1) r = -1;
    if (b == CB_DEL_FREED) r = CB_DEL_FREED;
  }
  return r;
}

void cb_dropentry(cb_handle* h, int32_t block, uint8_t* leaf, int16_t pos) {
  cb_entry_remove(leaf, pos);
  if (!cb_is_leaf(leaf)) return;
  const int16_t count = cb_node_count(leaf);
  const int32_t right = cb_node_right(leaf);
  // The positions after pos move down; one on the removed pair stays, on the pair that took its
  // place, unless that was the leaf's last: it then moves to the next leaf, or past the end.
  cb_fix_positions(h, [&](int16_t& state, int32_t& at, int16_t& entry) {
    if (at != block) return;
    if (entry == count && entry == pos) {
      if (right != 0) {
        at = right;
        entry = 0;
      } else {
        state = CB_CURSOR_END;
        at = -1;
        entry = -1;
      }
    } else if (entry > pos) {
      entry = static_cast<int16_t>(entry - 1);
    }
  });
}

int16_t cb_sweep(cb_handle* h, int32_t block, int16_t pos, int32_t parent, int16_t ppos) {
  cb_pin pin = cb_getnode(h, block, CBC_SWEEP, false);
  uint8_t* n = pin.data;
  if (!pin) return -1;
  const int16_t count = cb_node_count(n);
  if (cb_is_leaf(n) || count < 0 || pos < -1 || pos >= count) {
    return cb_fail(CB_ERR_CORRUPT, CBC_SWEEP);
  }

  // The first free child: the one left of pos, at pos, or else the one after it.
  const int16_t q = pos > 0 ? static_cast<int16_t>(pos - 1) : int16_t{-1};
  int16_t p = static_cast<int16_t>(q + 2);
  for (int16_t at = q; at <= q + 1 && at < count; ++at) {
    int32_t lowpath = 0;
    if (cb_lowpath(h, cb_child_at(n, at), &lowpath) != 1) return -1;
    if (lowpath == 0) {
      p = at;
      break;
    }
  }

  // The stop block: the first live child after the free run. The live child left of the run had
  // its right link set past the freed nodes when they were freed.
  int32_t stop = 0;
  if (p >= 0 && p < count) {
    if (cb_rightsib(h, cb_child_at(n, static_cast<int16_t>(p - 1)), &stop) != 1) return -1;
  } else if (p == -1 && count != 0) {
    stop = cb_ent_child(n, 0);
  }
  pin.change();
  while (cb_node_count(n) > p && cb_child_at(n, p) != stop) cb_entry_remove(n, p);

  int16_t r = CB_DEL_DONE;
  const int16_t left = cb_node_count(n);
  if (parent != 0 && left == -1) {
    if (cb_freenode(h, block, n) != 1) return -1;
    r = CB_DEL_FREED;
  } else if (parent == 0 && left <= 0) {
    // A root with only its low path, or with no child at all, is removed.
    r = CB_DEL_FREED;
  }
  if (pin.put(0, CBC_SWEEP) != 1) return -1;
  if (parent != 0 && r == CB_DEL_DONE) return cb_balance(h, parent, ppos);
  return r;
}

int16_t cb_freenode(cb_handle* h, int32_t block, uint8_t* node) {
  cb_index* x = h->index;
  const int32_t left = cb_node_left(node);
  const int32_t right = cb_node_right(node);
  if (cb_is_leaf(node)) {
    if (left == 0) x->control.firstleaf = right;
    if (right == 0) x->control.lastleaf = left;
  }
  if (left != 0 && cb_fixright(h, left, right) != 1) return -1;
  if (right != 0 && cb_fixleft(h, right, left) != 1) return -1;
  cb_set_left(node, x->control.freelist);
  cb_set_lowpath(node, 0);
  x->control.freelist = block;
  return 1;
}

// Removes the root after its deletion reported CB_DEL_FREED: a freed root leaf or a childless
// root branch leaves the tree empty; a root branch with only its low path gives way to that child,
// and so on down while the new root is again a branch with only its low path.
int16_t cb_rmroot(cb_handle* h) {
  cb_index* x = h->index;
  for (bool first = true;; first = false) {
    cb_pin pin = cb_getnode(h, x->control.root, CBC_RMROOT, first);
    uint8_t* n = pin.data;
    if (!pin) return -1;
    const int32_t lowpath = cb_node_lowpath(n);
    const int16_t count = cb_node_count(n);
    bool lowered = false;
    int16_t r = CB_DEL_DONE;
    if (first && lowpath == 0) {
      x->control.root = 0;
      x->control.depth = 0;
    } else if (first && lowpath != CB_LEAF_LOWPATH && count == -1) {
      pin.change();
      r = cb_freenode(h, x->control.root, n);
      x->control.root = 0;
      x->control.depth = 0;
    } else if (lowpath != CB_LEAF_LOWPATH && count == 0) {
      if (x->control.depth <= 1) return cb_fail(CB_ERR_CORRUPT, CBC_RMROOT);
      const int32_t old = x->control.root;
      x->control.root = lowpath;
      x->control.depth = static_cast<int16_t>(x->control.depth - 1);
      pin.change();
      r = cb_freenode(h, old, n);
      lowered = true;
    }
    r = pin.put_after(r, CBC_RMROOT);
    if (r == -1 || !lowered) return r;
  }
}
