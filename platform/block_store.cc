// The block store: a direct-mapped table of index blocks with read-ahead and, for the files that
// ask for it, write-behind.
//
// Each file keeps blocks of one size (its unit: the first block-sized transfer fixes it) at
// offsets that are multiples of it. For every block the newest bytes are either in a dirty slot
// here or in the file: a dirty slot is never given up before its bytes are written.
#include "platform/block_store.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int PLAT_SLOTS = 4096;
constexpr int32_t PLAT_SLOT_MIN = 26;  // smaller reads (a file's first bytes) are not kept
constexpr int32_t PLAT_SLOT_BYTES = 512;
constexpr int PLAT_AHEAD = 32;  // blocks read at once by a miss that follows on from the last
constexpr int PLAT_RUN = 64;   // most blocks written by one call

struct plat_slot {
  int32_t tag;  // the handle plus 1; 0 when empty
  bool dirty;   // holds a write the file does not have yet
  off_t offset;
};
// The bytes apart from the tags, so that a scan of the tags stays small.
plat_slot g_slots[PLAT_SLOTS];
uint8_t g_bytes[PLAT_SLOTS][PLAT_SLOT_BYTES];

struct plat_file_id {
  dev_t dev;
  ino_t ino;
};
bool g_open[PLAT_TRACKED];
bool g_nostore[PLAT_TRACKED];
bool g_hold[PLAT_TRACKED];  // whole-block writes are held (opened while g_hold_new was set)
bool g_hold_new = false;
bool g_lost[PLAT_TRACKED];  // a held write was given up unwritten: commit and close fail
int32_t g_unit[PLAT_TRACKED];
off_t g_next_miss[PLAT_TRACKED];  // where the last read from the file ended
plat_file_id g_file[PLAT_TRACKED];

int slot_index(int fd, off_t offset) {
  uint64_t h = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(fd)) * 0x9E3779B97F4A7C15u;
  return static_cast<int>((h >> 40) % PLAT_SLOTS);
}

plat_slot* slot_find(int fd, off_t offset) {
  plat_slot* s = &g_slots[slot_index(fd, offset)];
  return s->tag == fd + 1 && s->offset == offset ? s : nullptr;
}

uint8_t* slot_bytes(const plat_slot* s) { return g_bytes[s - g_slots]; }

// Whether a transfer of n bytes at offset is a whole block of fd's unit.
bool is_block(int fd, off_t offset, int32_t n) {
  if (g_nostore[fd] || n < PLAT_SLOT_MIN || n > PLAT_SLOT_BYTES) return false;
  if (g_unit[fd] == 0) g_unit[fd] = n;
  if (n != g_unit[fd]) return false;
  // The usual block sizes are powers of two: no division for them.
  return (n & (n - 1)) == 0 ? (offset & (n - 1)) == 0 : offset % n == 0;
}

// Writes the dirty block of slot s together with the dirty blocks of its file on either side,
// in one call where the system takes it. The blocks written become clean.
bool write_run(plat_slot* s) {
  const int fd = s->tag - 1;
  const int32_t unit = g_unit[fd];
  off_t first = s->offset;
  int before = 0;
  while (before + 1 < PLAT_RUN && first >= unit) {
    plat_slot* t = slot_find(fd, first - unit);
    if (!t || !t->dirty) break;
    first -= unit;
    ++before;
  }
  plat_slot* run[PLAT_RUN];
  iovec iov[PLAT_RUN];
  int n = 0;
  for (off_t at = first; n < PLAT_RUN; at += unit) {
    plat_slot* t = slot_find(fd, at);
    if (!t || !t->dirty) break;
    run[n] = t;
    iov[n] = {slot_bytes(t), static_cast<size_t>(unit)};
    ++n;
  }
  if (plat_ask(PLAT_WRITEBACK) != PLAT_PROCEED) return false;
  off_t at = first;
  for (int done = 0; done < n;) {
    ssize_t r = ::pwritev(fd, iov + done, n - done, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the blocks not yet written stay dirty
    at += r;
    for (size_t left = static_cast<size_t>(r); left > 0;) {
      size_t take = std::min(left, iov[done].iov_len);
      iov[done].iov_base = static_cast<uint8_t*>(iov[done].iov_base) + take;
      iov[done].iov_len -= take;
      left -= take;
      if (iov[done].iov_len == 0) run[done++]->dirty = false;
    }
  }
  return true;
}

// Makes slot s free for another block: its held write, if any, is made first.
bool slot_evict(plat_slot* s) {
  if (s->tag != 0 && s->dirty && !write_run(s)) return false;
  s->tag = 0;
  s->dirty = false;
  return true;
}

// Puts bytes for fd's block at offset in its slot; false when the slot's held write for another
// block cannot be made, and nothing is kept.
bool slot_keep(int fd, off_t offset, const void* bytes, bool dirty) {
  plat_slot* s = &g_slots[slot_index(fd, offset)];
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
bool settle_range(int fd, off_t offset, int64_t n, bool drop) {
  const int32_t unit = g_unit[fd];
  if (unit == 0 || n <= 0) return true;
  for (off_t at = offset - offset % unit; at < offset + n; at += unit) {
    plat_slot* s = slot_find(fd, at);
    if (!s) continue;
    if (s->dirty && !write_run(s)) return false;
    if (drop) s->tag = 0;
  }
  return true;
}

void forget(int fd) {
  for (plat_slot& s : g_slots) {
    if (s.tag != fd + 1) continue;
    if (s.dirty) g_lost[fd] = true;
    s.tag = 0;
    s.dirty = false;
  }
  g_unit[fd] = 0;
}

ssize_t pread_all(int fd, void* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

void plat_store_opened(int fd) {
  g_open[fd] = true;
  g_hold[fd] = g_hold_new;
  forget(fd);
  g_lost[fd] = false;
  g_next_miss[fd] = 0;
  struct stat st {};
  g_nostore[fd] = ::fstat(fd, &st) != 0;
  g_file[fd] = {st.st_dev, st.st_ino};
  for (int other = 0; other < PLAT_TRACKED && !g_nostore[fd]; ++other) {
    if (other == fd || !g_open[other]) continue;
    if (g_file[other].dev != st.st_dev || g_file[other].ino != st.st_ino) continue;
    g_nostore[fd] = true;
    g_nostore[other] = true;
    plat_store_flush(other);  // what it cannot write is lost, and its commit and close say so
    forget(other);
  }
}

int16_t plat_store_flush(int fd) {
  int16_t result = g_lost[fd] ? -1 : 1;
  for (plat_slot& s : g_slots)
    if (s.tag == fd + 1 && s.dirty && !write_run(&s)) result = -1;
  return result;
}

int16_t plat_store_closing(int fd) {
  int16_t result = plat_store_flush(fd);
  forget(fd);
  g_open[fd] = false;
  g_lost[fd] = false;
  return result;
}

int32_t plat_store_read(int fd, off_t at, void* buf, int32_t n, bool whole) {
  if (!whole || !is_block(fd, at, n)) {
    if (!settle_range(fd, at, n, false)) return -1;
    ssize_t r = pread_all(fd, buf, static_cast<size_t>(n), at);
    return r < 0 ? -1 : static_cast<int32_t>(r);
  }
  if (plat_slot* s = slot_find(fd, at)) {
    std::memcpy(buf, slot_bytes(s), static_cast<size_t>(n));
    return n;
  }
  if (at != g_next_miss[fd]) {
    ssize_t r = pread_all(fd, buf, static_cast<size_t>(n), at);
    if (r < 0) return -1;
    if (r == n) slot_keep(fd, at, buf, false);
    g_next_miss[fd] = at + r;
    return static_cast<int32_t>(r);
  }
  // Following on from the last read: take the next blocks too, where they are not kept already
  // (a kept block is at least as new as the file) and their slot holds no write of another.
  uint8_t ahead[PLAT_AHEAD * PLAT_SLOT_BYTES];
  ssize_t r = pread_all(fd, ahead, static_cast<size_t>(n) * PLAT_AHEAD, at);
  if (r < 0) return -1;
  g_next_miss[fd] = at + r;
  int32_t got = static_cast<int32_t>(std::min<ssize_t>(r, n));
  std::memcpy(buf, ahead, static_cast<size_t>(got));
  if (got < n) return got;
  slot_keep(fd, at, ahead, false);
  for (int k = 1; (k + 1) * static_cast<ssize_t>(n) <= r; ++k) {
    const off_t o = at + static_cast<off_t>(k) * n;
    const plat_slot* s = &g_slots[slot_index(fd, o)];
    if (slot_find(fd, o) || (s->tag != 0 && s->dirty)) continue;
    slot_keep(fd, o, ahead + static_cast<size_t>(k) * static_cast<size_t>(n), false);
  }
  return n;
}

int32_t plat_store_write(int fd, off_t at, const void* buf, int32_t n, bool whole) {
  const bool block = whole && is_block(fd, at, n);
  if (block && g_hold[fd] && slot_keep(fd, at, buf, true)) return n;
  if (!settle_range(fd, at, n, true)) return -1;
  ssize_t r;
  do {
    r = ::pwrite(fd, buf, static_cast<size_t>(n), at);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // A held file comes here only when its slot could not be freed: no second try.
  if (block && !g_hold[fd] && r == n) slot_keep(fd, at, buf, false);
  return static_cast<int32_t>(r);
}

void plat_hold_writes(bool on) { g_hold_new = on; }
