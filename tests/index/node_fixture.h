// Hand-made node blocks for the in-node tests: a handle and index record set up by hand (no file,
// no pool), a node laid out byte by byte from a list of pairs, and a checker of the key-area
// layout that knows nothing of the routines under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "index/cb_internal.h"

struct test_pair {
  std::string key;
  int32_t item;
  int32_t child = 0;
};

inline bool operator==(const test_pair& a, const test_pair& b) {
  return a.key == b.key && a.item == b.item && a.child == b.child;
}

inline bool keys_equal(const std::string& a, const std::string& b) {
  return cb_compare(a.data(), static_cast<int16_t>(a.size()), b.data(),
                    static_cast<int16_t>(b.size())) == 0;
}

// Guard bytes after the block catch writes past blksize.
constexpr size_t GUARD = 16;
constexpr uint8_t GUARD_BYTE = 0xA5;

struct node_fixture {
  cb_index x{};
  cb_handle h{};
  std::vector<uint8_t> buf;

  explicit node_fixture(int16_t blksize) : buf(static_cast<size_t>(blksize) + GUARD, 0) {
    x.control.blksize = blksize;
    x.control.lastblk = 1000;
    x.control.depth = 4;
    h.index = &x;
    h.compare = cb_compare;
    std::memset(buf.data() + blksize, GUARD_BYTE, GUARD);
  }
  uint8_t* node() { return buf.data(); }
  int16_t blksize() const { return x.control.blksize; }

  // Lays out a leaf (lowpath -1) or a branch (any other lowpath) holding pairs in the given order;
  // adjacent equal keys share the first one's text.
  void lay(int32_t lowpath, const std::vector<test_pair>& pairs, int16_t count = -2) {
    std::memset(buf.data(), 0, static_cast<size_t>(x.control.blksize));
    uint8_t* n = buf.data();
    cb_initleaf(n, 0, 0, static_cast<uint16_t>(x.control.blksize));
    cb_set_lowpath(n, lowpath);
    const int16_t k = static_cast<int16_t>(pairs.size());
    cb_set_count(n, count == -2 ? k : count);
    // Distinct texts, laid from the end of the block backwards.
    std::vector<uint16_t> offs(pairs.size());
    int32_t end = x.control.blksize;
    for (int i = k - 1; i >= 0; --i) {
      const bool shares = i + 1 < k && keys_equal(pairs[i].key, pairs[i + 1].key);
      if (!shares) end -= static_cast<int32_t>(pairs[i].key.size());
      offs[i] = static_cast<uint16_t>(end);
    }
    for (int i = 0; i < k; ++i) {
      const int16_t s = static_cast<int16_t>(i);
      // A run of equal keys stores the first entry's spelling.
      int first = i;
      while (first > 0 && keys_equal(pairs[first - 1].key, pairs[i].key)) --first;
      std::memcpy(n + offs[i], pairs[first].key.data(), pairs[first].key.size());
      cb_set_keyoff(n, s, offs[i]);
      cb_set_keylen(n, s, static_cast<int16_t>(pairs[i].key.size()));
      cb_set_item(n, s, pairs[i].item);
      if (lowpath != -1) cb_set_child(n, s, pairs[i].child);
    }
    cb_set_keystart(n, static_cast<uint16_t>(end));
  }

  std::vector<test_pair> contents() {
    std::vector<test_pair> out;
    const uint8_t* n = buf.data();
    for (int16_t i = 0; i < cb_node_count(n); ++i) {
      test_pair p{std::string(cb_ent_key(n, i), static_cast<size_t>(cb_ent_keylen(n, i))),
                  cb_ent_item(n, i), cb_is_leaf(n) ? 0 : cb_ent_child(n, i)};
      out.push_back(p);
    }
    return out;
  }

  // "" when the key area is well formed: texts back to back in entry order ending at blksize,
  // shared exactly between adjacent equal keys, free bytes zero, guard bytes untouched.
  std::string layout_problem() {
    const uint8_t* n = buf.data();
    const int32_t count = cb_node_count(n);
    const int32_t keystart = cb_node_keystart(n);
    const int32_t esize = cb_esize(n);
    const int32_t entries = count < 0 ? 0 : count;
    if (16 + entries * esize > keystart || keystart > x.control.blksize)
      return "header out of range";
    int32_t at = keystart;
    for (int32_t i = 0; i < entries; ++i) {
      const int16_t s = static_cast<int16_t>(i);
      const bool same = i > 0 && cb_shares_text(n, static_cast<int16_t>(i - 1), s);
      if (i > 0) {
        std::string a(cb_ent_key(n, static_cast<int16_t>(i - 1)),
                      static_cast<size_t>(cb_ent_keylen(n, static_cast<int16_t>(i - 1))));
        std::string b(cb_ent_key(n, s), static_cast<size_t>(cb_ent_keylen(n, s)));
        if (same != keys_equal(a, b))
          return "sharing differs from key equality at " + std::to_string(i);
      }
      if (same) continue;
      if (cb_ent_keyoff(n, s) != at) return "text not back to back at " + std::to_string(i);
      at += cb_ent_keylen(n, s);
    }
    if (at != x.control.blksize) return "texts do not end at the block end";
    for (int32_t b = 16 + entries * esize; b < keystart; ++b) {
      if (n[b] != 0) return "free byte not zero at " + std::to_string(b);
    }
    for (size_t g = 0; g < GUARD; ++g) {
      if (buf[static_cast<size_t>(x.control.blksize) + g] != GUARD_BYTE) return "guard overwritten";
    }
    return "";
  }
};

inline cb_entry entry_for(const test_pair& p, int16_t dups = 1) {
  cb_entry e;
  e.key = p.key.data();
  e.keylen = static_cast<int16_t>(p.key.size());
  e.item = p.item;
  e.dups = dups;
  e.child = p.child;
  return e;
}
