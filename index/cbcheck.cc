// The structure verifier. It walks the tree from the root with the pair bounds each separator
// sets, then the free list, and reports every broken rule as one line of text. It trusts nothing
// in the file: each block is copied out of the cache and its header and entries are checked
// before they are used, every block number is range-checked, and every walk is bounded by the
// mark it leaves on each block and a level limit. At most one block is pinned at a time.
//
// Its memory, all from plat_alloc: two bits for each block the file holds (unmet, in the tree, a
// branch whose children the walk went through, on the free list), one block copy per level
// walked, and nothing per pair. The links of each level are checked as its nodes are met, with
// the last node of every level kept; the lines they give wait for the end of the walk, as many
// as the check may report. A block met twice in the tree is reported with the branch it was
// first reached from: from the first such block on, the lines wait for the end of the walk, when
// one walk again through the walked branches finds those branches (with one more bit a block and
// one more copy a level). Blocks up to lastblk that lie past the end of the file get no mark, so
// a damaged lastblk costs a few reads, not memory.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "index/cb_check.h"
#include "platform/platform.h"

namespace cb_checker {
void ck_nomem(ck_state& s) {
  s.nomem = true;
  s.stopped = true;
}

// One more problem: false when it is one too many, and the check stops with the line of
// ck_stopline.
bool ck_count(ck_state& s) {
  s.problems += 1;
  if (s.problems <= kMaxProblems) return true;
  s.stopped = true;
  return false;
}

void ck_stopline(char* line, size_t n) {
  std::snprintf(line, n, "more than %d problems; the check stopped here",
                static_cast<int>(kMaxProblems));
}

// A line handed on, or held back after the others while lines are held.
void ck_emit(ck_state& s, const char* line) {
  if (s.held == nullptr) {
    if (s.fn != nullptr) s.fn(s.ctx, line);
    return;
  }
  const size_t n = std::strlen(line) + 1;
  if (s.texts_used + n > s.texts_room) {
    size_t room = s.texts_room == 0 ? 4096 : 2 * s.texts_room;
    while (room < s.texts_used + n) room *= 2;
    char* t = static_cast<char*>(plat_alloc(room));
    if (t == nullptr) {
      ck_nomem(s);
      return;
    }
    if (s.texts_used > 0) std::memcpy(t, s.texts, s.texts_used);
    plat_free(s.texts);
    s.texts = t;
    s.texts_room = room;
  }
  std::memcpy(s.texts + s.texts_used, line, n);
  s.held[s.nheld++] = ck_held{static_cast<int32_t>(s.texts_used), 0, 0};
  s.texts_used += n;
}

__attribute__((format(printf, 2, 3))) void ck_report(ck_state& s, const char* format, ...) {
  if (s.stopped) return;
  char line[256];
  if (ck_count(s)) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
  } else {
    ck_stopline(line, sizeof line);
  }
  ck_emit(s, line);
}

int ck_keycmp(const ck_state& s, const char* a, int16_t lena, const char* b, int16_t lenb) {
  cb_compare_fn f = s.h->compare != nullptr ? s.h->compare : cb_compare;
  int16_t r = f(a, lena, b, lenb);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int ck_paircmp(const ck_state& s, const char* a, int16_t lena, int32_t itema, const char* b,
               int16_t lenb, int32_t itemb) {
  int r = ck_keycmp(s, a, lena, b, lenb);
  if (r != 0) return r;
  return itema < itemb ? -1 : (itema > itemb ? 1 : 0);
}

int ck_entrycmp(const ck_state& s, const uint8_t* n, int16_t i, const ck_bound& b) {
  return ck_paircmp(s, cb_ent_key(n, i), cb_ent_keylen(n, i), cb_ent_item(n, i), b.key, b.len,
                    b.item);
}

int i32(int32_t v) {
  return static_cast<int>(v);
}

// The first n bytes of a block copied to out, or false (reported) when the cache cannot give
// the block or it lies past the end of the file.
bool ck_read(ck_state& s, int32_t block, uint8_t* out, int32_t n) {
  cb_pin p(s.x->blockfile, block < s.fileblocks ? lru_get(s.x->blockfile, block) : nullptr);
  if (!p) {
    ck_report(s, "block %d cannot be read", i32(block));
    return false;
  }
  std::memcpy(out, p.data, static_cast<size_t>(n));
  if (p.drop() != 1) ck_report(s, "block %d cannot be released", i32(block));
  return true;
}

bool ck_readable(ck_state& s, int32_t block) {
  cb_pin p(s.x->blockfile, lru_get(s.x->blockfile, block));
  if (!p) return false;
  if (p.drop() != 1) ck_report(s, "block %d cannot be released", i32(block));
  return true;
}

// How many blocks from block 0 on the file holds, at most lastblk + 1: all of them when block
// lastblk can be read, else the first block that cannot, found by halving (31 reads at most).
// The cache does not tell the end of the file from a failed read; the blocks past the one
// found are reported unreadable without a read either way.
int32_t ck_fileblocks(ck_state& s) {
  const int32_t lastblk = s.x->control.lastblk;
  if (lastblk < 1) return 1;
  if (lastblk < INT32_MAX && ck_readable(s, lastblk)) return lastblk + 1;
  int32_t lo = 0;  // the control record's block
  int32_t hi = lastblk;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (ck_readable(s, mid))
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// Bytes of n bits, and of n two-bit marks.
size_t ck_bits(int32_t n) {
  return (static_cast<size_t>(n) + 7) / 8;
}
size_t ck_pairs(int32_t n) {
  return (static_cast<size_t>(n) + 3) / 4;
}

// The marks of every block the file holds, none met yet; false when memory runs out.
bool ck_start(ck_state& s) {
  s.fileblocks = ck_fileblocks(s);
  const size_t bytes = ck_pairs(s.fileblocks);
  s.marks = static_cast<uint8_t*>(plat_alloc(bytes));
  if (s.marks == nullptr) {
    ck_nomem(s);
    return false;
  }
  std::memset(s.marks, 0, bytes);
  return true;
}

void ck_finish(ck_state& s) {
  plat_free(s.marks);
  plat_free(s.links);
  plat_free(s.held);
  plat_free(s.texts);
  plat_free(s.firsts);
  plat_free(s.again);
  for (uint8_t* c : s.copies) plat_free(c);
  for (uint8_t* c : s.recopies) plat_free(c);
}

ck_mark ck_mark_of(const ck_state& s, int32_t block) {
  const auto b = static_cast<uint32_t>(block);
  return static_cast<ck_mark>((s.marks[b / 4] >> (2 * (b % 4))) & 3u);
}

void ck_set_mark(ck_state& s, int32_t block, ck_mark m) {
  const auto b = static_cast<uint32_t>(block);
  const unsigned shift = 2 * (b % 4);
  uint8_t& byte = s.marks[b / 4];
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (unsigned{m} << shift));
}

bool ck_in_tree(const ck_state& s, int32_t block) {
  if (block < s.fileblocks) {
    const ck_mark m = ck_mark_of(s, block);
    return m == kInTree || m == kWalked;
  }
  for (int32_t i = 0; i < s.npast; ++i)
    if (s.past[i].block == block) return true;
  return false;
}

void ck_mark_tree(ck_state& s, int32_t block, int32_t from) {
  if (block < s.fileblocks)
    ck_set_mark(s, block, kInTree);
  else if (s.npast < kMaxPast)
    s.past[s.npast++] = ck_past{block, from};
}

// The buffer of a level (1 = root) among buffers, made on first use; null when memory runs out.
uint8_t* ck_buffer(ck_state& s, uint8_t** buffers, int level) {
  uint8_t*& c = buffers[level - 1];
  if (c == nullptr) {
    c = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(s.blksize)));
    if (c == nullptr) ck_nomem(s);
  }
  return c;
}

// The buffer for the copy of the node the walk reads at a level.
uint8_t* ck_copy(ck_state& s, int level) {
  return ck_buffer(s, s.copies, level);
}

// A broken link, kept in its place: after every one of its level and the levels above. Beyond
// kMaxLinks the last in that order goes, since it could not be reported.
void ck_link_broken(ck_state& s, const ck_link& l) {
  if (s.links == nullptr) {
    s.links = static_cast<ck_link*>(plat_alloc(sizeof(ck_link) * kMaxLinks));
    if (s.links == nullptr) {
      ck_nomem(s);
      return;
    }
  }
  int32_t at = s.nlinks;
  while (at > 0 && s.links[at - 1].level > l.level) --at;
  if (at == kMaxLinks) return;
  if (s.nlinks == kMaxLinks) --s.nlinks;
  std::memmove(s.links + at + 1, s.links + at,
               sizeof(ck_link) * static_cast<size_t>(s.nlinks - at));
  s.links[at] = l;
  ++s.nlinks;
}

// A node read at a level goes to the end of that level: its links are checked against the
// node before it there.
void ck_append(ck_state& s, int level, int32_t block, const uint8_t* n) {
  ck_level& v = s.levels[level - 1];
  const int32_t left = cb_node_left(n);
  if (v.last == 0) {
    v.first = block;
    v.first_left = left;
  } else {
    if (v.last_right != block) ck_link_broken(s, ck_link{level, true, v.last, block, v.last_right});
    if (left != v.last) ck_link_broken(s, ck_link{level, false, v.last, block, left});
  }
  v.last = block;
  v.last_right = cb_node_right(n);
}

// Header of a node met in the tree: a node (not a free block), count and keystart in bounds.
bool ck_header(ck_state& s, int32_t block, const uint8_t* n) {
  const int32_t lowpath = cb_node_lowpath(n);
  const int32_t count = cb_node_count(n);
  const int32_t keystart = cb_node_keystart(n);
  if (lowpath == 0) {
    ck_report(s, "block %d in the tree is a free block (lowpath 0)", i32(block));
    return false;
  }
  const char* kind = lowpath == -1 ? "leaf" : "branch";
  if (count < 0) {
    if (lowpath == -1)
      ck_report(s, "leaf %d: count %d is negative", i32(block), i32(count));
    else
      ck_report(s, "branch %d: count %d, the branch has no low path", i32(block), i32(count));
    return false;
  }
  const int32_t end = CB_HEADER_SIZE + count * cb_esize(n);
  if (end > s.blksize) {
    ck_report(s, "%s %d: count %d does not fit the block", kind, i32(block), i32(count));
    return false;
  }
  if (keystart < end || keystart > s.blksize) {
    ck_report(s, "%s %d: keystart %d outside %d..%d", kind, i32(block), i32(keystart), i32(end),
              i32(s.blksize));
    return false;
  }
  return true;
}

// Every entry's text lies inside the key area.
bool ck_entries(ck_state& s, int32_t block, const uint8_t* n) {
  const int32_t keystart = cb_node_keystart(n);
  bool ok = true;
  for (int16_t i = 0; i < cb_node_count(n); ++i) {
    const int32_t keyoff = cb_ent_keyoff(n, i);
    const int32_t keylen = cb_ent_keylen(n, i);
    if (keylen < 0 || keyoff < keystart || keyoff + keylen > s.blksize) {
      ck_report(s, "block %d entry %d: key text at %d, length %d, outside the key area %d..%d",
                i32(block), i, i32(keyoff), i32(keylen), i32(keystart), i32(s.blksize));
      ok = false;
    }
  }
  return ok;
}

// Texts back to back from keystart to the block end, each stored once, except that an entry may
// share the text of the entry before it (same offset, same non-zero length: equal bytes). A text
// shared by entries that are not adjacent, or that hides another entry's text, breaks the run.
void ck_texts(ck_state& s, int32_t block, const uint8_t* n) {
  int32_t pos = cb_node_keystart(n);
  for (int16_t i = 0; i < cb_node_count(n); ++i) {
    const int32_t keyoff = cb_ent_keyoff(n, i);
    const int32_t keylen = cb_ent_keylen(n, i);
    if (i > 0 && keylen > 0 && cb_shares_text(n, static_cast<int16_t>(i - 1), i)) continue;
    if (keyoff != pos)
      ck_report(s, "block %d entry %d: text at %d, expected at %d (texts not back to back)",
                i32(block), i, i32(keyoff), i32(pos));
    pos = keyoff + keylen;
  }
  if (pos != s.blksize)
    ck_report(s, "block %d: key texts end at %d, not at the block end %d (texts not back to back)",
              i32(block), i32(pos), i32(s.blksize));
}

// Entries in strictly ascending pair order.
void ck_order(ck_state& s, int32_t block, const uint8_t* n) {
  for (int16_t i = 1; i < cb_node_count(n); ++i) {
    int r = ck_paircmp(s, cb_ent_key(n, i - 1), cb_ent_keylen(n, i - 1), cb_ent_item(n, i - 1),
                       cb_ent_key(n, i), cb_ent_keylen(n, i), cb_ent_item(n, i));
    if (r == 0)
      ck_report(s, "block %d entry %d: same pair as entry %d (entries out of order)", i32(block), i,
                i - 1);
    else if (r > 0)
      ck_report(s, "block %d entry %d: pair sorts before entry %d (entries out of order)",
                i32(block), i, i - 1);
  }
}

// A node's entries that would give none of the lines of ck_entries, ck_texts and ck_order, by one
// pass in the default order (an entry sharing the text before it compares by its item alone).
// False sends the node to those checks, which say what is wrong.
bool ck_entries_clean(const ck_state& s, const uint8_t* n, int16_t count) {
  const int32_t keystart = cb_node_keystart(n);
  const int32_t esize = cb_esize(n);
  const uint8_t* e = n + CB_HEADER_SIZE;
  int32_t pos = keystart;
  uint32_t prevword = 0;  // the entry before: its offset, then its length
  int32_t previtem = 0;
  for (int16_t i = 0; i < count; ++i, e += esize) {
    const uint32_t word = le_get32(e + CB_ENT_KEYOFF);
    const int32_t item = le_get32s(e + CB_ENT_ITEM);
    const int32_t keylen = le_get16s(e + CB_ENT_KEYLEN);
    const bool same = i > 0 && word == prevword;
    if (same && keylen > 0) {  // the text before, checked already
      if (previtem >= item) return false;
      previtem = item;
      continue;
    }
    const int32_t keyoff = le_get16(e + CB_ENT_KEYOFF);
    if (keylen < 0 || keyoff < keystart || keyoff + keylen > s.blksize || keyoff != pos)
      return false;
    if (i > 0) {
      const int16_t r = same ? int16_t{0}
                             : cb_compare(reinterpret_cast<const char*>(n + (prevword & 0xffffu)),
                                          static_cast<int16_t>(prevword >> 16),
                                          reinterpret_cast<const char*>(n + keyoff),
                                          static_cast<int16_t>(keylen));
      if (r > 0 || (r == 0 && previtem >= item)) return false;
    }
    pos = keyoff + keylen;
    prevword = word;
    previtem = item;
  }
  return pos == s.blksize;
}

// Entry i of the copy n as a bound; it points into n, which stays as it is while the walk is
// below it.
ck_bound ck_separator(const uint8_t* n, int32_t block, int16_t i) {
  ck_bound b;
  b.set = true;
  b.key = cb_ent_key(n, i);
  b.len = cb_ent_keylen(n, i);
  b.item = cb_ent_item(n, i);
  b.block = block;
  b.entry = i;
  return b;
}

// The tighter of two bounds: the larger lower one (want_max) or the smaller upper one.
const ck_bound& ck_tighter(const ck_state& s, const ck_bound& a, const ck_bound& b, bool want_max) {
  if (!a.set) return b;
  if (!b.set) return a;
  int r = ck_paircmp(s, a.key, a.len, a.item, b.key, b.len, b.item);
  return (want_max ? r >= 0 : r <= 0) ? a : b;
}

// The pairs of a leaf whose entries are in ascending order all lie within lo and hi: its first
// pair is not below lo and its last is below hi.
bool ck_leaf_within(const ck_state& s, const uint8_t* n, int16_t count, const ck_bound& lo,
                    const ck_bound& hi) {
  if (count == 0) return true;
  if (lo.set && ck_entrycmp(s, n, 0, lo) < 0) return false;
  return !hi.set || ck_entrycmp(s, n, static_cast<int16_t>(count - 1), hi) < 0;
}

void ck_leaf_bounds(ck_state& s, int32_t block, const uint8_t* n, const ck_bound& lo,
                    const ck_bound& hi) {
  const int16_t count = cb_node_count(n);
  for (int16_t i = 0; lo.set && i < count; ++i) {
    if (ck_entrycmp(s, n, i, lo) < 0) {
      ck_report(s, "leaf %d entry %d: pair below its bound, the separator in block %d entry %d",
                i32(block), i, i32(lo.block), lo.entry);
      break;
    }
  }
  for (int16_t i = 0; hi.set && i < count; ++i) {
    if (ck_entrycmp(s, n, i, hi) >= 0) {
      ck_report(s, "leaf %d entry %d: pair not below its bound, the separator in block %d entry %d",
                i32(block), i, i32(hi.block), hi.entry);
      break;
    }
  }
}

void ck_visit(ck_state& s, int32_t block, int32_t parent, int level, const ck_bound& lo,
              const ck_bound& hi) {
  if (s.stopped) return;
  if (ck_in_tree(s, block)) {
    ck_twice(s, block, parent);
    return;
  }
  ck_mark_tree(s, block, parent);
  if (level > CB_MAX_DEPTH) {
    ck_report(s, "block %d: the tree is deeper than %d levels", i32(block), int{CB_MAX_DEPTH});
    return;
  }
  uint8_t* n = ck_copy(s, level);
  if (n == nullptr || !ck_read(s, block, n, s.blksize)) return;
  if (!cb_is_free(n)) ck_append(s, level, block, n);
  if (!ck_header(s, block, n)) return;
  const int16_t count = cb_node_count(n);
  // A clean node's entries are in ascending order, which the bounds below build on.
  const bool clean = s.plain && ck_entries_clean(s, n, count);
  bool entries_ok = true;
  if (!clean) {
    entries_ok = ck_entries(s, block, n);
    if (entries_ok) {
      ck_texts(s, block, n);
      ck_order(s, block, n);
    }
  }

  if (cb_is_leaf(n)) {
    if (level != s.x->control.depth && s.offcount++ == 0) {
      s.offleaf = block;
      s.offlevel = level;
    }
    if (count == 0) ck_report(s, "leaf %d has no entries", i32(block));
    if (s.firstleaf == 0) s.firstleaf = block;
    s.lastleaf = block;
    if (entries_ok && !(clean && ck_leaf_within(s, n, count, lo, hi)))
      ck_leaf_bounds(s, block, n, lo, hi);
    return;
  }

  ck_set_mark(s, block, kWalked);
  // In a clean branch, a lo below the first separator is below every one, and a hi above the
  // last is above every one: each child's bounds are then its separators.
  bool lo_below = false;
  bool hi_above = false;
  if (clean && count > 0) {
    lo_below = !lo.set || ck_entrycmp(s, n, 0, lo) > 0;
    hi_above = !hi.set || ck_entrycmp(s, n, static_cast<int16_t>(count - 1), hi) < 0;
  }
  for (int16_t c = -1; c < count && !s.stopped; ++c) {
    const int32_t child = cb_child_at(n, c);
    if (!cb_block_inrange(s.x, child)) {
      if (c < 0)
        ck_report(s, "branch %d: low path %d outside 1..lastblk %d", i32(block), i32(child),
                  i32(s.x->control.lastblk));
      else
        ck_report(s, "branch %d entry %d: child %d outside 1..lastblk %d", i32(block), c,
                  i32(child), i32(s.x->control.lastblk));
      continue;
    }
    if (!entries_ok) {
      ck_visit(s, child, block, level + 1, lo, hi);
      continue;
    }
    ck_bound sep_lo = c < 0 ? ck_bound{} : ck_separator(n, block, c);
    ck_bound sep_hi =
        c + 1 < count ? ck_separator(n, block, static_cast<int16_t>(c + 1)) : ck_bound{};
    const ck_bound& child_lo = c >= 0 && lo_below ? sep_lo : ck_tighter(s, lo, sep_lo, true);
    const ck_bound& child_hi =
        c + 1 < count && hi_above ? sep_hi : ck_tighter(s, hi, sep_hi, false);
    ck_visit(s, child, block, level + 1, child_lo, child_hi);
  }
}

// The control fields of an empty tree, or the root's place, then the walk from the root.
void ck_tree(ck_state& s) {
  const cb_index* x = s.x;
  if (x->control.root == 0) {
    if (x->control.depth != 0)
      ck_report(s, "control: depth %d, but the tree is empty (root 0)", x->control.depth);
    if (x->control.firstleaf != 0)
      ck_report(s, "control: firstleaf %d, but the tree is empty (root 0)",
                i32(x->control.firstleaf));
    if (x->control.lastleaf != 0)
      ck_report(s, "control: lastleaf %d, but the tree is empty (root 0)",
                i32(x->control.lastleaf));
    return;
  }
  if (!cb_block_inrange(x, x->control.root)) {
    ck_report(s, "control: root %d outside 1..lastblk %d", i32(x->control.root),
              i32(x->control.lastblk));
    return;
  }
  ck_visit(s, x->control.root, 0, 1, ck_bound{}, ck_bound{});
  ck_give_held(s);

  if (s.offcount > 0) {
    ck_report(s, "leaf %d is at level %d, but depth is %d (%d leaves not at depth)", i32(s.offleaf),
              s.offlevel, x->control.depth, i32(s.offcount));
  }
  if (x->control.firstleaf != s.firstleaf)
    ck_report(s, "control: firstleaf %d, but the leftmost leaf is %d", i32(x->control.firstleaf),
              i32(s.firstleaf));
  if (x->control.lastleaf != s.lastleaf)
    ck_report(s, "control: lastleaf %d, but the rightmost leaf is %d", i32(x->control.lastleaf),
              i32(s.lastleaf));
}

// Each level's left/right links follow the key order of the walk, both ways, 0 at the ends.
void ck_chains(ck_state& s) {
  int32_t next = 0;  // the first broken link not reported yet
  for (int l = 0; l < CB_MAX_DEPTH && !s.stopped; ++l) {
    const ck_level& v = s.levels[l];
    if (v.first == 0) continue;
    const int level = l + 1;
    if (v.first_left != 0)
      ck_report(s, "level %d: block %d is first, but its left is %d", level, i32(v.first),
                i32(v.first_left));
    if (v.last_right != 0)
      ck_report(s, "level %d: block %d is last, but its right is %d", level, i32(v.last),
                i32(v.last_right));
    for (; next < s.nlinks && s.links[next].level == level && !s.stopped; ++next) {
      const ck_link& k = s.links[next];
      if (k.right)
        ck_report(s, "level %d: right of block %d is %d, but the next node is %d", level, i32(k.a),
                  i32(k.value), i32(k.b));
      else
        ck_report(s, "level %d: left of block %d is %d, but the node before is %d", level, i32(k.b),
                  i32(k.value), i32(k.a));
    }
  }
}

// The free list: free blocks only, within 1..lastblk, none in the tree, no loop.
void ck_freelist(ck_state& s) {
  int32_t b = s.x->control.freelist;
  uint8_t head[CB_HEADER_SIZE];
  while (b != 0 && !s.stopped) {
    if (!cb_block_inrange(s.x, b)) {
      ck_report(s, "free list: block %d outside 1..lastblk %d", i32(b), i32(s.x->control.lastblk));
      return;
    }
    if (b < s.fileblocks && ck_mark_of(s, b) == kOnFreeList) {
      ck_report(s, "free list: loop at block %d", i32(b));
      return;
    }
    if (ck_in_tree(s, b)) {
      ck_report(s, "free list: block %d is also in the tree", i32(b));
      return;
    }
    if (!ck_read(s, b, head, CB_HEADER_SIZE)) return;
    if (!cb_is_free(head)) {
      ck_report(s, "free list: block %d is not a free block (lowpath %d)", i32(b),
                i32(cb_node_lowpath(head)));
      return;
    }
    ck_set_mark(s, b, kOnFreeList);
    b = cb_node_left(head);
  }
}

// Every block from 1 to lastblk is in the tree or on the free list; gaps are reported as runs.
void ck_accounting(ck_state& s) {
  int64_t expect = 1;
  auto gap = [&](int64_t from, int64_t to) {
    if (from == to)
      ck_report(s, "block %d is neither in the tree nor on the free list", static_cast<int>(from));
    else
      ck_report(s, "blocks %d to %d are neither in the tree nor on the free list",
                static_cast<int>(from), static_cast<int>(to));
  };
  auto met = [&](int32_t b) {
    if (b > expect) gap(expect, b - 1);
    expect = int64_t{b} + 1;
  };
  for (int32_t b = 1; b < s.fileblocks && !s.stopped; ++b)
    if (ck_mark_of(s, b) != kUnmet) met(b);
  for (int32_t i = 1; i < s.npast; ++i) {  // few, and all past the blocks above
    const ck_past p = s.past[i];
    int32_t j = i;
    for (; j > 0 && s.past[j - 1].block > p.block; --j) s.past[j] = s.past[j - 1];
    s.past[j] = p;
  }
  for (int32_t i = 0; i < s.npast && !s.stopped; ++i) met(s.past[i].block);
  if (expect <= s.x->control.lastblk) gap(expect, s.x->control.lastblk);
}

}  // namespace cb_checker

using namespace cb_checker;

int32_t cbcheck(cb_handle* handle, cb_problem_fn problem, void* ctx) {
  const int16_t saved_error = cb_error;
  const int16_t saved_context = cb_context;
  if (cb_handle_valid(handle) != 1 || cb_index_valid(handle->index) != 1 ||
      handle->index->blockfile == nullptr) {
    cb_error = saved_error;
    cb_context = saved_context;
    return -1;
  }
  ck_state s;
  s.h = handle;
  s.x = handle->index;
  s.fn = problem;
  s.ctx = ctx;
  s.blksize = handle->index->control.blksize;
  s.plain = handle->compare == nullptr || handle->compare == cb_compare;
  if (s.blksize != s.x->blockfile->blksize) {
    ck_report(s, "control: blksize %d, but the file's blocks are %d bytes", i32(s.blksize),
              s.x->blockfile->blksize);
  } else if (s.blksize < CB_MIN_BLKSIZE) {
    ck_report(s, "control: blksize %d is too small for a node", i32(s.blksize));
  } else {
    if (s.x->control.lastblk < 0)
      ck_report(s, "control: lastblk %d is negative", i32(s.x->control.lastblk));
    if (s.x->control.depth < 0) ck_report(s, "control: depth %d is negative", s.x->control.depth);
    if (ck_start(s)) {
      ck_tree(s);
      ck_chains(s);
      ck_freelist(s);
      ck_accounting(s);
    }
  }
  ck_finish(s);
  if (s.nomem) {
    cb_error = CBE_MEMORY;
    cb_context = CBC_NONE;
    return -1;
  }
  cb_error = saved_error;
  cb_context = saved_context;
  return s.problems;
}
