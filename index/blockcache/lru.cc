// The buffered block file: fixed-size blocks of index files, cached in a pool of buffers.
//
// A buffer is in one of these states, and independently pinned (pins > 0) or unpinned:
//   free      fd -1, block -1, dirty 0: ready to take a block
//   clean     holds block `block` of file `fd`, as on disk
//   dirty     holds a block changed since it was read or last written
//   detached  fd LRU_DETACHED, block -1, dirty 0: pinned when its file was closed under it
//
//   free --get (read) / new (zeros)--> clean, pinned       clean/dirty --get--> pinned once more
//   pinned --put writenow 0--> dirty   --put writenow 1, written--> clean   --release--> as it was
//   unpinned --release--> refused, unchanged (a release too many is the caller's bug)
//   dirty --flush of its file, victim write-back, term--> clean
//   unpinned --victim (dirty ones written first)--> free
//   unpinned, of a file being closed --> free      pinned, of a file being closed --> detached
//   detached --last put or release--> free         any --rmbufs as victim, term--> gone
//
// Buffers stand in one recency order from `lru` to `mru`. Lookup walks from the mru end, the
// victim search from the lru end; only get, new, put and release move a buffer (to the mru end).
#include "index/blockcache/lru.h"

#include <cstring>

#include "index/blockcache/store.h"
#include "platform/platform.h"

namespace {

// The smallest usable block: it must hold the control record of block 0.
constexpr int16_t LRU_MINBLOCK = 26;

template <typename T>
void lru_push(T** head, T* rec) {
  rec->next = *head;
  *head = rec;
}

template <typename T>
bool lru_listed(T* head, const T* rec) {
  for (T* p = head; p; p = p->next)
    if (p == rec) return true;
  return false;
}

// 1 when rec was in the list and is unlinked (its link cleared), 0 when it was not there.
template <typename T>
int16_t lru_unlink(T** head, T* rec) {
  for (T** p = head; *p; p = &(*p)->next) {
    if (*p == rec) {
      *p = rec->next;
      rec->next = nullptr;
      return 1;
    }
  }
  return 0;
}

cb_buffer* lru_header(uint8_t* data) {
  return reinterpret_cast<cb_buffer*>(data) - 1;
}

// Tells the file's watcher that a block may have changed.
void lru_changed(const cb_blockfile* file, int32_t block) {
  if (file->changed != nullptr) file->changed(file->changed_ctx, block);
}

// The file and pool checks every file operation starts with: LRU_E_NO_FILE and LRU_E_NO_POOL.
[[gnu::noinline]] bool lru_checkfile_listed(const cb_blockfile* file) {
  if (!lru_listed(lru_files, file)) {
    lru_error = LRU_E_NO_FILE;
    return false;
  }
  if (!lru_listed(lru_pools, file->pool)) {
    lru_error = LRU_E_NO_POOL;
    return false;
  }
  return true;
}

// The usual case, one file in one pool, without walking the lists.
inline bool lru_checkfile(const cb_blockfile* file) {
  if (file != nullptr && file == lru_files && file->pool == lru_pools && file->pool != nullptr)
    return true;
  return lru_checkfile_listed(file);
}

void lru_makefree(cb_buffer* b) {
  b->fd = -1;
  b->file = nullptr;
  b->block = -1;
  b->dirty = 0;
}

// Adds one pin, counting the buffer among the pinned ones on its first.
void lru_pin(cb_pool* pool, cb_buffer* b) {
  if (b->pins == 0) {
    pool->pinned = static_cast<int16_t>(pool->pinned + 1);
    if (pool->pinned > pool->peak) pool->peak = pool->pinned;
  }
  b->pins = static_cast<int16_t>(b->pins + 1);
}

// Drops one pin (never below 0); a detached buffer whose last pin goes becomes free.
void lru_unpin(cb_pool* pool, cb_buffer* b) {
  if (b->pins <= 0) {
    b->pins = 0;
    return;
  }
  b->pins = static_cast<int16_t>(b->pins - 1);
  if (b->pins != 0) return;
  pool->pinned = static_cast<int16_t>(pool->pinned - 1);
  if (b->fd == LRU_DETACHED) lru_makefree(b);
}

// Takes b out of the recency order, keeping both ends right.
void lru_unlink_order(cb_pool* pool, cb_buffer* b) {
  if (b->older)
    b->older->newer = b->newer;
  else
    pool->lru = b->newer;
  if (b->newer)
    b->newer->older = b->older;
  else
    pool->mru = b->older;
  b->newer = nullptr;
  b->older = nullptr;
}

// The byte offset of a block, or -1 when the block or size is negative or the offset passes
// what a 32-bit file position can reach.
int32_t lru_offset(int32_t block, int16_t size) {
  if (block < 0 || size < 0) return -1;
  int64_t offset = static_cast<int64_t>(block) * static_cast<int64_t>(size);
  if (offset > INT32_MAX) return -1;
  return static_cast<int32_t>(offset);
}

// Reads or writes a block of an open file through what the store keeps of it.
int16_t lru_file_read(cb_blockfile* file, int32_t block, int16_t size, void* buffer) {
  const int32_t offset = lru_offset(block, size);
  if (offset < 0) return -1;
  return lru_store_read(&file->store, offset, buffer, size) == size ? 1 : -1;
}

int16_t lru_file_write(cb_blockfile* file, int32_t block, int16_t size, const void* buffer) {
  const int32_t offset = lru_offset(block, size);
  if (offset < 0) return -1;
  return lru_store_write(&file->store, offset, buffer, size) == size ? 1 : -1;
}

// Writes a buffer back to its own file with its own size.
int16_t lru_writeback(cb_buffer* b) {
  if (b->fd < 0 || b->file == nullptr) return -1;
  return lru_file_write(b->file, b->block, b->size, b->data);
}

cb_blockfile* lru_file_of(int16_t fd) {
  for (cb_blockfile* f = lru_files; f; f = f->next)
    if (f->fd == fd) return f;
  return nullptr;
}

}  // namespace

cb_buffer* lru_find(cb_pool* pool, int16_t fd, int32_t block) {
  if (fd < 0) return nullptr;
  for (cb_buffer* b = pool->mru; b; b = b->older)
    if (b->fd == fd && b->block == block) return b;
  return nullptr;
}

cb_buffer* lru_victim(cb_pool* pool) {
  lru_error = LRU_E_NONE;
  for (cb_buffer* b = pool->lru; b; b = b->newer) {
    if (b->pins != 0) continue;
    if (b->dirty != 0) {
      if (lru_writeback(b) != 1) {
        lru_error = LRU_E_IO;
        continue;
      }
    }
    lru_makefree(b);
    return b;
  }
  lru_error = LRU_E_NO_BUFFER;
  return nullptr;
}

void lru_touch(cb_pool* pool, cb_buffer* b) {
  if (pool->mru == b) return;
  lru_unlink_order(pool, b);
  b->older = pool->mru;
  if (pool->mru)
    pool->mru->newer = b;
  else
    pool->lru = b;
  pool->mru = b;
}

// Held writes are made first, so that the sync covers every write made before the call.
int16_t lru_commit(cb_blockfile* file) {
  const int16_t written = lru_store_flush(&file->store);
  return plat_commit(file->fd) == 1 && written == 1 ? 1 : -1;
}

void lru_resetpeak(cb_pool* pool) {
  pool->peak = pool->pinned;
}

int16_t lru_readblk(int16_t fd, int32_t block, int16_t size, void* buffer) {
  if (cb_blockfile* file = lru_file_of(fd)) return lru_file_read(file, block, size, buffer);
  const int32_t offset = lru_offset(block, size);
  if (offset < 0) return -1;
  return plat_pread(fd, buffer, size, offset) == size ? 1 : -1;
}

int16_t lru_writeblk(int16_t fd, int32_t block, int16_t size, const void* buffer) {
  if (cb_blockfile* file = lru_file_of(fd)) return lru_file_write(file, block, size, buffer);
  const int32_t offset = lru_offset(block, size);
  if (offset < 0) return -1;
  return plat_pwrite(fd, buffer, size, offset) == size ? 1 : -1;
}

cb_pool* lru_init(int16_t bufsize, int16_t count) {
  lru_error = LRU_E_NONE;
  auto* pool = static_cast<cb_pool*>(plat_alloc(sizeof(cb_pool)));
  if (!pool) {
    lru_error = LRU_E_MEMORY;
    return nullptr;
  }
  pool->next = nullptr;
  pool->lru = nullptr;
  pool->mru = nullptr;
  pool->bufsize = bufsize;
  pool->pinned = 0;
  pool->peak = 0;
  lru_push(&lru_pools, pool);
  int16_t n = lru_addbufs(pool, count);
  if (n == count) return pool;
  lru_rmbufs(pool, n);
  lru_unlink(&lru_pools, pool);
  plat_free(pool);
  lru_error = LRU_E_MEMORY;
  return nullptr;
}

int16_t lru_term(cb_pool* pool) {
  if (!lru_listed(lru_pools, pool)) {
    lru_error = LRU_E_NO_POOL;
    return -1;
  }
  lru_error = LRU_E_NONE;
  cb_buffer* b = pool->lru;
  while (b) {
    cb_buffer* next = b->newer;
    if (b->dirty != 0 && lru_writeback(b) != 1) lru_error = LRU_E_IO;
    plat_free(b);
    b = next;
  }
  lru_unlink(&lru_pools, pool);
  plat_free(pool);
  return lru_error == LRU_E_NONE ? 1 : -1;
}

int16_t lru_addbufs(cb_pool* pool, int16_t count) {
  if (!lru_listed(lru_pools, pool)) {
    lru_error = LRU_E_NO_POOL;
    return 0;
  }
  lru_error = LRU_E_NONE;
  int16_t added = 0;
  while (added < count) {
    cb_buffer* b = nullptr;
    if (pool->bufsize >= 0)
      b = static_cast<cb_buffer*>(
          plat_alloc(sizeof(cb_buffer) + static_cast<size_t>(pool->bufsize)));
    if (!b) {
      lru_error = LRU_E_MEMORY;
      break;
    }
    b->pins = 0;
    b->fd = -1;
    b->file = nullptr;
    b->block = -1;
    b->size = 0;
    b->dirty = 0;
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    std::memset(b->data, 0, static_cast<size_t>(pool->bufsize));
    b->older = nullptr;
    b->newer = pool->lru;
    if (pool->lru)
      pool->lru->older = b;
    else
      pool->mru = b;
    pool->lru = b;
    added = static_cast<int16_t>(added + 1);
  }
  return added;
}

int16_t lru_rmbufs(cb_pool* pool, int16_t count) {
  if (!lru_listed(lru_pools, pool)) {
    lru_error = LRU_E_NO_POOL;
    return 0;
  }
  int16_t removed = 0;
  while (removed < count) {
    cb_buffer* b = lru_victim(pool);
    if (!b) break;
    lru_unlink_order(pool, b);
    plat_free(b);
    removed = static_cast<int16_t>(removed + 1);
  }
  lru_error = LRU_E_NONE;
  return removed;
}

namespace {

// Fills a new block file on an open handle; frees it and closes the handle when the pool cannot
// hold its blocks.
cb_blockfile* lru_attach(cb_blockfile* file, int16_t fd, cb_pool* pool, int16_t blksize,
                         bool hold_writes) {
  file->next = nullptr;
  file->fd = fd;
  file->writable = plat_writable(fd);
  file->pool = pool;
  file->changed = nullptr;
  file->changed_ctx = nullptr;
  if (blksize > pool->bufsize || blksize < LRU_MINBLOCK) {
    plat_close(file->fd);
    plat_free(file);
    lru_error = LRU_E_BLKSIZE;
    return nullptr;
  }
  file->blksize = blksize;
  lru_store_opened(&file->store, fd, blksize, hold_writes);
  lru_push(&lru_files, file);
  lru_error = LRU_E_NONE;
  return file;
}

}  // namespace

cb_blockfile* lru_open(const char* path, cb_pool* pool, int16_t blksize) {
  if (!lru_listed(lru_pools, pool)) {  // its bufsize is read below
    lru_error = LRU_E_NO_POOL;
    return nullptr;
  }
  auto* file = static_cast<cb_blockfile*>(plat_alloc(sizeof(cb_blockfile)));
  if (!file) {
    lru_error = LRU_E_MEMORY;
    return nullptr;
  }
  int16_t fd = plat_open(path);
  if (fd < 0) {
    plat_free(file);
    lru_error = LRU_E_IO;
    return nullptr;
  }
  return lru_attach(file, fd, pool, blksize, false);
}

cb_blockfile* lru_open_fd(int16_t fd, cb_pool* pool, int16_t blksize, bool hold_writes) {
  if (fd < 0) {
    lru_error = LRU_E_IO;
    return nullptr;
  }
  if (!lru_listed(lru_pools, pool)) {
    plat_close(fd);
    lru_error = LRU_E_NO_POOL;
    return nullptr;
  }
  auto* file = static_cast<cb_blockfile*>(plat_alloc(sizeof(cb_blockfile)));
  if (!file) {
    plat_close(fd);
    lru_error = LRU_E_MEMORY;
    return nullptr;
  }
  return lru_attach(file, fd, pool, blksize, hold_writes);
}

namespace {

// The end of a close after the flush (flushed: its result, lru_error its code): the file's
// buffers are made free, or detached when pinned, whether dirty or not, and the file goes.
int16_t lru_end(cb_blockfile* file, bool flushed) {
  cb_pool* pool = file->pool;
  int16_t result = flushed ? 1 : -1;
  int16_t code = lru_error;
  // The handle number may come back for another file: no buffer may keep it.
  if (lru_listed(lru_pools, pool)) {
    for (cb_buffer* b = pool->lru; b; b = b->newer) {
      if (b->fd != file->fd) continue;
      if (b->pins != 0) {
        if (flushed) code = LRU_E_PINNED;
        result = -1;
        b->fd = LRU_DETACHED;
        b->file = nullptr;
        b->block = -1;
        b->dirty = 0;
      } else {
        lru_makefree(b);
      }
    }
  }
  lru_store_closing(&file->store);
  plat_close(file->fd);
  lru_unlink(&lru_files, file);
  plat_free(file);
  lru_error = result == 1 ? int16_t{LRU_E_NONE} : code;
  return result;
}

}  // namespace

int16_t lru_close(cb_blockfile* file) {
  int16_t flushed = lru_flush(file);
  if (flushed != 1 && lru_error == LRU_E_NO_FILE) return -1;
  return lru_end(file, flushed == 1);
}

int16_t lru_abandon(cb_blockfile* file) {
  if (!lru_listed(lru_files, file)) {
    lru_error = LRU_E_NO_FILE;
    return -1;
  }
  lru_error = LRU_E_NONE;
  return lru_end(file, true);
}

namespace {

// A buffer taken for a block of the file: clean, of the file's block size.
void lru_assign(cb_buffer* b, cb_blockfile* file, int32_t block) {
  b->fd = file->fd;
  b->file = file;
  b->block = block;
  b->size = file->blksize;
  b->dirty = 0;
}

// lru_get of a block the pool does not hold: a buffer is taken and the block read into it. Out of
// line, so that a get the pool answers stays a short call.
[[gnu::noinline]] uint8_t* lru_get_miss(cb_blockfile* file, int32_t block) {
  cb_pool* pool = file->pool;
  cb_buffer* b = lru_victim(pool);
  if (!b) {
    lru_error = LRU_E_NO_BUFFER;
    return nullptr;
  }
  if (lru_file_read(file, block, file->blksize, b->data) != 1) {
    lru_error = LRU_E_IO;
    return nullptr;
  }
  lru_assign(b, file, block);
  lru_pin(pool, b);
  lru_touch(pool, b);
  return b->data;
}

}  // namespace

uint8_t* lru_get(cb_blockfile* file, int32_t block) {
  if (!lru_checkfile(file)) return nullptr;
  lru_error = LRU_E_NONE;
  cb_pool* pool = file->pool;
  cb_buffer* b = lru_find(pool, file->fd, block);
  if (!b) return lru_get_miss(file, block);
  lru_pin(pool, b);
  lru_touch(pool, b);
  return b->data;
}

uint8_t* lru_new(cb_blockfile* file, int32_t block) {
  if (!lru_checkfile(file)) return nullptr;
  lru_error = LRU_E_NONE;
  if (lru_offset(block, file->blksize) < 0) {  // no file position could ever hold it
    lru_error = LRU_E_IO;
    return nullptr;
  }
  cb_pool* pool = file->pool;
  cb_buffer* b = lru_victim(pool);
  if (!b) {
    lru_error = LRU_E_NO_BUFFER;
    return nullptr;
  }
  lru_pin(pool, b);
  lru_assign(b, file, block);
  lru_changed(file, block);
  std::memset(b->data, 0, static_cast<size_t>(pool->bufsize));
  lru_touch(pool, b);
  return b->data;
}

int16_t lru_put(cb_blockfile* file, uint8_t* data, int16_t writenow) {
  if (!lru_checkfile(file)) return -1;
  cb_pool* pool = file->pool;
  cb_buffer* b = lru_header(data);
  lru_unpin(pool, b);
  if (b->fd == file->fd) lru_changed(file, b->block);
  if (b->fd < 0) {
    // Its file was closed under it: the bytes have nowhere to go.
    if (writenow != 0) {
      lru_error = LRU_E_IO;
      return -1;
    }
  } else if (writenow != 0) {
    if (lru_file_write(b->file, b->block, file->blksize, data) != 1) {
      lru_error = LRU_E_IO;
      return -1;
    }
    b->dirty = 0;
  } else {
    b->dirty = 1;
  }
  lru_touch(pool, b);
  lru_error = LRU_E_NONE;
  return 1;
}

int16_t lru_release(cb_blockfile* file, uint8_t* data) {
  if (!lru_checkfile(file)) return -1;
  cb_buffer* b = lru_header(data);
  if (b->pins <= 0) {
    lru_error = LRU_E_UNPINNED;
    return -1;
  }
  lru_unpin(file->pool, b);
  lru_touch(file->pool, b);
  lru_error = LRU_E_NONE;
  return 1;
}

namespace {

// Writes every dirty buffer of the file, from the lru end; a failed one stays dirty. 1 or -1.
int16_t lru_write_dirty(cb_blockfile* file) {
  int16_t result = 1;
  for (cb_buffer* b = file->pool->lru; b; b = b->newer) {
    if (b->fd != file->fd || b->dirty == 0) continue;
    if (lru_file_write(file, b->block, file->blksize, b->data) == 1) {
      b->dirty = 0;
    } else {
      lru_error = LRU_E_IO;
      result = -1;
    }
  }
  return result;
}

}  // namespace

int16_t lru_writeahead(cb_blockfile* file) {
  lru_error = LRU_E_NONE;
  if (!lru_checkfile(file)) return -1;
  int16_t result = lru_write_dirty(file);
  if (lru_store_flush(&file->store) != 1 || plat_start_writeback(file->fd) != 1) result = -1;
  if (result != 1) lru_error = LRU_E_IO;
  return result;
}

int16_t lru_flush(cb_blockfile* file) {
  lru_error = LRU_E_NONE;
  if (!lru_checkfile(file)) return -1;
  int16_t result = lru_write_dirty(file);
  if (lru_commit(file) != 1) {
    lru_error = LRU_E_IO;
    result = -1;
  }
  return result;
}

void lru_watch(cb_blockfile* file, lru_changed_fn changed, void* ctx) {
  file->changed = changed;
  file->changed_ctx = ctx;
}
