// cbscan: an index file read raw, block by block, for a recovery that trusts no link.
//
// Every block is judged by its layout alone, each field range-checked before use:
//   lowpath -1   a leaf: count >= 0, header + 8*count <= keystart <= blksize, and every entry's
//                key text (keyoff, keylen) inside [keystart, blksize) and no longer than a key
//                may be. The order of its entries is not required.
//   lowpath 0    a free block.
//   other        a branch: its low path and children blocks of the file, its entries checked as
//                a leaf's (12 bytes each); count -1 (a branch being made) has no entries.
// Anything else is bad. The leaf chain from the control record's firstleaf is followed first
// (only when the record's parity holds), as long as it meets leaves not yet read; then every
// block it did not reach is read in file order, in chunks. Each block is read and given once.
#include <algorithm>
#include <cstring>

#include "index/cb_internal.h"
#include "platform/platform.h"

namespace {

constexpr int32_t CB_SCAN_CHUNK = 1 << 16;  // bytes read at once in file order

bool cb_scan_node(int32_t n, int32_t blocks) {
  return n >= 1 && n < blocks;
}

}  // namespace

struct cb_scan {
  int16_t fd;
  int32_t blksize;
  int32_t blocks;  // whole blocks, block 0 included
  int32_t first;   // the block at the start of buf
  int32_t held;    // whole blocks in buf
  int32_t room;    // blocks buf can hold
  uint8_t* buf;    // null once the scan has ended
  uint8_t* read;   // a bit for each block given
  int32_t chain;   // the next block of the chain; 0 once the chain has ended
  int32_t next;    // the next block in file order
};

namespace {

// Block n's bytes, valid until the next call; null when it cannot be read. A block not held is
// read with the ones after it when ahead is true, else alone (the chain jumps).
const uint8_t* cb_scan_block_at(cb_scan* s, int32_t n, bool ahead) {
  if (n < 0 || n >= s->blocks) return nullptr;
  if (n >= s->first && n < s->first + s->held) {
    return s->buf + static_cast<size_t>(n - s->first) * static_cast<size_t>(s->blksize);
  }
  const int32_t want = ahead ? std::min(s->room, s->blocks - n) : 1;
  s->first = n;
  s->held = 0;
  if (plat_seek(s->fd, n * s->blksize) < 0) return nullptr;
  int32_t got = 0;
  const int32_t bytes = want * s->blksize;
  while (got < bytes) {
    const int32_t k = plat_read(s->fd, s->buf + got, bytes - got);
    if (k <= 0) break;
    got += k;
  }
  s->held = got / s->blksize;
  return s->held > 0 ? s->buf : nullptr;
}

int16_t cb_scan_judge(const uint8_t* b, int32_t blksize, int32_t blocks) {
  const int32_t lowpath = cb_node_lowpath(b);
  if (lowpath == 0) return CB_SCAN_FREE;
  const bool leaf = lowpath == CB_LEAF_LOWPATH;
  if (!leaf && !cb_scan_node(lowpath, blocks)) return CB_SCAN_BAD;
  const int32_t count = cb_node_count(b);
  const int32_t keystart = cb_node_keystart(b);
  const int32_t esize = leaf ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
  if (count < (leaf ? 0 : -1)) return CB_SCAN_BAD;
  const int32_t entries = std::max(count, int32_t{0});
  if (CB_HEADER_SIZE + esize * entries > keystart || keystart > blksize) return CB_SCAN_BAD;
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = b + CB_HEADER_SIZE + esize * i;
    const int32_t keyoff = le_get16(e + CB_ENT_KEYOFF);
    const int32_t keylen = le_get16s(e + CB_ENT_KEYLEN);
    if (keylen < 0 || keylen > blksize - CB_KEY_OVERHEAD) return CB_SCAN_BAD;
    if (keyoff < keystart || keyoff + keylen > blksize) return CB_SCAN_BAD;
    if (!leaf && !cb_scan_node(le_get32s(e + CB_ENT_CHILD), blocks)) return CB_SCAN_BAD;
  }
  return leaf ? CB_SCAN_LEAF : CB_SCAN_BRANCH;
}

// Reads and judges block n, marking it given.
void cb_scan_visit(cb_scan* s, int32_t n, bool ahead, cb_scan_block* out) {
  s->read[n / 8] = static_cast<uint8_t>(s->read[n / 8] | (1u << (n % 8)));
  *out = cb_scan_block{n, CB_SCAN_UNREAD, 0, 0, 0};
  const uint8_t* b = cb_scan_block_at(s, n, ahead);
  if (!b) return;
  out->kind = cb_scan_judge(b, s->blksize, s->blocks);
  if (out->kind == CB_SCAN_LEAF) {
    out->count = cb_node_count(b);
    out->right = cb_node_right(b);
  }
}

bool cb_scan_given(const cb_scan* s, int32_t n) {
  return (s->read[n / 8] >> (n % 8)) & 1u;
}

void cb_scan_end(cb_scan* s) {
  plat_free(s->buf);
  plat_free(s->read);
  s->buf = nullptr;
  s->read = nullptr;
}

}  // namespace

cb_scan* cbscanopen(int16_t fd, int64_t size, int32_t* blksize) {
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  *blksize = 0;
  uint8_t head[CB_BLKSIZE_HEAD];
  if (fd < 0 || plat_seek(fd, 0) != 0 || plat_read(fd, head, CB_BLKSIZE_HEAD) != CB_BLKSIZE_HEAD) {
    cb_fail(CB_ERR_GET, CBC_NONE);
    return nullptr;
  }
  *blksize = cb_blksize_get(head);
  if (*blksize < CB_MIN_BLKSIZE || *blksize > CB_MAX_BLKSIZE) {
    cb_fail(CB_ERR_BLKSIZE, CBC_NONE);
    return nullptr;
  }
  auto* s = static_cast<cb_scan*>(plat_alloc(sizeof(cb_scan)));
  if (s == nullptr) {
    cb_fail(CB_ERR_MEMORY, CBC_NONE);
    return nullptr;
  }
  const int32_t n = *blksize;
  // Only blocks whose offsets a 32-bit position reaches, as the library itself.
  const auto blocks = static_cast<int32_t>(std::clamp<int64_t>(size / n, 0, INT32_MAX / n));
  *s = cb_scan{fd, n, blocks, 0, 0, std::max(CB_SCAN_CHUNK / n, 1), nullptr, nullptr, 0, 1};
  s->buf = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(s->room) * n));
  const auto bits = static_cast<size_t>(s->blocks / 8 + 1);
  s->read = static_cast<uint8_t*>(plat_alloc(bits));
  if (s->buf == nullptr || s->read == nullptr) {
    cbscanclose(s);
    cb_fail(CB_ERR_MEMORY, CBC_NONE);
    return nullptr;
  }
  std::memset(s->read, 0, bits);
  if (const uint8_t* b0 = cb_scan_block_at(s, 0, false);
      b0 && cb_control_parity(b0) == le_get16(b0 + CB_CTL_PARITY)) {
    s->chain = le_get32s(b0 + CB_CTL_FIRSTLEAF);
  }
  return s;
}

cb_scan_size cbscansize(const cb_scan* s) {
  const auto blksize = static_cast<int16_t>(s->blksize);
  return cb_scan_size{blksize, s->blocks, (blksize - CB_HEADER_SIZE) / CB_LEAF_ENTRY};
}

int16_t cbscannext(cb_scan* s, cb_scan_block* out) {
  if (s->buf == nullptr) return 0;
  if (cb_scan_node(s->chain, s->blocks) && !cb_scan_given(s, s->chain)) {
    cb_scan_visit(s, s->chain, false, out);
    out->chain = 1;
    s->chain = out->kind == CB_SCAN_LEAF ? out->right : 0;
    return 1;
  }
  s->chain = 0;
  while (s->next < s->blocks && cb_scan_given(s, s->next)) ++s->next;
  if (s->next >= s->blocks) {
    cb_scan_end(s);
    return 0;
  }
  cb_scan_visit(s, s->next++, true, out);
  return 1;
}

int16_t cbscanleaf(cb_scan* s, int32_t block, uint8_t* bytes, int16_t* count) {
  if (block < 1 || block >= s->blocks) return 0;
  if (plat_pread(s->fd, bytes, s->blksize, int64_t{block} * s->blksize) != s->blksize) return -1;
  if (cb_scan_judge(bytes, s->blksize, s->blocks) != CB_SCAN_LEAF) return 0;
  *count = cb_node_count(bytes);
  return 1;
}

cb_pair cbscanpair(const uint8_t* leaf, int16_t i) {
  return cb_pair{cb_ent_key(leaf, i), cb_ent_keylen(leaf, i), cb_ent_item(leaf, i)};
}

void cbscanclose(cb_scan* s) {
  if (s == nullptr) return;
  cb_scan_end(s);
  plat_free(s);
}
