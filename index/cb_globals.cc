// The index library's own process-wide state: the failure record of index/cbtree.h and the pool,
// handles and index records of index/cb_internal.h. No other file of the tree layer defines a
// global. The block cache below keeps its own: the open pools and block files and its last error
// in index/blockcache/lru.cc, the block store's table and per-handle state in store.cc.
#include "index/cb_internal.h"

int16_t cb_function = CB_FN_NONE;
int16_t cb_context = CBC_NONE;
int16_t cb_error = CB_ERR_NONE;
cb_pool* cb_pool_ptr = nullptr;
int16_t cb_block_size = 0;
int16_t cb_buffer_count = 0;
cb_index* cb_indexes = nullptr;
cb_handle* cb_handles = nullptr;
