// The structure verifier's blocks met twice in the tree. From the first such block on, the lines
// of the check wait for the end of the walk; then one walk again through the walked branches finds
// the branch that first reached each such block, and the lines are given in order with it named.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "index/cb_check.h"
#include "platform/platform.h"

namespace cb_checker {

bool ck_again_met(const ck_state& s, int32_t block) {
  const auto b = static_cast<uint32_t>(block);
  return ((s.again[b / 8] >> (b % 8)) & 1u) != 0;
}

void ck_again_meet(ck_state& s, int32_t block) {
  const auto b = static_cast<uint32_t>(block);
  s.again[b / 8] = static_cast<uint8_t>(s.again[b / 8] | (1u << (b % 8)));
}

// The first branch a block of a held line was reached from, or null when none is looked for.
ck_first* ck_first_of(const ck_state& s, int32_t block) {
  int32_t lo = 0, hi = s.nfirsts;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (s.firsts[mid].block < block)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < s.nfirsts && s.firsts[lo].block == block ? &s.firsts[lo] : nullptr;
}

// A copy of a block the walk read before, without a line when it cannot be read now.
bool ck_reread(ck_state& s, int32_t block, uint8_t* out) {
  cb_pin p(s.x->blockfile, lru_get(s.x->blockfile, block));
  if (!p) return false;
  std::memcpy(out, p.data, static_cast<size_t>(s.blksize));
  return true;
}

// The walk again below a walked branch at a level, in the order of the walk: each block looked
// for gets the branch it is first met under. It goes down only where the walk went through the
// children, so it reads no other block. A branch it cannot copy ends it, since every block met
// after would be met out of order.
void ck_walk_again(ck_state& s, int32_t branch, int level) {
  uint8_t* n = ck_buffer(s, s.recopies, level);
  if (n == nullptr || !ck_reread(s, branch, n)) {
    s.again_broke = true;
    return;
  }
  const int16_t count = cb_node_count(n);
  for (int16_t c = -1; c < count && s.unfound > 0 && !s.again_broke; ++c) {
    const int32_t child = cb_child_at(n, c);
    if (!cb_block_inrange(s.x, child)) continue;
    ck_first* f = ck_first_of(s, child);
    if (f != nullptr && f->from < 0) {
      f->from = branch;
      --s.unfound;
    }
    if (child >= s.fileblocks || ck_again_met(s, child)) continue;
    ck_again_meet(s, child);
    if (ck_mark_of(s, child) == kWalked && level < CB_MAX_DEPTH) ck_walk_again(s, child, level + 1);
  }
}

// The branches the blocks of the held lines were first reached from, by one walk again.
void ck_find_firsts(ck_state& s) {
  int32_t n = 0;
  for (int32_t i = 0; i < s.nheld; ++i) n += s.held[i].text < 0 ? 1 : 0;
  s.firsts = static_cast<ck_first*>(plat_alloc(sizeof(ck_first) * static_cast<size_t>(n)));
  const size_t bytes = ck_bits(s.fileblocks);
  s.again = static_cast<uint8_t*>(plat_alloc(bytes));
  if (s.firsts == nullptr || s.again == nullptr) {
    ck_nomem(s);
    return;
  }
  for (int32_t i = 0; i < s.nheld; ++i)
    if (s.held[i].text < 0) s.firsts[s.nfirsts++] = ck_first{s.held[i].block, -1};
  std::sort(s.firsts, s.firsts + s.nfirsts,
            [](const ck_first& a, const ck_first& b) { return a.block < b.block; });
  s.nfirsts = static_cast<int32_t>(
      std::unique(s.firsts, s.firsts + s.nfirsts,
                  [](const ck_first& a, const ck_first& b) { return a.block == b.block; }) -
      s.firsts);
  s.unfound = s.nfirsts;
  std::memset(s.again, 0, bytes);
  const int32_t root = s.x->control.root;
  ck_again_meet(s, root);
  if (ck_mark_of(s, root) == kWalked) ck_walk_again(s, root, 1);
}

// The held lines handed on in their order, each block met twice with the branch it was first
// reached from (-1 if that could not be read again). Without memory for the walk again, the
// lines before the first such block.
void ck_give_held(ck_state& s) {
  if (s.held == nullptr) return;
  ck_find_firsts(s);
  for (int32_t i = 0; i < s.nheld; ++i) {
    const ck_held& h = s.held[i];
    char line[256];
    if (h.text >= 0) {
      std::snprintf(line, sizeof line, "%s", s.texts + h.text);
    } else {
      const ck_first* f = s.nfirsts > 0 ? ck_first_of(s, h.block) : nullptr;
      if (f == nullptr || (f->from < 0 && s.nomem)) break;
      std::snprintf(line, sizeof line,
                    "block %d is in the tree twice (under block %d and block %d)", i32(h.block),
                    i32(f->from), i32(h.under));
    }
    if (s.fn != nullptr) s.fn(s.ctx, line);
  }
  plat_free(s.held);
  s.held = nullptr;
  s.nheld = 0;
}

// A block met in the tree again, under a branch. Its line names the branch it was first reached
// from: the root's none (0), one past the end of the file's is kept; for the others the lines
// are held from here to the end of the walk.
void ck_twice(ck_state& s, int32_t block, int32_t under) {
  if (s.stopped) return;
  int32_t from = -1;
  if (block == s.x->control.root) {
    from = 0;
  } else if (block >= s.fileblocks) {
    for (int32_t i = 0; i < s.npast && from < 0; ++i)
      if (s.past[i].block == block) from = s.past[i].from;
  }
  if (from >= 0) {
    ck_report(s, "block %d is in the tree twice (under block %d and block %d)", i32(block),
              i32(from), i32(under));
    return;
  }
  if (!ck_count(s)) {
    char line[256];
    ck_stopline(line, sizeof line);
    ck_emit(s, line);
    return;
  }
  if (s.held == nullptr) {
    s.held = static_cast<ck_held*>(plat_alloc(sizeof(ck_held) * kMaxHeld));
    if (s.held == nullptr) {
      ck_nomem(s);
      return;
    }
  }
  s.held[s.nheld++] = ck_held{-1, block, under};
}

}  // namespace cb_checker
