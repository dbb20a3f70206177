// Internal interface of the index library: records, globals, access to the fields of a node
// block (laid out in index/cbformat.h) and every internal routine. Only files under index/ (and
// the library's own tests) include this.
#pragma once

#include <cstdint>
#include <cstring>

#include "index/blockcache/lru.h"
#include "index/cbformat.h"
#include "index/cbtree.h"
#include "platform/endian.h"

// ---- Failure numbers: CB_ERR_... and CB_FN_... in index/cbtree.h, contexts below (texts of all
// three in cb_report.cc).

// The earlier spelling of CB_ERR_MEMORY, still used by cbcheck.cc and its test while they are
// rewritten; no other code uses it, and it goes with its last use.
constexpr int16_t CBE_MEMORY = CB_ERR_MEMORY;

enum : int16_t {
  CBC_NONE = 0,
  CBC_CREATE = 1,
  CBC_OPEN = 2,
  CBC_RELEASEALL = 3,
  CBC_ALLOCPOOL = 4,
  CBC_FREEPOOL = 5,
  CBC_ALLOCCONTROL = 6,
  CBC_READCONTROL = 7,
  CBC_WRITECONTROL = 8,
  CBC_MAKECONTROL = 9,
  CBC_VALIDATE = 10,
  CBC_ALLOCTREE = 11,
  CBC_FREETREE = 12,
  CBC_GETITEM = 13,
  CBC_LASTLEAF = 14,
  CBC_CURLEAF = 15,
  CBC_NEXTKEY = 16,
  CBC_PREVKEY = 17,
  CBC_CLOSEFILE = 18,
  CBC_CURKEY = 19,
  CBC_FINDLEAF = 20,
  CBC_INSERT = 21,
  CBC_FIRSTNODE = 22,
  CBC_GETBLOCK = 23,
  CBC_LOWPATH = 24,
  CBC_DELEMPTY = 25,
  CBC_DELUNUSED = 26,
  CBC_DELETE = 27,
  CBC_SHIFTRIGHT = 28,
  CBC_SHIFTLEFT = 29,
  CBC_SUBTREE = 30,
  CBC_LOWLEAF = 31,
  CBC_FIXRIGHT = 32,
  CBC_FIXLEFT = 33,
  CBC_MOVERIGHT = 34,
  CBC_MOVELEFT = 35,
  CBC_LOWKEYRIGHT = 36,
  CBC_LOWKEYLEFT = 37,
  CBC_NEWROOT = 38,
  CBC_RIGHTSIB = 39,
  CBC_LEFTSIB = 40,
  CBC_KEYCOUNT = 41,
  CBC_RESYNC = 42,
  CBC_SWAPKEY = 43,
  CBC_SAMEPARENT = 44,
  CBC_NODESPACE = 45,
  CBC_SWEEP = 46,
  CBC_JOIN = 47,
  CBC_RMROOT = 48,
  CBC_FLUSH = 49,
  CBC_MARK = 50,
};

// Sets cb_error and cb_context; returns -1 so that a failing step can `return cb_fail(...)`.
inline int16_t cb_fail(int16_t error, int16_t context) {
  cb_error = error;
  cb_context = context;
  return -1;
}

// ---- Records.

// Nodes checked by cb_getnode and not given back or made new since, by block number modulo its
// size, each as its block number plus 1 (0: none).
constexpr int32_t CB_CHECKED_MEMO = 1024;

// One per open file name, shared by every handle on it.
struct cb_index {
  // Block 0's record as the tree works on it: read at the open, written back at a flush.
  cb_control control;
  cb_index* next;
  int16_t refcount;
  cb_blockfile* blockfile;
  char* name;  // behind the record, in the same allocation
  // A change that failed part-way (cb_failed.cc): its error and context, kept for every later
  // change, flush and close of the file.
  bool failed;
  int16_t failed_error;
  int16_t failed_context;
  uint32_t changed_blocks;  // blocks given back changed or made new since the file was opened
  int32_t checked[CB_CHECKED_MEMO];
  // Nodes given back changed or made new, never wrapping: a cursor's path holds while this
  // count stands (cb_curpath.cc).
  uint64_t changes;
};

struct cb_handle {
  cb_handle* next;
  cb_index* index;
  cb_compare_fn compare;
  int16_t cur_state;  // 1 on an entry, CB_CURSOR_UNSET or CB_CURSOR_END
  int32_t cur_block;
  int16_t cur_entry;
  int16_t mark_state;
  int32_t mark_block;
  int16_t mark_entry;
  // The cursor's path (cb_curpath.cc): path_block[0] the root down to path_block[path_depth - 1]
  // the cursor's leaf, path_pos[i] the position of path_block[i] in path_block[i - 1]. Held only
  // while the file's changes count is path_stamp; path_depth 0: none held.
  int16_t path_depth;
  uint64_t path_stamp;
  int32_t path_block[CB_MAX_DEPTH];
  int16_t path_pos[CB_MAX_DEPTH];
};

// A key/item pair handed to the node operations.
struct cb_entry {
  const char* key;
  int16_t keylen;
  int32_t item;
  int16_t dups;
  int32_t child;
};

// ---- Library globals.
extern cb_pool* cb_pool_ptr;
extern int16_t cb_block_size;
extern int16_t cb_buffer_count;
extern cb_index* cb_indexes;
extern cb_handle* cb_handles;

// ---- Node fields.
inline int32_t cb_node_lowpath(const uint8_t* n) {
  return le_get32s(n + CB_NODE_LOWPATH);
}
inline int32_t cb_node_left(const uint8_t* n) {
  return le_get32s(n + CB_NODE_LEFT);
}
inline int32_t cb_node_right(const uint8_t* n) {
  return le_get32s(n + CB_NODE_RIGHT);
}
inline int16_t cb_node_count(const uint8_t* n) {
  return le_get16s(n + CB_NODE_COUNT);
}
inline uint16_t cb_node_keystart(const uint8_t* n) {
  return le_get16(n + CB_NODE_KEYSTART);
}
inline void cb_set_lowpath(uint8_t* n, int32_t v) {
  le_put32(n + CB_NODE_LOWPATH, static_cast<uint32_t>(v));
}
inline void cb_set_left(uint8_t* n, int32_t v) {
  le_put32(n + CB_NODE_LEFT, static_cast<uint32_t>(v));
}
inline void cb_set_right(uint8_t* n, int32_t v) {
  le_put32(n + CB_NODE_RIGHT, static_cast<uint32_t>(v));
}
inline void cb_set_count(uint8_t* n, int16_t v) {
  le_put16(n + CB_NODE_COUNT, static_cast<uint16_t>(v));
}
inline void cb_set_keystart(uint8_t* n, uint16_t v) {
  le_put16(n + CB_NODE_KEYSTART, v);
}

inline bool cb_is_leaf(const uint8_t* n) {
  return cb_node_lowpath(n) == CB_LEAF_LOWPATH;
}
inline bool cb_is_free(const uint8_t* n) {
  return cb_node_lowpath(n) == 0;
}
inline int16_t cb_esize(const uint8_t* n) {
  return cb_is_leaf(n) ? CB_LEAF_ENTRY : CB_BRANCH_ENTRY;
}

// Entry i of a node.
inline uint8_t* cb_slot(uint8_t* n, int16_t i) {
  return n + CB_HEADER_SIZE + i * cb_esize(n);
}
inline const uint8_t* cb_slot(const uint8_t* n, int16_t i) {
  return n + CB_HEADER_SIZE + i * cb_esize(n);
}
inline uint16_t cb_ent_keyoff(const uint8_t* n, int16_t i) {
  return le_get16(cb_slot(n, i) + CB_ENT_KEYOFF);
}
inline int16_t cb_ent_keylen(const uint8_t* n, int16_t i) {
  return le_get16s(cb_slot(n, i) + CB_ENT_KEYLEN);
}
inline int32_t cb_ent_item(const uint8_t* n, int16_t i) {
  return le_get32s(cb_slot(n, i) + CB_ENT_ITEM);
}
inline int32_t cb_ent_child(const uint8_t* n, int16_t i) {
  return le_get32s(cb_slot(n, i) + CB_ENT_CHILD);
}
inline const char* cb_ent_key(const uint8_t* n, int16_t i) {
  return reinterpret_cast<const char*>(n + cb_ent_keyoff(n, i));
}
inline void cb_set_keyoff(uint8_t* n, int16_t i, uint16_t v) {
  le_put16(cb_slot(n, i) + CB_ENT_KEYOFF, v);
}
inline void cb_set_keylen(uint8_t* n, int16_t i, int16_t v) {
  le_put16(cb_slot(n, i) + CB_ENT_KEYLEN, static_cast<uint16_t>(v));
}
inline void cb_set_item(uint8_t* n, int16_t i, int32_t v) {
  le_put32(cb_slot(n, i) + CB_ENT_ITEM, static_cast<uint32_t>(v));
}
inline void cb_set_child(uint8_t* n, int16_t i, int32_t v) {
  le_put32(cb_slot(n, i) + CB_ENT_CHILD, static_cast<uint32_t>(v));
}

// The child at position x of a branch: the low path for -1, else entry x's child.
inline int32_t cb_child_at(const uint8_t* n, int16_t x) {
  return x < 0 ? cb_node_lowpath(n) : cb_ent_child(n, x);
}

// A pair as an entry descriptor, from entry i of a node.
inline cb_entry cb_entry_of(const uint8_t* n, int16_t i, int16_t dups) {
  cb_entry e;
  e.key = cb_ent_key(n, i);
  e.keylen = cb_ent_keylen(n, i);
  e.item = cb_ent_item(n, i);
  e.dups = dups;
  e.child = cb_is_leaf(n) ? 0 : cb_ent_child(n, i);
  return e;
}

// Two entries of a node share one stored text: same offset and same length (an empty key has
// the offset of the entry after it without sharing its text).
inline bool cb_shares_text(const uint8_t* n, int16_t i, int16_t j) {
  return cb_ent_keyoff(n, i) == cb_ent_keyoff(n, j) && cb_ent_keylen(n, i) == cb_ent_keylen(n, j);
}

// Fill threshold of deletion, in 32-bit arithmetic.
inline int32_t cb_threshold(const cb_index* x) {
  return 3 * (int32_t{x->control.blksize} - CB_HEADER_SIZE) / 4;
}

// ---- Frame (library state, handles, index records, control record).
int16_t cb_handle_valid(cb_handle* h);
int16_t cb_index_valid(cb_index* x);
cb_index* cb_index_new(const char* name);
cb_index* cb_index_find(const char* name);
int16_t cb_index_free(cb_index* x);
int16_t cb_control_read(cb_index* x);
int16_t cb_control_write(cb_index* x);
cb_handle* cb_handle_new(cb_compare_fn compare, cb_index* x);
int16_t cb_handle_free(cb_handle* h);

// ---- A pinned block, given back by construction.
//
// Holds one block pinned from the cache (lru_get, lru_new, cb_getnode) and gives it back when it
// goes out of scope, unless it was put or released before: unchanged, or changed once change()
// marked it so. A step calls change() before the first byte of the block changes, so that a
// changed block goes back as changed whichever way the step ends, and the cache never drops it
// unwritten or takes it for the file's bytes. That give-back on the way out reports nothing: it
// ends a step that failed already, whose failure stands. A step that must report a failed
// release, or must give the block back before a later call, calls release or put itself; either
// leaves the guard empty whatever the cache answers, so that no block is handed to the cache
// twice. A pin moves, never copies: the routine that gets a block hands it on as a pin, and one
// that takes a block over takes the pin.
struct cb_pin {
  cb_blockfile* file = nullptr;
  uint8_t* data = nullptr;  // null: nothing held
  bool changed = false;     // goes back changed

  cb_pin() = default;
  cb_pin(cb_blockfile* f, uint8_t* d) : file(f), data(d) {}
  cb_pin(const cb_pin&) = delete;
  cb_pin& operator=(const cb_pin&) = delete;
  cb_pin(cb_pin&& o) noexcept : file(o.file), data(o.data), changed(o.changed) {
    o.data = nullptr;
    o.changed = false;
  }
  // Takes o's block over. The block this pin held goes back only after o was pinned: a step
  // whose cache calls must keep their order drops its block before it pins the next.
  cb_pin& operator=(cb_pin&& o) noexcept {
    if (this != &o) {
      drop();
      file = o.file;
      data = o.data;
      changed = o.changed;
      o.data = nullptr;
      o.changed = false;
    }
    return *this;
  }
  ~cb_pin() { drop(); }

  explicit operator bool() const { return data != nullptr; }
  // Marks the block changed, before any byte of it changes.
  void change() { changed = true; }
  // Gives the block back, changed or not, leaving the failure record as it is: the cache's
  // answer (1 also when nothing was held).
  int16_t drop() {
    int16_t r = 1;
    if (data != nullptr) r = changed ? lru_put(file, data, 0) : lru_release(file, data);
    data = nullptr;
    changed = false;
    return r;
  }
  // Gives the block back (a changed one as put does): 1, or -1 with error 9 in context.
  int16_t release(int16_t context) {
    if (changed) return put(0, context);
    uint8_t* d = data;
    data = nullptr;
    return lru_release(file, d) == 1 ? 1 : cb_fail(CB_ERR_RELEASE, context);
  }
  // Gives the block back changed (written through at once when writenow is set): 1, or -1 with
  // error 8 in context.
  int16_t put(int16_t writenow, int16_t context) {
    uint8_t* d = data;
    data = nullptr;
    changed = false;
    return lru_put(file, d, writenow) == 1 ? 1 : cb_fail(CB_ERR_PUT, context);
  }
  // The put that ends a step whose result is r: r, or -1 with error 8 in context when the put
  // fails after a step that did not (an earlier failure is the one reported). A step that failed
  // before it marked the block changed gives it back unchanged.
  int16_t put_after(int16_t r, int16_t context) {
    if (r == -1 && !changed) {
      drop();
      return r;
    }
    uint8_t* d = data;
    data = nullptr;
    changed = false;
    return lru_put(file, d, 0) != 1 && r != -1 ? cb_fail(CB_ERR_PUT, context) : r;
  }
};

// ---- Guarded block access for walks that follow block numbers read from the file.
// 1 when block lies in 1..lastblk.
int16_t cb_block_inrange(const cb_index* x, int32_t block);
// 1 when the header and entries of a node fit its block (count, keystart, keyoff + keylen).
// A free block passes only when allow_free is set.
int16_t cb_node_sane(const cb_index* x, const uint8_t* n, bool allow_free);
// lru_get of a node block, checked, as a pin: block out of range or an insane node gives error 20
// with the given context (the block is released again); a failed get gives error 6 with that
// context. The pin is empty on failure.
cb_pin cb_getnode(cb_handle* h, int32_t block, int16_t context, bool allow_free);
// Starts the memo of checked nodes for the index's newly opened block file, which tells
// cb_forget_checked (ctx: the index) of every block given back or made new; that also counts
// them in changed_blocks.
void cb_checked_start(cb_index* x);
void cb_forget_checked(void* ctx, int32_t block);
// Notes a node as checked again after a change of the library's own that keeps its layout sound
// (a pair taken out of a leaf that passed the check), so that its next get skips the check.
// The memo's slot of a block: it holds block + 1 while the block counts as checked.
inline int32_t& cb_checked_slot(cb_index* x, int32_t block) {
  return x->checked[static_cast<uint32_t>(block) % CB_CHECKED_MEMO];
}
inline void cb_keep_checked(cb_index* x, int32_t block) {
  cb_checked_slot(x, block) = block + 1;
}

// ---- The failed state of a file (cb_failed.cc).
// What a change is measured against: the control record and the count of changed blocks.
struct cb_change {
  uint32_t changed_blocks;
  cb_control control;
};
// -1 with the kept failure in the record when the file failed, else 1.
int16_t cb_refuse_failed(const cb_index* x);
cb_change cb_change_begin(const cb_index* x);
// The result r of a change begun at before: a failure after something changed marks the file
// failed. Returns r.
int16_t cb_change_end(cb_index* x, const cb_change& before, int16_t r);
// Marks the file failed with the failure now in the record (cb_error, cb_context).
void cb_mark_failed(cb_index* x);
// The start of cbflush and cbwriteahead: the failure record set for a flush, the handle's index,
// or null when the handle is not open or its file failed (the failure is then in the record).
cb_index* cb_enter_flush(cb_handle* handle);

// ---- Node block operations.
int16_t cb_paircmp(cb_handle* h, const char* a, int16_t lena, int32_t itema, const char* b,
                   int16_t lenb, int32_t itemb);
int16_t cb_bsearch(cb_handle* h, const char* key, int16_t len, int32_t item, const uint8_t* node,
                   int16_t* pos);
int16_t cb_search(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t* pos);
int16_t cb_keyeq(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t i);
int16_t cb_samekey(cb_handle* h, const uint8_t* a, int16_t i, const uint8_t* b, int16_t j);
int16_t cb_isdup(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos);
int16_t cb_findtext(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos,
                    uint16_t* offset);
int16_t cb_shared_text(const uint8_t* node, int16_t i);
void cb_slot_insert(const cb_entry* e, uint8_t* node, int16_t pos, uint16_t offset);
void cb_slot_remove(uint8_t* node, int16_t pos, uint16_t* offset, int16_t* length);
void cb_text_insert(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos, uint16_t offset);
void cb_text_remove(uint8_t* node, int16_t pos, uint16_t offset, int16_t length);
// Puts e in at pos, 0 to count, of a node, when the block shows room for its slot and text (else
// error 20 in context CBC_INSERT); a branch's low path becomes newlow with it unless that is 0.
int16_t cb_entry_place(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos, int32_t newlow);
void cb_entry_remove(uint8_t* node, int16_t pos);
int16_t cb_nodeused(cb_handle* h, const uint8_t* node);
int16_t cb_nodefree(cb_handle* h, const uint8_t* node);
int16_t cb_span(const uint8_t* node, int16_t first, int16_t last);
int16_t cb_fits(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t pos, int16_t first,
                int16_t last);

// ---- Cursor.
int16_t cb_firstkey(cb_handle* h);
// A step that stays in the leaf leaves the leaf pinned in *still, which must hold nothing (else
// it stays empty).
int16_t cb_nextkey(cb_handle* h, cb_pin* still);
int16_t cb_getitem(cb_handle* h, int32_t* item);
// Hands back entry e of a leaf as cbnextkey does: up to room bytes of its key into key (then a
// zero byte when shorter), its length into *keylen and its item into *item (either may be null).
// The caller has pinned a checked leaf and checked e against its count.
inline void cb_pair_copy(const uint8_t* leaf, int16_t e, char* key, int16_t room, int16_t* keylen,
                         int32_t* item) {
  const int16_t len = cb_ent_keylen(leaf, e);
  const int16_t n = len < room ? len : room;
  if (n > 0) std::memcpy(key, cb_ent_key(leaf, e), static_cast<size_t>(n));
  if (len < room) key[len] = 0;
  if (keylen != nullptr) *keylen = len;
  if (item != nullptr) *item = cb_ent_item(leaf, e);
}
// The pair under the cursor, read from its leaf as cbcurr reads it (error 16 or 20 in context
// when the cursor's entry or leaf is wrong), handed back as cb_pair_copy does: 1 or -1.
int16_t cb_cursor_pair(cb_handle* h, int16_t context, char* key, int16_t room, int16_t* keylen,
                       int32_t* item);

// ---- Cursors and marks of every handle, kept on their pairs when pairs move between entries or
// leaves.
// Calls fix(state, block, entry) on the cursor and then the mark of every handle on h's file.
template <typename F>
inline void cb_fix_positions(const cb_handle* h, F fix) {
  for (cb_handle* g = cb_handles; g != nullptr; g = g->next) {
    if (g->index != h->index) continue;
    fix(g->cur_state, g->cur_block, g->cur_entry);
    fix(g->mark_state, g->mark_block, g->mark_entry);
  }
}
// A run of pairs moved as one: every position in leaf from at entry first or later goes to leaf
// to (which may be from), delta entries on.
void cb_move_positions(const cb_handle* h, int32_t from, int16_t first, int32_t to, int16_t delta);

// ---- The cursor's path (cb_curpath.cc).
// Whether h holds the path to its cursor's leaf, taken since the file last changed.
bool cb_path_held(const cb_handle* h);
// Forgets h's path.
inline void cb_path_drop(cb_handle* h) {
  h->path_depth = 0;
}
// The cursor, which stood in leaf from (whose path h may hold), has moved on to from's right
// sibling: the path follows it there through the branches above, or is dropped. Never fails:
// the failure record is left as it was.
void cb_path_follow(cb_handle* h, int32_t from);
// Takes the path to the cursor's pair by the descent of cbdelete: 1, or -1 with that descent's
// failure record (a pair that its key does not lead to is not found: error 21).
int16_t cb_path_take(cb_handle* h);

// ---- Tree paths.
// The leaf at the end of the low path from block: 1, or -1 (error 20 for a path that ends in no
// leaf with a pair, or runs longer than the tree is deep).
int16_t cb_lowleaf(cb_handle* h, int32_t block, int32_t* leaf);
// The first pair under the low path from block lowpath, as the separator that names that low path
// in a branch (child lowpath, dups 1): pins its leaf in *leaf (which must hold nothing), and the
// pair's key points into that block, so the pair is valid while *leaf holds it. 1, or -1 (a failed
// get, or a block that is no leaf with a pair, in the given context).
int16_t cb_lowpair(cb_handle* h, int32_t lowpath, int16_t context, cb_pin* leaf, cb_entry* pair);
// cb_entry_place, and in front of a branch's low path (pos -1) the old low path first becomes
// entry 0 under its own separator.
int16_t cb_entry_insert(cb_handle* h, const cb_entry* e, uint8_t* node, int16_t pos);
int32_t cb_subtree(cb_handle* h, const cb_entry* e, int32_t block, int16_t* pos);
// cb_subtree on a branch the caller has pinned with cb_getnode; gives it back.
int32_t cb_subtree_in(cb_handle* h, const cb_entry* e, cb_pin* branch, int16_t* pos);
int16_t cb_lowcompare(cb_handle* h, const cb_entry* e, const uint8_t* branch, int16_t* cmp);
int16_t cb_lowpath(cb_handle* h, int32_t block, int32_t* out);
int16_t cb_rightsib(cb_handle* h, int32_t block, int32_t* out);
int16_t cb_leftsib(cb_handle* h, int32_t block, int32_t* out);
int16_t cb_keycount(cb_handle* h, int32_t block, int16_t* out);
int16_t cb_fixright(cb_handle* h, int32_t block, int32_t value);
int16_t cb_fixleft(cb_handle* h, int32_t block, int32_t value);
void cb_initbranch(uint8_t* node, int32_t lowpath, int32_t left, int32_t right, uint16_t keystart);
void cb_initleaf(uint8_t* node, int32_t left, int32_t right, uint16_t keystart);

// ---- Deletion. The steps return a code below, or -1 for failure.
enum : int16_t {
  CB_DEL_DONE = 1,   // done: no node under this parent was freed
  CB_DEL_FREED = 3,  // a node under this parent was freed: the parent must sweep
};
int16_t cb_deltree(cb_handle* h, const cb_entry* e);
int16_t cb_delbranch(cb_handle* h, const cb_entry* e, int32_t block, int32_t parent, int16_t ppos);
int16_t cb_delleaf(cb_handle* h, const cb_entry* e, int32_t block, int32_t parent, int16_t ppos);
// cb_delleaf of the pair at pos of the leaf that the caller has pinned with cb_getnode (and
// found to be a leaf with an entry at pos); gives the leaf back.
int16_t cb_delleaf_at(cb_handle* h, cb_pin* pin, int32_t block, int16_t pos, int32_t parent,
                      int16_t ppos);
// cb_delleaf_at up to the leaf's give-back: the leaf stays pinned (changed when the step got so
// far) for the caller to read and then give back with put_after.
int16_t cb_delleaf_in(cb_handle* h, cb_pin* pin, int32_t block, int16_t pos, int32_t parent,
                      int16_t ppos);
// The number of branch levels a descent from the root may pass.
int32_t cb_branch_levels(const cb_index* x);
void cb_dropentry(cb_handle* h, int32_t block, uint8_t* leaf, int16_t pos);
int16_t cb_sweep(cb_handle* h, int32_t block, int16_t pos, int32_t parent, int16_t ppos);
int16_t cb_freenode(cb_handle* h, int32_t block, uint8_t* node);
int16_t cb_rmroot(cb_handle* h);

// ---- Underflow repair.
int16_t cb_balance(cb_handle* h, int32_t parent, int16_t b);
int16_t cb_tryjoin(cb_handle* h, int32_t a, int32_t b);
int32_t cb_joinsize(cb_handle* h, int32_t a, int32_t b);
// A node the caller of a repair holds pinned (the leaf a delete works in), read in place of its
// block instead of being got again.
struct cb_held {
  int32_t block;
  const uint8_t* data;
};
// The same steps with held (which may be null) standing for its block.
int16_t cb_balance_held(cb_handle* h, int32_t parent, int16_t b, const cb_held* held);
int16_t cb_tryjoin_held(cb_handle* h, int32_t a, int32_t b, const cb_held* held);
int32_t cb_joinsize_held(cb_handle* h, int32_t a, int32_t b, const cb_held* held);
int16_t cb_join(cb_handle* h, int32_t q);
int16_t cb_moveleft(cb_handle* h, int32_t q);
int16_t cb_lowkeyleft(cb_handle* h, uint8_t* d, uint8_t* q);

// ---- Insertion. The steps return a code below, or -1 for failure.
enum : int16_t {
  CB_INS_PLACED = 1,          // the entry is in its node (from a shift: nothing was shifted)
  CB_INS_SPLIT = 2,           // the node split: its new right sibling has no separator yet
  CB_INS_SHIFTED = 4,         // entries went to a sibling, whose separator was removed
  CB_INS_SHIFTED_PLACED = 5,  // as CB_INS_SHIFTED, the entry placed while shifting
};
// A result that leaves the level above short of a separator, so that it must re-synchronise.
inline bool cb_lacks_sep(int16_t r) {
  return r == CB_INS_SPLIT || r == CB_INS_SHIFTED || r == CB_INS_SHIFTED_PLACED;
}
int16_t cb_keyfits(int16_t keylen);
int16_t cb_firstnode(cb_handle* h, const cb_entry* e);
int16_t cb_instree(cb_handle* h, const cb_entry* e);
int16_t cb_inslevel(cb_handle* h, const cb_entry* e, int32_t b, int32_t parent, int16_t ppos);
int16_t cb_insnode(cb_handle* h, const cb_entry* e, int32_t b, int32_t parent, int16_t ppos);
int16_t cb_addentry(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p);
int16_t cb_nofit(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p);
// A block for a new node, pinned unchanged: the free list's head, or a new block past lastblk
// (written out as zeros at once). Sets the context CBC_GETBLOCK; empty on failure.
cb_pin cb_getblock(cb_handle* h, int32_t* block);

// ---- Overflow repair.
int16_t cb_overflow(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                    int32_t parent, int16_t ppos);
int16_t cb_shiftright(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                      int32_t parent, int16_t ppos);
int16_t cb_shiftleft(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                     int32_t parent, int16_t ppos);
int16_t cb_split(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                 int32_t parent, int16_t ppos);
int16_t cb_splithigh(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                     int32_t parent, int16_t ppos);
int16_t cb_splitlow(cb_handle* h, const cb_entry* e, int32_t b, uint8_t* node, int16_t p,
                    int32_t parent, int16_t ppos);
int16_t cb_costhigh(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p, int16_t n);
int16_t cb_costlow(cb_handle* h, const cb_entry* e, const uint8_t* node, int16_t p, int16_t n);
int16_t cb_newsib(cb_handle* h, int32_t b, uint8_t* node);
int16_t cb_moveright(cb_handle* h, int32_t b, int16_t k);

// ---- Parent re-synchronisation and root growth.
int16_t cb_resync(cb_handle* h, int32_t b, int16_t d, int32_t parent, int16_t ppos);
int16_t cb_addsep(cb_handle* h, int32_t b, uint8_t* n, int32_t c, int32_t parent, int16_t ppos,
                  int16_t* p);
int16_t cb_growroot(cb_handle* h);
int16_t cb_newroot(cb_handle* h);
