// The buffered block file: an index file as an array of fixed-size blocks, cached in a pool of
// buffers with least-recently-used replacement. Internal to the index library.
#pragma once

#include <cstdint>

#include "index/blockcache/store.h"

struct cb_buffer;
struct cb_blockfile;

struct cb_pool {
  cb_pool* next;    // next live pool
  cb_buffer* lru;   // least recently used end; null while the pool has no buffers
  cb_buffer* mru;   // most recently used end
  int16_t bufsize;  // bytes in every buffer's data area
  int16_t pinned;   // buffers pinned now (pins other than 0)
  int16_t peak;     // the most buffers pinned at once since the pool was made or lru_resetpeak
};

struct cb_buffer {
  cb_buffer* newer;    // towards mru; null at the mru end
  cb_buffer* older;    // towards lru; null at the lru end
  int16_t pins;        // gets and news not yet matched by a put or release
  int16_t fd;          // handle of the file whose block this is; -1 free, LRU_DETACHED see below
  cb_blockfile* file;  // that file; null while free or detached
  int32_t block;       // block held; -1 when free
  int16_t size;        // that file's block size
  int16_t dirty;       // 1: changed since read or last written
  uint8_t* data;       // bufsize bytes, directly behind the header
};

// fd of a pinned buffer whose file was closed under it: it matches no file and is never written.
constexpr int16_t LRU_DETACHED = -2;

// Told of a block of the file given back with lru_put or made new with lru_new, which is how
// changed bytes come back (lru_watch).
typedef void (*lru_changed_fn)(void* ctx, int32_t block);

struct cb_blockfile {
  cb_blockfile* next;      // next open block file
  int16_t fd;              // handle
  cb_pool* pool;           // the pool whose buffers this file uses
  int16_t blksize;         // the file's block size, as its opener read it from the file
  bool writable;           // opened for writing; a read-only file is never written
  lru_changed_fn changed;  // null: nobody is told
  void* changed_ctx;
  lru_store_file store;  // what the block store keeps of this file
};

// Defined with the library's other globals in index/cb_globals.cc.
extern cb_pool* lru_pools;
extern cb_blockfile* lru_files;
extern int16_t lru_error;

// What the last call left in lru_error: LRU_E_NONE after one that went well.
enum : int16_t {
  LRU_E_NONE = 0,
  LRU_E_NO_POOL = 1,    // the pool is not a live one
  LRU_E_MEMORY = 2,     // out of memory
  LRU_E_NO_BUFFER = 3,  // no buffer can take the block: every one is pinned (or failed to write)
  LRU_E_IO = 4,         // a read, write or sync of the file failed
  // 5 is not used.
  LRU_E_PINNED = 6,    // the file was closed with blocks of it still pinned
  LRU_E_BLKSIZE = 7,   // the file's block size is below the smallest or above the pool's
  LRU_E_NO_FILE = 8,   // the block file is not an open one
  LRU_E_UNPINNED = 9,  // a release of a buffer that no get or new holds: the caller's bug
};

cb_pool* lru_init(int16_t bufsize, int16_t count);
int16_t lru_term(cb_pool* pool);
int16_t lru_addbufs(cb_pool* pool, int16_t count);
int16_t lru_rmbufs(cb_pool* pool, int16_t count);
// Opens the file at path (never making it) as blocks of blksize bytes, the size its caller read
// from the file (the index library from the control record; the cache reads no byte of it to
// learn it). A size above the pool's buffer size or below the smallest usable block is refused
// with LRU_E_BLKSIZE.
cb_blockfile* lru_open(const char* path, cb_pool* pool, int16_t blksize);
// The same on a handle already open; the file owns it from here on (closed on failure too). With
// hold_writes its block writes are held below the pool (store.h) and made later, at the latest
// at the flush or close, which fail when one cannot be made; reads see them at once. For a
// scratch copy that is used only once closed whole: it saves most writes.
cb_blockfile* lru_open_fd(int16_t fd, cb_pool* pool, int16_t blksize, bool hold_writes);
int16_t lru_close(cb_blockfile* file);
// lru_close without writing anything of the file the pool holds: its changed blocks are
// dropped. For a file whose changes must not reach the disk.
int16_t lru_abandon(cb_blockfile* file);
uint8_t* lru_get(cb_blockfile* file, int32_t block);
uint8_t* lru_new(cb_blockfile* file, int32_t block);
int16_t lru_put(cb_blockfile* file, uint8_t* data, int16_t writenow);
// Gives back a pin without changing the block. A buffer that holds no pin is refused with
// LRU_E_UNPINNED and left as it stands: a release too many is the caller's bug, reported rather
// than counted.
int16_t lru_release(cb_blockfile* file, uint8_t* data);
int16_t lru_flush(cb_blockfile* file);
// lru_flush without the sync: the file's changed blocks, those of the pool and those the store
// holds, are written to the file, and the system is asked to start putting them on the disk, so
// that a flush soon after mostly waits. Buffers stay where they are, clean. 1, or -1 with
// LRU_E_IO when a write or the start failed (what could not be written stays changed).
int16_t lru_writeahead(cb_blockfile* file);
// A block of the file open on handle fd, through what the store keeps of it (straight to the
// file for a handle no block file has).
int16_t lru_readblk(int16_t fd, int32_t block, int16_t size, void* buffer);
int16_t lru_writeblk(int16_t fd, int32_t block, int16_t size, const void* buffer);

// The policy, exposed for tests.
cb_buffer* lru_find(cb_pool* pool, int16_t fd, int32_t block);
cb_buffer* lru_victim(cb_pool* pool);
void lru_touch(cb_pool* pool, cb_buffer* b);
int16_t lru_commit(cb_blockfile* file);

// Tells changed (with ctx) of every block of the file given back or made new from now on.
void lru_watch(cb_blockfile* file, lru_changed_fn changed, void* ctx);

// Measurement: forget the peak of pinned buffers (it restarts from those pinned now).
void lru_resetpeak(cb_pool* pool);
