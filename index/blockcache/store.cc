// The block store: a direct-mapped table of index blocks with read-ahead and, for the files that
// ask for it, write-behind.
//
// Each file keeps blocks of one size (its unit, given at the open) at offsets that are multiples
// of it. For every block the newest bytes are either in a dirty slot here or in the file: a
// dirty slot is never given up before its bytes are written.
//
// The table has a power of two of slots: 4096 of static storage unless the program asks for
// another size (lru_store_size), which is allocated. Block b of a file sits in slot b plus the
// file's own offset, modulo the table, so a file no larger than the table keeps every block
// without two sharing a slot, and a run of neighbouring blocks fills neighbouring slots.
#include "index/blockcache/store.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int32_t LRU_STORE_BYTES = 512;
constexpr int32_t LRU_STORE_MAX = int32_t{1} << 22;  // slots of a table asked for: 2 GB at most
constexpr int LRU_STORE_AHEAD = 32;  // blocks read at once by a miss that follows on from the last
constexpr int LRU_STORE_RUN = 64;    // most blocks written by one call

struct store_slot {
  int32_t tag;  // the handle plus 1; 0 when empty
  bool dirty;   // holds a write the file does not have yet
  int64_t offset;
};
typedef uint8_t store_bytes[LRU_STORE_BYTES];
// The bytes apart from the tags, so that a scan of the tags stays small. The static table is
// used until another size is asked for; its pages are touched only when used.
store_slot g_fixed_slots[LRU_STORE_DEFAULT];
store_bytes g_fixed_bytes[LRU_STORE_DEFAULT];
store_slot* g_slots = g_fixed_slots;
store_bytes* g_bytes = g_fixed_bytes;
int32_t g_count = LRU_STORE_DEFAULT;  // a power of two

bool g_open[LRU_STORE_HANDLES];
bool g_hold[LRU_STORE_HANDLES];      // whole-block writes are held
bool g_lost[LRU_STORE_HANDLES];      // a held write was given up unwritten: commit and close fail
int32_t g_unit[LRU_STORE_HANDLES];   // 0: nothing is kept for the file
int8_t g_shift[LRU_STORE_HANDLES];   // log2 of the unit, or -1 when it is no power of two
uint32_t g_base[LRU_STORE_HANDLES];  // the slot of the file's block 0, before the modulo
int64_t g_next_miss[LRU_STORE_HANDLES];  // where the last read from the file ended
plat_file_id g_file[LRU_STORE_HANDLES];

bool served(int16_t fd) {
  return fd >= 0 && fd < LRU_STORE_HANDLES && g_open[fd];
}

// Only whole blocks of a file with a unit are kept, so offset is a multiple of the unit.
int32_t slot_index(int fd, int64_t offset) {
  const int64_t block = g_shift[fd] >= 0 ? offset >> g_shift[fd] : offset / g_unit[fd];
  return static_cast<int32_t>((static_cast<uint32_t>(block) + g_base[fd]) &
                              static_cast<uint32_t>(g_count - 1));
}

store_slot* slot_find(int fd, int64_t offset) {
  store_slot* s = &g_slots[slot_index(fd, offset)];
  return s->tag == fd + 1 && s->offset == offset ? s : nullptr;
}

uint8_t* slot_bytes(const store_slot* s) {
  return g_bytes[s - g_slots];
}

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
  for (int32_t i = 0; i < g_count; ++i) {
    store_slot& s = g_slots[i];
    if (s.tag != fd + 1) continue;
    if (s.dirty) g_lost[fd] = true;
    s.tag = 0;
    s.dirty = false;
  }
  g_unit[fd] = 0;
}

int8_t unit_shift(int32_t unit) {
  if ((unit & (unit - 1)) != 0) return -1;
  int8_t shift = 0;
  while ((int32_t{1} << shift) < unit) ++shift;
  return shift;
}

}  // namespace

int16_t lru_store_size(int32_t blocks) {
  for (bool open : g_open)
    if (open) return -1;
  int32_t count = LRU_STORE_DEFAULT;
  if (blocks > 0) {
    count = 1;
    while (count < LRU_STORE_MAX && count * 2 <= blocks) count *= 2;
  }
  if (count == g_count) return 1;
  store_slot* slots = g_fixed_slots;
  store_bytes* bytes = g_fixed_bytes;
  if (count != LRU_STORE_DEFAULT) {
    slots = static_cast<store_slot*>(plat_alloc(sizeof(store_slot) * static_cast<size_t>(count)));
    bytes = slots ? static_cast<store_bytes*>(
                        plat_alloc(sizeof(store_bytes) * static_cast<size_t>(count)))
                  : nullptr;
    if (!bytes) {
      plat_free(slots);
      return -1;
    }
    std::memset(slots, 0, sizeof(store_slot) * static_cast<size_t>(count));
  }
  if (g_slots != g_fixed_slots) {
    plat_free(g_slots);
    plat_free(g_bytes);
  }
  g_slots = slots;
  g_bytes = bytes;
  g_count = count;
  return 1;
}

int32_t lru_store_blocks() {
  return g_count;
}

void lru_store_opened(int16_t fd, int16_t unit, bool hold) {
  if (fd < 0 || fd >= LRU_STORE_HANDLES) return;
  g_open[fd] = true;
  g_hold[fd] = hold;
  forget(fd);
  g_lost[fd] = false;
  g_next_miss[fd] = 0;
  const bool known = plat_identify(fd, &g_file[fd]) == 1;
  if (known && unit > 0 && unit <= LRU_STORE_BYTES) g_unit[fd] = unit;
  g_shift[fd] = unit_shift(g_unit[fd]);
  g_base[fd] = static_cast<uint32_t>(fd) * 0x9E3779B1u;  // files apart in the table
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
  for (int32_t i = 0; i < g_count; ++i)
    if (g_slots[i].tag == fd + 1 && g_slots[i].dirty && !write_run(&g_slots[i])) result = -1;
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
