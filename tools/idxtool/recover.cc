// recover: rebuilds an index from whatever leaves its blocks still hold, trusting no link.
//
// The tree is not read through the library's handles: the library's raw scan (cbscanopen) reads
// every block of the file once and judges it by its layout alone, the leaf chain from the control
// record's firstleaf first, then the blocks it did not reach in file order. The pairs of the
// leaves it passes are merged in key/item order, each pair kept once (the first found), and laid
// down densely as they come by the streaming builder, which replaces the file as pack does.
//
// The pairs are not held. The scan gives each usable leaf's block and right link; the leaves then
// fall into runs: in the order of the chain from firstleaf, then of the chains that the right
// links of the other leaves form, cut wherever a leaf does not begin above the end of the one
// before, as a walk that reads every leaf once finds. A run gives its pairs in order (a leaf's
// entries sorted as it is read), and a merge of the runs, reading each run's current leaf again
// through the scan, gives them all; the builder walks that merge twice.
//
// Memory, all from plat_alloc: the scan's chunk and a bit a block while it reads; 12 bytes a
// block of the file while the runs are found (each leaf's place in the scan, its block and right
// link), 9 more for each leaf (its order and marks in the runs), the leaves' 8 kept for the merge;
// for each run 28 bytes and room for its longest key; the leaves held for the runs, at most 2 MB
// of them (runs beyond that share the places and read their leaves again in turn); the builder's
// few megabytes. A sound file is one run; each break in the chain of a damaged one, or leaves out
// of order, may add one.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/rebuild.h"

namespace {

constexpr int64_t IDX_RECOVER_HELD = 2 << 20;  // bytes of the leaves held for the runs
constexpr uint8_t IDX_POINTED = 1;             // a leaf that another leaf off the chain links to
constexpr uint8_t IDX_PLACED = 2;              // a leaf given its place in the runs

// Key, then item; keys of the same bytes (entries that share a text, a long key many pairs
// repeat) are equal without a reading with letters folded.
int16_t rc_compare(const cb_pair& a, const cb_pair& b) {
  const bool same =
      a.keylen == b.keylen &&
      (a.key == b.key || std::memcmp(a.key, b.key, static_cast<size_t>(a.keylen)) == 0);
  const int16_t r = same ? int16_t{0} : cb_compare(a.key, a.keylen, b.key, b.keylen);
  if (r != 0) return r;
  return a.item < b.item ? int16_t{-1} : a.item > b.item ? int16_t{1} : int16_t{0};
}

// A usable leaf: its block and its right link, in the order the scan read them.
struct rc_leaf {
  int32_t block;
  int32_t right;
};

struct rc_counts {
  int32_t read = 0, unusable = 0, branches = 0;
  int64_t entries = 0;  // pairs in the usable leaves, duplicates too
};

// What the scan found.
struct rc_scan {
  int32_t* seen = nullptr;  // each block: 0 not read, -1 read and no leaf, k + 1 the k-th leaf
  rc_leaf* leaves = nullptr;
  int32_t count = 0;
  int32_t chain = 0;  // the first leaves, found along the chain from firstleaf
};

// Counts a block the scan gave and keeps it when it is a leaf (then the last of s->leaves).
void rc_take(const cb_scan_block& b, rc_scan* s, rc_counts* c) {
  s->seen[b.block] = -1;
  switch (b.kind) {
    case CB_SCAN_UNREAD:
      ++c->unusable;
      return;
    case CB_SCAN_LEAF:
      s->leaves[s->count] = rc_leaf{b.block, b.right};
      s->seen[b.block] = ++s->count;
      if (b.chain) s->chain = s->count;
      c->entries += b.count;
      break;
    case CB_SCAN_BRANCH:
      ++c->branches;
      break;
    case CB_SCAN_BAD:
      ++c->unusable;
      break;
    default:
      break;
  }
  ++c->read;
}

// A leaf read again and its entries in pair order (the order found among equal pairs).
struct rc_slot {
  int32_t leaf = -1;  // the leaf held, -1 none
  int32_t count = 0;
  uint8_t* block = nullptr;
  uint16_t* order = nullptr;
};

// A run of leaves, from place start of the order to the next run's start, with its next pair,
// the head. Small, since a damaged file may have as many runs as leaves.
struct rc_cursor {
  int32_t start;
  int32_t pos;     // place of the leaf at hand
  int32_t key;     // where the run's room for the head's key begins in the runs' keys
  int32_t item;    // the head's
  int16_t entry;   // of the leaf's entries in order
  int16_t room;    // bytes for the key: the run's longest
  int16_t keylen;  // the head's
  uint16_t found;  // the head's entry in the leaf as it stands (with the leaf's place, where found)
};

// What the merge holds; released together by rc_release.
struct rc_merge {
  const std::string* path = nullptr;
  cb_scan* scan = nullptr;
  int32_t blksize = 0;
  int32_t blocks = 0;
  rc_leaf* leaves = nullptr;
  int32_t* order = nullptr;  // leaves in run order
  uint8_t* marks = nullptr;  // of each leaf
  int32_t count = 0;
  rc_cursor* runs = nullptr;
  int32_t nruns = 0;
  int32_t roomruns = 0;
  char* keys = nullptr;  // the runs' keys
  rc_slot* slots = nullptr;
  int32_t nslots = 0;
  uint8_t* held = nullptr;  // the slots' blocks and orders
  int32_t* heap = nullptr;  // runs with pairs left, the lowest head first
  int32_t inheap = 0;
  char* out[2] = {nullptr, nullptr};  // the pair given, and the one before
  int16_t which = 0;
  bool have_last = false;
  cb_pair last{};
  int32_t dropped = 0;
  idx_given given;
};

void rc_release(rc_merge* m) {
  plat_free(m->leaves);
  plat_free(m->order);
  plat_free(m->marks);
  plat_free(m->runs);
  plat_free(m->keys);
  plat_free(m->slots);
  plat_free(m->held);
  plat_free(m->heap);
  plat_free(m->out[0]);
  plat_free(m->out[1]);
}

template <typename T>
T* rc_alloc(int64_t n) {
  return static_cast<T*>(plat_alloc(sizeof(T) * static_cast<size_t>(std::max<int64_t>(n, 1))));
}

// Reads leaf k into the slot and puts its entries in order; false when it is no longer a leaf
// that passes, or cannot be read: the file changed under the lock.
bool rc_load(rc_merge* m, rc_slot* s, int32_t k) {
  if (s->leaf == k) return true;
  s->leaf = -1;
  const int32_t block = m->leaves[k].block;
  int16_t count = 0;
  const int16_t read = cbscanleaf(m->scan, block, s->block, &count);
  if (read != 1) {
    idx_complain(read == 0 ? *m->path + " changed while it was read (block " +
                                 std::to_string(block) + " is no longer the leaf it was)"
                           : "cannot read block " + std::to_string(block) + " of " + *m->path +
                                 " again (" + plat_file_error() + ")");
    m->given.failed = true;
    return false;
  }
  const uint8_t* b = s->block;
  s->count = count;
  for (int32_t i = 0; i < s->count; ++i) s->order[i] = static_cast<uint16_t>(i);
  const auto less = [b](uint16_t x, uint16_t y) {
    const int16_t r = rc_compare(cbscanpair(b, x), cbscanpair(b, y));
    return r != 0 ? r < 0 : x < y;
  };
  if (!std::is_sorted(s->order, s->order + s->count, less))
    std::sort(s->order, s->order + s->count, less);
  s->leaf = k;
  return true;
}

// Adds a run that starts at place pos; false when memory runs out.
bool rc_add_run(rc_merge* m, int32_t pos) {
  if (m->nruns == m->roomruns) {
    const int32_t room = m->roomruns == 0 ? 16 : 2 * m->roomruns;
    auto* runs = rc_alloc<rc_cursor>(room);
    if (runs == nullptr) return false;
    if (m->nruns > 0) std::memcpy(runs, m->runs, sizeof(rc_cursor) * static_cast<size_t>(m->nruns));
    plat_free(m->runs);
    m->runs = runs;
    m->roomruns = room;
  }
  m->runs[m->nruns++] = rc_cursor{pos, pos, 0, 0, 0, 0, 0, 0};
  return true;
}

// The leaves in the order of their chains: the chain from firstleaf, then, in the order read,
// each leaf that no other off the chain links to and the leaves its right links lead to, then
// whatever is left (loops).
void rc_chains(rc_merge* m, const rc_scan* s) {
  const auto next = [m, s](int32_t k) {
    const int32_t right = m->leaves[k].right;
    if (right < 0 || right >= m->blocks) return -1;
    const int32_t j = s->seen[right] - 1;
    return j >= s->chain ? j : -1;
  };
  for (int32_t k = s->chain; k < m->count; ++k) {
    const int32_t j = next(k);
    if (j >= 0 && j != k) m->marks[j] |= IDX_POINTED;
  }
  int32_t pos = 0;
  for (int32_t k = 0; k < s->chain; ++k) {
    m->order[pos++] = k;
    m->marks[k] |= IDX_PLACED;
  }
  for (const bool loops : {false, true}) {
    for (int32_t k = s->chain; k < m->count; ++k) {
      if ((m->marks[k] & IDX_PLACED) || (!loops && (m->marks[k] & IDX_POINTED))) continue;
      for (int32_t j = k; j >= 0 && !(m->marks[j] & IDX_PLACED); j = next(j)) {
        m->order[pos++] = j;
        m->marks[j] |= IDX_PLACED;
      }
    }
  }
}

// Cuts the leaves, in the order of their chains, into runs, reading every leaf once: a leaf starts
// a run where its lowest pair is not above the highest of the leaf before. Each run's key room is
// its longest key. 1, 0 when memory runs out, -1 after saying why the file could not be read.
int16_t rc_runs(rc_merge* m) {
  rc_slot* s = &m->slots[0];
  char* const prev = m->out[0];
  cb_pair high{};
  bool have_high = false;
  if (m->count > 0 && !rc_add_run(m, 0)) return 0;
  for (int32_t pos = 0; pos < m->count; ++pos) {
    if (!rc_load(m, s, m->order[pos])) return -1;
    if (s->count == 0) continue;
    const cb_pair low = cbscanpair(s->block, s->order[0]);
    if (have_high && rc_compare(high, low) >= 0 && !rc_add_run(m, pos)) return 0;
    rc_cursor& run = m->runs[m->nruns - 1];
    for (int32_t i = 0; i < s->count; ++i)
      run.room = std::max(run.room, cbscanpair(s->block, i).keylen);
    const cb_pair top = cbscanpair(s->block, s->order[s->count - 1]);
    if (top.keylen > 0) std::memcpy(prev, top.key, static_cast<size_t>(top.keylen));
    high = cb_pair{prev, top.keylen, top.item};
    have_high = true;
  }
  return 1;
}

// Takes the memory of the merge: the runs' keys, the slots, the heap, the pairs given.
bool rc_merge_memory(rc_merge* m) {
  int64_t keys = 0;
  for (int32_t r = 0; r < m->nruns; ++r) keys += m->runs[r].room;
  if (keys > INT32_MAX) return false;
  m->keys = rc_alloc<char>(keys);
  m->heap = rc_alloc<int32_t>(m->nruns);
  const int64_t slot = m->blksize + 2 * int64_t{cbscansize(m->scan).leafmost};
  m->nslots =
      static_cast<int32_t>(std::clamp<int64_t>(IDX_RECOVER_HELD / slot, 1, std::max(m->nruns, 1)));
  m->slots = rc_alloc<rc_slot>(m->nslots);
  m->held = rc_alloc<uint8_t>(m->nslots * slot);
  if (m->keys == nullptr || m->heap == nullptr || m->slots == nullptr || m->held == nullptr)
    return false;
  for (int32_t i = 0; i < m->nslots; ++i) {
    uint8_t* at = m->held + i * slot;
    m->slots[i] = rc_slot{-1, 0, at, reinterpret_cast<uint16_t*>(at + m->blksize)};
  }
  keys = 0;
  for (int32_t r = 0; r < m->nruns; ++r) {
    m->runs[r].key = static_cast<int32_t>(keys);
    keys += m->runs[r].room;
  }
  return true;
}

cb_pair rc_head(const rc_merge* m, int32_t r) {
  const rc_cursor& run = m->runs[r];
  return cb_pair{m->keys + run.key, run.keylen, run.item};
}

// Whether run a's head comes before run b's: by pair, then where it was found.
bool rc_before(const rc_merge* m, int32_t a, int32_t b) {
  const int16_t r = rc_compare(rc_head(m, a), rc_head(m, b));
  if (r != 0) return r < 0;
  const rc_cursor& x = m->runs[a];
  const rc_cursor& y = m->runs[b];
  const int32_t lx = m->order[x.pos], ly = m->order[y.pos];
  return lx != ly ? lx < ly : x.found < y.found;
}

void rc_sift(rc_merge* m, int32_t i) {
  for (;;) {
    const int32_t l = 2 * i + 1;
    if (l >= m->inheap) return;
    int32_t c = l;
    if (l + 1 < m->inheap && rc_before(m, m->heap[l + 1], m->heap[l])) c = l + 1;
    if (!rc_before(m, m->heap[c], m->heap[i])) return;
    std::swap(m->heap[c], m->heap[i]);
    i = c;
  }
}

// Moves the run to its next pair, from its entry at hand on: 1, 0 when it has none left, -1.
int16_t rc_seek(rc_merge* m, int32_t r) {
  rc_cursor& run = m->runs[r];
  const int32_t end = r + 1 < m->nruns ? m->runs[r + 1].start : m->count;
  rc_slot* s = &m->slots[r % m->nslots];
  for (; run.pos < end; ++run.pos, run.entry = 0) {
    if (!rc_load(m, s, m->order[run.pos])) return -1;
    if (run.entry >= s->count) continue;
    const uint16_t e = s->order[run.entry];
    const cb_pair p = cbscanpair(s->block, e);
    if (p.keylen > run.room) {
      idx_complain(*m->path + " changed while it was read");
      m->given.failed = true;
      return -1;
    }
    if (p.keylen > 0) std::memcpy(m->keys + run.key, p.key, static_cast<size_t>(p.keylen));
    run.keylen = p.keylen;
    run.item = p.item;
    run.found = e;
    return 1;
  }
  return 0;
}

// The merge as the builder's source: every pair once, in key/item order.
int16_t rc_next(void* ctx, int16_t restart, cb_pair* pair) {
  auto* m = static_cast<rc_merge*>(ctx);
  if (restart) {
    m->inheap = 0;
    m->have_last = false;
    m->dropped = 0;
    m->given.pairs = 0;
    for (int32_t r = 0; r < m->nruns; ++r) {
      m->runs[r].pos = m->runs[r].start;
      m->runs[r].entry = 0;
      const int16_t got = rc_seek(m, r);
      if (got < 0) return -1;
      if (got == 1) m->heap[m->inheap++] = r;
    }
    for (int32_t i = m->inheap / 2; i-- > 0;) rc_sift(m, i);
  }
  while (m->inheap > 0) {
    const int32_t r = m->heap[0];
    const cb_pair head = rc_head(m, r);
    char* at = m->out[m->which];
    if (head.keylen > 0) std::memcpy(at, head.key, static_cast<size_t>(head.keylen));
    const cb_pair p{at, head.keylen, head.item};
    m->runs[r].entry += 1;
    const int16_t got = rc_seek(m, r);
    if (got < 0) return -1;
    if (got == 0) m->heap[0] = m->heap[--m->inheap];
    rc_sift(m, 0);
    const int16_t order = m->have_last ? rc_compare(m->last, p) : int16_t{-1};
    if (order == 0) {
      ++m->dropped;
      continue;
    }
    if (order > 0) {
      idx_complain(*m->path + " changed while it was read");
      m->given.failed = true;
      return -1;
    }
    m->last = p;
    m->have_last = true;
    m->which = static_cast<int16_t>(1 - m->which);
    m->given.pairs += 1;
    *pair = p;
    return 1;
  }
  return 0;
}

// The scan, the runs and the merge's memory: 1, 0 when memory runs out, -1 after saying why.
int16_t rc_prepare(rc_merge* m, rc_counts* c) {
  rc_scan s;
  s.seen = rc_alloc<int32_t>(m->blocks);
  m->leaves = rc_alloc<rc_leaf>(m->blocks);
  if (s.seen == nullptr || m->leaves == nullptr) {
    plat_free(s.seen);
    return 0;
  }
  s.leaves = m->leaves;
  std::memset(s.seen, 0, sizeof(int32_t) * static_cast<size_t>(std::max(m->blocks, 1)));
  for (cb_scan_block b; cbscannext(m->scan, &b) == 1;) rc_take(b, &s, c);
  m->count = s.count;
  m->order = rc_alloc<int32_t>(s.count);
  m->marks = rc_alloc<uint8_t>(s.count);
  m->slots = rc_alloc<rc_slot>(1);
  m->held = rc_alloc<uint8_t>(m->blksize + 2 * int64_t{cbscansize(m->scan).leafmost});
  m->out[0] = rc_alloc<char>(m->blksize);
  m->out[1] = rc_alloc<char>(m->blksize);
  if (!m->order || !m->marks || !m->slots || !m->held || !m->out[0] || !m->out[1]) {
    plat_free(s.seen);
    return 0;
  }
  std::memset(m->marks, 0, static_cast<size_t>(std::max(s.count, 1)));
  rc_chains(m, &s);
  plat_free(s.seen);
  m->slots[0] = rc_slot{-1, 0, m->held, reinterpret_cast<uint16_t*>(m->held + m->blksize)};
  const int16_t cut = rc_runs(m);
  plat_free(m->slots);
  plat_free(m->held);
  plat_free(m->marks);
  m->slots = nullptr;
  m->held = nullptr;
  m->marks = nullptr;
  if (cut != 1) return cut;
  return rc_merge_memory(m) ? 1 : 0;
}

}  // namespace

int idx_recover(const std::string& path) {
  idx_file f;
  const int16_t opened =
      plat_target_open(&f.target, path.c_str(), PLAT_T_REPLACE, idx_wait_seconds);
  if (opened != PLAT_T_OK) return idx_refuse(path, opened);
  int16_t fd = plat_target_handle(&f.target);
  int32_t blksize = 0;
  rc_merge m;
  m.path = &path;
  m.scan = cbscanopen(fd, f.target.stamp.size, &blksize);
  if (m.scan == nullptr && cb_error != CB_ERR_MEMORY) {
    if (cb_error == CB_ERR_BLKSIZE) {
      idx_complain(path + ": block size " + std::to_string(blksize) + " cannot be recovered (" +
                   std::to_string(CB_MIN_BLKSIZE) + " to " + std::to_string(CB_MAX_BLKSIZE) +
                   "); nothing done");
    } else {
      idx_complain(path + ": no block size can be read; nothing done");
    }
    if (fd >= 0) plat_close(fd);
    idx_finish(path, &f, false);
    return IDX_FAILED;
  }
  f.blksize = static_cast<int16_t>(blksize);
  m.blksize = blksize;
  rc_counts c;
  int16_t prepared = 0;
  if (m.scan) {
    m.blocks = cbscansize(m.scan).blocks;
    prepared = rc_prepare(&m, &c);
  }

  int status = IDX_FAILED;
  if (prepared != 1) {
    idx_finish(path, &f, false);
    if (prepared == 0) {
      idx_no_memory(path);
    } else {
      idx_complain(path + " is unchanged");
    }
  } else if (c.entries == 0 && (c.unusable > 0 || c.branches > 0)) {
    // Nothing found in a file that held nodes: an empty index would only lose what is left.
    idx_complain(path + ": no pair could be recovered (" + std::to_string(c.read) +
                 " blocks read, " + std::to_string(c.unusable) +
                 " could not be used); it is left as it is");
    idx_finish(path, &f, false);
  } else {
    bool nomem = false;
    int64_t bytes = 0;
    const bool built = idx_build_work(path, &f, rc_next, &m, &m.given, &nomem, &bytes);
    plat_close(fd);
    fd = -1;
    if (!built) {
      status = idx_rebuild_failed(path, &f, nomem);
    } else {
      status = idx_put_rebuilt(path, &f, m.given.pairs, bytes,
                               " recovered, " + std::to_string(c.read) + " blocks read, " +
                                   std::to_string(c.unusable) + " blocks could not be used, " +
                                   std::to_string(m.dropped) + " duplicates dropped");
    }
  }
  if (fd >= 0) plat_close(fd);
  cbscanclose(m.scan);
  rc_release(&m);
  return status;
}
