// Library start, the pool settings, and the validation of handles and index records that every
// public function performs before it works.
#include "index/cb_internal.h"

int16_t cbinit(int16_t buffers, int16_t blocksize) {
  cb_function = CBF_INIT;
  if (cb_pool_ptr != nullptr) return cb_fail(CBE_POOL, CBC_ALLOCPOOL);
  if (buffers == 0) buffers = 5;
  if (blocksize == 0) blocksize = 512;
  if (buffers < 4) buffers = 4;
  if (blocksize < CB_CONTROL_SIZE) blocksize = 512;
  cb_pool_ptr = lru_init(blocksize, buffers);
  if (cb_pool_ptr == nullptr) return cb_fail(CBE_MEMORY, CBC_ALLOCPOOL);
  cb_block_size = blocksize;
  cb_buffer_count = buffers;
  return 1;
}

int16_t cbbufsize() {
  cb_function = CBF_BUFSIZE;
  return cb_block_size;
}

int16_t cbbufcnt() {
  cb_function = CBF_BUFCNT;
  return cb_buffer_count;
}

// Adds up to n buffers; a shortfall is recorded as out of memory. The request is cut so that
// the count still fits its 16 bits.
int16_t cbaddbufs(int16_t n) {
  cb_function = CBF_ADDBUFS;
  if (cb_pool_ptr == nullptr) {
    cb_fail(CBE_NOPOOL, CBC_ALLOCPOOL);
    return 0;
  }
  int16_t ask = n;
  if (int32_t{ask} > INT16_MAX - int32_t{cb_buffer_count}) {
    ask = static_cast<int16_t>(INT16_MAX - cb_buffer_count);
  }
  int16_t r = lru_addbufs(cb_pool_ptr, ask);
  if (r != n) cb_fail(CBE_MEMORY, CBC_ALLOCPOOL);
  cb_buffer_count = static_cast<int16_t>(cb_buffer_count + r);
  return r;
}

// Removes up to n buffers, never going below 4; removing fewer is not a failure.
int16_t cbrmbufs(int16_t n) {
  cb_function = CBF_RMBUFS;
  if (cb_pool_ptr == nullptr) {
    cb_fail(CBE_NOPOOL, CBC_ALLOCPOOL);
    return 0;
  }
  if (int32_t{cb_buffer_count} - int32_t{n} < 4) n = static_cast<int16_t>(cb_buffer_count - 4);
  int16_t r = lru_rmbufs(cb_pool_ptr, n);
  cb_buffer_count = static_cast<int16_t>(cb_buffer_count - r);
  return r;
}

int16_t cb_handle_valid(cb_handle* h) {
  for (cb_handle* p = cb_handles; p != nullptr; p = p->next) {
    if (p == h) return 1;
  }
  cb_fail(CBE_BADHANDLE, CBC_VALIDATE);
  return 0;
}

int16_t cb_index_valid(cb_index* x) {
  for (cb_index* p = cb_indexes; p != nullptr; p = p->next) {
    if (p == x) return 1;
  }
  cb_fail(CBE_BADINDEX, CBC_VALIDATE);
  return 0;
}
