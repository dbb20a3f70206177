// Making index files without insertion: cbbuild lays down a whole tree from a list of pairs,
// cbbuildsorted (index/cbbuildsorted.cc) the same tree from pairs that come in order from a
// source, and cbcreate the empty one (the build of no pairs). Here too are the pieces both
// builders share (index/cb_build.h).
//
// The builder packs the sorted pairs into leaves from left to right, then builds each branch
// level over the one below until a single node is left: a branch's low path is its first child
// and each further child gets a separator, the first pair of that child's leftmost leaf. Equal
// adjacent keys of a node share one text. Blocks are numbered leaves first (level by level, left
// to right) or in a shuffled order, with the extra free blocks after the nodes.
//
// cbbuild plans from the whole list: a node is a run of the level below (of the sorted pairs for
// a leaf), so the plan costs four bytes a pair and sixteen a node; the blocks are made in file
// order into a buffer of about a megabyte and handed out from there. cbbuildsorted walks its
// source twice instead: the first walk packs the pairs as the second will and only counts the
// nodes of each level, which fixes every block number; the second lays each node down as soon as
// it is full, at its place, holding one node being packed on each level. Every byte of either
// comes from plat_alloc.
#include <algorithm>
#include <cstring>

#include "index/cb_build.h"
#include "platform/platform.h"

namespace cb_builder {

// Packs the sorted pairs into leaves; their number, and the leaves into out when it is not null.
int32_t pack_leaves(const cb_pair* pairs, const int32_t* order, int32_t count, bd_packer pk,
                    bd_node* out) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const cb_pair& p = pairs[order[i]];
    if (n == 0 || !pk.accepts(p)) {
      if (out) out[n] = bd_node{i, i, order[i], 0};
      ++n;
      pk.reset();
    }
    pk.add(p);
    if (out) out[n - 1].end = i + 1;
  }
  return n;
}

// Packs the nodes of a level into branches over it, as pack_leaves does.
int32_t pack_branches(const cb_pair* pairs, const bd_node* below, int32_t count, bd_packer bp,
                      bd_node* out) {
  int32_t n = 0;
  for (int32_t c = 0; c < count; ++c) {
    const cb_pair& p = pairs[below[c].first];
    if (n == 0 || !bp.accepts(p)) {
      if (out) out[n] = bd_node{c, c + 1, below[c].first, 0};
      ++n;
      bp.reset();
      continue;
    }
    bp.add(p);
    if (out) out[n - 1].end = c + 1;
  }
  return n;
}

// Lays the node's header, entries and texts (back to back from keystart to the block end) into
// a zeroed block.
void write_node(const cb_pair* pairs, const int32_t* order, const bd_node& n, const bd_level* below,
                int32_t left, int32_t right, uint8_t* b, int32_t blksize) {
  const int32_t entries = below ? n.end - n.begin - 1 : n.end - n.begin;
  int32_t text = 0;
  for (int32_t i = 0; i < entries; ++i) {
    const cb_pair& p = pairs[entry_pair(order, n, below, i)];
    if (i > 0 && same_key(pairs[entry_pair(order, n, below, i - 1)], p)) continue;
    text += p.keylen;
  }
  const int32_t keystart = blksize - text;
  cb_set_lowpath(b, below ? below->nodes[n.begin].block : CB_LEAF_LOWPATH);
  cb_set_left(b, left);
  cb_set_right(b, right);
  cb_set_count(b, static_cast<int16_t>(entries));
  cb_set_keystart(b, static_cast<uint16_t>(keystart));
  int32_t pos = keystart;
  int32_t prevoff = keystart;
  for (int32_t i = 0; i < entries; ++i) {
    const cb_pair& p = pairs[entry_pair(order, n, below, i)];
    const auto slot = static_cast<int16_t>(i);
    int32_t off = pos;
    if (i > 0 && same_key(pairs[entry_pair(order, n, below, i - 1)], p)) {
      off = prevoff;
    } else {
      if (p.keylen > 0) std::memcpy(b + pos, p.key, static_cast<size_t>(p.keylen));
      pos += p.keylen;
    }
    prevoff = off;
    cb_set_keyoff(b, slot, static_cast<uint16_t>(off));
    cb_set_keylen(b, slot, p.keylen);
    cb_set_item(b, slot, p.item);
    if (below) cb_set_child(b, slot, below->nodes[n.begin + 1 + i].block);
  }
}

// A small fixed generator, so that a seed gives the same placement with every library.
uint32_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*state >> 33);
}

// Block numbers 1..total in placement order: nodes take the first slots, free blocks the rest.
void shuffle_places(int32_t* place, int64_t total, uint32_t seed) {
  for (int64_t i = 0; i < total; ++i) place[i] = static_cast<int32_t>(i + 1);
  uint64_t state = seed;
  for (int64_t i = total; i > 1; --i) {
    const auto j = static_cast<int64_t>(next_random(&state) % static_cast<uint64_t>(i));
    std::swap(place[i - 1], place[j]);
  }
}

int16_t check_options(const cb_build_options* opt, cb_build_fault* fault) {
  if (opt->blksize < CB_MIN_BLKSIZE)
    return refuse(fault, "block size below 32", -1, -1, CB_ERR_BLKSIZE, CBC_VALIDATE);
  if (opt->fill_percent < 1 || opt->fill_percent > 100)
    return refuse(fault, "fill outside 1..100", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (opt->max_entries < 0)
    return refuse(fault, "negative max_entries", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (opt->free_blocks < 0)
    return refuse(fault, "negative free_blocks", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  return 1;
}

// What a pair must be wherever it comes from; 1, or the refusal naming it as pair `at`.
int16_t check_pair(const cb_pair& p, int32_t at, int32_t blksize, cb_build_fault* fault) {
  if (p.keylen > blksize - CB_KEY_OVERHEAD)
    return refuse(fault, "key longer than blksize - 28", at, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (p.keylen < 0 || (p.key == nullptr && p.keylen > 0))
    return refuse(fault, "key of a negative length or without bytes", at, -1, CB_ERR_CREATE,
                  CBC_VALIDATE);
  return 1;
}

}  // namespace cb_builder

using namespace cb_builder;

namespace {

// Everything a build holds, released together by bd_release.
struct bd_build {
  int32_t* order = nullptr;  // places of the pairs in the caller's array, in pair order
  bd_level levels[kMaxLevels];
  int32_t depth = 0;
  int32_t* place = nullptr;  // block of each placement slot; null: slot k is block k + 1
  int32_t* slot = nullptr;   // placement slot of each block (at block - 1); null likewise
  uint8_t* run = nullptr;    // the blocks being handed out
};

void bd_release(bd_build* bd) {
  plat_free(bd->order);
  for (int32_t l = 0; l < bd->depth; ++l) plat_free(bd->levels[l].nodes);
  plat_free(bd->place);
  plat_free(bd->slot);
  plat_free(bd->run);
}

// Hands the file out in runs of whole blocks of about a megabyte, each block made as it comes.
int16_t emit(const cb_pair* pairs, bd_build* bd, const cb_control& c, int64_t nodes, int64_t total,
             int32_t blksize, cb_write_fn write, void* ctx, cb_build_fault* fault) {
  const int64_t per_run = std::max<int32_t>(1, (1 << 20) / blksize);
  const int64_t run_blocks = std::min(per_run, total + 1);
  bd->run = alloc_array<uint8_t>(run_blocks * blksize);
  if (bd->run == nullptr) return no_memory(fault);
  const auto place = [bd](int64_t k) {
    return bd->place ? bd->place[k] : static_cast<int32_t>(k + 1);
  };
  int64_t held = 0;
  for (int64_t blk = 0; blk <= total; ++blk) {
    uint8_t* b = bd->run + held * blksize;
    std::memset(b, 0, static_cast<size_t>(blksize));
    const int64_t k = blk == 0 ? -1 : bd->slot ? int64_t{bd->slot[blk - 1]} : blk - 1;
    if (blk == 0) {
      cb_control_put(b, c);
    } else if (k < nodes) {
      int32_t l = 0;
      int64_t i = k;
      while (i >= bd->levels[l].count) i -= bd->levels[l++].count;
      const bd_level& lv = bd->levels[l];
      const int32_t left = i == 0 ? 0 : lv.nodes[i - 1].block;
      const int32_t right = i + 1 == lv.count ? 0 : lv.nodes[i + 1].block;
      write_node(pairs, bd->order, lv.nodes[i], l == 0 ? nullptr : &bd->levels[l - 1], left, right,
                 b, blksize);
    } else {
      // Free blocks chained through left, in placement order.
      cb_set_lowpath(b, 0);
      cb_set_left(b, k + 1 < total ? place(k + 1) : 0);
      cb_set_keystart(b, static_cast<uint16_t>(blksize));
    }
    if (++held == run_blocks || blk == total) {
      if (write(ctx, bd->run, static_cast<int32_t>(held * blksize)) != 1)
        return refuse(fault, "cannot write the index", -1, -1, CB_ERR_PUT, CBC_CREATE);
      held = 0;
    }
  }
  return 1;
}

// Sorts the pairs, plans the levels and the placement and hands the blocks out; the depth or -1.
int16_t lay_down(const cb_pair* pairs, int32_t count, const cb_build_options* opt,
                 cb_write_fn write, void* ctx, cb_build_fault* fault, bd_build* bd) {
  const int32_t blksize = opt->blksize;
  // Equal pairs keep the caller's order, as a stable sort would.
  bd->order = alloc_array<int32_t>(count);
  if (bd->order == nullptr) return no_memory(fault);
  int32_t* const order = bd->order;
  for (int32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count, [pairs](int32_t x, int32_t y) {
    const int16_t r = compare_keys(pairs[x], pairs[y]);
    if (r != 0) return r < 0;
    const cb_pair& a = pairs[x];
    const cb_pair& b = pairs[y];
    return a.item != b.item ? a.item < b.item : x < y;
  });
  for (int32_t i = 1; i < count; ++i) {
    const cb_pair& a = pairs[order[i - 1]];
    const cb_pair& b = pairs[order[i]];
    if (a.item == b.item && compare_keys(a, b) == 0)
      return refuse(fault, "duplicate pair", order[i], order[i - 1], CB_ERR_DUP_PAIR, CBC_VALIDATE);
  }

  const int32_t room = blksize - CB_HEADER_SIZE;
  const int32_t budget = room * opt->fill_percent / 100;
  const bd_packer leaf{CB_LEAF_ENTRY, budget, room, opt->max_entries};
  const bd_packer branch{CB_BRANCH_ENTRY, budget, room, opt->max_entries};

  // levels[0] holds the leaves; each later level the branches over the one before.
  int64_t nodes = 0;
  if (count > 0) {
    for (;;) {
      const bd_level* below = bd->depth == 0 ? nullptr : &bd->levels[bd->depth - 1];
      if (below && below->count <= 1) break;
      if (bd->depth == kMaxLevels)
        return refuse(fault, "too many levels", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
      const int32_t n = below ? pack_branches(pairs, below->nodes, below->count, branch, nullptr)
                              : pack_leaves(pairs, order, count, leaf, nullptr);
      bd_level& lv = bd->levels[bd->depth];
      lv.nodes = alloc_array<bd_node>(n);
      if (lv.nodes == nullptr) return no_memory(fault);
      lv.count = n;
      ++bd->depth;
      if (below)
        pack_branches(pairs, below->nodes, below->count, branch, lv.nodes);
      else
        pack_leaves(pairs, order, count, leaf, lv.nodes);
      nodes += n;
    }
  }
  const int64_t total = nodes + opt->free_blocks;
  if (total > 0x7FFFFFFF - 1 || (total + 1) * blksize > (int64_t{1} << 40))
    return refuse(fault, "too many blocks", -1, -1, CB_ERR_MEMORY, CBC_ALLOCTREE);

  // Block numbers 1..total in placement order: nodes take the first slots, free blocks the rest.
  if (opt->shuffle_seed != 0) {
    bd->place = alloc_array<int32_t>(total);
    bd->slot = alloc_array<int32_t>(total);
    if (bd->place == nullptr || bd->slot == nullptr) return no_memory(fault);
    shuffle_places(bd->place, total, opt->shuffle_seed);
    for (int64_t i = 0; i < total; ++i) bd->slot[bd->place[i] - 1] = static_cast<int32_t>(i);
  }
  int64_t next = 0;
  for (int32_t l = 0; l < bd->depth; ++l) {
    for (int32_t i = 0; i < bd->levels[l].count; ++i, ++next)
      bd->levels[l].nodes[i].block = bd->place ? bd->place[next] : static_cast<int32_t>(next + 1);
  }

  cb_control c{};
  c.blksize = opt->blksize;
  c.lastblk = static_cast<int32_t>(total);
  if (total > nodes) c.freelist = bd->place ? bd->place[nodes] : static_cast<int32_t>(nodes + 1);
  c.depth = static_cast<int16_t>(bd->depth);
  if (bd->depth > 0) {
    c.root = bd->levels[bd->depth - 1].nodes[0].block;
    c.firstleaf = bd->levels[0].nodes[0].block;
    c.lastleaf = bd->levels[0].nodes[bd->levels[0].count - 1].block;
  }
  if (emit(pairs, bd, c, nodes, total, blksize, write, ctx, fault) != 1) return -1;
  return c.depth;
}

int16_t build(const cb_pair* pairs, int32_t count, const cb_build_options* opt, cb_write_fn write,
              void* ctx, cb_build_fault* fault) {
  if (fault) *fault = cb_build_fault{nullptr, -1, -1};
  const int32_t blksize = opt->blksize;
  if (check_options(opt, fault) != 1) return -1;
  if (count < 0 || (count > 0 && pairs == nullptr))
    return refuse(fault, "no pairs to build from", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  for (int32_t i = 0; i < count; ++i) {
    if (check_pair(pairs[i], i, blksize, fault) != 1) return -1;
  }

  bd_build bd;
  const int16_t depth = lay_down(pairs, count, opt, write, ctx, fault, &bd);
  bd_release(&bd);
  return depth;
}

struct cb_fd_sink {
  int16_t fd;
};

int16_t write_fd(void* ctx, const uint8_t* bytes, int32_t n) {
  return plat_write(static_cast<cb_fd_sink*>(ctx)->fd, bytes, n) == n ? 1 : -1;
}

}  // namespace

int16_t cbbuild(const cb_pair* pairs, int32_t count, const cb_build_options* opt, cb_write_fn write,
                void* ctx, cb_build_fault* fault) {
  cb_function = CB_FN_CREATE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (opt == nullptr || write == nullptr)
    return refuse(fault, "no options or no writer", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  return build(pairs, count, opt, write, ctx, fault);
}

int16_t cbcreate(int16_t fd, int16_t blksize) {
  cb_function = CB_FN_CREATE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (fd < 0) return cb_fail(CB_ERR_CREATE, CBC_CREATE);
  cb_build_options opt{blksize, 100, 0, 0, 0};
  cb_fd_sink sink{fd};
  return build(nullptr, 0, &opt, write_fd, &sink, nullptr) == 0 ? 1 : -1;
}
