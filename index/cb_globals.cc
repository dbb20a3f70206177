// The library's process-wide state: the failure record of index/cbtree.h and the pool, handles
// and index records of index/cb_internal.h. No other file defines a global of the library.
#include "index/cb_internal.h"

int16_t cb_function = CB_FN_NONE;
int16_t cb_context = CBC_NONE;
int16_t cb_error = CB_ERR_NONE;
cb_pool* cb_pool_ptr = nullptr;
int16_t cb_block_size = 0;
int16_t cb_buffer_count = 0;
cb_index* cb_indexes = nullptr;
cb_handle* cb_handles = nullptr;
