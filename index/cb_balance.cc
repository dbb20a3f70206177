// Underflow repair: a node that lost entries is offered to its neighbours under the same parent,
// and two neighbours are joined when the joined node would stay below the fill threshold. A join
// moves every entry of the right-hand node Q to the end of its left sibling D and frees Q; in a
// branch, the pair standing for Q's low path (the first pair of the leftmost leaf under it) goes
// between them. The parent's entry for Q is left to the sweep one level up (result 3).
#include <cstdint>
#include <cstring>

#include "index/cb_internal.h"

namespace {

// Gives back both nodes of a failed move and records error 20.
int16_t cb_move_corrupt(cb_blockfile* f, uint8_t* d, uint8_t* q) {
  if (d != nullptr) lru_release(f, d);
  lru_release(f, q);
  return cb_fail(CBE_CORRUPT, CBC_MOVELEFT);
}

}  // namespace

int16_t cb_balance(cb_handle* h, int32_t parent, int16_t b) {
  if (parent == 0) return 1;
  cb_blockfile* f = h->index->blockfile;
  uint8_t* p = cb_getnode(h, parent, CBC_SWEEP, false);
  if (p == nullptr) return -1;
  const int16_t count = cb_node_count(p);
  if (cb_is_leaf(p) || b < -1 || b >= count) {
    lru_release(f, p);
    return cb_fail(CBE_CORRUPT, CBC_SWEEP);
  }
  int16_t r1 = 1;
  int16_t r2 = 1;
  int32_t left = cb_node_lowpath(p);
  int32_t lowpath = 0;
  if (b >= 0) {
    left = cb_child_at(p, static_cast<int16_t>(b - 1));
    const int32_t node = cb_ent_child(p, b);
    if (cb_lowpath(h, node, &lowpath) != 1) {
      lru_release(f, p);
      return -1;
    }
    if (lowpath != 0) {
      r1 = cb_tryjoin(h, left, node);
      if (r1 == -1) {
        lru_release(f, p);
        return -1;
      }
      if (r1 == 1) {
        if (lru_release(f, p) != 1) return cb_fail(CBE_RELEASE, CBC_SWEEP);
        return 1;
      }
    }
  }
  if (b < count - 1) {
    const int32_t right = cb_ent_child(p, static_cast<int16_t>(b + 1));
    if (cb_lowpath(h, left, &lowpath) != 1) {
      lru_release(f, p);
      return -1;
    }
    if (lowpath != 0) {
      r2 = cb_tryjoin(h, left, right);
      if (r2 == -1) {
        lru_release(f, p);
        return -1;
      }
    }
  }
  if (lru_release(f, p) != 1) return cb_fail(CBE_RELEASE, CBC_SWEEP);
  return r1 == 3 || r2 == 3 ? 3 : 1;
}

int16_t cb_tryjoin(cb_handle* h, int32_t a, int32_t b) {
  // A's lowpath and count, from one look at A.
  uint8_t* na = cb_getnode(h, a, CBC_LOWPATH, true);
  if (na == nullptr) return -1;
  const int32_t lowpath = cb_node_lowpath(na);
  const int16_t count = cb_node_count(na);
  if (lru_release(h->index->blockfile, na) != 1) return cb_fail(CBE_RELEASE, CBC_LOWPATH);
  if (lowpath != -1 && count == 0) {
    int16_t other = 0;
    if (cb_keycount(h, b, &other) != 1) return -1;
    // Two branches with only their low paths always fit together.
    if (other == 0) return cb_join(h, b) == 1 ? 3 : -1;
  }
  const int32_t size = cb_joinsize(h, a, b);
  if (size == -1) return -1;
  if (size >= cb_threshold(h->index)) return 1;
  return cb_join(h, b) == 1 ? 3 : -1;
}

namespace {

int16_t cb_used_in(const uint8_t* n) {
  return cb_span(n, 0, static_cast<int16_t>(cb_node_count(n) - 1));
}

// The bytes a join of the pinned neighbours A and B adds beyond their used bytes (negative when a
// key text comes to be shared); they stay pinned. 1 or -1.
int16_t cb_seam_in(cb_handle* h, const uint8_t* na, const uint8_t* nb, int16_t* out) {
  cb_blockfile* f = h->index->blockfile;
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
    int32_t block = 0;
    uint8_t* k = nullptr;
    if (cb_lowleaf(h, cb_node_lowpath(nb), &block) != 1 ||
        (k = cb_getnode(h, block, CBC_NODESPACE, false)) == nullptr) {
      return -1;
    }
    if (cb_node_count(k) < 1) {
      lru_release(f, k);
      return cb_fail(CBE_CORRUPT, CBC_NODESPACE);
    }
    const bool e1 = count_a > 0 && cb_samekey(h, na, static_cast<int16_t>(count_a - 1), k, 0);
    const bool e2 = count_b > 0 && cb_samekey(h, nb, 0, k, 0);
    const int16_t len = cb_ent_keylen(k, 0);
    seam = 12;
    if (e1 && e2) seam = static_cast<int16_t>(12 - len);
    if (!e1 && !e2) seam = static_cast<int16_t>(12 + len);
    if (lru_release(f, k) != 1) return cb_fail(CBE_RELEASE, CBC_NODESPACE);
  }
  *out = seam;
  return 1;
}

}  // namespace

// A and B each looked up once for their used bytes and the seam between them.
int32_t cb_joinsize(cb_handle* h, int32_t a, int32_t b) {
  cb_blockfile* f = h->index->blockfile;
  uint8_t* na = cb_getnode(h, a, CBC_NODESPACE, false);
  if (na == nullptr) return -1;
  uint8_t* nb = cb_getnode(h, b, CBC_NODESPACE, false);
  if (nb == nullptr) {
    lru_release(f, na);
    return -1;
  }
  const int32_t used = int32_t{cb_used_in(na)} + cb_used_in(nb);
  int16_t seam = 0;
  const int16_t measured = cb_seam_in(h, na, nb, &seam);
  const int16_t released_b = lru_release(f, nb);
  const int16_t released_a = lru_release(f, na);
  if (measured != 1) return -1;
  if (released_b != 1 || released_a != 1) return cb_fail(CBE_RELEASE, CBC_NODESPACE);
  return used + seam + CB_HEADER_SIZE;
}

int16_t cb_join(cb_handle* h, int32_t q) {
  cb_blockfile* f = h->index->blockfile;
  uint8_t* n = cb_getnode(h, q, CBC_JOIN, false);
  if (n == nullptr) return -1;
  if (cb_moveleft(h, q) != 1 || cb_freenode(h, q, n) != 1) {
    lru_release(f, n);
    return -1;
  }
  if (lru_put(f, n, 0) != 1) return cb_fail(CBE_PUT, CBC_JOIN);
  return 1;
}

int16_t cb_moveleft(cb_handle* h, int32_t q) {
  cb_index* x = h->index;
  cb_blockfile* f = x->blockfile;
  uint8_t* nq = cb_getnode(h, q, CBC_MOVELEFT, false);
  if (nq == nullptr) return -1;
  const int32_t dblock = cb_node_left(nq);
  if (dblock == q) return cb_move_corrupt(f, nullptr, nq);
  uint8_t* nd = cb_getnode(h, dblock, CBC_MOVELEFT, false);
  if (nd == nullptr) {
    lru_release(f, nq);
    return -1;
  }
  const int16_t n = cb_node_count(nq);
  if (cb_is_leaf(nd) != cb_is_leaf(nq) || n < 0 || cb_node_count(nd) < 0) {
    return cb_move_corrupt(f, nd, nq);
  }
  if (!cb_is_leaf(nq) && cb_lowkeyleft(h, nd, nq) != 1) {
    lru_release(f, nd);
    lru_release(f, nq);
    return -1;
  }

  // Q's texts run from its entry 0 to the end of its last; the first is left out when it equals
  // D's last key, whose text it then shares.
  const int16_t d = cb_node_count(nd);
  const int32_t esize = cb_esize(nq);
  const int32_t blksize = x->blksize;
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
    return cb_move_corrupt(f, nd, nq);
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
    if (esize == 12) cb_set_child(nd, to, cb_ent_child(nq, j));
  }
  cb_set_keystart(nd, static_cast<uint16_t>(keystart - moved));
  cb_set_count(nd, static_cast<int16_t>(d + n));

  std::memset(nq + CB_HEADER_SIZE, 0, static_cast<size_t>(blksize - CB_HEADER_SIZE));
  cb_set_keystart(nq, static_cast<uint16_t>(blksize));
  cb_set_count(nq, 0);
  if (cb_is_leaf(nq)) cb_movecursors(h, nd, q, nq, n);

  if (lru_put(f, nd, 0) != 1) {
    lru_put(f, nq, 0);
    return cb_fail(CBE_PUT, CBC_MOVELEFT);
  }
  if (lru_put(f, nq, 0) != 1) return cb_fail(CBE_PUT, CBC_MOVELEFT);
  return 1;
}

int16_t cb_lowkeyleft(cb_handle* h, uint8_t* d, uint8_t* q) {
  cb_blockfile* f = h->index->blockfile;
  int32_t block = 0;
  if (cb_lowleaf(h, cb_node_lowpath(q), &block) != 1) return -1;
  uint8_t* k = cb_getnode(h, block, CBC_MOVELEFT, false);
  if (k == nullptr) return -1;
  const int16_t count = cb_node_count(d);
  if (cb_node_count(k) < 1 || count < 0) {
    lru_release(f, k);
    return cb_fail(CBE_CORRUPT, CBC_MOVELEFT);
  }
  cb_entry e = cb_entry_of(k, 0, 1);
  e.child = cb_node_lowpath(q);
  const bool shared = count > 0 && cb_keyeq(h, &e, d, static_cast<int16_t>(count - 1));
  if (cb_nodefree(h, d) < 12 + (shared ? 0 : e.keylen)) {
    lru_release(f, k);
    return cb_fail(CBE_CORRUPT, CBC_MOVELEFT);
  }
  if (cb_entry_insert(h, &e, d, count) != 1) {
    lru_release(f, k);
    return -1;
  }
  if (lru_release(f, k) != 1) return cb_fail(CBE_RELEASE, CBC_MOVELEFT);
  return 1;
}

void cb_movecursors(cb_handle* h, const uint8_t* d, int32_t qblock, const uint8_t* q, int16_t n) {
  const int32_t dblock = cb_node_left(q);
  const int16_t shift = static_cast<int16_t>(cb_node_count(d) - n);
  for (cb_handle* g = cb_handles; g != nullptr; g = g->next) {
    if (g->index != h->index) continue;
    if (g->cur_block == qblock) {
      g->cur_block = dblock;
      g->cur_entry = static_cast<int16_t>(g->cur_entry + shift);
    }
    if (g->mark_block == qblock) {
      g->mark_block = dblock;
      g->mark_entry = static_cast<int16_t>(g->mark_entry + shift);
    }
  }
}
