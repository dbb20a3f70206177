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
#include <algorithm>
#include <vector>

#include "platform/endian.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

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
  std::vector<uint8_t> buf;
};

// Block n's bytes, valid until the next call; null when it cannot be read. A block not held is
// read with the ones after it when ahead is true (a scan), else alone (a walk that jumps).
const uint8_t* rc_block(rc_reader* r, int32_t n, bool ahead) {
  if (n < 0 || n >= r->blocks) return nullptr;
  if (n >= r->first && n < r->first + r->held) {
    return r->buf.data() + static_cast<size_t>(n - r->first) * static_cast<size_t>(r->blksize);
  }
  const int32_t want = ahead ? std::min(std::max(RC_CHUNK / r->blksize, 1), r->blocks - n) : 1;
  r->buf.resize(static_cast<size_t>(want) * static_cast<size_t>(r->blksize));
  r->first = n;
  r->held = 0;
  if (plat_seek(r->fd, n * r->blksize) < 0) return nullptr;
  int32_t got = 0;
  const int32_t bytes = want * r->blksize;
  while (got < bytes) {
    const int32_t k = plat_read(r->fd, r->buf.data() + got, bytes - got);
    if (k <= 0) break;
    got += k;
  }
  r->held = got / r->blksize;
  return r->held > 0 ? r->buf.data() : nullptr;
}

enum rc_kind : int16_t { RC_LEAF, RC_BRANCH, RC_FREE, RC_BAD };

bool rc_node_block(int32_t n, int32_t blocks) {
  return n >= 1 && n < blocks;
}

// Whether block 0's parity word matches the twelve words before it.
bool rc_parity_holds(const uint8_t* b0) {
  uint16_t p = 0;
  for (int32_t i = 0; i < 12; ++i) p = static_cast<uint16_t>(p ^ le_get16(b0 + 2 * i));
  return p == le_get16(b0 + 24);
}

// What a block is by its layout; a leaf's pairs are added to pairs, and only once every entry
// has passed, so that a block that fails gives nothing.
rc_kind rc_judge(const uint8_t* b, int32_t blksize, int32_t blocks, std::vector<tb_pair>* pairs) {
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
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = b + RC_HEADER + esize * i;
    const char* key = reinterpret_cast<const char*>(b + le_get16(e));
    pairs->push_back(
        tb_pair{std::string(key, static_cast<size_t>(le_get16s(e + 2))), le_get32s(e + 4)});
  }
  return RC_LEAF;
}

struct rc_counts {
  int32_t read = 0, unusable = 0, branches = 0;
};

// Reads and judges block n once: its bytes when it is a leaf (for its right link), else null.
const uint8_t* rc_visit(rc_reader* r, int32_t n, bool ahead, std::vector<bool>* seen, rc_counts* c,
                        std::vector<tb_pair>* pairs) {
  (*seen)[static_cast<size_t>(n)] = true;
  const uint8_t* b = rc_block(r, n, ahead);
  if (!b) {
    ++c->unusable;
    return nullptr;
  }
  ++c->read;
  switch (rc_judge(b, r->blksize, r->blocks, pairs)) {
    case RC_LEAF:
      return b;
    case RC_BRANCH:
      ++c->branches;
      return nullptr;
    case RC_BAD:
      ++c->unusable;
      return nullptr;
    default:
      return nullptr;
  }
}

// Sorts the pairs in key/item order and keeps the first of each run of equal pairs; the number
// dropped.
int32_t rc_unique(std::vector<tb_pair>* pairs) {
  auto order = [](const tb_pair& a, const tb_pair& b) {
    const int16_t r = cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                                 static_cast<int16_t>(b.key.size()));
    return r != 0 ? r < 0 : a.item < b.item;
  };
  std::stable_sort(pairs->begin(), pairs->end(), order);
  const auto end = std::unique(
      pairs->begin(), pairs->end(),
      [&order](const tb_pair& a, const tb_pair& b) { return !order(a, b) && !order(b, a); });
  const auto dropped = static_cast<int32_t>(pairs->end() - end);
  pairs->erase(end, pairs->end());
  return dropped;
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

  std::vector<bool> seen(static_cast<size_t>(std::max(r.blocks, int32_t{1})), false);
  std::vector<tb_pair> pairs;
  rc_counts c;
  int32_t leaf = 0;
  if (const uint8_t* b0 = rc_block(&r, 0, false); b0 && rc_parity_holds(b0)) {
    leaf = le_get32s(b0 + 10);
  }
  while (rc_node_block(leaf, r.blocks) && !seen[static_cast<size_t>(leaf)]) {
    const uint8_t* b = rc_visit(&r, leaf, false, &seen, &c, &pairs);
    leaf = b ? le_get32s(b + 8) : 0;
  }
  for (int32_t n = 1; n < r.blocks; ++n) {
    if (!seen[static_cast<size_t>(n)]) rc_visit(&r, n, true, &seen, &c, &pairs);
  }
  plat_close(r.fd);

  const int32_t dropped = rc_unique(&pairs);
  // Nothing found in a file that held nodes: an empty index would only lose what is left.
  if (pairs.empty() && (c.unusable > 0 || c.branches > 0)) {
    idx_complain(path + ": no pair could be recovered (" + std::to_string(c.read) +
                 " blocks read, " + std::to_string(c.unusable) +
                 " could not be used); it is left as it is");
    idx_finish(path, &f, false);
    return IDX_FAILED;
  }
  return idx_rebuild(path, &f, std::move(pairs),
                     " recovered, " + std::to_string(c.read) + " blocks read, " +
                         std::to_string(c.unusable) + " blocks could not be used, " +
                         std::to_string(dropped) + " duplicates dropped");
}
