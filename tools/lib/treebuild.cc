// The tree builder. It packs the sorted pairs into leaves from left to right, then builds each
// branch level over the one below until a single node is left: a branch's low path is its first
// child and each further child gets a separator, the first pair of that child's leftmost leaf.
// Equal adjacent keys of a node share one text. Blocks are numbered leaves first (level by
// level, left to right) or in a shuffled order, with the extra free blocks after the nodes.
//
// Control record (block 0): 0 blksize, 2 root, 6 lastblk, 10 firstleaf, 14 lastleaf,
// 18 freelist, 22 depth, 24 parity (XOR of the twelve words at 0..22).
#include "tools/lib/treebuild.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "index/cbtree.h"
#include "platform/endian.h"

namespace {

constexpr int kHeader = 16;
constexpr int kKeyOverhead = 28;

struct tb_entry {
  const std::string* key;
  int32_t item;
  size_t child;  // branch entries: index of the child node on the level below
};

struct tb_node {
  bool leaf;
  size_t lowchild;  // branches: index of the low-path child on the level below
  std::vector<tb_entry> entries;
  const std::string* firstkey;  // first pair of the node's leftmost leaf
  int32_t firstitem;
  int32_t block;
};

int16_t keylen16(const std::string& s) { return static_cast<int16_t>(s.size()); }

bool same_key(const std::string& a, const std::string& b) {
  return !a.empty() && cb_compare(a.data(), keylen16(a), b.data(), keylen16(b)) == 0;
}

// Whether one more entry with this key fits the node being packed, and the bytes it takes.
struct tb_packer {
  int esize;
  int budget;  // bytes of the node's room that the fill allows
  int room;    // blksize - header
  int max_entries;
  int used = 0;
  int count = 0;
  const std::string* lastkey = nullptr;

  int cost(const std::string& key) const {
    bool shared = lastkey && same_key(*lastkey, key);
    return esize + (shared ? 0 : static_cast<int>(key.size()));
  }
  bool accepts(const std::string& key) const {
    if (count == 0) return true;
    if (max_entries > 0 && count >= max_entries) return false;
    int c = cost(key);
    return used + c <= budget && used + c <= room;
  }
  void add(const std::string& key) {
    used += cost(key);
    count += 1;
    lastkey = &key;
  }
  void reset() {
    used = 0;
    count = 0;
    lastkey = nullptr;
  }
};

// Lays the node's header, entries and texts (back to back from keystart to the block end).
void write_node(const tb_node& n, const std::vector<tb_node>& below, int32_t left, int32_t right,
                uint8_t* b, int blksize) {
  int esize = n.leaf ? 8 : 12;
  int text = 0;
  for (size_t i = 0; i < n.entries.size(); ++i) {
    if (i > 0 && same_key(*n.entries[i - 1].key, *n.entries[i].key)) continue;
    text += static_cast<int>(n.entries[i].key->size());
  }
  int keystart = blksize - text;
  le_put32(b + 0, n.leaf ? 0xFFFFFFFFu : static_cast<uint32_t>(below[n.lowchild].block));
  le_put32(b + 4, static_cast<uint32_t>(left));
  le_put32(b + 8, static_cast<uint32_t>(right));
  le_put16(b + 12, static_cast<uint16_t>(n.entries.size()));
  le_put16(b + 14, static_cast<uint16_t>(keystart));
  int pos = keystart;
  int prevoff = keystart;
  for (size_t i = 0; i < n.entries.size(); ++i) {
    const tb_entry& e = n.entries[i];
    uint8_t* slot = b + kHeader + static_cast<int>(i) * esize;
    int off = pos;
    if (i > 0 && same_key(*n.entries[i - 1].key, *e.key)) {
      off = prevoff;
    } else {
      if (!e.key->empty()) std::memcpy(b + pos, e.key->data(), e.key->size());
      pos += static_cast<int>(e.key->size());
    }
    prevoff = off;
    le_put16(slot + 0, static_cast<uint16_t>(off));
    le_put16(slot + 2, static_cast<uint16_t>(e.key->size()));
    le_put32(slot + 4, static_cast<uint32_t>(e.item));
    if (!n.leaf) le_put32(slot + 8, static_cast<uint32_t>(below[e.child].block));
  }
}

void put_control(uint8_t* b, int16_t blksize, int32_t root, int32_t lastblk, int32_t firstleaf,
                 int32_t lastleaf, int32_t freelist, int16_t depth) {
  le_put16(b + 0, static_cast<uint16_t>(blksize));
  le_put32(b + 2, static_cast<uint32_t>(root));
  le_put32(b + 6, static_cast<uint32_t>(lastblk));
  le_put32(b + 10, static_cast<uint32_t>(firstleaf));
  le_put32(b + 14, static_cast<uint32_t>(lastleaf));
  le_put32(b + 18, static_cast<uint32_t>(freelist));
  le_put16(b + 22, static_cast<uint16_t>(depth));
  uint16_t parity = 0;
  for (int i = 0; i < 12; ++i) parity = static_cast<uint16_t>(parity ^ le_get16(b + 2 * i));
  le_put16(b + 24, parity);
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

int fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return -1;
}

// A small fixed generator, so that a seed gives the same placement with every library.
uint32_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(*state >> 33);
}

}  // namespace

int tb_image(std::vector<tb_pair> pairs, const tb_options& opt, std::vector<uint8_t>* image,
             std::string* error) {
  const int blksize = opt.blksize;
  if (blksize < 32) return fail(error, "block size below 32");
  if (opt.fill_percent < 1 || opt.fill_percent > 100) return fail(error, "fill outside 1..100");
  if (opt.max_entries < 0) return fail(error, "negative max_entries");
  if (opt.free_blocks < 0) return fail(error, "negative free_blocks");
  for (const tb_pair& p : pairs) {
    if (p.key.size() > static_cast<size_t>(blksize - kKeyOverhead))
      return fail(error, "key longer than blksize - 28");
  }

  std::stable_sort(pairs.begin(), pairs.end(), [](const tb_pair& a, const tb_pair& b) {
    int16_t r = cb_compare(a.key.data(), keylen16(a.key), b.key.data(), keylen16(b.key));
    if (r != 0) return r < 0;
    return a.item < b.item;
  });
  for (size_t i = 1; i < pairs.size(); ++i) {
    const tb_pair& a = pairs[i - 1];
    const tb_pair& b = pairs[i];
    if (a.item == b.item &&
        cb_compare(a.key.data(), keylen16(a.key), b.key.data(), keylen16(b.key)) == 0)
      return fail(error, "duplicate pair (key '" + b.key + "', item " + std::to_string(b.item) + ")");
  }

  const int room = blksize - kHeader;
  const int budget = room * opt.fill_percent / 100;

  // levels[0] holds the leaves; each later level the branches over the one before.
  std::vector<std::vector<tb_node>> levels;
  if (!pairs.empty()) {
    levels.emplace_back();
    tb_packer pk{8, budget, room, opt.max_entries};
    for (const tb_pair& p : pairs) {
      if (levels[0].empty() || !pk.accepts(p.key)) {
        levels[0].push_back(tb_node{true, 0, {}, &p.key, p.item, 0});
        pk.reset();
      }
      pk.add(p.key);
      levels[0].back().entries.push_back(tb_entry{&p.key, p.item, 0});
    }
    while (levels.back().size() > 1) {
      const std::vector<tb_node>& below = levels.back();
      std::vector<tb_node> up;
      tb_packer bp{12, budget, room, opt.max_entries};
      for (size_t c = 0; c < below.size(); ++c) {
        const tb_node& child = below[c];
        if (up.empty() || !bp.accepts(*child.firstkey)) {
          up.push_back(tb_node{false, c, {}, child.firstkey, child.firstitem, 0});
          bp.reset();
          continue;
        }
        bp.add(*child.firstkey);
        up.back().entries.push_back(tb_entry{child.firstkey, child.firstitem, c});
      }
      levels.push_back(std::move(up));
    }
  }

  int64_t nodes = 0;
  for (const auto& lv : levels) nodes += static_cast<int64_t>(lv.size());
  const int64_t total = nodes + opt.free_blocks;
  if (total > 0x7FFFFFFF - 1 || (total + 1) * blksize > (int64_t{1} << 40))
    return fail(error, "too many blocks");

  // Block numbers 1..total in placement order: nodes take the first slots, free blocks the rest.
  std::vector<int32_t> place(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) place[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  if (opt.shuffle_seed != 0) {
    uint64_t state = opt.shuffle_seed;
    for (size_t i = place.size(); i > 1; --i) {
      size_t j = next_random(&state) % i;
      std::swap(place[i - 1], place[j]);
    }
  }
  size_t next = 0;
  for (auto& lv : levels)
    for (tb_node& n : lv) n.block = place[next++];

  std::vector<uint8_t> file(static_cast<size_t>((total + 1) * blksize), 0);
  for (size_t l = 0; l < levels.size(); ++l) {
    const std::vector<tb_node>& lv = levels[l];
    static const std::vector<tb_node> none;
    const std::vector<tb_node>& below = l == 0 ? none : levels[l - 1];
    for (size_t i = 0; i < lv.size(); ++i) {
      int32_t left = i == 0 ? 0 : lv[i - 1].block;
      int32_t right = i + 1 == lv.size() ? 0 : lv[i + 1].block;
      write_node(lv[i], below, left, right, file.data() + static_cast<size_t>(lv[i].block) * blksize,
                 blksize);
    }
  }

  // Free blocks chained through left, in placement order.
  int32_t freelist = 0;
  for (size_t k = place.size(); k > static_cast<size_t>(nodes); --k) {
    int32_t blk = place[k - 1];
    uint8_t* b = file.data() + static_cast<size_t>(blk) * blksize;
    le_put32(b + 0, 0);
    le_put32(b + 4, static_cast<uint32_t>(freelist));
    le_put16(b + 14, static_cast<uint16_t>(blksize));
    freelist = blk;
  }

  int32_t root = 0, firstleaf = 0, lastleaf = 0;
  int16_t depth = static_cast<int16_t>(levels.size());
  if (!levels.empty()) {
    root = levels.back()[0].block;
    firstleaf = levels[0].front().block;
    lastleaf = levels[0].back().block;
  }
  put_control(file.data(), opt.blksize, root, static_cast<int32_t>(total), firstleaf, lastleaf,
              freelist, depth);
  *image = std::move(file);
  return depth;
}

int tb_build(const std::string& path, std::vector<tb_pair> pairs, const tb_options& opt,
             std::string* error) {
  std::vector<uint8_t> file;
  int depth = tb_image(std::move(pairs), opt, &file, error);
  if (depth < 0 || !write_bytes(path, file, error)) return -1;
  return depth;
}

int tb_empty_image(int16_t blksize, std::vector<uint8_t>* image, std::string* error) {
  if (blksize < 32) return fail(error, "block size below 32");
  image->assign(static_cast<size_t>(blksize), 0);
  put_control(image->data(), blksize, 0, 0, 0, 0, 0, 0);
  return 0;
}

int tb_empty(const std::string& path, int16_t blksize, std::string* error) {
  std::vector<uint8_t> file;
  if (tb_empty_image(blksize, &file, error) < 0 || !write_bytes(path, file, error)) return -1;
  return 0;
}
