// Overflow repair: room for an entry that does not fit its node, made by shifting entries to a
// sibling under the same parent (right first, then left) or by splitting the node in two.
//
// A shift changes the first pair of one child and removes that child's separator from the
// parent; a split leaves the new right node without one. The codes CB_INS_SPLIT, CB_INS_SHIFTED
// and CB_INS_SHIFTED_PLACED tell the level above to add the missing separators. Moved leaf
// entries take the cursors and marks on them along.
#include <cstdlib>
#include <cstring>

#include "index/cb_internal.h"

namespace {

bool cb_isshift(int16_t r) {
  return r == CB_INS_SHIFTED || r == CB_INS_SHIFTED_PLACED;
}

// Removes the separator at pos from the parent after a shift changed that child's first pair.
// A position past the parent's entries removes nothing: the node's own separator went earlier
// in the same re-synchronisation, which adds every missing one back.
int16_t cb_dropsep(cb_handle* h, int32_t parent, int16_t pos, int16_t context) {
  cb_pin pn = cb_getnode(h, parent, context, false);
  if (!pn) return -1;
  if (cb_is_leaf(pn.data)) return cb_fail(CB_ERR_CORRUPT, context);
  pn.change();
  cb_entry_remove(pn.data, pos);
  return pn.put(0, context);
}

// Places e at p in a node when it fits there now: 1 placed, 0 no room, -1 failure.
int16_t cb_placeif(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p) {
  int16_t f = cb_nofit(h, e, node, p);
  if (f != 0) return f == 1 ? 0 : -1;
  return cb_addentry(h, e, b, node, p) == -1 ? -1 : 1;
}

// The right shift's loop: N's last entries go to S one by one. A leaf entry goes to the front of
// S, with the cursors and marks on it; in a branch, N's last child becomes S's low path and S's
// old low path an entry under its separator (position -1). N keeps its own low path.
int16_t cb_rightloop(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                     int32_t sb, uint8_t* s) {
  const int16_t at = cb_is_leaf(node) ? 0 : -1;
  int16_t r = CB_INS_PLACED;
  while (cb_node_count(node) > 0 && p <= cb_node_count(node) - 1) {
    int16_t last = static_cast<int16_t>(cb_node_count(node) - 1);
    cb_entry x = cb_entry_of(node, last, e->dups);
    int16_t f = cb_nofit(h, &x, s, at);
    if (f == -1) return -1;
    if (f == 1) break;
    if (cb_addentry(h, &x, sb, s, at) == -1) return -1;
    cb_dropentry(h, b, node, last);
    r = CB_INS_SHIFTED;
    int16_t placed = cb_placeif(h, e, b, node, p);
    if (placed != 0) return placed == 1 ? CB_INS_SHIFTED_PLACED : -1;
  }
  if (p == cb_node_count(node)) {
    int16_t placed = cb_placeif(h, e, sb, s, at);
    if (placed == -1) return -1;
    if (placed == 1) r = CB_INS_SHIFTED_PLACED;
  }
  return r;
}

// Cursors and marks on N's entry 0, just appended to S, follow it; the others in N move down.
// Both in one pass over each position, not as two runs moved one after the other: in a damaged
// file S and N can be one block, and a position moved to S must not then move down again.
void cb_leftcursors(cb_handle* h, int32_t b, int32_t sb, const uint8_t* s) {
  int16_t last = static_cast<int16_t>(cb_node_count(s) - 1);
  cb_fix_positions(h, [&](int16_t&, int32_t& block, int16_t& entry) {
    if (block != b) return;
    if (entry == 0) {
      block = sb;
      entry = last;
    } else {
      entry = static_cast<int16_t>(entry - 1);
    }
  });
}

// The left shift's loop in a leaf: N's first entries are appended to S one by one.
int16_t cb_leftleaf(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                    int32_t sb, uint8_t* s) {
  int16_t r = CB_INS_PLACED;
  while (p > 0) {
    cb_entry x = cb_entry_of(node, 0, e->dups);
    int16_t at = cb_node_count(s);
    int16_t f = cb_nofit(h, &x, s, at);
    if (f == -1) return -1;
    if (f == 1) break;
    if (cb_addentry(h, &x, sb, s, at) == -1) return -1;
    cb_entry_remove(node, 0);
    cb_leftcursors(h, b, sb, s);
    p = static_cast<int16_t>(p - 1);
    r = CB_INS_SHIFTED;
    int16_t placed = cb_placeif(h, e, b, node, p);
    if (placed != 0) return placed == 1 ? CB_INS_SHIFTED_PLACED : -1;
  }
  if (p == 0) {
    int16_t at = cb_node_count(s);
    int16_t placed = cb_placeif(h, e, sb, s, at);
    if (placed == -1) return -1;
    if (placed == 1) r = CB_INS_SHIFTED_PLACED;
  }
  return r;
}

// The left shift's loop in a branch: N's low path is appended to S under its separator, and
// N's entry 0 child becomes N's low path.
int16_t cb_leftbranch(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                      uint8_t* s) {
  int16_t r = CB_INS_PLACED;
  while (p > -1) {
    cb_pin leaf;
    cb_entry x;
    if (cb_lowpair(h, cb_node_lowpath(node), CBC_SHIFTLEFT, &leaf, &x) != 1) return -1;
    int16_t at = cb_node_count(s);
    int16_t f = cb_nofit(h, &x, s, at);
    if (f == -1) return -1;
    if (f == 1) break;  // the leaf is given back on the way out of the loop
    if (cb_entry_insert(h, &x, s, at) == -1) return -1;
    if (leaf.release(CBC_SHIFTLEFT) != 1) return -1;
    cb_entry_remove(node, -1);
    p = static_cast<int16_t>(p - 1);
    r = CB_INS_SHIFTED;
    int16_t placed = cb_placeif(h, e, b, node, p);
    if (placed != 0) return placed == 1 ? CB_INS_SHIFTED_PLACED : -1;
  }
  if (p == -1) {
    int16_t at = cb_node_count(s);
    int16_t placed = cb_placeif(h, e, 0, s, at);  // a branch: no cursors to keep
    if (placed == -1) return -1;
    if (placed == 1) r = CB_INS_SHIFTED_PLACED;
  }
  return r;
}

// Pins the sibling of a shift; it must be a node of the same kind as N.
cb_pin cb_getsibling(cb_handle* h, int32_t sb, const uint8_t* node, int16_t context) {
  cb_pin s = cb_getnode(h, sb, context, false);
  if (s && cb_is_leaf(s.data) != cb_is_leaf(node)) {
    s.drop();
    cb_fail(CB_ERR_CORRUPT, context);
  }
  return s;
}

int32_t cb_abs(int32_t v) {
  return v < 0 ? -v : v;
}

// Bytes entry e takes in N at p beside its neighbour at p - 1 (shared text not counted).
int32_t cb_lowcost(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p) {
  int32_t cost = cb_esize(node);
  if (!(p > 0 && cb_keyeq(h, e, node, static_cast<int16_t>(p - 1)) == 1)) cost += e->keylen;
  return cost;
}

// Span of what the new node of a split receives with the boundary at n.
int32_t cb_upperspan(const uint8_t* node, int16_t n) {
  int16_t last = static_cast<int16_t>(cb_node_count(node) - 1);
  int16_t first = cb_is_leaf(node) ? n : static_cast<int16_t>(n + 1);
  return cb_span(node, first, last);
}

// Boundary of a split that puts e into the new node: from p down while that evens the halves.
int16_t cb_highbound(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p) {
  int32_t avail = h->index->control.blksize - CB_HEADER_SIZE;
  int16_t n = p;
  int32_t lsize = cb_span(node, 0, static_cast<int16_t>(n - 1));
  int32_t rsize = cb_span(node, p, static_cast<int16_t>(cb_node_count(node) - 1));
  if (cb_is_leaf(node)) {
    rsize += CB_LEAF_ENTRY;
    if (!(p < cb_node_count(node) && cb_keyeq(h, e, node, p) == 1)) rsize += e->keylen;
  }
  while (lsize > rsize) {
    if (n <= 1) break;
    int32_t s = cb_costhigh(h, e, node, p, n);
    if (s + rsize >= avail) break;
    if (cb_abs(lsize - s - rsize) >= cb_abs(lsize - rsize)) break;
    n = static_cast<int16_t>(n - 1);
    rsize += s;
    lsize = cb_span(node, 0, static_cast<int16_t>(n - 1));
  }
  return n;
}

// Boundary of a split that keeps e in N: from p up while that evens the halves.
int16_t cb_lowbound(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p) {
  int32_t avail = h->index->control.blksize - CB_HEADER_SIZE;
  int16_t n = p;
  int32_t lsize = cb_span(node, 0, static_cast<int16_t>(p - 1)) + cb_lowcost(h, e, node, p);
  int32_t rsize = cb_upperspan(node, n);
  while (rsize > lsize) {
    if (n >= cb_node_count(node)) break;
    int32_t s = cb_costlow(h, e, node, p, n);
    if (s + lsize >= avail) break;
    if (cb_abs(rsize - s - lsize) >= cb_abs(rsize - lsize)) break;
    n = static_cast<int16_t>(n + 1);
    lsize += s;
    rsize = cb_upperspan(node, n);
  }
  return n;
}

// The split itself: N keeps entries 0 to n - 1, the rest go to a new right sibling, and e is
// inserted into the new node (into_new) or into N.
int16_t cb_splitat(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t n,
                   bool into_new, int32_t parent, int16_t ppos) {
  int16_t k = static_cast<int16_t>(cb_node_count(node) - n);
  if (cb_newsib(h, b, node) == -1) return -1;
  if (cb_moveright(h, b, k) == -1) return -1;
  int32_t target = into_new ? cb_node_right(node) : b;
  if (cb_insnode(h, e, target, parent, ppos) == -1) return -1;
  return CB_INS_SPLIT;
}

}  // namespace

int16_t cb_overflow(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                    int32_t parent, int16_t ppos) {
  int16_t r1 = cb_shiftright(h, e, b, node, p, parent, ppos);
  if (r1 == -1) return -1;
  if (r1 == CB_INS_SHIFTED_PLACED) return r1;
  int16_t r2 = cb_shiftleft(h, e, b, node, p, parent, ppos);
  if (r2 == -1) return -1;
  if (r2 == CB_INS_SHIFTED_PLACED) return r2;
  cb_search(h, e, node, &p);
  // As in the node insertion: a separator below the first pair under the low path goes at -1.
  if (!cb_is_leaf(node) && p == 0) {
    int16_t cmp = 0;
    if (cb_lowcompare(h, e, node, &cmp) != 1) return -1;
    if (cmp == 0) return cb_fail(CB_ERR_DUP_PAIR, CBC_INSERT);
    if (cmp < 0) p = -1;
  }
  int16_t f = cb_nofit(h, e, node, p);
  if (f == -1) return -1;
  if (f == 0) {
    if (cb_addentry(h, e, b, node, p) == -1) return -1;
    return (r1 == CB_INS_SHIFTED || r2 == CB_INS_SHIFTED) ? CB_INS_SHIFTED : CB_INS_PLACED;
  }
  return cb_split(h, e, b, node, p, parent, ppos);
}

int16_t cb_shiftright(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                      int32_t parent, int16_t ppos) {
  if (parent == 0) return CB_INS_PLACED;
  cb_pin pn = cb_getnode(h, parent, CBC_SHIFTRIGHT, false);
  if (!pn) return -1;
  // The sibling must be the parent's next child under its own separator. An earlier repair in
  // the same insertion may have dropped N's separator, leaving ppos naming another child; the
  // shift is then skipped, since dropping a separator by that position would drop the wrong one.
  int32_t sb = cb_node_right(node);
  bool counts = ppos < cb_node_count(pn.data) - 1 && cb_child_at(pn.data, ppos) == b &&
                cb_ent_child(pn.data, static_cast<int16_t>(ppos + 1)) == sb;
  if (pn.release(CBC_SHIFTRIGHT) != 1) return -1;
  if (!counts) return CB_INS_PLACED;
  cb_pin s = cb_getsibling(h, sb, node, CBC_SHIFTRIGHT);
  if (!s) return -1;
  s.change();
  int16_t r = cb_rightloop(h, e, b, node, p, sb, s.data);
  if (cb_isshift(r) && cb_dropsep(h, parent, static_cast<int16_t>(ppos + 1), CBC_SHIFTRIGHT) != 1) {
    r = -1;
  }
  return s.put_after(r, CBC_SHIFTRIGHT);
}

int16_t cb_shiftleft(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                     int32_t parent, int16_t ppos) {
  if (parent == 0 || ppos < 0) return CB_INS_PLACED;
  int32_t sb = cb_node_left(node);
  // As for the right shift: N's separator must still stand at ppos, its left sibling just before.
  cb_pin pn = cb_getnode(h, parent, CBC_SHIFTLEFT, false);
  if (!pn) return -1;
  bool counts = ppos < cb_node_count(pn.data) && cb_ent_child(pn.data, ppos) == b &&
                cb_child_at(pn.data, static_cast<int16_t>(ppos - 1)) == sb;
  if (pn.release(CBC_SHIFTLEFT) != 1) return -1;
  if (!counts) return CB_INS_PLACED;
  cb_pin s = cb_getsibling(h, sb, node, CBC_SHIFTLEFT);
  if (!s) return -1;
  s.change();
  int16_t r = cb_is_leaf(node) ? cb_leftleaf(h, e, b, node, p, sb, s.data)
                               : cb_leftbranch(h, e, b, node, p, s.data);
  if (cb_isshift(r) && cb_dropsep(h, parent, ppos, CBC_SHIFTLEFT) != 1) r = -1;
  return s.put_after(r, CBC_SHIFTLEFT);
}

int16_t cb_split(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                 int32_t parent, int16_t ppos) {
  if (!cb_is_leaf(node) && p == -1) {
    // In front of the low path: measure with the low path's separator x at 0, which the
    // insertion of e into N will store as entry 0, and keep e in N.
    cb_pin leaf;
    cb_entry x;
    if (cb_lowpair(h, cb_node_lowpath(node), CBC_INSERT, &leaf, &x) != 1) return -1;
    int16_t n = cb_lowbound(h, &x, node, 0);
    if (leaf.release(CBC_INSERT) != 1) return -1;
    return cb_splitat(h, e, b, node, n, false, parent, ppos);
  }
  int32_t avail = h->index->control.blksize - CB_HEADER_SIZE;
  int16_t last = static_cast<int16_t>(cb_node_count(node) - 1);
  int32_t lsize = cb_span(node, 0, static_cast<int16_t>(p - 1));
  int32_t rsize =
      cb_is_leaf(node) ? cb_span(node, p, last) : cb_span(node, static_cast<int16_t>(p + 1), last);
  if (rsize < lsize) return cb_splithigh(h, e, b, node, p, parent, ppos);
  lsize += cb_lowcost(h, e, node, p);
  if (lsize >= avail) return cb_splithigh(h, e, b, node, p, parent, ppos);
  return cb_splitlow(h, e, b, node, p, parent, ppos);
}

int16_t cb_splithigh(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                     int32_t parent, int16_t ppos) {
  int16_t n = cb_highbound(h, e, node, p);
  return cb_splitat(h, e, b, node, n, true, parent, ppos);
}

int16_t cb_splitlow(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                    int32_t parent, int16_t ppos) {
  int16_t n = cb_lowbound(h, e, node, p);
  return cb_splitat(h, e, b, node, n, false, parent, ppos);
}

int16_t cb_costhigh(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p, int16_t n) {
  int16_t count = cb_node_count(node);
  int16_t cost;
  if (cb_is_leaf(node)) {
    int16_t m = static_cast<int16_t>(n - 1);
    bool saved = n == p ? cb_keyeq(h, e, node, m) == 1 : cb_shares_text(node, m, n);
    cost = static_cast<int16_t>(CB_LEAF_ENTRY + (saved ? 0 : cb_ent_keylen(node, m)));
  } else if (n == p && p == count) {
    cost = static_cast<int16_t>(CB_BRANCH_ENTRY + e->keylen);
  } else if (n == p) {
    cost = static_cast<int16_t>(CB_BRANCH_ENTRY + (cb_keyeq(h, e, node, n) == 1 ? 0 : e->keylen));
  } else {
    bool saved = n == p - 1 ? cb_keyeq(h, e, node, n) == 1
                            : cb_shares_text(node, n, static_cast<int16_t>(n + 1));
    cost = static_cast<int16_t>(CB_BRANCH_ENTRY + (saved ? 0 : cb_ent_keylen(node, n)));
  }
  return cost;
}

int16_t cb_costlow(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p, int16_t n) {
  bool saved =
      n == p ? cb_keyeq(h, e, node, n) == 1 : cb_shares_text(node, n, static_cast<int16_t>(n - 1));
  return static_cast<int16_t>(cb_esize(node) + (saved ? 0 : cb_ent_keylen(node, n)));
}

int16_t cb_newsib(cb_handle* h, int32_t b, uint8_t* node) {
  cb_index* x = h->index;
  int32_t nb = 0;
  cb_pin m = cb_getblock(h, &nb);
  if (!m) return -1;
  int32_t right = cb_node_right(node);
  uint16_t keystart = static_cast<uint16_t>(x->control.blksize);
  bool leaf = cb_is_leaf(node);
  m.change();
  if (leaf) {
    cb_initleaf(m.data, b, right, keystart);
  } else {
    cb_initbranch(m.data, cb_node_lowpath(node), b, right, keystart);
  }
  if (m.put(0, CBC_GETBLOCK) != 1) return -1;
  if (right != 0) {
    if (cb_fixleft(h, right, nb) == -1) return -1;
  } else if (leaf) {
    x->control.lastleaf = nb;
  }
  cb_set_right(node, nb);
  return 1;
}

int16_t cb_moveright(cb_handle* h, int32_t b, int16_t k) {
  if (k == 0) return 1;
  int32_t blksize = h->index->control.blksize;
  // On a failure to pin S, N is given back unchanged.
  cb_pin npin = cb_getnode(h, b, CBC_MOVERIGHT, false);
  uint8_t* n = npin.data;
  if (!npin) return -1;
  int32_t sb = cb_node_right(n);
  cb_pin spin = cb_getnode(h, sb, CBC_MOVERIGHT, false);
  uint8_t* s = spin.data;
  if (!spin) return -1;
  bool leaf = cb_is_leaf(n);
  int16_t count = cb_node_count(n);
  int16_t esize = cb_esize(n);
  int16_t kept = static_cast<int16_t>(count - k);
  int16_t first = leaf ? kept : static_cast<int16_t>(kept + 1);
  int16_t moved = static_cast<int16_t>(count - first);

  // S receives the entries and, as one run, their texts: the run ends at the end of the block in
  // both nodes, so every text keeps its offset.
  spin.change();
  if (!leaf) cb_set_lowpath(s, cb_ent_child(n, kept));
  if (moved > 0) {
    uint16_t from = cb_ent_keyoff(n, first);
    std::memcpy(s + from, n + from, static_cast<size_t>(blksize - from));
    std::memcpy(cb_slot(s, 0), cb_slot(n, first), static_cast<size_t>(moved * esize));
    cb_set_keystart(s, from);
  } else {
    cb_set_keystart(s, static_cast<uint16_t>(blksize));
  }
  cb_set_count(s, moved);

  // N keeps entries 0 to kept - 1; their texts move up to the end of the block.
  npin.change();
  uint16_t start = cb_node_keystart(n);
  int32_t end = kept > 0 ? cb_ent_keyoff(n, static_cast<int16_t>(kept - 1)) +
                               cb_ent_keylen(n, static_cast<int16_t>(kept - 1))
                         : start;
  int32_t shift = blksize - end;
  std::memmove(n + start + shift, n + start, static_cast<size_t>(end - start));
  std::memset(n + start, 0, static_cast<size_t>(shift));
  cb_set_keystart(n, static_cast<uint16_t>(start + shift));
  for (int16_t i = 0; i < kept; ++i) {
    cb_set_keyoff(n, i, static_cast<uint16_t>(cb_ent_keyoff(n, i) + shift));
  }
  std::memset(cb_slot(n, kept), 0, static_cast<size_t>(k * esize));
  cb_set_count(n, kept);

  // The positions on the moved pairs go with them.
  if (leaf) cb_move_positions(h, b, kept, sb, static_cast<int16_t>(-kept));

  // S is put first, then N, whatever S's put answered.
  return npin.put_after(spin.put(0, CBC_MOVERIGHT), CBC_MOVERIGHT);
}
