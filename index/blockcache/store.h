// The block store: the pool's second tier, under the block cache's reads and writes. Internal to
// the block cache.
//
// It keeps up to lru_store_blocks() blocks of up to 512 bytes, the bytes last read or written at a
// block's offset, for the files the block cache opened. Each open file has its own record here
// (lru_store_file, inside its cb_blockfile): what is kept is the record's, never the handle
// number's, so a number that comes back for another file finds nothing of the last one. Reads
// that miss read ahead when they follow on from the previous miss. Files opened to hold their
// writes hold their writes of whole blocks here; those reach the file later, in runs of
// neighbouring blocks: when their slot is wanted for another block, at a commit, at the close, or
// when a transfer that is not a whole block touches them. A held write that cannot be made then
// is kept and tried again, and the next commit or close of the file fails, so no change is lost
// unreported. Other files write through.
//
// Like any cache above the system it does not see a file changed by other programs while the
// file is open here. Files open more than once keep nothing, since a write through one handle
// would not reach what is kept for another. A block answered from here asks the platform's hook
// as a read or write would (plat_ask), so that tests fail it as if it had reached the file.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Blocks the store keeps unless told otherwise: 2 MB of 512-byte blocks, in static storage.
constexpr int32_t LRU_STORE_DEFAULT = 4096;
// The largest block kept.
constexpr int32_t LRU_STORE_BYTES = 512;

// One open file as the store sees it.
struct lru_store_file {
  lru_store_file* next;  // next file served, newest first
  int16_t fd;            // its handle
  bool hold;             // whole-block writes are held
  bool lost;             // a held write was given up unwritten: commit and close fail
  int32_t unit;          // its block size; 0: nothing is kept for the file
  int8_t shift;          // log2 of the unit, or -1 when it is no power of two
  uint32_t base;         // the slot of the file's block 0, before the modulo
  int64_t next_miss;     // where the last read from the file ended
  plat_file_id id;       // the file, to find it open twice
};

// A slot of the table.
struct lru_store_slot {
  lru_store_file* owner;  // the file whose block this is; null when empty
  int64_t offset;
  bool dirty;  // holds a write the file does not have yet
};
typedef uint8_t lru_store_bytes[LRU_STORE_BYTES];

// The store's whole state (defined in index/cb_globals.cc): the table in use, the files served
// and the static table. The bytes lie apart from the slots, so that a scan of the slots stays
// small; the static table's pages are touched only when used.
struct lru_store_table {
  lru_store_slot slots[LRU_STORE_DEFAULT];
  lru_store_bytes bytes[LRU_STORE_DEFAULT];
};
struct lru_store_state {
  lru_store_slot* slots;   // the static table's, or one of lru_store_size
  lru_store_bytes* bytes;  // the same
  int32_t count;           // slots, a power of two
  lru_store_file* files;   // files served, newest first
  uint32_t opened;         // files opened so far: spreads each file's blocks over the table
};
extern lru_store_state lru_store;
extern lru_store_table lru_store_fixed;

// Makes the store keep up to blocks blocks, rounded down to a power of two (at most 2^22), in a
// table allocated through plat_alloc; 0 or less returns to the default and frees that table.
// Only while no file is open here, since it forgets all it keeps. 1; -1 when a file is open or
// memory runs out, and the store keeps the size it had.
int16_t lru_store_size(int32_t blocks);
int32_t lru_store_blocks();

// Starts serving f, just opened on handle fd, a file of blocks of unit bytes (too large a unit
// keeps nothing). When the same file is already open under another record, neither keeps blocks
// any longer (the other's held writes are made first). With hold, the file's block writes are
// held.
void lru_store_opened(lru_store_file* f, int16_t fd, int16_t unit, bool hold);

// f's handle is about to be closed: its held writes are made, its blocks forgotten and the record
// is served no longer. 1, or -1 when some change could not be written.
int16_t lru_store_closing(lru_store_file* f);

// Makes every held write of f: 1, or -1 when some change could not be written (now or earlier).
int16_t lru_store_flush(lru_store_file* f);

// A read or write of n bytes at offset at of f's file. Bytes moved, or -1.
int32_t lru_store_read(lru_store_file* f, int64_t at, void* buf, int32_t n);
int32_t lru_store_write(lru_store_file* f, int64_t at, const void* buf, int32_t n);
