// The whole library's process-wide state, index layer and block cache alike; no other file
// defines a global. The index layer's: the failure record of index/cbtree.h and the pool,
// handles and index records of index/cb_internal.h. The block cache's: its live pools, open
// block files and last error (index/blockcache/lru.h), and the block store's state with its
// static table (index/blockcache/store.h); what the store keeps of each open file lives in that
// file's record, not here.
#include "index/blockcache/lru.h"
#include "index/blockcache/store.h"
#include "index/cb_internal.h"

int16_t cb_function = CB_FN_NONE;
int16_t cb_context = CBC_NONE;
int16_t cb_error = CB_ERR_NONE;
cb_pool* cb_pool_ptr = nullptr;
int16_t cb_block_size = 0;
int16_t cb_buffer_count = 0;
cb_index* cb_indexes = nullptr;
cb_handle* cb_handles = nullptr;

cb_pool* lru_pools = nullptr;
cb_blockfile* lru_files = nullptr;
int16_t lru_error = LRU_E_NONE;

lru_store_table lru_store_fixed;
lru_store_state lru_store = {lru_store_fixed.slots, lru_store_fixed.bytes, LRU_STORE_DEFAULT,
                             nullptr, 0};
