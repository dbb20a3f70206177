// What the two builders of index/cbbuild.cc (cbbuild, from a list) and index/cbbuildsorted.cc
// (cbbuildsorted, from a source in order) share: how pairs compare and pack into nodes, how a node
// is laid into its block, the placement of blocks, the checks of options and pairs, and their
// refusals. Included only by those two files.
#pragma once

#include <cstdint>

#include "index/cb_internal.h"
#include "platform/platform.h"

namespace cb_builder {

// More levels than any tree has: each level holds at most half the nodes of the one below.
constexpr int32_t kMaxLevels = 40;

// A pair's key bytes; an empty key may come without a pointer.
inline const char* key_of(const cb_pair& p) {
  return p.key ? p.key : "";
}

// cb_compare of the keys; keys that point at the same bytes are equal without reading them,
// which is what makes a text shared by many pairs cheap.
inline int16_t compare_keys(const cb_pair& a, const cb_pair& b) {
  if (a.key == b.key && a.keylen == b.keylen) return 0;
  return cb_compare(key_of(a), a.keylen, key_of(b), b.keylen);
}

inline bool same_key(const cb_pair& a, const cb_pair& b) {
  return a.keylen != 0 && compare_keys(a, b) == 0;
}

// A node: entries begin..end-1 of the sorted pairs (a leaf), or children begin..end-1 of the
// level below (a branch; begin is its low path).
struct bd_node {
  int32_t begin;
  int32_t end;
  int32_t first;  // first pair of the node's leftmost leaf
  int32_t block;
};

// Whether one more entry with this key fits the node being packed, and the bytes it takes.
struct bd_packer {
  int32_t esize;
  int32_t budget;  // bytes of the node's room that the fill allows
  int32_t room;    // blksize - header
  int32_t max_entries;
  int32_t used = 0;
  int32_t count = 0;
  const cb_pair* last = nullptr;

  // Whether p's text would be the entry before's; a caller that knows may say so to fits.
  bool shares(const cb_pair& p) const { return last && same_key(*last, p); }
  int32_t cost_of(const cb_pair& p, bool shared) const {
    return esize + (shared ? 0 : int32_t{p.keylen});
  }
  bool fits(const cb_pair& p, bool shared) const {
    if (count == 0) return true;
    if (max_entries > 0 && count >= max_entries) return false;
    const int32_t c = cost_of(p, shared);
    return used + c <= budget && used + c <= room;
  }
  int32_t cost(const cb_pair& p) const { return cost_of(p, shares(p)); }
  bool accepts(const cb_pair& p) const { return fits(p, shares(p)); }
  void add(const cb_pair& p) {
    used += cost(p);
    count += 1;
    last = &p;
  }
  void reset() {
    used = 0;
    count = 0;
    last = nullptr;
  }
};

// Packs the sorted pairs into leaves; their number, and the leaves into out when it is not null.
int32_t pack_leaves(const cb_pair* pairs, const int32_t* order, int32_t count, bd_packer pk,
                    bd_node* out);

// Packs the nodes of a level into branches over it, as pack_leaves does.
int32_t pack_branches(const cb_pair* pairs, const bd_node* below, int32_t count, bd_packer bp,
                      bd_node* out);

struct bd_level {
  bd_node* nodes = nullptr;
  int32_t count = 0;
};

// The pair of entry i of a node; below is the level under a branch, null for a leaf.
inline int32_t entry_pair(const int32_t* order, const bd_node& n, const bd_level* below,
                          int32_t i) {
  return below ? below->nodes[n.begin + 1 + i].first : order[n.begin + i];
}

// Lays the node's header, entries and texts (back to back from keystart to the block end) into
// a zeroed block.
void write_node(const cb_pair* pairs, const int32_t* order, const bd_node& n, const bd_level* below,
                int32_t left, int32_t right, uint8_t* b, int32_t blksize);

// Block numbers 1..total in placement order: nodes take the first slots, free blocks the rest.
void shuffle_places(int32_t* place, int64_t total, uint32_t seed);

inline int16_t refuse(cb_build_fault* fault, const char* text, int32_t pair, int32_t twin,
                      int16_t error, int16_t context) {
  if (fault) *fault = cb_build_fault{text, pair, twin};
  return cb_fail(error, context);
}

inline int16_t no_memory(cb_build_fault* fault) {
  return refuse(fault, "out of memory", -1, -1, CB_ERR_MEMORY, CBC_ALLOCTREE);
}

template <typename T>
T* alloc_array(int64_t n) {
  return static_cast<T*>(plat_alloc(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
}

// Options out of range are refused before anything is written; 1, or the refusal.
int16_t check_options(const cb_build_options* opt, cb_build_fault* fault);

// What a pair must be wherever it comes from; 1, or the refusal naming it as pair `at`.
int16_t check_pair(const cb_pair& p, int32_t at, int32_t blksize, cb_build_fault* fault);

}  // namespace cb_builder
