// Operations inside one node block, in place on a buffer the caller holds pinned. The block is
// drawn in index/cbformat.h: entries after the header, key texts back to back from keystart to
// the end of the block, equal adjacent keys sharing one text. Inserting or removing a text moves
// the texts of the earlier entries only, so only their keyoff values change. These routines read
// no other block and trust their arguments; an entry in front of a branch's low path, which needs
// the first pair below it, is put in by cb_entry_insert (cb_paths.cc).
#include <cstring>

#include "index/cb_internal.h"

namespace {

// Adds delta to the keyoff of entries 0 to pos - 1: their texts were moved by that much.
void shift_keyoffs(uint8_t* node, int16_t pos, int32_t delta) {
  // The offsets are stored absolute within the block, so each one must follow its text. Entry pos
  // and later keep theirs, since their texts did not move.
  for (int16_t i = 0; i < pos; ++i) {
    cb_set_keyoff(node, i, static_cast<uint16_t>(cb_ent_keyoff(node, i) + delta));
  }
}

}  // namespace

// Orders pairs by key and lets the item decide between equal keys: the same key with items 5 and 9
// gives -1. A nonzero answer of the comparison routine is passed on unchanged, even one outside -1
// and 1.
int16_t cb_paircmp(cb_handle* h, const char* a, int16_t lena, int32_t itema, const char* b,
                   int16_t lenb, int32_t itemb) {
  const int16_t r = h->compare(a, lena, b, lenb);
  if (r != 0) return r;
  if (itema < itemb) return -1;
  return itema == itemb ? 0 : 1;
}

// Returns how the searched pair compares with the entry at *pos: 0 when found, -1 when *pos is the
// first greater entry, 1 when *pos is the count because no entry is greater. *pos is thus also the
// insertion position.
int16_t cb_bsearch(cb_handle* h, const char* key, int16_t len, int32_t item, const uint8_t* node,
                   int16_t* pos) {
  *pos = 0;
  const int16_t count = cb_node_count(node);
  // This also covers -1, the count cb_entry_remove leaves in a branch that has lost its low path.
  if (count < 1) return 1;
  int16_t lo = 0;
  int16_t hi = static_cast<int16_t>(count - 1);
  int16_t mid = 0;
  int16_t r = 1;
  while (lo <= hi) {
    mid = static_cast<int16_t>((lo + hi) / 2);
    r = cb_paircmp(h, key, len, item, cb_ent_key(node, mid), cb_ent_keylen(node, mid),
                   cb_ent_item(node, mid));
    if (r == -1) {
      hi = static_cast<int16_t>(mid - 1);
    } else if (r == 0) {
      *pos = mid;
      return 0;
    } else if (r == 1) {
      lo = static_cast<int16_t>(mid + 1);
    } else {
      break;  // a comparison routine outside -1, 0, 1: stop rather than loop
    }
  }
  // The last probe may lie on either side of the gap, so the position is corrected and compared
  // again. With keys 10, 20, 30 and a search for 15, the probes are 1 (less) and 0 (greater); p
  // becomes 1, and the answer must describe entry 1, so r turns from 1 to -1.
  int16_t p = static_cast<int16_t>(r == 1 ? mid + 1 : mid);
  if (p < count) {
    r = cb_paircmp(h, key, len, item, cb_ent_key(node, p), cb_ent_keylen(node, p),
                   cb_ent_item(node, p));
  }
  *pos = p;
  return r;
}

int16_t cb_search(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t* pos) {
  return cb_bsearch(h, e->key, e->keylen, e->item, node, pos);
}

// The item plays no part here: entries with equal keys can share a text although their pairs
// differ.
int16_t cb_keyeq(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t i) {
  return h->compare(e->key, e->keylen, cb_ent_key(node, i), cb_ent_keylen(node, i)) == 0 ? 1 : 0;
}

int16_t cb_samekey(cb_handle* h, const uint8_t* a, int16_t i, const uint8_t* b, int16_t j) {
  return h->compare(cb_ent_key(a, i), cb_ent_keylen(a, i), cb_ent_key(b, j), cb_ent_keylen(b, j)) ==
                 0
             ? 1
             : 0;
}

// Expects pos from a search for e. Equal keys stand together in item order, so looking at both
// sides of pos is enough: item 5 of a key lands between its items 3 and 9.
int16_t cb_isdup(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos) {
  if (e->dups != 0) return 0;
  if (pos < cb_node_count(node) && cb_keyeq(h, e, node, pos)) return 1;
  if (pos > 0 && cb_keyeq(h, e, node, static_cast<int16_t>(pos - 1))) return 1;
  return 0;
}

// *offset has a meaning only when 1 is returned; on 0 it may hold the offset of a neighbour with
// another key.
int16_t cb_findtext(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos,
                    uint16_t* offset) {
  if (pos < cb_node_count(node)) {
    *offset = cb_ent_keyoff(node, pos);
    if (cb_keyeq(h, e, node, pos)) return 1;
  }
  if (pos > 0) {
    const int16_t before = static_cast<int16_t>(pos - 1);
    *offset = cb_ent_keyoff(node, before);
    if (cb_keyeq(h, e, node, before)) return 1;
  }
  return 0;
}

int16_t cb_shared_text(const uint8_t* node, int16_t i) {
  if (i > 0 && cb_shares_text(node, static_cast<int16_t>(i - 1), i)) return 1;
  if (i < cb_node_count(node) - 1 && cb_shares_text(node, i, static_cast<int16_t>(i + 1))) return 1;
  return 0;
}

// Writes the slot only. The caller chooses the offset beforehand, and cb_text_insert must follow
// unless the text is shared.
void cb_slot_insert(const cb_entry* e, uint8_t* node, int16_t pos, uint16_t offset) {
  const int16_t count = cb_node_count(node);
  const int16_t esize = cb_esize(node);
  uint8_t* slot = cb_slot(node, pos);
  std::memmove(slot + esize, slot, static_cast<size_t>((count - pos) * esize));
  cb_set_count(node, static_cast<int16_t>(count + 1));
  cb_set_keyoff(node, pos, offset);
  cb_set_keylen(node, pos, e->keylen);
  cb_set_item(node, pos, e->item);
  if (!cb_is_leaf(node)) cb_set_child(node, pos, e->child);
}

// Hands back the offset and length before the slot is overwritten, because the caller needs them
// to take out the text afterwards.
void cb_slot_remove(uint8_t* node, int16_t pos, uint16_t* offset, int16_t* length) {
  const int16_t count = cb_node_count(node);
  const int16_t esize = cb_esize(node);
  *offset = cb_ent_keyoff(node, pos);
  *length = cb_ent_keylen(node, pos);
  uint8_t* slot = cb_slot(node, pos);
  std::memmove(slot, slot + esize, static_cast<size_t>((count - pos - 1) * esize));
  std::memset(cb_slot(node, static_cast<int16_t>(count - 1)), 0, static_cast<size_t>(esize));
  cb_set_count(node, static_cast<int16_t>(count - 1));
}

// Runs after cb_slot_insert, so the count includes the new entry and entry pos + 1 is the one that
// stood at pos. With texts at 480 and 490 in a 512-byte block, a 5-byte key at pos 1 gets offset
// 485: bytes 480 to 489 move to 475, and entry 0 now points there.
void cb_text_insert(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos, uint16_t offset) {
  const int32_t len = e->keylen;
  const int32_t keystart = cb_node_keystart(node);
  const int32_t end = pos == cb_node_count(node) - 1
                          ? int32_t{h->index->control.blksize}
                          : int32_t{cb_ent_keyoff(node, static_cast<int16_t>(pos + 1))};
  if (len <= 0) return;
  // The earlier texts must move first, since the new text is written over the end of their old
  // place.
  std::memmove(node + keystart - len, node + keystart, static_cast<size_t>(end - keystart));
  std::memcpy(node + offset, e->key, static_cast<size_t>(len));
  cb_set_keystart(node, static_cast<uint16_t>(keystart - len));
  shift_keyoffs(node, pos, -len);
}

// Runs after cb_slot_remove, when entries 0 to pos - 1 are still the ones whose texts lie before
// the gap. Those texts slide up by length to close it. Must not be called while another entry uses
// the text.
void cb_text_remove(uint8_t* node, int16_t pos, uint16_t offset, int16_t length) {
  if (!cb_is_leaf(node) && cb_node_count(node) == -1) return;
  if (length <= 0) return;
  const int32_t keystart = cb_node_keystart(node);
  std::memmove(node + keystart + length, node + keystart, static_cast<size_t>(offset - keystart));
  std::memset(node + keystart, 0, static_cast<size_t>(length));
  cb_set_keystart(node, static_cast<uint16_t>(keystart + length));
  shift_keyoffs(node, pos, length);
}

int16_t cb_entry_place(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos,
                       int32_t newlow) {
  // The caller measured the room by sizes; in a damaged node without entries the key area may
  // not match them, so the block itself must show room for the slot and the text.
  uint16_t offset = 0;
  const bool shared = cb_findtext(h, e, node, pos, &offset) != 0;
  // Counts the slots including the new one; their end may touch the key area but not pass it.
  const int32_t slots_end = CB_HEADER_SIZE + (int32_t{cb_node_count(node)} + 1) * cb_esize(node);
  if (slots_end > int32_t{cb_node_keystart(node)} - (shared ? 0 : int32_t{e->keylen})) {
    return cb_fail(CB_ERR_CORRUPT, CBC_INSERT);
  }
  // Set only after the room check, so a refused insertion leaves the node unchanged.
  if (newlow != 0) cb_set_lowpath(node, newlow);
  if (shared) {
    cb_slot_insert(e, node, pos, offset);
  } else {
    // Entry pos is still the old one here, and the new text ends where its text begins. This must
    // be worked out before the slot insertion renumbers the entries.
    const int32_t end = pos == cb_node_count(node) ? int32_t{h->index->control.blksize}
                                                   : int32_t{cb_ent_keyoff(node, pos)};
    offset = static_cast<uint16_t>(end - e->keylen);
    cb_slot_insert(e, node, pos, offset);
    cb_text_insert(h, e, node, pos, offset);
  }
  return 1;
}

// In a branch, position -1 removes the low path: entry 0's child takes its place and entry 0's
// separator goes. With no entries left, the count becomes -1. A position outside the entries
// changes nothing.
void cb_entry_remove(uint8_t* node, int16_t pos) {
  if (!cb_is_leaf(node) && pos == -1) {
    const int16_t count = cb_node_count(node);
    if (count == 0) {
      cb_set_count(node, -1);
      return;
    }
    if (count < 0) return;
    cb_set_lowpath(node, cb_ent_child(node, 0));
    pos = 0;
  }
  if (cb_node_count(node) < 1 || pos < 0 || pos >= cb_node_count(node)) return;
  // Must be asked before the slot goes, as it compares the entry with its neighbours at their
  // present positions.
  const bool shared = cb_shared_text(node, pos) != 0;
  uint16_t offset = 0;
  int16_t length = 0;
  cb_slot_remove(node, pos, &offset, &length);
  if (!shared) cb_text_remove(node, pos, offset, length);
}

// Adds header, slots and key area. A count of -1 is taken as 0, so it does not subtract a slot.
int16_t cb_nodeused(cb_handle* h, const uint8_t* node) {
  const int32_t count = cb_node_count(node) < 0 ? 0 : cb_node_count(node);
  return static_cast<int16_t>(CB_HEADER_SIZE + count * cb_esize(node) +
                              (int32_t{h->index->control.blksize} - cb_node_keystart(node)));
}

int16_t cb_nodefree(cb_handle* h, const uint8_t* node) {
  return static_cast<int16_t>(h->index->control.blksize - cb_nodeused(h, node));
}

// The texts of a run of entries are contiguous, so their size is the distance from the first
// text's start to the last one's end, and a shared text counts once. Three keys of 4, 4 and 6
// bytes, the first two sharing, give 10 plus three slots. An empty range gives 0.
int16_t cb_span(const uint8_t* node, int16_t first, int16_t last) {
  if (first < 0) first = 0;
  if (last < first) return 0;
  const int32_t texts =
      int32_t{cb_ent_keyoff(node, last)} + cb_ent_keylen(node, last) - cb_ent_keyoff(node, first);
  return static_cast<int16_t>(texts + (last - first + 1) * int32_t{cb_esize(node)});
}

// Tells whether e would fit in a block that held only entries first to last of this node. The
// node's present free space does not matter.
int16_t cb_fits(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos, int16_t first,
                int16_t last) {
  if (first < 0) first = 0;
  int32_t need = cb_esize(node);
  bool text = true;
  // A neighbour saves e's text only if it lies within the range itself; an equal key just outside
  // would not be in the same block. pos may be last + 1, for an entry added at the end.
  if (last >= first && pos >= first && pos <= last + 1) {
    if (first < pos && cb_keyeq(h, e, node, static_cast<int16_t>(pos - 1))) text = false;
    if (last >= pos && cb_keyeq(h, e, node, pos)) text = false;
  }
  if (text) need += e->keylen;
  const int32_t room =
      int32_t{h->index->control.blksize} - cb_span(node, first, last) - CB_HEADER_SIZE;
  return room >= need ? 1 : 0;
}
