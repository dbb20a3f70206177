// Underflow repair: a node that lost entries is offered to its neighbours under the same parent,
// and two neighbours are joined when the joined node would stay below the fill threshold. A join
// moves every entry of the right-hand node Q to the end of its left sibling D and frees Q; in a
// branch, the pair standing for Q's low path (the first pair of the leftmost leaf under it) goes
// between them. The parent's entry for Q is left to the sweep one level up (CB_DEL_FREED). A
// node the caller holds pinned (the leaf a delete works in) is read in place instead of being
// got again: the same bytes, the same checks, fewer trips through the cache.
#include <cstdint>
#include <cstring>

#include "index/cb_internal.h"

namespace {

// A node looked at: pinned here, or the caller's held node standing for its block.
struct cb_look {
  cb_pin pin;
  const uint8_t* data = nullptr;
};

// cb_getnode of block, or the held node when it is that block: it passed the node check when it
// was pinned and changed since only by the library's own steps, which keep its layout, so only a
// free node is refused where cb_getnode refuses one. 1, or -1.
int16_t cb_look_at(cb_handle* h, int32_t block, int16_t context, bool allow_free,
                   const cb_held* held, cb_look* out) {
  if (held != nullptr && held->block == block) {
    if (!allow_free && cb_is_free(held->data)) return cb_fail(CB_ERR_CORRUPT, context);
    out->data = held->data;
    return 1;
  }
  out->pin = cb_getnode(h, block, context, allow_free);
  if (!out->pin) return -1;
  out->data = out->pin.data;
  return 1;
}

// Gives a look back as cb_pin::release does; a held node stays with its holder.
int16_t cb_look_release(cb_look* look, int16_t context) {
  return look->pin ? look->pin.release(context) : int16_t{1};
}

int16_t cb_lowpath_held(cb_handle* h, int32_t block, const cb_held* held, int32_t* out) {
  if (held != nullptr && held->block == block) {
    *out = cb_node_lowpath(held->data);
    return 1;
  }
  return cb_lowpath(h, block, out);
}

int16_t cb_used_in(const uint8_t* n) {
  return cb_span(n, 0, static_cast<int16_t>(cb_node_count(n) - 1));
}

}  // namespace

int16_t cb_balance(cb_handle* h, int32_t parent, int16_t b) {
  return cb_balance_held(h, parent, b, nullptr);
}

int16_t cb_balance_held(cb_handle* h, int32_t parent, int16_t b, const cb_held* held) {
  if (parent == 0) return CB_DEL_DONE;
  cb_pin pin = cb_getnode(h, parent, CBC_SWEEP, false);
  const uint8_t* p = pin.data;
  if (!pin) return -1;
  const int16_t count = cb_node_count(p);
  if (cb_is_leaf(p) || b < -1 || b >= count) return cb_fail(CB_ERR_CORRUPT, CBC_SWEEP);
  int16_t r1 = CB_DEL_DONE;
  int16_t r2 = CB_DEL_DONE;
  int32_t left = cb_node_lowpath(p);
  int32_t lowpath = 0;
  if (b >= 0) {
    left = cb_child_at(p, static_cast<int16_t>(b - 1));
    const int32_t node = cb_ent_child(p, b);
    if (cb_lowpath_held(h, node, held, &lowpath) != 1) return -1;
    if (lowpath != 0) {
      r1 = cb_tryjoin_held(h, left, node, held);
      if (r1 == -1) return -1;
      if (r1 == CB_DEL_DONE) return pin.release(CBC_SWEEP);
    }
  }
  if (b < count - 1) {
    const int32_t right = cb_ent_child(p, static_cast<int16_t>(b + 1));
    if (cb_lowpath_held(h, left, held, &lowpath) != 1) return -1;
    if (lowpath != 0) {
      r2 = cb_tryjoin_held(h, left, right, held);
      if (r2 == -1) return -1;
    }
  }
  if (pin.release(CBC_SWEEP) != 1) return -1;
  return r1 == CB_DEL_FREED || r2 == CB_DEL_FREED ? CB_DEL_FREED : CB_DEL_DONE;
}

int16_t cb_tryjoin(cb_handle* h, int32_t a, int32_t b) {
  return cb_tryjoin_held(h, a, b, nullptr);
}

namespace {

// Whether leaf A, looked at by the caller (a live leaf, checked), and B joined stay below the
// fill threshold: 1 or 0, or -1. B is looked at as cb_joinsize looks at it; both go back, B
// first. Keys are compared only when the shared text of A's last and B's first key decides.
int16_t cb_leafjoin_below(cb_handle* h, cb_look* na, int32_t b, const cb_held* held) {
  cb_look nb;
  if (cb_look_at(h, b, CBC_NODESPACE, false, held, &nb) != 1) return -1;
  const uint8_t* da = na->data;
  const uint8_t* db = nb.data;
  const int32_t size = int32_t{cb_used_in(da)} + cb_used_in(db) + CB_HEADER_SIZE;
  const int32_t threshold = cb_threshold(h->index);
  const int16_t count_a = cb_node_count(da);
  const int16_t count_b = cb_node_count(db);
  const int32_t shared = count_a > 0 && count_b > 0 ? cb_ent_keylen(db, 0) : 0;
  int16_t below = size < threshold ? 1 : 0;
  if (below == 0 && size - shared < threshold &&
      cb_samekey(h, da, static_cast<int16_t>(count_a - 1), db, 0)) {
    below = 1;
  }
  const int16_t released_b = cb_look_release(&nb, CBC_NODESPACE);
  const int16_t released_a = cb_look_release(na, CBC_NODESPACE);
  if (released_b != 1 || released_a != 1) return -1;
  return below;
}

}  // namespace

int16_t cb_tryjoin_held(cb_handle* h, int32_t a, int32_t b, const cb_held* held) {
  // A's lowpath and count, from one look at A, which serves a leaf's join size too.
  cb_look na;
  if (cb_look_at(h, a, CBC_LOWPATH, true, held, &na) != 1) return -1;
  const int32_t lowpath = cb_node_lowpath(na.data);
  const int16_t count = cb_node_count(na.data);
  int16_t below = 0;
  if (lowpath == CB_LEAF_LOWPATH) {
    below = cb_leafjoin_below(h, &na, b, held);
    if (below == -1) return -1;
  } else {
    if (cb_look_release(&na, CBC_LOWPATH) != 1) return -1;
    if (count == 0) {
      int16_t other = 0;
      if (cb_keycount(h, b, &other) != 1) return -1;
      // Two branches with only their low paths always fit together.
      if (other == 0) return cb_join(h, b) == 1 ? CB_DEL_FREED : -1;
    }
    const int32_t size = cb_joinsize_held(h, a, b, held);
    if (size == -1) return -1;
    below = size < cb_threshold(h->index) ? 1 : 0;
  }
  if (below == 0) return CB_DEL_DONE;
  return cb_join(h, b) == 1 ? CB_DEL_FREED : -1;
}

namespace {

// The bytes a join of the pinned neighbours A and B adds beyond their used bytes (negative when a
// key text comes to be shared); they stay pinned. 1 or -1.
int16_t cb_seam_in(cb_handle* h, const uint8_t* na, const uint8_t* nb, int16_t* out) {
  const int16_t count_a = cb_node_count(na);
  const int16_t count_b = cb_node_count(nb);
  int16_t seam = 0;
  if (cb_is_leaf(na)) {
    // The first text of B is shared with A's last when their keys are equal.
    if (count_a > 0 && count_b > 0 && cb_samekey(h, na, static_cast<int16_t>(count_a - 1), nb, 0)) {
      seam = static_cast<int16_t>(-cb_ent_keylen(nb, 0));
    }
  } else {
    // A new entry for B's low path, whose text may be shared with A's last, B's first, or both.
    cb_pin leaf;
    cb_entry low;
    if (cb_lowpair(h, cb_node_lowpath(nb), CBC_NODESPACE, &leaf, &low) != 1) return -1;
    const uint8_t* k = leaf.data;
    const bool e1 = count_a > 0 && cb_samekey(h, na, static_cast<int16_t>(count_a - 1), k, 0);
    const bool e2 = count_b > 0 && cb_samekey(h, nb, 0, k, 0);
    seam = CB_BRANCH_ENTRY;
    if (e1 && e2) seam = static_cast<int16_t>(CB_BRANCH_ENTRY - low.keylen);
    if (!e1 && !e2) seam = static_cast<int16_t>(CB_BRANCH_ENTRY + low.keylen);
    if (leaf.release(CBC_NODESPACE) != 1) return -1;
  }
  *out = seam;
  return 1;
}

}  // namespace

int32_t cb_joinsize(cb_handle* h, int32_t a, int32_t b) {
  return cb_joinsize_held(h, a, b, nullptr);
}

// A and B each looked up once for their used bytes and the seam between them.
int32_t cb_joinsize_held(cb_handle* h, int32_t a, int32_t b, const cb_held* held) {
  cb_look na;
  if (cb_look_at(h, a, CBC_NODESPACE, false, held, &na) != 1) return -1;
  cb_look nb;
  if (cb_look_at(h, b, CBC_NODESPACE, false, held, &nb) != 1) return -1;
  const int32_t used = int32_t{cb_used_in(na.data)} + cb_used_in(nb.data);
  int16_t seam = 0;
  if (cb_seam_in(h, na.data, nb.data, &seam) != 1) return -1;  // B, then A, given back
  const int16_t released_b = cb_look_release(&nb, CBC_NODESPACE);
  const int16_t released_a = cb_look_release(&na, CBC_NODESPACE);
  if (released_b != 1 || released_a != 1) return -1;
  return used + seam + CB_HEADER_SIZE;
}

int16_t cb_join(cb_handle* h, int32_t q) {
  cb_pin n = cb_getnode(h, q, CBC_JOIN, false);
  if (!n) return -1;
  if (cb_moveleft(h, q) != 1) return -1;
  n.change();
  if (cb_freenode(h, q, n.data) != 1) return -1;
  return n.put(0, CBC_JOIN);
}

int16_t cb_moveleft(cb_handle* h, int32_t q) {
  cb_index* x = h->index;
  // On a failure D, then Q, is given back (the reverse order of the pins).
  cb_pin qpin = cb_getnode(h, q, CBC_MOVELEFT, false);
  uint8_t* nq = qpin.data;
  if (!qpin) return -1;
  const int32_t dblock = cb_node_left(nq);
  if (dblock == q) return cb_fail(CB_ERR_CORRUPT, CBC_MOVELEFT);
  cb_pin dpin = cb_getnode(h, dblock, CBC_MOVELEFT, false);
  uint8_t* nd = dpin.data;
  if (!dpin) return -1;
  const int16_t n = cb_node_count(nq);
  if (cb_is_leaf(nd) != cb_is_leaf(nq) || n < 0 || cb_node_count(nd) < 0) {
    return cb_fail(CB_ERR_CORRUPT, CBC_MOVELEFT);
  }
  dpin.change();
  if (!cb_is_leaf(nq) && cb_lowkeyleft(h, nd, nq) != 1) return -1;

  // Q's texts run from its entry 0 to the end of its last; the first is left out when it equals
  // D's last key, whose text it then shares.
  const int16_t d = cb_node_count(nd);
  const int32_t esize = cb_esize(nq);
  const int32_t blksize = x->control.blksize;
  int32_t qstart = 0;
  int32_t skip = 0;
  int32_t moved = 0;
  bool share = false;
  if (n > 0) {
    qstart = cb_ent_keyoff(nq, 0);
    moved = int32_t{cb_ent_keyoff(nq, static_cast<int16_t>(n - 1))} +
            cb_ent_keylen(nq, static_cast<int16_t>(n - 1)) - qstart;
    share = d > 0 && cb_samekey(h, nd, static_cast<int16_t>(d - 1), nq, 0);
    if (share) skip = cb_ent_keylen(nq, 0);
    moved -= skip;
  }
  const int32_t keystart = cb_node_keystart(nd);
  if (moved < 0 || keystart - moved < CB_HEADER_SIZE + (d + n) * esize) {
    return cb_fail(CB_ERR_CORRUPT, CBC_MOVELEFT);
  }

  std::memmove(nd + keystart - moved, nd + keystart, static_cast<size_t>(blksize - keystart));
  for (int16_t i = 0; i < d; ++i) {
    cb_set_keyoff(nd, i, static_cast<uint16_t>(cb_ent_keyoff(nd, i) - moved));
  }
  const int32_t base = blksize - moved;
  std::memcpy(nd + base, nq + qstart + skip, static_cast<size_t>(moved));
  const uint16_t shared = d > 0 ? cb_ent_keyoff(nd, static_cast<int16_t>(d - 1)) : uint16_t{0};
  for (int16_t j = 0; j < n; ++j) {
    const int16_t to = static_cast<int16_t>(d + j);
    share = share && (j == 0 || cb_shares_text(nq, j, static_cast<int16_t>(j - 1)));
    const int32_t off = share ? shared : cb_ent_keyoff(nq, j) - qstart - skip + base;
    cb_set_keyoff(nd, to, static_cast<uint16_t>(off));
    cb_set_keylen(nd, to, cb_ent_keylen(nq, j));
    cb_set_item(nd, to, cb_ent_item(nq, j));
    if (esize == CB_BRANCH_ENTRY) cb_set_child(nd, to, cb_ent_child(nq, j));
  }
  cb_set_keystart(nd, static_cast<uint16_t>(keystart - moved));
  cb_set_count(nd, static_cast<int16_t>(d + n));

  qpin.change();
  std::memset(nq + CB_HEADER_SIZE, 0, static_cast<size_t>(blksize - CB_HEADER_SIZE));
  cb_set_keystart(nq, static_cast<uint16_t>(blksize));
  cb_set_count(nq, 0);
  // The positions in Q follow its pairs to the end of D.
  if (cb_is_leaf(nq)) cb_move_positions(h, q, 0, dblock, d);

  // D is put first, then Q, whatever D's put answered.
  return qpin.put_after(dpin.put(0, CBC_MOVELEFT), CBC_MOVELEFT);
}

int16_t cb_lowkeyleft(cb_handle* h, uint8_t* d, uint8_t* q) {
  cb_pin leaf;
  cb_entry e;
  if (cb_lowpair(h, cb_node_lowpath(q), CBC_MOVELEFT, &leaf, &e) != 1) return -1;
  const int16_t count = cb_node_count(d);
  if (count < 0) return cb_fail(CB_ERR_CORRUPT, CBC_MOVELEFT);
  const bool shared = count > 0 && cb_keyeq(h, &e, d, static_cast<int16_t>(count - 1));
  if (cb_nodefree(h, d) < CB_BRANCH_ENTRY + (shared ? 0 : e.keylen)) {
    return cb_fail(CB_ERR_CORRUPT, CBC_MOVELEFT);
  }
  if (cb_entry_insert(h, &e, d, count) != 1) return -1;
  return leaf.release(CBC_MOVELEFT);
}
