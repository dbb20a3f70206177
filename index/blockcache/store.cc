// The block store: a direct-mapped table of index blocks with read-ahead and, for the files that
// ask for it, write-behind.
//
// Each file keeps blocks of one size (its unit, given at the open) at offsets that are multiples
// of it. For every block the newest bytes are either in a dirty slot here or in the file: a
// dirty slot is never given up before its bytes are written.
#include "index/blockcache/store.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int LRU_STORE_SLOTS = 4096;
constexpr int32_t LRU_STORE_BYTES = 512;
constexpr int LRU_STORE_AHEAD = 32;  // blocks read at once by a miss that follows on from the last
constexpr int LRU_STORE_RUN = 64;    // most blocks written by one call

struct store_slot {
  int32_t tag;  // the handle plus 1; 0 when empty
  bool dirty;   // holds a write the file does not have yet
  int64_t offset;
};
// The bytes apart from the tags, so that a scan of the tags stays small.
store_slot g_slots[LRU_STORE_SLOTS];
uint8_t g_bytes[LRU_STORE_SLOTS][LRU_STORE_BYTES];

bool g_open[LRU_STORE_HANDLES];
bool g_hold[LRU_STORE_HANDLES];  // whole-block writes are held
bool g_lost[LRU_STORE_HANDLES];  // a held write was given up unwritten: commit and close fail
int32_t g_unit[LRU_STORE_HANDLES];  // 0: nothing is kept for the file
int64_t g_next_miss[LRU_STORE_HANDLES];  // where the last read from the file ended
plat_file_id g_file[LRU_STORE_HANDLES];

bool served(int16_t fd) { return fd >= 0 && fd < LRU_STORE_HANDLES && g_open[fd]; }

int slot_index(int fd, int64_t offset) {
  uint64_t h = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(fd)) * 0x9E3779B97F4A7C15u;
  return static_cast<int>((h >> 40) % LRU_STORE_SLOTS);
}

store_slot* slot_find(int fd, int64_t offset) {
  store_slot* s = &g_slots[slot_index(fd, offset)];
  return s->tag == fd + 1 && s->offset == offset ? s : nullptr;
}

uint8_t* slot_bytes(const store_slot* s) { return g_bytes[s - g_slots]; }

// Whether a transfer of n bytes at offset is a whole block of fd's unit.
bool is_block(int fd, int64_t offset, int32_t n) {
  const int32_t unit = g_unit[fd];
  if (unit == 0 || n != unit) return false;
  // The usual block sizes are powers of two: no division for them.
  return (n & (n - 1)) == 0 ? (offset & (n - 1)) == 0 : offset % n == 0;
}

// Writes the dirty block of slot s together with the dirty blocks of its file on either side,
// in one call where the system takes it. The blocks written become clean.
bool write_run(store_slot* s) {
  const int16_t fd = static_cast<int16_t>(s->tag - 1);
  const int32_t unit = g_unit[fd];
  int64_t first = s->offset;
  int before = 0;
  while (before + 1 < LRU_STORE_RUN && first >= unit) {
    store_slot* t = slot_find(fd, first - unit);
    if (!t || !t->dirty) break;
    first -= unit;
    ++before;
  }
  store_slot* run[LRU_STORE_RUN];
  plat_part parts[LRU_STORE_RUN];
  int16_t n = 0;
  for (int64_t at = first; n < LRU_STORE_RUN; at += unit) {
    store_slot* t = slot_find(fd, at);
    if (!t || !t->dirty) break;
    run[n] = t;
    parts[n] = {slot_bytes(t), unit};
    ++n;
  }
  const int64_t written = plat_pwrite_parts(fd, parts, n, first);
  if (written < 0) return false;  // the blocks not yet written stay dirty
  const int64_t whole = written / unit;
  for (int64_t k = 0; k < whole; ++k) run[k]->dirty = false;
  return whole == n;
}

// Makes slot s free for another block: its held write, if any, is made first.
bool slot_evict(store_slot* s) {
  if (s->tag != 0 && s->dirty && !write_run(s)) return false;
  s->tag = 0;
  s->dirty = false;
  return true;
}

// Puts bytes for fd's block at offset in its slot; false when the slot's held write for another
// block cannot be made, and nothing is kept.
bool slot_keep(int fd, int64_t offset, const void* bytes, bool dirty) {
  store_slot* s = &g_slots[slot_index(fd, offset)];
  if (s->tag != fd + 1 || s->offset != offset) {
    if (!slot_evict(s)) return false;
    s->tag = fd + 1;
    s->offset = offset;
  }
  std::memcpy(slot_bytes(s), bytes, static_cast<size_t>(g_unit[fd]));
  s->dirty = s->dirty || dirty;
  return true;
}

// Before a transfer that goes straight to the file: the held writes of the blocks that
// [offset, offset + n) touches are made; with drop, those blocks are forgotten as well.
bool settle_range(int fd, int64_t offset, int64_t n, bool drop) {
  const int32_t unit = g_unit[fd];
  if (unit == 0 || n <= 0) return true;
  for (int64_t at = offset - offset % unit; at < offset + n; at += unit) {
    store_slot* s = slot_find(fd, at);
    if (!s) continue;
    if (s->dirty && !write_run(s)) return false;
    if (drop) s->tag = 0;
  }
  return true;
}

void forget(int fd) {
  for (store_slot& s : g_slots) {
    if (s.tag != fd + 1) continue;
    if (s.dirty) g_lost[fd] = true;
    s.tag = 0;
    s.dirty = false;
  }
  g_unit[fd] = 0;
}

}  // namespace

void lru_store_opened(int16_t fd, int16_t unit, bool hold) {
  if (fd < 0 || fd >= LRU_STORE_HANDLES) return;
  g_open[fd] = true;
  g_hold[fd] = hold;
  forget(fd);
  g_lost[fd] = false;
  g_next_miss[fd] = 0;
  const bool known = plat_identify(fd, &g_file[fd]) == 1;
  if (known && unit > 0 && unit <= LRU_STORE_BYTES) g_unit[fd] = unit;
  for (int16_t other = 0; other < LRU_STORE_HANDLES && g_unit[fd] != 0; ++other) {
    if (other == fd || !g_open[other]) continue;
    if (g_file[other].device != g_file[fd].device || g_file[other].inode != g_file[fd].inode)
      continue;
    g_unit[fd] = 0;
    lru_store_flush(other);  // what it cannot write is lost, and its commit and close say so
    forget(other);
  }
}

int16_t lru_store_flush(int16_t fd) {
  if (!served(fd)) return 1;
  int16_t result = g_lost[fd] ? -1 : 1;
  for (store_slot& s : g_slots)
    if (s.tag == fd + 1 && s.dirty && !write_run(&s)) result = -1;
  return result;
}

int16_t lru_store_closing(int16_t fd) {
  if (!served(fd)) return 1;
  int16_t result = lru_store_flush(fd);
  forget(fd);
  g_open[fd] = false;
  g_lost[fd] = false;
  return result;
}

int32_t lru_store_read(int16_t fd, int64_t at, void* buf, int32_t n) {
  if (!served(fd)) return plat_pread(fd, buf, n, at);
  if (!is_block(fd, at, n)) {
    if (!settle_range(fd, at, n, false)) return -1;
    return plat_pread(fd, buf, n, at);
  }
  if (store_slot* s = slot_find(fd, at)) {
    plat_verdict v = plat_ask(PLAT_READ);
    if (v == PLAT_FAIL) return -1;
    const int32_t moved = v == PLAT_SHORT ? n / 2 : n;
    std::memcpy(buf, slot_bytes(s), static_cast<size_t>(moved));
    return moved;
  }
  if (at != g_next_miss[fd]) {
    int32_t r = plat_pread(fd, buf, n, at);
    if (r < 0) return -1;
    if (r == n) slot_keep(fd, at, buf, false);
    g_next_miss[fd] = at + r;
    return r;
  }
  // Following on from the last read: take the next blocks too, where they are not kept already
  // (a kept block is at least as new as the file) and their slot holds no write of another.
  uint8_t ahead[LRU_STORE_AHEAD * LRU_STORE_BYTES];
  int32_t r = plat_pread(fd, ahead, n * LRU_STORE_AHEAD, at);
  if (r < 0) return -1;
  g_next_miss[fd] = at + r;
  int32_t got = std::min(r, n);
  std::memcpy(buf, ahead, static_cast<size_t>(got));
  if (got < n) return got;
  slot_keep(fd, at, ahead, false);
  for (int k = 1; (k + 1) * n <= r; ++k) {
    const int64_t o = at + static_cast<int64_t>(k) * n;
    const store_slot* s = &g_slots[slot_index(fd, o)];
    if (slot_find(fd, o) || (s->tag != 0 && s->dirty)) continue;
    slot_keep(fd, o, ahead + static_cast<size_t>(k) * static_cast<size_t>(n), false);
  }
  return n;
}

int32_t lru_store_write(int16_t fd, int64_t at, const void* buf, int32_t n) {
  if (!served(fd)) return plat_pwrite(fd, buf, n, at);
  const bool block = is_block(fd, at, n);
  if (block && g_hold[fd]) {
    plat_verdict v = plat_ask(PLAT_WRITE);
    if (v == PLAT_FAIL) return -1;
    if (v == PLAT_PROCEED && slot_keep(fd, at, buf, true)) return n;
    if (v == PLAT_SHORT) {  // half of it reaches the file at once, as a write-back
      if (!settle_range(fd, at, n, true)) return -1;
      const plat_part half = {buf, n / 2};
      const int64_t r = plat_pwrite_parts(fd, &half, 1, at);
      return r < 0 ? -1 : static_cast<int32_t>(r);
    }
    // Its slot could not be freed: straight to the file (asked once more there), not kept.
  }
  if (!settle_range(fd, at, n, true)) return -1;
  int32_t r = plat_pwrite(fd, buf, n, at);
  if (r < 0) return -1;
  if (block && !g_hold[fd] && r == n) slot_keep(fd, at, buf, false);
  return r;
}
