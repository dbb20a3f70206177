// recover: rebuilds an index from whatever leaves its blocks still hold, trusting no link.
//
// The tree is not read through the library. Every block from 1 to the end of the file is read
// as raw bytes and judged by its layout alone (docs/file-format.md), every field range-checked
// before use:
//   lowpath -1   a leaf: count >= 0, 16 + 8*count <= keystart <= blksize, and every entry's key
//                text (keyoff, keylen) inside [keystart, blksize) and no longer than a key may
//                be. Its pairs are kept; the order of its entries is not required.
//   lowpath 0    a free block: skipped.
//   other        a branch: its low path and children blocks of the file, its entries as a
//                leaf's (12 bytes each). Holds no pair of its own.
// Any other block could not be used. The leaf chain from the control record's firstleaf is
// followed first (when its parity holds), then the blocks it did not reach are read in order,
// so that each block is read once. The pairs are sorted by key and item, each pair kept once,
// and laid down densely by idx_rebuild, which replaces the file as pack does.
//
// Memory, all from plat_alloc: the key texts of each usable leaf (keystart to its end) are kept
// once, and each pair points into them, so that entries sharing a text cost their pairs alone;
// besides, 20 bytes a pair, a byte a block and one chunk of reading.
#include <algorithm>
#include <cstring>

#include "platform/endian.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/rebuild.h"

namespace {

constexpr int32_t RC_HEADER = 16;
constexpr int32_t RC_KEY_OVERHEAD = 28;  // a key is at most blksize - 28 bytes
constexpr int32_t RC_CHUNK = 1 << 16;    // bytes read at once while scanning

// Blocks of one file read in chunks through a handle of its own.
struct rc_reader {
  int16_t fd = -1;
  int32_t blksize = 0;
  int32_t blocks = 0;  // whole blocks in the file, block 0 included
  int32_t first = 0;   // the block at the start of buf
  int32_t held = 0;    // whole blocks in buf
  int32_t room = 0;    // blocks buf can hold
  uint8_t* buf = nullptr;
};

// Block n's bytes, valid until the next call; null when it cannot be read. A block not held is
// read with the ones after it when ahead is true (a scan), else alone (a walk that jumps).
const uint8_t* rc_block(rc_reader* r, int32_t n, bool ahead) {
  if (n < 0 || n >= r->blocks) return nullptr;
  if (n >= r->first && n < r->first + r->held) {
    return r->buf + static_cast<size_t>(n - r->first) * static_cast<size_t>(r->blksize);
  }
  const int32_t want = ahead ? std::min(r->room, r->blocks - n) : 1;
  r->first = n;
  r->held = 0;
  if (plat_seek(r->fd, n * r->blksize) < 0) return nullptr;
  int32_t got = 0;
  const int32_t bytes = want * r->blksize;
  while (got < bytes) {
    const int32_t k = plat_read(r->fd, r->buf + got, bytes - got);
    if (k <= 0) break;
    got += k;
  }
  r->held = got / r->blksize;
  return r->held > 0 ? r->buf : nullptr;
}

enum rc_kind : int16_t { RC_LEAF, RC_BRANCH, RC_FREE, RC_BAD, RC_NO_MEMORY };

bool rc_node_block(int32_t n, int32_t blocks) {
  return n >= 1 && n < blocks;
}

// Whether block 0's parity word matches the twelve words before it.
bool rc_parity_holds(const uint8_t* b0) {
  uint16_t p = 0;
  for (int32_t i = 0; i < 12; ++i) p = static_cast<uint16_t>(p ^ le_get16(b0 + 2 * i));
  return p == le_get16(b0 + 24);
}

// What a recover holds: the pairs found and the texts they point at.
struct rc_found {
  idx_pairs pairs;
  idx_texts texts;
};

// What a block is by its layout; a leaf's pairs are added to what was found, and only once every
// entry has passed, so that a block that fails gives nothing.
rc_kind rc_judge(const uint8_t* b, int32_t blksize, int32_t blocks, rc_found* found) {
  const int32_t lowpath = le_get32s(b);
  if (lowpath == 0) return RC_FREE;
  const bool leaf = lowpath == -1;
  if (!leaf && !rc_node_block(lowpath, blocks)) return RC_BAD;
  const int32_t count = le_get16s(b + 12);
  const int32_t keystart = le_get16(b + 14);
  const int32_t esize = leaf ? 8 : 12;
  // A branch holds -1 only while it is being made; it then has no entries.
  if (count < (leaf ? 0 : -1)) return RC_BAD;
  const int32_t entries = std::max(count, int32_t{0});
  if (RC_HEADER + esize * entries > keystart || keystart > blksize) return RC_BAD;
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = b + RC_HEADER + esize * i;
    const int32_t keyoff = le_get16(e);
    const int32_t keylen = le_get16s(e + 2);
    if (keylen < 0 || keylen > blksize - RC_KEY_OVERHEAD) return RC_BAD;
    if (keyoff < keystart || keyoff + keylen > blksize) return RC_BAD;
    if (!leaf && !rc_node_block(le_get32s(e + 8), blocks)) return RC_BAD;
  }
  if (!leaf) return RC_BRANCH;
  if (entries == 0) return RC_LEAF;
  // Every key text lies in keystart..blksize: that part is kept once for all the entries.
  const uint8_t* text = nullptr;
  const int32_t pairs_before = found->pairs.count;
  if (!idx_texts_keep(&found->texts, b + keystart, blksize - keystart, &text)) return RC_NO_MEMORY;
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = b + RC_HEADER + esize * i;
    const auto* key = reinterpret_cast<const char*>(text + (le_get16(e) - keystart));
    if (!idx_pairs_add(&found->pairs, key, le_get16s(e + 2), le_get32s(e + 4))) {
      found->pairs.count = pairs_before;
      return RC_NO_MEMORY;
    }
  }
  return RC_LEAF;
}

struct rc_counts {
  int32_t read = 0, unusable = 0, branches = 0;
  bool nomem = false;  // memory ran out: nothing more is read
};

// Reads and judges block n once: its bytes when it is a leaf (for its right link), else null.
const uint8_t* rc_visit(rc_reader* r, int32_t n, bool ahead, uint8_t* seen, rc_counts* c,
                        rc_found* found) {
  seen[n] = 1;
  const uint8_t* b = rc_block(r, n, ahead);
  if (!b) {
    ++c->unusable;
    return nullptr;
  }
  ++c->read;
  switch (rc_judge(b, r->blksize, r->blocks, found)) {
    case RC_LEAF:
      return b;
    case RC_BRANCH:
      ++c->branches;
      return nullptr;
    case RC_BAD:
      ++c->unusable;
      return nullptr;
    case RC_NO_MEMORY:
      c->nomem = true;
      return nullptr;
    default:
      return nullptr;
  }
}

// Key, then item; a key pointing at the same text as the other is equal without a reading.
bool rc_less(const cb_pair& a, const cb_pair& b) {
  const bool same = a.key == b.key && a.keylen == b.keylen;
  const int16_t r = same ? int16_t{0} : cb_compare(a.key, a.keylen, b.key, b.keylen);
  return r != 0 ? r < 0 : a.item < b.item;
}

// Sorts the pairs in key/item order, equal ones in the order found, and keeps the first of each
// run of equal pairs: the number dropped, or -1 when memory runs out (the pairs as they were).
int32_t rc_unique(idx_pairs* pairs) {
  cb_pair* const p = pairs->at;
  const int32_t n = pairs->count;
  auto* order = static_cast<int32_t*>(plat_alloc(sizeof(int32_t) * static_cast<size_t>(n + 1)));
  if (order == nullptr) return -1;
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [p](int32_t x, int32_t y) {
    return rc_less(p[x], p[y]) || (!rc_less(p[y], p[x]) && x < y);
  });
  // The pairs into that order, one cycle of the permutation at a time (-1 marks a place done).
  for (int32_t i = 0; i < n; ++i) {
    if (order[i] < 0) continue;
    const cb_pair start = p[i];
    for (int32_t j = i;;) {
      const int32_t k = order[j];
      order[j] = -1;
      if (k == i) {
        p[j] = start;
        break;
      }
      p[j] = p[k];
      j = k;
    }
  }
  plat_free(order);
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (kept > 0 && !rc_less(p[kept - 1], p[i])) continue;
    p[kept++] = p[i];
  }
  pairs->count = kept;
  return n - kept;
}

void rc_free(rc_found* found) {
  idx_pairs_free(&found->pairs);
  idx_texts_free(&found->texts);
}

}  // namespace

int idx_recover(const std::string& path) {
  idx_file f;
  const int16_t opened =
      plat_target_open(&f.target, path.c_str(), PLAT_T_REPLACE, idx_wait_seconds);
  if (opened != PLAT_T_OK) return idx_refuse(path, opened);
  rc_reader r;
  r.fd = plat_target_handle(&f.target);
  uint8_t head[2];
  const bool headed = r.fd >= 0 && plat_seek(r.fd, 0) == 0 && plat_read(r.fd, head, 2) == 2;
  const int32_t blksize = headed ? le_get16(head) : 0;
  if (!headed || blksize < 32 || blksize > 32767) {
    if (headed) {
      idx_complain(path + ": block size " + std::to_string(blksize) +
                   " cannot be recovered (32 to 32767); nothing done");
    } else {
      idx_complain(path + ": no block size can be read; nothing done");
    }
    if (r.fd >= 0) plat_close(r.fd);
    idx_finish(path, &f, false);
    return IDX_FAILED;
  }
  f.blksize = static_cast<int16_t>(blksize);
  r.blksize = blksize;
  // Only blocks whose offsets a 32-bit position reaches, as the library itself.
  r.blocks =
      static_cast<int32_t>(std::min<int64_t>(f.target.stamp.size / blksize, INT32_MAX / blksize));
  r.room = std::max(RC_CHUNK / blksize, 1);
  r.buf = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(r.room) * blksize));
  auto* seen = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(std::max(r.blocks, 1))));
  rc_found found;
  rc_counts c;
  c.nomem = r.buf == nullptr || seen == nullptr;
  if (!c.nomem) {
    std::memset(seen, 0, static_cast<size_t>(std::max(r.blocks, 1)));
    int32_t leaf = 0;
    if (const uint8_t* b0 = rc_block(&r, 0, false); b0 && rc_parity_holds(b0)) {
      leaf = le_get32s(b0 + 10);
    }
    while (!c.nomem && rc_node_block(leaf, r.blocks) && !seen[leaf]) {
      const uint8_t* b = rc_visit(&r, leaf, false, seen, &c, &found);
      leaf = b ? le_get32s(b + 8) : 0;
    }
    for (int32_t n = 1; !c.nomem && n < r.blocks; ++n) {
      if (!seen[n]) rc_visit(&r, n, true, seen, &c, &found);
    }
  }
  plat_close(r.fd);
  plat_free(r.buf);
  plat_free(seen);

  const int32_t dropped = c.nomem ? -1 : rc_unique(&found.pairs);
  int status = IDX_FAILED;
  if (dropped < 0) {
    idx_finish(path, &f, false);
    idx_no_memory(path);
  } else if (found.pairs.count == 0 && (c.unusable > 0 || c.branches > 0)) {
    // Nothing found in a file that held nodes: an empty index would only lose what is left.
    idx_complain(path + ": no pair could be recovered (" + std::to_string(c.read) +
                 " blocks read, " + std::to_string(c.unusable) +
                 " could not be used); it is left as it is");
    idx_finish(path, &f, false);
  } else {
    status = idx_rebuild(path, &f, found.pairs.at, found.pairs.count,
                         " recovered, " + std::to_string(c.read) + " blocks read, " +
                             std::to_string(c.unusable) + " blocks could not be used, " +
                             std::to_string(dropped) + " duplicates dropped");
  }
  rc_free(&found);
  return status;
}
