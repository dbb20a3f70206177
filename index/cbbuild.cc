// Making index files without insertion: cbbuild lays down a whole tree from a list of pairs, and
// cbcreate the empty one (the build of no pairs).
//
// The builder packs the sorted pairs into leaves from left to right, then builds each branch
// level over the one below until a single node is left: a branch's low path is its first child
// and each further child gets a separator, the first pair of that child's leftmost leaf. Equal
// adjacent keys of a node share one text. Blocks are numbered leaves first (level by level, left
// to right) or in a shuffled order, with the extra free blocks after the nodes. The whole file
// is made in memory and then handed out.
#include <algorithm>
#include <cstring>
#include <vector>

#include "index/cb_internal.h"
#include "platform/platform.h"

namespace {

// A pair's key bytes; an empty key may come without a pointer.
const char* key_of(const cb_pair& p) {
  return p.key ? p.key : "";
}

bool same_key(const cb_pair& a, const cb_pair& b) {
  return a.keylen != 0 && cb_compare(key_of(a), a.keylen, key_of(b), b.keylen) == 0;
}

struct bd_entry {
  int32_t pair;  // place in the caller's array
  size_t child;  // branch entries: index of the child node on the level below
};

struct bd_node {
  bool leaf;
  size_t lowchild;  // branches: index of the low-path child on the level below
  std::vector<bd_entry> entries;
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

  int32_t cost(const cb_pair& p) const {
    const bool shared = last && same_key(*last, p);
    return esize + (shared ? 0 : int32_t{p.keylen});
  }
  bool accepts(const cb_pair& p) const {
    if (count == 0) return true;
    if (max_entries > 0 && count >= max_entries) return false;
    const int32_t c = cost(p);
    return used + c <= budget && used + c <= room;
  }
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

// Lays the node's header, entries and texts (back to back from keystart to the block end).
void write_node(const cb_pair* pairs, const bd_node& n, const std::vector<bd_node>& below,
                int32_t left, int32_t right, uint8_t* b, int32_t blksize) {
  int32_t text = 0;
  for (size_t i = 0; i < n.entries.size(); ++i) {
    const cb_pair& p = pairs[n.entries[i].pair];
    if (i > 0 && same_key(pairs[n.entries[i - 1].pair], p)) continue;
    text += p.keylen;
  }
  const int32_t keystart = blksize - text;
  cb_set_lowpath(b, n.leaf ? CB_LEAF_LOWPATH : below[n.lowchild].block);
  cb_set_left(b, left);
  cb_set_right(b, right);
  cb_set_count(b, static_cast<int16_t>(n.entries.size()));
  cb_set_keystart(b, static_cast<uint16_t>(keystart));
  int32_t pos = keystart;
  int32_t prevoff = keystart;
  for (size_t i = 0; i < n.entries.size(); ++i) {
    const bd_entry& e = n.entries[i];
    const cb_pair& p = pairs[e.pair];
    const auto slot = static_cast<int16_t>(i);
    int32_t off = pos;
    if (i > 0 && same_key(pairs[n.entries[i - 1].pair], p)) {
      off = prevoff;
    } else {
      if (p.keylen > 0) std::memcpy(b + pos, p.key, static_cast<size_t>(p.keylen));
      pos += p.keylen;
    }
    prevoff = off;
    cb_set_keyoff(b, slot, static_cast<uint16_t>(off));
    cb_set_keylen(b, slot, p.keylen);
    cb_set_item(b, slot, p.item);
    if (!n.leaf) cb_set_child(b, slot, below[e.child].block);
  }
}

// A small fixed generator, so that a seed gives the same placement with every library.
uint32_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*state >> 33);
}

int16_t refuse(cb_build_fault* fault, const char* text, int32_t pair, int32_t twin, int16_t error,
               int16_t context) {
  if (fault) *fault = cb_build_fault{text, pair, twin};
  return cb_fail(error, context);
}

// Hands the file out in runs of whole blocks of about a megabyte.
int16_t emit(const std::vector<uint8_t>& file, int32_t blksize, cb_write_fn write, void* ctx,
             cb_build_fault* fault) {
  const size_t run = static_cast<size_t>(std::max<int32_t>(1, (1 << 20) / blksize) * blksize);
  for (size_t at = 0; at < file.size(); at += run) {
    const size_t n = std::min(run, file.size() - at);
    if (write(ctx, file.data() + at, static_cast<int32_t>(n)) != 1)
      return refuse(fault, "cannot write the index", -1, -1, CB_ERR_PUT, CBC_CREATE);
  }
  return 1;
}

int16_t build(const cb_pair* pairs, int32_t count, const cb_build_options* opt, cb_write_fn write,
              void* ctx, cb_build_fault* fault) {
  if (fault) *fault = cb_build_fault{nullptr, -1, -1};
  const int32_t blksize = opt->blksize;
  if (blksize < CB_MIN_BLKSIZE)
    return refuse(fault, "block size below 32", -1, -1, CB_ERR_BLKSIZE, CBC_VALIDATE);
  if (opt->fill_percent < 1 || opt->fill_percent > 100)
    return refuse(fault, "fill outside 1..100", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (opt->max_entries < 0)
    return refuse(fault, "negative max_entries", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (opt->free_blocks < 0)
    return refuse(fault, "negative free_blocks", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  if (count < 0 || (count > 0 && pairs == nullptr))
    return refuse(fault, "no pairs to build from", -1, -1, CB_ERR_CREATE, CBC_VALIDATE);
  for (int32_t i = 0; i < count; ++i) {
    const cb_pair& p = pairs[i];
    if (p.keylen > blksize - CB_KEY_OVERHEAD)
      return refuse(fault, "key longer than blksize - 28", i, -1, CB_ERR_CREATE, CBC_VALIDATE);
    if (p.keylen < 0 || (p.key == nullptr && p.keylen > 0))
      return refuse(fault, "key of a negative length or without bytes", i, -1, CB_ERR_CREATE,
                    CBC_VALIDATE);
  }

  // order holds the places of the pairs in pair order.
  std::vector<int32_t> order(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [pairs](int32_t x, int32_t y) {
    const cb_pair& a = pairs[x];
    const cb_pair& b = pairs[y];
    const int16_t r = cb_compare(key_of(a), a.keylen, key_of(b), b.keylen);
    if (r != 0) return r < 0;
    return a.item < b.item;
  });
  for (size_t i = 1; i < order.size(); ++i) {
    const cb_pair& a = pairs[order[i - 1]];
    const cb_pair& b = pairs[order[i]];
    if (a.item == b.item && cb_compare(key_of(a), a.keylen, key_of(b), b.keylen) == 0)
      return refuse(fault, "duplicate pair", order[i], order[i - 1], CB_ERR_DUP_PAIR, CBC_VALIDATE);
  }

  const int32_t room = blksize - CB_HEADER_SIZE;
  const int32_t budget = room * opt->fill_percent / 100;

  // levels[0] holds the leaves; each later level the branches over the one before.
  std::vector<std::vector<bd_node>> levels;
  if (!order.empty()) {
    levels.emplace_back();
    bd_packer pk{CB_LEAF_ENTRY, budget, room, opt->max_entries};
    for (const int32_t at : order) {
      const cb_pair& p = pairs[at];
      if (levels[0].empty() || !pk.accepts(p)) {
        levels[0].push_back(bd_node{true, 0, {}, at, 0});
        pk.reset();
      }
      pk.add(p);
      levels[0].back().entries.push_back(bd_entry{at, 0});
    }
    while (levels.back().size() > 1) {
      const std::vector<bd_node>& below = levels.back();
      std::vector<bd_node> up;
      bd_packer bp{CB_BRANCH_ENTRY, budget, room, opt->max_entries};
      for (size_t c = 0; c < below.size(); ++c) {
        const bd_node& child = below[c];
        if (up.empty() || !bp.accepts(pairs[child.first])) {
          up.push_back(bd_node{false, c, {}, child.first, 0});
          bp.reset();
          continue;
        }
        bp.add(pairs[child.first]);
        up.back().entries.push_back(bd_entry{child.first, c});
      }
      levels.push_back(std::move(up));
    }
  }

  int64_t nodes = 0;
  for (const auto& lv : levels) nodes += static_cast<int64_t>(lv.size());
  const int64_t total = nodes + opt->free_blocks;
  if (total > 0x7FFFFFFF - 1 || (total + 1) * blksize > (int64_t{1} << 40))
    return refuse(fault, "too many blocks", -1, -1, CB_ERR_MEMORY, CBC_ALLOCTREE);

  // Block numbers 1..total in placement order: nodes take the first slots, free blocks the rest.
  std::vector<int32_t> place(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) place[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  if (opt->shuffle_seed != 0) {
    uint64_t state = opt->shuffle_seed;
    for (size_t i = place.size(); i > 1; --i) {
      const size_t j = next_random(&state) % i;
      std::swap(place[i - 1], place[j]);
    }
  }
  size_t next = 0;
  for (auto& lv : levels)
    for (bd_node& n : lv) n.block = place[next++];

  std::vector<uint8_t> file(static_cast<size_t>((total + 1) * blksize), 0);
  const auto block_at = [&file, blksize](int32_t block) {
    return file.data() + static_cast<size_t>(block) * static_cast<size_t>(blksize);
  };
  for (size_t l = 0; l < levels.size(); ++l) {
    const std::vector<bd_node>& lv = levels[l];
    static const std::vector<bd_node> none;
    const std::vector<bd_node>& below = l == 0 ? none : levels[l - 1];
    for (size_t i = 0; i < lv.size(); ++i) {
      const int32_t left = i == 0 ? 0 : lv[i - 1].block;
      const int32_t right = i + 1 == lv.size() ? 0 : lv[i + 1].block;
      write_node(pairs, lv[i], below, left, right, block_at(lv[i].block), blksize);
    }
  }

  // Free blocks chained through left, in placement order.
  int32_t freelist = 0;
  for (size_t k = place.size(); k > static_cast<size_t>(nodes); --k) {
    const int32_t blk = place[k - 1];
    uint8_t* b = block_at(blk);
    cb_set_lowpath(b, 0);
    cb_set_left(b, freelist);
    cb_set_keystart(b, static_cast<uint16_t>(blksize));
    freelist = blk;
  }

  cb_control c{};
  c.blksize = opt->blksize;
  c.lastblk = static_cast<int32_t>(total);
  c.freelist = freelist;
  c.depth = static_cast<int16_t>(levels.size());
  if (!levels.empty()) {
    c.root = levels.back()[0].block;
    c.firstleaf = levels[0].front().block;
    c.lastleaf = levels[0].back().block;
  }
  cb_control_put(file.data(), c);
  if (emit(file, blksize, write, ctx, fault) != 1) return -1;
  return c.depth;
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
