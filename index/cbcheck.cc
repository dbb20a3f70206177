// The structure verifier. It walks the tree from the root with the pair bounds each separator
// sets, then the free list, and reports every broken rule as one line of text. It trusts nothing
// in the file: each block is copied out of the cache and its header and entries are checked
// before they are used, every block number is range-checked, and every walk is bounded by a
// visited set and a level limit. At most one block is pinned at a time.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/cb_internal.h"

namespace {

constexpr int32_t kMaxProblems = 1000;
constexpr int kMaxLevels = 64;

// A pair that bounds a sub-tree, and the branch entry it came from.
struct ck_bound {
  bool set = false;
  std::string key;
  int32_t item = 0;
  int32_t block = 0;
  int16_t entry = 0;
};

struct ck_links {
  int32_t left;
  int32_t right;
};

struct ck_state {
  cb_handle* h = nullptr;
  cb_index* x = nullptr;
  cb_problem_fn fn = nullptr;
  void* ctx = nullptr;
  int32_t blksize = 0;
  int32_t problems = 0;
  bool stopped = false;
  std::map<int32_t, int32_t> tree;           // node block -> the branch it was reached from
  std::set<int32_t> freeblocks;              // blocks on the free list
  std::vector<std::vector<int32_t>> levels;  // per level from the root, nodes in key order
  std::map<int32_t, ck_links> links;
  int32_t firstleaf = 0;  // leftmost and rightmost leaves met by the walk
  int32_t lastleaf = 0;
  std::vector<std::pair<int32_t, int>> offlevel;  // leaves not at depth, with their level
};

__attribute__((format(printf, 2, 3))) void ck_report(ck_state& s, const char* format, ...) {
  if (s.stopped) return;
  s.problems += 1;
  char line[256];
  if (s.problems > kMaxProblems) {
    std::snprintf(line, sizeof line, "more than %d problems; the check stopped here",
                  static_cast<int>(kMaxProblems));
    s.stopped = true;
  } else {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
  }
  if (s.fn != nullptr) s.fn(s.ctx, line);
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
  return ck_paircmp(s, cb_ent_key(n, i), cb_ent_keylen(n, i), cb_ent_item(n, i), b.key.data(),
                    static_cast<int16_t>(b.key.size()), b.item);
}

int i32(int32_t v) { return static_cast<int>(v); }

// A copy of the block, or false (reported) when the cache cannot give it.
bool ck_read(ck_state& s, int32_t block, std::vector<uint8_t>* out) {
  uint8_t* p = lru_get(s.x->blockfile, block);
  if (p == nullptr) {
    ck_report(s, "block %d cannot be read", i32(block));
    return false;
  }
  out->assign(p, p + s.blksize);
  if (lru_release(s.x->blockfile, p) != 1) ck_report(s, "block %d cannot be released", i32(block));
  return true;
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

ck_bound ck_separator(const uint8_t* n, int32_t block, int16_t i) {
  ck_bound b;
  b.set = true;
  b.key.assign(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i)));
  b.item = cb_ent_item(n, i);
  b.block = block;
  b.entry = i;
  return b;
}

// The tighter of two bounds: the larger lower one (want_max) or the smaller upper one.
const ck_bound& ck_tighter(const ck_state& s, const ck_bound& a, const ck_bound& b, bool want_max) {
  if (!a.set) return b;
  if (!b.set) return a;
  int r = ck_paircmp(s, a.key.data(), static_cast<int16_t>(a.key.size()), a.item, b.key.data(),
                     static_cast<int16_t>(b.key.size()), b.item);
  return (want_max ? r >= 0 : r <= 0) ? a : b;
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
      ck_report(s,
                "leaf %d entry %d: pair not below its bound, the separator in block %d entry %d",
                i32(block), i, i32(hi.block), hi.entry);
      break;
    }
  }
}

void ck_visit(ck_state& s, int32_t block, int32_t parent, int level, const ck_bound& lo,
              const ck_bound& hi) {
  if (s.stopped) return;
  auto seen = s.tree.find(block);
  if (seen != s.tree.end()) {
    ck_report(s, "block %d is in the tree twice (under block %d and block %d)", i32(block),
              i32(seen->second), i32(parent));
    return;
  }
  s.tree[block] = parent;
  if (level > kMaxLevels) {
    ck_report(s, "block %d: the tree is deeper than %d levels", i32(block), kMaxLevels);
    return;
  }
  std::vector<uint8_t> copy;
  if (!ck_read(s, block, &copy)) return;
  const uint8_t* n = copy.data();
  if (!cb_is_free(n)) {
    if (s.levels.size() < static_cast<size_t>(level)) s.levels.resize(static_cast<size_t>(level));
    s.levels[static_cast<size_t>(level - 1)].push_back(block);
    s.links[block] = ck_links{cb_node_left(n), cb_node_right(n)};
  }
  if (!ck_header(s, block, n)) return;
  const int16_t count = cb_node_count(n);
  const bool entries_ok = ck_entries(s, block, n);
  if (entries_ok) {
    ck_texts(s, block, n);
    ck_order(s, block, n);
  }

  if (cb_is_leaf(n)) {
    if (level != s.x->depth) s.offlevel.emplace_back(block, level);
    if (count == 0) ck_report(s, "leaf %d has no entries", i32(block));
    if (s.firstleaf == 0) s.firstleaf = block;
    s.lastleaf = block;
    if (entries_ok) ck_leaf_bounds(s, block, n, lo, hi);
    return;
  }

  for (int16_t c = -1; c < count && !s.stopped; ++c) {
    const int32_t child = cb_child_at(n, c);
    if (!cb_block_inrange(s.x, child)) {
      if (c < 0)
        ck_report(s, "branch %d: low path %d outside 1..lastblk %d", i32(block), i32(child),
                  i32(s.x->lastblk));
      else
        ck_report(s, "branch %d entry %d: child %d outside 1..lastblk %d", i32(block), c,
                  i32(child), i32(s.x->lastblk));
      continue;
    }
    if (!entries_ok) {
      ck_visit(s, child, block, level + 1, lo, hi);
      continue;
    }
    ck_bound sep_lo = c < 0 ? ck_bound{} : ck_separator(n, block, c);
    ck_bound sep_hi = c + 1 < count ? ck_separator(n, block, static_cast<int16_t>(c + 1)) : ck_bound{};
    ck_visit(s, child, block, level + 1, ck_tighter(s, lo, sep_lo, true),
             ck_tighter(s, hi, sep_hi, false));
  }
}

// The control fields of an empty tree, or the root's place, then the walk from the root.
void ck_tree(ck_state& s) {
  const cb_index* x = s.x;
  if (x->root == 0) {
    if (x->depth != 0) ck_report(s, "control: depth %d, but the tree is empty (root 0)", x->depth);
    if (x->firstleaf != 0)
      ck_report(s, "control: firstleaf %d, but the tree is empty (root 0)", i32(x->firstleaf));
    if (x->lastleaf != 0)
      ck_report(s, "control: lastleaf %d, but the tree is empty (root 0)", i32(x->lastleaf));
    return;
  }
  if (!cb_block_inrange(x, x->root)) {
    ck_report(s, "control: root %d outside 1..lastblk %d", i32(x->root), i32(x->lastblk));
    return;
  }
  ck_visit(s, x->root, 0, 1, ck_bound{}, ck_bound{});

  if (!s.offlevel.empty()) {
    ck_report(s, "leaf %d is at level %d, but depth is %d (%d leaves not at depth)",
              i32(s.offlevel[0].first), s.offlevel[0].second, x->depth,
              static_cast<int>(s.offlevel.size()));
  }
  if (x->firstleaf != s.firstleaf)
    ck_report(s, "control: firstleaf %d, but the leftmost leaf is %d", i32(x->firstleaf),
              i32(s.firstleaf));
  if (x->lastleaf != s.lastleaf)
    ck_report(s, "control: lastleaf %d, but the rightmost leaf is %d", i32(x->lastleaf),
              i32(s.lastleaf));
}

// Each level's left/right links follow the key order of the walk, both ways, 0 at the ends.
void ck_chains(ck_state& s) {
  for (size_t l = 0; l < s.levels.size() && !s.stopped; ++l) {
    const std::vector<int32_t>& v = s.levels[l];
    if (v.empty()) continue;
    const int level = static_cast<int>(l + 1);
    const ck_links& first = s.links[v.front()];
    if (first.left != 0)
      ck_report(s, "level %d: block %d is first, but its left is %d", level, i32(v.front()),
                i32(first.left));
    const ck_links& last = s.links[v.back()];
    if (last.right != 0)
      ck_report(s, "level %d: block %d is last, but its right is %d", level, i32(v.back()),
                i32(last.right));
    for (size_t i = 1; i < v.size(); ++i) {
      const ck_links& a = s.links[v[i - 1]];
      const ck_links& b = s.links[v[i]];
      if (a.right != v[i])
        ck_report(s, "level %d: right of block %d is %d, but the next node is %d", level,
                  i32(v[i - 1]), i32(a.right), i32(v[i]));
      if (b.left != v[i - 1])
        ck_report(s, "level %d: left of block %d is %d, but the node before is %d", level,
                  i32(v[i]), i32(b.left), i32(v[i - 1]));
    }
  }
}

// The free list: free blocks only, within 1..lastblk, none in the tree, no loop.
void ck_freelist(ck_state& s) {
  int32_t b = s.x->freelist;
  std::vector<uint8_t> copy;
  while (b != 0 && !s.stopped) {
    if (!cb_block_inrange(s.x, b)) {
      ck_report(s, "free list: block %d outside 1..lastblk %d", i32(b), i32(s.x->lastblk));
      return;
    }
    if (s.freeblocks.count(b) != 0) {
      ck_report(s, "free list: loop at block %d", i32(b));
      return;
    }
    if (s.tree.count(b) != 0) {
      ck_report(s, "free list: block %d is also in the tree", i32(b));
      return;
    }
    if (!ck_read(s, b, &copy)) return;
    if (!cb_is_free(copy.data())) {
      ck_report(s, "free list: block %d is not a free block (lowpath %d)", i32(b),
                i32(cb_node_lowpath(copy.data())));
      return;
    }
    s.freeblocks.insert(b);
    b = cb_node_left(copy.data());
  }
}

// Every block from 1 to lastblk is in the tree or on the free list; gaps are reported as runs.
void ck_accounting(ck_state& s) {
  std::set<int32_t> all(s.freeblocks);
  for (const auto& t : s.tree) all.insert(t.first);
  int64_t expect = 1;
  auto gap = [&](int64_t from, int64_t to) {
    if (from == to)
      ck_report(s, "block %d is neither in the tree nor on the free list", static_cast<int>(from));
    else
      ck_report(s, "blocks %d to %d are neither in the tree nor on the free list",
                static_cast<int>(from), static_cast<int>(to));
  };
  for (int32_t b : all) {
    if (b > expect) gap(expect, b - 1);
    expect = int64_t{b} + 1;
  }
  if (expect <= s.x->lastblk) gap(expect, s.x->lastblk);
}

}  // namespace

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
  s.blksize = handle->index->blksize;
  if (s.blksize != s.x->blockfile->blksize) {
    ck_report(s, "control: blksize %d, but the file's blocks are %d bytes", i32(s.blksize),
              s.x->blockfile->blksize);
  } else if (s.blksize < CB_KEY_OVERHEAD + 4) {
    ck_report(s, "control: blksize %d is too small for a node", i32(s.blksize));
  } else {
    if (s.x->lastblk < 0) ck_report(s, "control: lastblk %d is negative", i32(s.x->lastblk));
    if (s.x->depth < 0) ck_report(s, "control: depth %d is negative", s.x->depth);
    ck_tree(s);
    ck_chains(s);
    ck_freelist(s);
    ck_accounting(s);
  }
  cb_error = saved_error;
  cb_context = saved_context;
  return s.problems;
}
