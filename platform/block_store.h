// The block store under the index files: the platform layer's own cache of index blocks.
// Internal to the platform layer; platform.cc is its only user.
//
// It keeps up to PLAT_SLOTS blocks of up to PLAT_SLOT_BYTES, the bytes last read or written at a
// block's offset. Reads that miss read ahead when they follow on from the previous miss. Files
// opened under plat_hold_writes hold their writes of whole blocks here; those reach the file
// later, in runs of neighbouring blocks: when their slot is wanted for another block, at a
// commit, at the close, or when a transfer that is not a whole block touches them. A held write
// that cannot be made then is kept and tried again, and the next commit or close of the file
// fails, so no change is lost unreported. Other files write through.
//
// Like any cache above the kernel it does not see a file changed by other programs while the file
// is open here. Files open more than once keep nothing, since a write through one handle would
// not reach what is kept for another.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/platform.h"

// The hook's verdict on an operation (platform.cc).
plat_verdict plat_ask(plat_op op);

// Handles that the store may serve: below this, and opened through plat_open.
constexpr int PLAT_TRACKED = 256;

// A handle was just opened on an index file: forget whatever an earlier file of that number left
// and, when the same file is already open under another handle, stop keeping blocks for both
// (the other's held writes are made first).
void plat_store_opened(int fd);

// The handle is about to be closed: its held writes are made and its blocks forgotten. 1, or -1
// when some change could not be written.
int16_t plat_store_closing(int fd);

// Makes every held write of fd: 1, or -1 when some change could not be written (now or earlier).
int16_t plat_store_flush(int fd);

// A read or write of n bytes at offset at of fd. whole is false for a transfer that the hook has
// shortened, which the store neither answers nor keeps. Bytes moved, or -1.
int32_t plat_store_read(int fd, off_t at, void* buf, int32_t n, bool whole);
int32_t plat_store_write(int fd, off_t at, const void* buf, int32_t n, bool whole);
