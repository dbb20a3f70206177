// cbstats: the tree's shape and fill, for the index tool.
//
// Walks every level from its leftmost node along the right links (the leftmost node of the next
// level is the low path of this one's), then the free list. One block is pinned at a time, and
// every block number, header and link is checked before use: the walk visits at most lastblk
// blocks, so a damaged file ends it with error 20 rather than a crash or a loop.
#include <cstdint>

#include "index/cb_internal.h"

namespace {

struct cb_levelsum {
  int64_t nodes = 0;
  int64_t used = 0;
};

int16_t cb_fill(const cb_levelsum& s, int16_t blksize) {
  if (s.nodes == 0) return 0;
  return static_cast<int16_t>(s.used * 1000 / (s.nodes * blksize));
}

}  // namespace

int16_t cbstats(cb_handle* h, cb_stats* out) {
  cb_function = CB_FN_NONE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (!cb_handle_valid(h) || !cb_index_valid(h->index)) return -1;
  const cb_index* x = h->index;
  cb_stats s{};
  s.blksize = x->control.blksize;
  s.depth = x->control.depth;
  if (x->control.lastblk < 0) return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
  s.fileblocks = x->control.lastblk + 1;
  int32_t budget = x->control.lastblk;  // blocks the walk may still visit
  cb_levelsum leaves, branches;
  int64_t pairs = 0;

  if (x->control.root == 0) {
    if (x->control.depth != 0) return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
  } else {
    if (x->control.depth < 1 || x->control.depth > CB_STATS_LEVELS)
      return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
    int32_t first = x->control.root;
    for (int16_t level = 0; level < x->control.depth; ++level) {
      const bool leaflevel = level == x->control.depth - 1;
      int32_t block = first, prev = 0, below = 0;
      while (block != 0) {
        if (--budget < 0) return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
        cb_pin pin = cb_getnode(h, block, CBC_RIGHTSIB, false);
        if (!pin) return -1;
        const uint8_t* n = pin.data;
        const int16_t count = cb_node_count(n);
        const int32_t right = cb_node_right(n);
        bool ok = !cb_is_free(n) && cb_is_leaf(n) == leaflevel && cb_node_left(n) == prev &&
                  count >= 0 && (level > 0 || right == 0);
        if (leaflevel) {
          ok = ok && (prev != 0 || block == x->control.firstleaf) &&
               (right != 0 || block == x->control.lastleaf);
        } else if (prev == 0) {
          below = cb_node_lowpath(n);
        }
        const int64_t used = int64_t{CB_HEADER_SIZE} + int64_t{count} * cb_esize(n) +
                             (int64_t{x->control.blksize} - cb_node_keystart(n));
        if (pin.release(CBC_RIGHTSIB) != 1) return -1;
        if (!ok) return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
        cb_levelsum& sum = leaflevel ? leaves : branches;
        sum.nodes += 1;
        sum.used += used;
        if (leaflevel) pairs += count;
        s.nodes[level] += 1;
        prev = block;
        block = right;
      }
      first = below;
    }
  }

  for (int32_t block = x->control.freelist; block != 0;) {
    if (--budget < 0) return cb_fail(CB_ERR_CORRUPT, CBC_GETBLOCK);
    cb_pin n = cb_getnode(h, block, CBC_GETBLOCK, true);
    if (!n) return -1;
    const bool ok = cb_is_free(n.data);
    const int32_t next = cb_node_left(n.data);
    if (n.release(CBC_GETBLOCK) != 1) return -1;
    if (!ok) return cb_fail(CB_ERR_CORRUPT, CBC_GETBLOCK);
    s.freeblocks += 1;
    block = next;
  }

  if (pairs > INT32_MAX) return cb_fail(CB_ERR_CORRUPT, CBC_RIGHTSIB);
  s.pairs = static_cast<int32_t>(pairs);
  s.leaffill = cb_fill(leaves, x->control.blksize);
  s.branchfill = cb_fill(branches, x->control.blksize);
  *out = s;
  return 1;
}
