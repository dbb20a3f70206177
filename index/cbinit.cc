// Library start and the pool settings.
#include "index/blockcache/store.h"
#include "index/cb_internal.h"

int16_t cbinit(int16_t buffers, int16_t blocksize) {
  cb_function = CB_FN_INIT;
  if (cb_pool_ptr != nullptr) return cb_fail(CB_ERR_POOL, CBC_ALLOCPOOL);
  if (buffers == 0) buffers = 5;
  if (blocksize == 0) blocksize = 512;
  if (buffers < 4) buffers = 4;
  if (blocksize < CB_CONTROL_SIZE) blocksize = 512;
  cb_pool_ptr = lru_init(blocksize, buffers);
  if (cb_pool_ptr == nullptr) return cb_fail(CB_ERR_MEMORY, CBC_ALLOCPOOL);
  cb_block_size = blocksize;
  cb_buffer_count = buffers;
  return 1;
}

int16_t cbbufsize() {
  cb_function = CB_FN_BUFSIZE;
  return cb_block_size;
}

int16_t cbbufcnt() {
  cb_function = CB_FN_BUFCNT;
  return cb_buffer_count;
}

// Adds up to n buffers; a shortfall is recorded as out of memory. The request is cut so that
// the count still fits its 16 bits.
int16_t cbaddbufs(int16_t n) {
  cb_function = CB_FN_ADDBUFS;
  if (cb_pool_ptr == nullptr) {
    cb_fail(CB_ERR_NO_POOL, CBC_ALLOCPOOL);
    return 0;
  }
  int16_t ask = n;
  if (int32_t{ask} > INT16_MAX - int32_t{cb_buffer_count}) {
    ask = static_cast<int16_t>(INT16_MAX - cb_buffer_count);
  }
  int16_t r = lru_addbufs(cb_pool_ptr, ask);
  if (r != n) cb_fail(CB_ERR_MEMORY, CBC_ALLOCPOOL);
  cb_buffer_count = static_cast<int16_t>(cb_buffer_count + r);
  return r;
}

// Removes up to n buffers, never going below 4; removing fewer is not a failure.
int16_t cbrmbufs(int16_t n) {
  cb_function = CB_FN_RMBUFS;
  if (cb_pool_ptr == nullptr) {
    cb_fail(CB_ERR_NO_POOL, CBC_ALLOCPOOL);
    return 0;
  }
  if (int32_t{cb_buffer_count} - int32_t{n} < 4) n = static_cast<int16_t>(cb_buffer_count - 4);
  int16_t r = lru_rmbufs(cb_pool_ptr, n);
  cb_buffer_count = static_cast<int16_t>(cb_buffer_count - r);
  return r;
}

int16_t cbstore(int32_t blocks) {
  return lru_store_size(blocks);
}
