// The block store: the pool's second tier, under lru_readblk and lru_writeblk. Internal to the
// block cache.
//
// It keeps up to lru_store_blocks() blocks of up to 512 bytes, the bytes last read or written at a
// block's offset, for the files the block cache opened. Reads that miss read ahead when
// they follow on from the previous miss. Files opened to hold their writes hold their writes of
// whole blocks here; those reach the file later, in runs of neighbouring blocks: when their slot
// is wanted for another block, at a commit, at the close, or when a transfer that is not a whole
// block touches them. A held write that cannot be made then is kept and tried again, and the
// next commit or close of the file fails, so no change is lost unreported. Other files write
// through.
//
// Like any cache above the system it does not see a file changed by other programs while the
// file is open here. Files open more than once keep nothing, since a write through one handle
// would not reach what is kept for another. A block answered from here asks the platform's hook
// as a read or write would (plat_ask), so that tests fail it as if it had reached the file.
#pragma once

#include <cstdint>

// Handles that the store may serve: below this.
constexpr int16_t LRU_STORE_HANDLES = 256;

// Blocks the store keeps unless told otherwise: 2 MB of 512-byte blocks, in static storage.
constexpr int32_t LRU_STORE_DEFAULT = 4096;

// Makes the store keep up to blocks blocks, rounded down to a power of two (at most 2^22), in a
// table allocated through plat_alloc; 0 or less returns to the default and frees that table.
// Only while no file is open here, since it forgets all it keeps. 1; -1 when a file is open or
// memory runs out, and the store keeps the size it had.
int16_t lru_store_size(int32_t blocks);
int32_t lru_store_blocks();

// A handle was just opened on a file of blocks of unit bytes (too large a unit keeps nothing):
// whatever an earlier file of that number left is forgotten and, when the same file is already
// open under another handle, neither keeps blocks any longer (the other's held writes are made
// first). With hold, the file's block writes are held.
void lru_store_opened(int16_t fd, int16_t unit, bool hold);

// The handle is about to be closed: its held writes are made and its blocks forgotten. 1, or -1
// when some change could not be written.
int16_t lru_store_closing(int16_t fd);

// Makes every held write of fd: 1, or -1 when some change could not be written (now or earlier).
int16_t lru_store_flush(int16_t fd);

// A read or write of n bytes at offset at of fd, through the store for a handle it serves,
// straight to the file otherwise. Bytes moved, or -1.
int32_t lru_store_read(int16_t fd, int64_t at, void* buf, int32_t n);
int32_t lru_store_write(int16_t fd, int64_t at, const void* buf, int32_t n);
