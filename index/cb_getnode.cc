// Guarded node access. Every walk that follows a block number read from the file (a child, a
// low path, a sibling link, firstleaf) gets the block here, so that a damaged file stops the walk
// with error 20 instead of sending it out of the block or around a loop.
#include "index/cb_internal.h"

int16_t cb_block_inrange(const cb_index* x, int32_t block) {
  return block >= 1 && block <= x->control.lastblk ? 1 : 0;
}

// One pass over the entries: the entry array must end at or before keystart, and the texts of a
// node with entries must lie back to back from keystart to the end of the block in entry order,
// a neighbour's text shared only whole. The in-node edits move texts by these offsets, so a
// layout that breaks the rule would send them out of the block. Key order is the verifier's
// business, not this guard's.
int16_t cb_node_sane(const cb_index* x, const uint8_t* n, bool allow_free) {
  const int32_t lowpath = cb_node_lowpath(n);
  if (lowpath == 0) return allow_free ? 1 : 0;
  const int32_t blksize = x->control.blksize;
  const int32_t count = cb_node_count(n);
  const int32_t keystart = cb_node_keystart(n);
  if (count < (lowpath == -1 ? 0 : -1)) return 0;
  const int32_t esize = lowpath == -1 ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
  const int32_t entries = count < 0 ? 0 : count;
  if (CB_HEADER_SIZE + entries * esize > keystart || keystart > blksize) return 0;
  // An entry's offset and length are one 32-bit word: an entry whose word repeats the one before
  // shares that entry's text, which passed the same tests. Every other text begins where the one
  // before ended (so never before keystart) and has a length of 0 or more.
  static_assert(CB_ENT_KEYLEN == CB_ENT_KEYOFF + 2, "offset and length side by side");
  int32_t next = keystart;  // where the next unshared text must begin
  const uint8_t* e = n + CB_HEADER_SIZE + CB_ENT_KEYOFF;
  const uint8_t* const end = e + entries * esize;
  uint32_t prev = le_get32(e) ^ 1u;  // unlike the first entry's word: that one is always tested
  for (; e != end; e += esize) {
    const uint32_t word = le_get32(e);
    if (word == prev) continue;
    const int32_t keyoff = static_cast<int32_t>(word & 0xffffu);
    const int32_t keylen = static_cast<int16_t>(word >> 16);
    if (keyoff != next || keylen < 0) return 0;
    next = keyoff + keylen;
    if (next > blksize) return 0;
    prev = word;
  }
  return entries == 0 || next == blksize ? 1 : 0;
}

void cb_checked_start(cb_index* x) {
  for (int32_t& c : x->checked) c = 0;
  lru_watch(x->blockfile, cb_forget_checked, x);
}

// A block given back may come back changed: it is checked again at its next get, and a node's
// change lets every cursor's path go (the control record's write at a flush changes no node).
void cb_forget_checked(void* ctx, int32_t block) {
  auto* x = static_cast<cb_index*>(ctx);
  x->changed_blocks = x->changed_blocks + 1;
  if (block != 0) x->changes = x->changes + 1;
  if (block >= 0 && cb_checked_slot(x, block) == block + 1) cb_checked_slot(x, block) = 0;
}

cb_pin cb_getnode(cb_handle* h, int32_t block, int16_t context, bool allow_free) {
  cb_index* x = h->index;
  cb_pin n(x->blockfile, nullptr);
  if (!cb_block_inrange(x, block)) {
    cb_fail(CB_ERR_CORRUPT, context);
    return n;
  }
  n.data = lru_get(x->blockfile, block);
  if (!n) {
    cb_fail(CB_ERR_GET, context);
    return n;
  }
  // A node checked before and not given back changed since is checked again only for being
  // freed in the meantime.
  const bool live = cb_node_lowpath(n.data) != 0;
  if (live && cb_checked_slot(x, block) == block + 1) return n;
  if (!cb_node_sane(x, n.data, allow_free)) {
    n.drop();
    cb_fail(CB_ERR_CORRUPT, context);
    return n;
  }
  if (live) cb_keep_checked(x, block);
  return n;
}
