// Flushing and closing handles, and stopping the library. Clean-up runs every step and reports
// the first failure. A file whose change failed part-way (cb_failed.cc) is never written again:
// its flushes fail, and its closes end their handles and drop what the pool holds changed of it.
#include "index/cb_internal.h"

namespace {

// The first failure of a clean-up sequence; later steps still run but report nothing.
struct cb_cleanup {
  int16_t error = CB_ERR_NONE;
  int16_t context = CBC_NONE;
  void note(int16_t e, int16_t c) {
    if (error != CB_ERR_NONE) return;
    error = e;
    context = c;
  }
  // Leaves the remembered failure in the record: 1 when there was none, else -1.
  int16_t finish() const {
    cb_error = error;
    if (error == CB_ERR_NONE) return 1;
    cb_context = context;
    return -1;
  }
};

}  // namespace

cb_index* cb_enter_flush(cb_handle* handle) {
  cb_function = CB_FN_FLUSH;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (!cb_handle_valid(handle) || !cb_index_valid(handle->index)) return nullptr;
  if (cb_refuse_failed(handle->index) != 1) return nullptr;
  return handle->index;
}

// Writes every changed block of the handle's file, then the control record that points to them.
int16_t cbflush(cb_handle* handle) {
  cb_index* x = cb_enter_flush(handle);
  if (x == nullptr) return -1;
  cb_cleanup first;
  if (lru_flush(x->blockfile) == -1) first.note(CB_ERR_FLUSH, CBC_FLUSH);
  if (cb_control_write(x) == -1) first.note(cb_error, cb_context);
  return first.finish();
}

// Flushes the file and ends the handle; the last handle of a file also closes the file and
// frees its index record. A failed flush leaves the handle open. On a failed file nothing is
// written: the handle ends all the same, with the file's failure.
int16_t cbclose(cb_handle* handle) {
  cb_function = CB_FN_CLOSE;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (!cb_handle_valid(handle) || !cb_index_valid(handle->index)) return -1;
  cb_index* x = handle->index;
  cb_cleanup first;
  if (x->failed) {
    first.note(x->failed_error, x->failed_context);
  } else {
    int16_t flushed = cbflush(handle);
    cb_function = CB_FN_CLOSE;
    if (flushed == -1) return -1;
  }
  if (cb_handle_free(handle) == -1) first.note(cb_error, cb_context);
  x->refcount = static_cast<int16_t>(x->refcount - 1);
  if (x->refcount <= 0) {
    const int16_t closed = x->failed ? lru_abandon(x->blockfile) : lru_close(x->blockfile);
    if (closed != 1) first.note(CB_ERR_CLOSE, CBC_CLOSEFILE);
    x->blockfile = nullptr;
    if (cb_index_free(x) == -1) first.note(cb_error, cb_context);
  }
  return first.finish();
}

// Closes every handle, then frees the pool. A failed close stops here with the library started,
// unless it ended its handle (on a failed file): the stop then goes on, and reports that failure.
int16_t cbexit() {
  cb_function = CB_FN_EXIT;
  cb_error = CB_ERR_NONE;
  cb_context = CBC_NONE;
  if (cb_pool_ptr == nullptr) return cb_fail(CB_ERR_NO_POOL, CBC_RELEASEALL);
  cb_cleanup first;
  while (cb_handles != nullptr) {
    const bool ends = cb_index_valid(cb_handles->index) && cb_handles->index->failed;
    if (cbclose(cb_handles) == -1) {
      if (!ends) return -1;
      first.note(cb_error, cb_context);
    }
  }
  int16_t r = lru_term(cb_pool_ptr);
  if (r == -1) first.note(CB_ERR_POOL, CBC_FREEPOOL);
  cb_pool_ptr = nullptr;
  cb_block_size = 0;
  cb_buffer_count = 0;
  return first.finish();
}
