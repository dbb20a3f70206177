// Making index files without insertion: cbbuild lays down a whole tree from a list of pairs,
// cbbuildsorted the same tree from pairs that come in order from a source, and cbcreate the empty
// one (the build of no pairs).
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

#include "index/cb_internal.h"
#include "platform/platform.h"

namespace {

// More levels than any tree has: each level holds at most half the nodes of the one below.
constexpr int32_t kMaxLevels = 40;

// A pair's key bytes; an empty key may come without a pointer.
const char* key_of(const cb_pair& p) {
  return p.key ? p.key : "";
}

// cb_compare of the keys; keys that point at the same bytes are equal without reading them,
// which is what makes a text shared by many pairs cheap.
int16_t compare_keys(const cb_pair& a, const cb_pair& b) {
  if (a.key == b.key && a.keylen == b.keylen) return 0;
  return cb_compare(key_of(a), a.keylen, key_of(b), b.keylen);
}

bool same_key(const cb_pair& a, const cb_pair& b) {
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

struct bd_level {
  bd_node* nodes = nullptr;
  int32_t count = 0;
};

// The pair of entry i of a node; below is the level under a branch, null for a leaf.
int32_t entry_pair(const int32_t* order, const bd_node& n, const bd_level* below, int32_t i) {
  return below ? below->nodes[n.begin + 1 + i].first : order[n.begin + i];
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

int16_t refuse(cb_build_fault* fault, const char* text, int32_t pair, int32_t twin, int16_t error,
               int16_t context) {
  if (fault) *fault = cb_build_fault{text, pair, twin};
  return cb_fail(error, context);
}

int16_t no_memory(cb_build_fault* fault) {
  return refuse(fault, "out of memory", -1, -1, CB_ERR_MEMORY, CBC_ALLOCTREE);
}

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

template <typename T>
T* alloc_array(int64_t n) {
  return static_cast<T*>(plat_alloc(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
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

// ---- cbbuildsorted

// An entry of a node being packed: its text is at `text` among the node's texts.
struct bs_entry {
  int32_t item;
  int32_t child;
  int16_t keylen;
  uint16_t text;
};

// Finished blocks held until they are handed out: `held` blocks from block `at` on.
struct bs_run {
  uint8_t* bytes = nullptr;
  int32_t room = 0;
  int32_t held = 0;
  int32_t at = 0;
};

// One level of the tree: the node being packed, and what the first walk counted.
struct bs_level {
  bd_packer pk;
  cb_pair last{};  // the entry before, its key at its text in this node
  bool open = false;
  int32_t made = 0;     // nodes finished in this walk
  int32_t planned = 0;  // nodes of the level, as the first walk counted them
  int64_t base = 0;     // placement slot of the level's first node
  int32_t lowpath = 0;  // a branch: block of its first child
  int32_t count = 0;
  int32_t textlen = 0;
  uint8_t* memory = nullptr;  // entries, texts and first key, in one allocation
  bs_entry* entries = nullptr;
  uint8_t* text = nullptr;
  uint8_t* firstkey = nullptr;
  cb_pair first{};  // first pair of the node's leftmost leaf, its key at firstkey
  bs_run run;
};

// Everything a streaming build holds, released together by bs_release.
struct bs_build {
  const cb_build_options* opt = nullptr;
  cb_put_fn put = nullptr;
  void* ctx = nullptr;
  cb_build_fault* fault = nullptr;
  bool laying = false;  // the second walk
  int32_t depth = 0;    // levels of the tree, once the first walk found its root
  int32_t entry_room = 0;
  bs_level levels[kMaxLevels];
  int32_t* place = nullptr;  // block of each placement slot; null: slot k is block k + 1
  uint8_t* runs = nullptr;   // the blocks of every level's run
  uint8_t* prev = nullptr;   // key of the pair before
  cb_pair last{};            // the pair before, its key at prev
  int32_t pairs = 0;         // pairs of this walk
  uint64_t digest = 0;       // of this walk's pairs
  int32_t planned_pairs = 0;
  uint64_t planned_digest = 0;
};

void bs_release(bs_build* b) {
  for (bs_level& l : b->levels) plat_free(l.memory);
  plat_free(b->place);
  plat_free(b->runs);
  plat_free(b->prev);
}

int32_t bs_block(const bs_build* b, int32_t l, int64_t i) {
  const int64_t k = b->levels[l].base + i;
  return b->place ? b->place[k] : static_cast<int32_t>(k + 1);
}

int16_t bs_changed(bs_build* b) {
  return refuse(b->fault, "the source gave other pairs the second time", b->pairs, -1,
                CB_ERR_CREATE, CBC_CREATE);
}

// Hands out the blocks the run holds.
int16_t bs_flush(bs_build* b, bs_run* r) {
  if (r->held == 0) return 1;
  const int32_t blksize = b->opt->blksize;
  const int16_t put = b->put(b->ctx, int64_t{r->at} * blksize, r->bytes, r->held * blksize);
  r->held = 0;
  if (put != 1) return refuse(b->fault, "cannot write the index", -1, -1, CB_ERR_PUT, CBC_CREATE);
  return 1;
}

// A zeroed block of the run for block `block`, after handing out what cannot be followed by it.
uint8_t* bs_take(bs_build* b, bs_run* r, int32_t block) {
  if (r->held > 0 && (r->held == r->room || block != r->at + r->held)) {
    if (bs_flush(b, r) != 1) return nullptr;
  }
  if (r->held == 0) r->at = block;
  const auto blksize = static_cast<size_t>(b->opt->blksize);
  uint8_t* at = r->bytes + static_cast<size_t>(r->held++) * blksize;
  std::memset(at, 0, blksize);
  return at;
}

// The level's memory, the first time it is used.
int16_t bs_ready(bs_build* b, bs_level* lv) {
  if (lv->memory) return 1;
  const auto blksize = static_cast<size_t>(b->opt->blksize);
  const size_t entries = sizeof(bs_entry) * static_cast<size_t>(b->entry_room);
  lv->memory = static_cast<uint8_t*>(plat_alloc(entries + 2 * blksize));
  if (lv->memory == nullptr) return no_memory(b->fault);
  lv->entries = reinterpret_cast<bs_entry*>(lv->memory);
  lv->text = lv->memory + entries;
  lv->firstkey = lv->text + blksize;
  lv->first.key = reinterpret_cast<const char*>(lv->firstkey);
  return 1;
}

// Starts the level's next node, whose leftmost leaf begins with `first`.
void bs_open(bs_level* lv, const cb_pair& first) {
  lv->open = true;
  lv->count = 0;
  lv->textlen = 0;
  lv->pk.reset();
  lv->last = cb_pair{};
  if (first.keylen > 0) std::memcpy(lv->firstkey, first.key, static_cast<size_t>(first.keylen));
  lv->first.keylen = first.keylen;
  lv->first.item = first.item;
}

// Adds an entry to the level's node, its text the entry before's when shared (bd_packer::shares).
void bs_add(bs_level* lv, const cb_pair& p, int32_t child, bool shared) {
  lv->pk.used += lv->pk.cost_of(p, shared);
  lv->pk.count += 1;
  bs_entry& e = lv->entries[lv->count++];
  e = bs_entry{p.item, child, p.keylen, static_cast<uint16_t>(lv->textlen)};
  if (shared) {
    e.text = lv->entries[lv->count - 2].text;
  } else {
    if (p.keylen > 0) std::memcpy(lv->text + lv->textlen, p.key, static_cast<size_t>(p.keylen));
    lv->textlen += p.keylen;
  }
  lv->last = cb_pair{reinterpret_cast<const char*>(lv->text + e.text), p.keylen, p.item};
  lv->pk.last = &lv->last;
}

// Lays the level's node, its i-th, into its block, as write_node lays it.
int16_t bs_lay(bs_build* b, int32_t l, int32_t i) {
  bs_level& lv = b->levels[l];
  const int32_t blksize = b->opt->blksize;
  uint8_t* n = bs_take(b, &lv.run, bs_block(b, l, i));
  if (n == nullptr) return -1;
  const int32_t keystart = blksize - lv.textlen;
  cb_set_lowpath(n, l == 0 ? CB_LEAF_LOWPATH : lv.lowpath);
  cb_set_left(n, i == 0 ? 0 : bs_block(b, l, i - 1));
  cb_set_right(n, i + 1 == lv.planned ? 0 : bs_block(b, l, i + 1));
  cb_set_count(n, static_cast<int16_t>(lv.count));
  cb_set_keystart(n, static_cast<uint16_t>(keystart));
  if (lv.textlen > 0) std::memcpy(n + keystart, lv.text, static_cast<size_t>(lv.textlen));
  for (int32_t k = 0; k < lv.count; ++k) {
    const bs_entry& e = lv.entries[k];
    const auto slot = static_cast<int16_t>(k);
    cb_set_keyoff(n, slot, static_cast<uint16_t>(keystart + e.text));
    cb_set_keylen(n, slot, e.keylen);
    cb_set_item(n, slot, e.item);
    if (l > 0) cb_set_child(n, slot, e.child);
  }
  return 1;
}

int16_t bs_child(bs_build* b, int32_t l, const cb_pair& first, int32_t block);

// Finishes the level's node: lays it down (second walk) and hands it to the level above as a
// child. At the end of the walk a level's only node is the root.
int16_t bs_close(bs_build* b, int32_t l, bool end) {
  bs_level& lv = b->levels[l];
  const int32_t i = lv.made;
  lv.open = false;
  lv.made += 1;
  const bool root = end && i == 0;
  if (b->laying) {
    if (i >= lv.planned || (root && l + 1 != b->depth)) return bs_changed(b);
    if (bs_lay(b, l, i) != 1) return -1;
  }
  if (root) {
    b->depth = l + 1;
    return 1;
  }
  if (l + 1 == kMaxLevels)
    return refuse(b->fault, "too many levels", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (b->laying && l + 1 >= b->depth) return bs_changed(b);
  return bs_child(b, l + 1, lv.first, b->laying ? bs_block(b, l, i) : 0);
}

// Takes a node of the level below as the next child of the level's node, as pack_branches does.
int16_t bs_child(bs_build* b, int32_t l, const cb_pair& first, int32_t block) {
  bs_level& lv = b->levels[l];
  if (bs_ready(b, &lv) != 1) return -1;
  const bool shared = lv.open && lv.pk.shares(first);
  if (lv.open && !lv.pk.fits(first, shared) && bs_close(b, l, false) != 1) return -1;
  if (!lv.open) {
    bs_open(&lv, first);
    lv.lowpath = block;
    return 1;
  }
  bs_add(&lv, first, block, shared);
  return 1;
}

// Takes the next pair into the leaves, as pack_leaves does. equal says whether its key is the
// pair before's (compared already): a leaf's entry before is that pair, when it has one.
int16_t bs_leaf(bs_build* b, const cb_pair& p, bool equal) {
  bs_level& lv = b->levels[0];
  if (bs_ready(b, &lv) != 1) return -1;
  if (lv.open && !lv.pk.fits(p, lv.pk.last && equal) && bs_close(b, 0, false) != 1) return -1;
  if (!lv.open) bs_open(&lv, p);
  bs_add(&lv, p, 0, lv.pk.last && equal);
  return 1;
}

// A digest of the walk's pairs, to tell whether the second walk gave the pairs of the first: a
// multiply-and-shift mix of the bytes eight at a time.
uint64_t bs_mix(uint64_t h, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (;; p += 8, n -= 8) {
    uint64_t w = 0;
    std::memcpy(&w, p, std::min<size_t>(n, 8));
    h = (h ^ w ^ n) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    if (n <= 8) return h;
  }
}

// The pair of the source's walk that comes next, checked against the one before.
int16_t bs_take_pair(bs_build* b, const cb_pair& p) {
  const int32_t at = b->pairs;
  if (at == 0x7FFFFFFF)
    return refuse(b->fault, "too many pairs", at, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (check_pair(p, at, b->opt->blksize, b->fault) != 1) return -1;
  bool equal = false;
  // The bytes of the key before again, as a long key shared by many pairs comes: no reading
  // with letters folded, and the digest takes a mark for them.
  const bool again =
      at > 0 && p.keylen == b->last.keylen &&
      (p.keylen == 0 || std::memcmp(b->last.key, p.key, static_cast<size_t>(p.keylen)) == 0);
  if (at > 0) {
    const int16_t r = again ? int16_t{0} : compare_keys(b->last, p);
    equal = r == 0 && p.keylen != 0;
    if (r == 0 && b->last.item == p.item)
      return refuse(b->fault, "duplicate pair", at, at - 1, CB_ERR_DUP_PAIR, CBC_VALIDATE);
    if (r > 0 || (r == 0 && b->last.item > p.item))
      return refuse(b->fault, "pairs out of order", at, at - 1, CB_ERR_CREATE, CBC_VALIDATE);
  }
  uint8_t word[7];
  le_put16(word, static_cast<uint16_t>(p.keylen));
  le_put32(word + 2, static_cast<uint32_t>(p.item));
  word[6] = again ? 1 : 0;
  b->digest = bs_mix(b->digest, word, sizeof word);
  if (!again) b->digest = bs_mix(b->digest, key_of(p), static_cast<size_t>(p.keylen));
  if (bs_leaf(b, p, equal) != 1) return -1;
  if (p.keylen > 0) std::memcpy(b->prev, p.key, static_cast<size_t>(p.keylen));
  b->last = cb_pair{reinterpret_cast<const char*>(b->prev), p.keylen, p.item};
  b->pairs = at + 1;
  return 1;
}

// One walk of the source, each node packed (and on the second walk laid down) as it fills.
int16_t bs_walk(bs_build* b, cb_source_fn source, void* sctx) {
  b->pairs = 0;
  b->digest = 14695981039346656037ull;
  for (bs_level& lv : b->levels) {
    lv.open = false;
    lv.made = 0;
  }
  cb_pair p{};
  for (int16_t restart = 1;; restart = 0) {
    const int16_t r = source(sctx, restart, &p);
    if (r == 0) break;
    // The source's failure record stands: it says why.
    if (r != 1) {
      if (b->fault) *b->fault = cb_build_fault{"the source failed", b->pairs, -1};
      return -1;
    }
    if (bs_take_pair(b, p) != 1) return -1;
  }
  for (int32_t l = 0; l < kMaxLevels && b->levels[l].open; ++l) {
    const bool root = b->levels[l].made == 0;
    if (bs_close(b, l, true) != 1) return -1;
    if (root) break;
  }
  return 1;
}

// After the first walk: the levels' counts, the placement and the runs, then the second walk,
// the free blocks and last the control record. The depth, or -1.
int16_t bs_lay_down(bs_build* b, cb_source_fn source, void* sctx) {
  const int32_t blksize = b->opt->blksize;
  int64_t nodes = 0;
  for (int32_t l = 0; l < b->depth; ++l) {
    bs_level& lv = b->levels[l];
    lv.planned = lv.made;
    lv.base = nodes;
    nodes += lv.made;
  }
  b->planned_pairs = b->pairs;
  b->planned_digest = b->digest;
  const int64_t total = nodes + b->opt->free_blocks;
  if (total > 0x7FFFFFFF - 1 || (total + 1) * blksize > (int64_t{1} << 40))
    return refuse(b->fault, "too many blocks", -1, -1, CB_ERR_MEMORY, CBC_ALLOCTREE);
  if (b->opt->shuffle_seed != 0) {
    b->place = alloc_array<int32_t>(total);
    if (b->place == nullptr) return no_memory(b->fault);
    shuffle_places(b->place, total, b->opt->shuffle_seed);
  }
  // Level 0's run also takes the free blocks and block 0; each level above gets half the room
  // of the one below, so that all of them hold about two megabytes.
  const int64_t per_run = std::max<int32_t>(1, (1 << 20) / blksize);
  int64_t blocks = 0;
  for (int32_t l = 0; l < std::max<int32_t>(b->depth, 1); ++l) {
    bs_level& lv = b->levels[l];
    const int64_t want = l == 0 ? std::max<int64_t>({lv.planned, b->opt->free_blocks, 1})
                                : std::max<int64_t>(1, per_run >> l);
    lv.run.room = static_cast<int32_t>(std::min(want, l == 0 ? per_run : int64_t{lv.planned}));
    blocks += lv.run.room;
  }
  b->runs = alloc_array<uint8_t>(blocks * blksize);
  if (b->runs == nullptr) return no_memory(b->fault);
  int64_t used = 0;
  for (int32_t l = 0; l < std::max<int32_t>(b->depth, 1); ++l) {
    b->levels[l].run.bytes = b->runs + used * blksize;
    used += b->levels[l].run.room;
  }

  b->laying = true;
  if (bs_walk(b, source, sctx) != 1) return -1;
  if (b->pairs != b->planned_pairs || b->digest != b->planned_digest) return bs_changed(b);
  for (int32_t l = 0; l < b->depth; ++l) {
    if (b->levels[l].made != b->levels[l].planned) return bs_changed(b);
    if (bs_flush(b, &b->levels[l].run) != 1) return -1;
  }

  bs_run* tail = &b->levels[0].run;
  const auto place = [b](int64_t k) {
    return b->place ? b->place[k] : static_cast<int32_t>(k + 1);
  };
  for (int64_t k = nodes; k < total; ++k) {
    uint8_t* f = bs_take(b, tail, place(k));
    if (f == nullptr) return -1;
    cb_set_lowpath(f, 0);
    cb_set_left(f, k + 1 < total ? place(k + 1) : 0);
    cb_set_keystart(f, static_cast<uint16_t>(blksize));
  }
  cb_control c{};
  c.blksize = b->opt->blksize;
  c.lastblk = static_cast<int32_t>(total);
  if (total > nodes) c.freelist = place(nodes);
  c.depth = static_cast<int16_t>(b->depth);
  if (b->depth > 0) {
    c.root = bs_block(b, b->depth - 1, 0);
    c.firstleaf = bs_block(b, 0, 0);
    c.lastleaf = bs_block(b, 0, b->levels[0].planned - 1);
  }
  uint8_t* zero = bs_take(b, tail, 0);
  if (zero == nullptr) return -1;
  cb_control_put(zero, c);
  if (bs_flush(b, tail) != 1) return -1;
  return c.depth;
}

int16_t build_sorted(cb_source_fn source, void* sctx, const cb_build_options* opt, cb_put_fn put,
                     void* pctx, cb_build_fault* fault) {
  if (fault) *fault = cb_build_fault{nullptr, -1, -1};
  if (check_options(opt, fault) != 1) return -1;
  bs_build b;
  b.opt = opt;
  b.put = put;
  b.ctx = pctx;
  b.fault = fault;
  const int32_t room = opt->blksize - CB_HEADER_SIZE;
  const int32_t budget = room * opt->fill_percent / 100;
  for (int32_t l = 0; l < kMaxLevels; ++l) {
    b.levels[l].pk = l == 0 ? bd_packer{CB_LEAF_ENTRY, budget, room, opt->max_entries}
                            : bd_packer{CB_BRANCH_ENTRY, budget, room, opt->max_entries};
  }
  // Every entry past a node's first takes at least a leaf entry's bytes.
  b.entry_room = room / CB_LEAF_ENTRY + 1;
  b.prev = alloc_array<uint8_t>(opt->blksize);
  int16_t r = b.prev == nullptr ? no_memory(fault) : bs_walk(&b, source, sctx);
  if (r == 1) r = bs_lay_down(&b, source, sctx);
  bs_release(&b);
  return r;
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

int16_t cbbuildsorted(cb_source_fn source, void* sctx, const cb_build_options* opt, cb_put_fn put,
                      void* pctx, cb_build_fault* fault) {
  cb_function = CB_FN_CREATE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (opt == nullptr || source == nullptr || put == nullptr)
    return refuse(fault, "no options, no source or no writer", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  return build_sorted(source, sctx, opt, put, pctx, fault);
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
