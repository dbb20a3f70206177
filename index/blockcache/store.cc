// The block store: a direct-mapped table of index blocks with read-ahead and, for the files that
// ask for it, write-behind.
//
// Each file keeps blocks of one size (its unit, given at the open) at offsets that are multiples
// of it. For every block the newest bytes are either in a dirty slot here or in the file: a
// dirty slot is never given up before its bytes are written. A slot names the open file's record
// it belongs to; the record's slots are emptied before it stops being served.
//
// The table has a power of two of slots: 4096 of static storage unless the program asks for
// another size (lru_store_size), which is allocated. Block b of a file sits in slot b plus the
// file's own offset, modulo the table, so a file no larger than the table keeps every block
// without two sharing a slot, and a run of neighbouring blocks fills neighbouring slots.
#include "index/blockcache/store.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t LRU_STORE_MAX = int32_t{1} << 22;  // slots of a table asked for: 2 GB at most
constexpr int LRU_STORE_AHEAD = 32;  // blocks read at once by a miss that follows on from the last
constexpr int LRU_STORE_RUN = 64;    // most blocks written by one call

// Only whole blocks of a file with a unit are kept, so offset is a multiple of the unit.
int32_t slot_index(const lru_store_file* f, int64_t offset) {
  const int64_t block = f->shift >= 0 ? offset >> f->shift : offset / f->unit;
  return static_cast<int32_t>((static_cast<uint32_t>(block) + f->base) &
                              static_cast<uint32_t>(lru_store.count - 1));
}

lru_store_slot* slot_find(const lru_store_file* f, int64_t offset) {
  lru_store_slot* s = &lru_store.slots[slot_index(f, offset)];
  return s->owner == f && s->offset == offset ? s : nullptr;
}

uint8_t* slot_bytes(const lru_store_slot* s) {
  return lru_store.bytes[s - lru_store.slots];
}

// Whether a transfer of n bytes at offset is a whole block of f's unit.
bool is_block(const lru_store_file* f, int64_t offset, int32_t n) {
  const int32_t unit = f->unit;
  if (unit == 0 || n != unit) return false;
  // The usual block sizes are powers of two: no division for them.
  return (n & (n - 1)) == 0 ? (offset & (n - 1)) == 0 : offset % n == 0;
}

// Writes the dirty block of slot s together with the dirty blocks of its file on either side,
// in one call where the system takes it. The blocks written become clean.
bool write_run(lru_store_slot* s) {
  lru_store_file* f = s->owner;
  const int32_t unit = f->unit;
  int64_t first = s->offset;
  int before = 0;
  while (before + 1 < LRU_STORE_RUN && first >= unit) {
    lru_store_slot* t = slot_find(f, first - unit);
    if (!t || !t->dirty) break;
    first -= unit;
    ++before;
  }
  lru_store_slot* run[LRU_STORE_RUN];
  plat_part parts[LRU_STORE_RUN];
  int16_t n = 0;
  for (int64_t at = first; n < LRU_STORE_RUN; at += unit) {
    lru_store_slot* t = slot_find(f, at);
    if (!t || !t->dirty) break;
    run[n] = t;
    parts[n] = {slot_bytes(t), unit};
    ++n;
  }
  const int64_t written = plat_pwrite_parts(f->fd, parts, n, first);
  if (written < 0) return false;  // the blocks not yet written stay dirty
  const int64_t whole = written / unit;
  for (int64_t k = 0; k < whole; ++k) run[k]->dirty = false;
  return whole == n;
}

// Makes slot s free for another block: its held write, if any, is made first.
bool slot_evict(lru_store_slot* s) {
  if (s->owner != nullptr && s->dirty && !write_run(s)) return false;
  s->owner = nullptr;
  s->dirty = false;
  return true;
}

// Puts bytes for f's block at offset in its slot; false when the slot's held write for another
// block cannot be made, and nothing is kept.
bool slot_keep(lru_store_file* f, int64_t offset, const void* bytes, bool dirty) {
  lru_store_slot* s = &lru_store.slots[slot_index(f, offset)];
  if (s->owner != f || s->offset != offset) {
    if (!slot_evict(s)) return false;
    s->owner = f;
    s->offset = offset;
  }
  std::memcpy(slot_bytes(s), bytes, static_cast<size_t>(f->unit));
  s->dirty = s->dirty || dirty;
  return true;
}

// Before a transfer that goes straight to the file: the held writes of the blocks that
// [offset, offset + n) touches are made; with drop, those blocks are forgotten as well.
bool settle_range(lru_store_file* f, int64_t offset, int64_t n, bool drop) {
  const int32_t unit = f->unit;
  if (unit == 0 || n <= 0) return true;
  for (int64_t at = offset - offset % unit; at < offset + n; at += unit) {
    lru_store_slot* s = slot_find(f, at);
    if (!s) continue;
    if (s->dirty && !write_run(s)) return false;
    if (drop) s->owner = nullptr;
  }
  return true;
}

// Empties every slot of f; a held write given up so is recorded as lost.
void forget(lru_store_file* f) {
  for (int32_t i = 0; i < lru_store.count; ++i) {
    lru_store_slot& s = lru_store.slots[i];
    if (s.owner != f) continue;
    if (s.dirty) f->lost = true;
    s.owner = nullptr;
    s.dirty = false;
  }
  f->unit = 0;
}

int8_t unit_shift(int32_t unit) {
  if ((unit & (unit - 1)) != 0) return -1;
  int8_t shift = 0;
  while ((int32_t{1} << shift) < unit) ++shift;
  return shift;
}

bool served(const lru_store_file* f) {
  for (const lru_store_file* p = lru_store.files; p; p = p->next)
    if (p == f) return true;
  return false;
}

}  // namespace

int16_t lru_store_size(int32_t blocks) {
  if (lru_store.files != nullptr) return -1;
  int32_t count = LRU_STORE_DEFAULT;
  if (blocks > 0) {
    count = 1;
    while (count < LRU_STORE_MAX && count * 2 <= blocks) count *= 2;
  }
  if (count == lru_store.count) return 1;
  lru_store_slot* slots = lru_store_fixed.slots;
  lru_store_bytes* bytes = lru_store_fixed.bytes;
  if (count != LRU_STORE_DEFAULT) {
    slots = static_cast<lru_store_slot*>(
        plat_alloc(sizeof(lru_store_slot) * static_cast<size_t>(count)));
    bytes = slots ? static_cast<lru_store_bytes*>(
                        plat_alloc(sizeof(lru_store_bytes) * static_cast<size_t>(count)))
                  : nullptr;
    if (!bytes) {
      plat_free(slots);
      return -1;
    }
    std::memset(static_cast<void*>(slots), 0, sizeof(lru_store_slot) * static_cast<size_t>(count));
  }
  if (lru_store.slots != lru_store_fixed.slots) {
    plat_free(lru_store.slots);
    plat_free(lru_store.bytes);
  }
  lru_store.slots = slots;
  lru_store.bytes = bytes;
  lru_store.count = count;
  return 1;
}

int32_t lru_store_blocks() {
  return lru_store.count;
}

void lru_store_opened(lru_store_file* f, int16_t fd, int16_t unit, bool hold) {
  f->fd = fd;
  f->hold = hold;
  f->lost = false;
  f->unit = 0;
  f->next_miss = 0;
  const bool known = plat_identify(fd, &f->id) == 1;
  if (known && unit > 0 && unit <= LRU_STORE_BYTES) f->unit = unit;
  f->shift = unit_shift(f->unit);
  lru_store.opened = lru_store.opened + 1;
  f->base = lru_store.opened * 0x9E3779B1u;  // files apart in the table
  for (lru_store_file* other = lru_store.files; other && f->unit != 0; other = other->next) {
    if (other->id.device != f->id.device || other->id.inode != f->id.inode) continue;
    f->unit = 0;
    lru_store_flush(other);  // what it cannot write is lost, and its commit and close say so
    forget(other);
  }
  f->next = lru_store.files;
  lru_store.files = f;
}

int16_t lru_store_flush(lru_store_file* f) {
  int16_t result = f->lost ? -1 : 1;
  if (f->unit == 0) return result;
  for (int32_t i = 0; i < lru_store.count; ++i) {
    lru_store_slot* s = &lru_store.slots[i];
    if (s->owner == f && s->dirty && !write_run(s)) result = -1;
  }
  return result;
}

int16_t lru_store_closing(lru_store_file* f) {
  if (!served(f)) return 1;
  int16_t result = lru_store_flush(f);
  forget(f);
  for (lru_store_file** p = &lru_store.files; *p; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      break;
    }
  }
  f->next = nullptr;
  f->lost = false;
  return result;
}

int32_t lru_store_read(lru_store_file* f, int64_t at, void* buf, int32_t n) {
  const int16_t fd = f->fd;
  if (!is_block(f, at, n)) {
    if (!settle_range(f, at, n, false)) return -1;
    return plat_pread(fd, buf, n, at);
  }
  if (lru_store_slot* s = slot_find(f, at)) {
    plat_verdict v = plat_ask(PLAT_READ);
    if (v == PLAT_FAIL) return -1;
    const int32_t moved = v == PLAT_SHORT ? n / 2 : n;
    std::memcpy(buf, slot_bytes(s), static_cast<size_t>(moved));
    return moved;
  }
  if (at != f->next_miss) {
    int32_t r = plat_pread(fd, buf, n, at);
    if (r < 0) return -1;
    if (r == n) slot_keep(f, at, buf, false);
    f->next_miss = at + r;
    return r;
  }
  // Following on from the last read: take the next blocks too, where they are not kept already
  // (a kept block is at least as new as the file) and their slot holds no write of another.
  uint8_t ahead[LRU_STORE_AHEAD * LRU_STORE_BYTES];
  int32_t r = plat_pread(fd, ahead, n * LRU_STORE_AHEAD, at);
  if (r < 0) return -1;
  f->next_miss = at + r;
  int32_t got = std::min(r, n);
  std::memcpy(buf, ahead, static_cast<size_t>(got));
  if (got < n) return got;
  slot_keep(f, at, ahead, false);
  for (int k = 1; (k + 1) * n <= r; ++k) {
    const int64_t o = at + static_cast<int64_t>(k) * n;
    const lru_store_slot* s = &lru_store.slots[slot_index(f, o)];
    if (slot_find(f, o) || (s->owner != nullptr && s->dirty)) continue;
    slot_keep(f, o, ahead + static_cast<size_t>(k) * static_cast<size_t>(n), false);
  }
  return n;
}

int32_t lru_store_write(lru_store_file* f, int64_t at, const void* buf, int32_t n) {
  const int16_t fd = f->fd;
  const bool block = is_block(f, at, n);
  if (block && f->hold) {
    plat_verdict v = plat_ask(PLAT_WRITE);
    if (v == PLAT_FAIL) return -1;
    if (v == PLAT_PROCEED && slot_keep(f, at, buf, true)) return n;
    if (v == PLAT_SHORT) {  // half of it reaches the file at once, as a write-back
      if (!settle_range(f, at, n, true)) return -1;
      const plat_part half = {buf, n / 2};
      const int64_t r = plat_pwrite_parts(fd, &half, 1, at);
      return r < 0 ? -1 : static_cast<int32_t>(r);
    }
    // Its slot could not be freed: straight to the file (asked once more there), not kept.
  }
  if (!settle_range(f, at, n, true)) return -1;
  int32_t r = plat_pwrite(fd, buf, n, at);
  if (r < 0) return -1;
  if (block && !f->hold && r == n) slot_keep(f, at, buf, false);
  return r;
}
