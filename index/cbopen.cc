// Opening an index file: a handle on the file's index record, made and filled from the control
// record by the first open of the name and shared by every later one.
#include "index/cb_internal.h"
#include "platform/platform.h"

namespace {

// The block size that the control record of the file on fd gives, which the block cache is
// told: false when its bytes cannot be read.
bool cb_read_blksize(int16_t fd, int16_t* blksize) {
  uint8_t head[2];
  if (plat_pread(fd, head, sizeof head, CB_CTL_BLKSIZE) != static_cast<int32_t>(sizeof head))
    return false;
  *blksize = le_get16s(head);
  return true;
}

// fd is a handle the caller opened for the name, or -1 to open the name here.
cb_handle* cb_open_named(const char* name, int16_t fd, cb_compare_fn compare, int16_t flags) {
  cb_function = CB_FN_OPEN;
  cb_context = CBC_NONE;
  cb_error = CB_ERR_NONE;
  if (compare == nullptr) compare = cb_compare;
  if (cb_pool_ptr == nullptr) {
    if (fd >= 0) plat_close(fd);
    cb_fail(CB_ERR_NO_POOL, CBC_OPEN);
    return nullptr;
  }
  cb_index* x = cb_index_find(name);
  if (x == nullptr) x = cb_index_new(name);
  if (x == nullptr) {
    if (fd >= 0) plat_close(fd);
    return nullptr;
  }
  cb_handle* h = cb_handle_new(compare, x);
  if (h == nullptr) {
    if (fd >= 0) plat_close(fd);
    if (x->refcount == 0) cb_index_free(x);
    return nullptr;
  }
  if (x->refcount == 0) {
    const bool hold = (flags & CB_OPEN_HOLD_WRITES) != 0;
    // A writer beside other runs: the file under the name, locked until its last handle closes.
    if (fd < 0) fd = (flags & CB_OPEN_LOCK) != 0 ? plat_open_locked(x->name) : plat_open(x->name);
    int16_t blksize = 0;
    if (fd < 0 || !cb_read_blksize(fd, &blksize)) {
      if (fd >= 0) plat_close(fd);
      cb_handle_free(h);
      cb_index_free(x);
      cb_fail(CB_ERR_OPEN, CBC_OPEN);
      return nullptr;
    }
    x->blockfile = lru_open_fd(fd, cb_pool_ptr, blksize, hold);
    if (x->blockfile == nullptr) {
      int16_t error = lru_error == LRU_E_BLKSIZE ? CB_ERR_BLKSIZE : CB_ERR_OPEN;
      cb_handle_free(h);
      cb_index_free(x);
      cb_fail(error, CBC_OPEN);
      return nullptr;
    }
    cb_checked_start(x);
    if (cb_control_read(x) == -1) {
      lru_close(x->blockfile);
      cb_handle_free(h);
      cb_index_free(x);
      return nullptr;
    }
  } else if (fd >= 0) {
    plat_close(fd);  // the name is open already: its handle serves
  }
  x->refcount = static_cast<int16_t>(x->refcount + 1);
  return h;
}

}  // namespace

cb_handle* cbopen(const char* name, cb_compare_fn compare, int16_t flags) {
  return cb_open_named(name, -1, compare, flags);
}

cb_handle* cbopenfd(const char* name, int16_t fd, cb_compare_fn compare, int16_t flags) {
  if (fd < 0) {
    cb_function = CB_FN_OPEN;
    cb_error = CB_ERR_NONE;
    cb_fail(CB_ERR_OPEN, CBC_OPEN);
    return nullptr;
  }
  return cb_open_named(name, fd, compare, flags);
}
