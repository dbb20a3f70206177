// cbbuildsorted: the tree cbbuild makes, byte for byte, from pairs that come in order from a
// source, in memory that does not grow with their number. The source is walked twice: the first
// walk packs the pairs as the second will and only counts the nodes of each level, which fixes
// every block number; the second lays each node down as soon as it is full, at its place,
// holding one node being packed on each level. Every byte comes from plat_alloc.
#include <algorithm>
#include <cstring>

#include "index/cb_build.h"
#include "platform/platform.h"

using namespace cb_builder;

namespace {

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

}  // namespace

int16_t cbbuildsorted(cb_source_fn source, void* sctx, const cb_build_options* opt, cb_put_fn put,
                      void* pctx, cb_build_fault* fault) {
  cb_function = CB_FN_CREATE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (opt == nullptr || source == nullptr || put == nullptr)
    return refuse(fault, "no options, no source or no writer", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  return build_sorted(source, sctx, opt, put, pctx, fault);
}
