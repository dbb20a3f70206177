// Opening an index file by name: a handle on the file's index record, made and filled from the
// control record by the first open of the name and shared by every later one.
#include "index/cb_internal.h"

cb_handle* cbopen(const char* name, cb_compare_fn compare) {
  cb_function = CBF_OPEN;
  cb_context = CBC_NONE;
  cb_error = CBE_NONE;
  if (compare == nullptr) compare = cb_compare;
  if (cb_pool_ptr == nullptr) {
    cb_fail(CBE_NOPOOL, CBC_OPEN);
    return nullptr;
  }
  cb_index* x = cb_index_find(name);
  if (x == nullptr) x = cb_index_new(name);
  if (x == nullptr) return nullptr;
  cb_handle* h = cb_handle_new(compare, x);
  if (h == nullptr) {
    if (x->refcount == 0) cb_index_free(x);
    return nullptr;
  }
  if (x->refcount == 0) {
    x->blockfile = lru_open(x->name, cb_pool_ptr);
    if (x->blockfile == nullptr) {
      int16_t error = lru_error == 7 ? CBE_BLKSIZE : CBE_OPEN;
      cb_handle_free(h);
      cb_index_free(x);
      cb_fail(error, CBC_OPEN);
      return nullptr;
    }
    if (cb_control_read(x) == -1) {
      lru_close(x->blockfile);
      cb_handle_free(h);
      cb_index_free(x);
      return nullptr;
    }
  }
  x->refcount = static_cast<int16_t>(x->refcount + 1);
  return h;
}
