// Retention policies: the counting walk, which finds the threads beyond a folder's ranking rules
// (its max or min newest).
//
// A record's place in its folder is ranked by one 64-bit key, larger = newer:
//   bits 63..48  day - 1, or 65535 for day 0 (newer than any date)
//   bits 47..32  time
//   bits 31..0   item with its sign bit flipped, so that unsigned order is signed order
// Walk 1 keeps, per counting folder, the largest keys it may need in a min-heap held in pages;
// ret_settle turns them into a boundary per rule: the key of the N-th newest and how many
// entries of exactly that key are still inside, which walk 2 hands out in index order.
#include <cstring>

#include "msgbase/retention.h"
#include "msgbase/rules.h"
#include "platform/platform.h"

namespace {

constexpr int32_t RET_PAGE_BITS = 9;
constexpr int32_t RET_PAGE = 1 << RET_PAGE_BITS;  // keys in a full page (4 KB)
constexpr uint64_t RET_KEY_TOP = ~uint64_t{0};

}  // namespace

uint64_t ret_key(uint16_t day, uint16_t time, int32_t item) {
  uint64_t rank = day == 0 ? 0xFFFF : static_cast<uint64_t>(day - 1);
  uint32_t order = static_cast<uint32_t>(item) ^ 0x80000000u;
  return rank << 48 | static_cast<uint64_t>(time) << 32 | order;
}

ret_count* ret_count_of(ret_plan* plan, int16_t folder, bool make) {
  auto index = static_cast<uint16_t>(folder);
  ret_count*& block = plan->blocks[index / RET_BLOCK];
  if (!block) {
    if (!make) return nullptr;
    block = static_cast<ret_count*>(plat_alloc(sizeof(ret_count) * RET_BLOCK));
    if (!block) return nullptr;
    for (int32_t i = 0; i < RET_BLOCK; ++i) block[i].heap = ret_heap{nullptr, 0, 0, 0, 0};
  }
  return &block[index % RET_BLOCK];
}

namespace {

uint64_t& ret_at(ret_heap* h, int32_t i) {
  if (h->cap <= RET_PAGE) return static_cast<uint64_t*>(h->store)[i];
  return static_cast<uint64_t**>(h->store)[i >> RET_PAGE_BITS][i & (RET_PAGE - 1)];
}

}  // namespace

void ret_release(ret_heap* h) {
  if (h->cap > RET_PAGE) {
    auto** pages = static_cast<uint64_t**>(h->store);
    for (int32_t p = 0; p < (h->cap + RET_PAGE - 1) / RET_PAGE; ++p) plat_free(pages[p]);
  }
  plat_free(h->store);
  h->store = nullptr;
  h->size = h->cap = h->table = 0;
}

namespace {

// Room for one more key, never beyond limit keys. false when memory ran out (nothing changed).
bool ret_grow(ret_heap* h, int32_t limit) {
  if (h->cap < RET_PAGE) {
    int32_t want = h->cap < 2 ? 4 : h->cap * 2;
    if (want > RET_PAGE) want = RET_PAGE;
    if (want > limit) want = limit;
    auto* keys = static_cast<uint64_t*>(plat_alloc(sizeof(uint64_t) * static_cast<size_t>(want)));
    if (!keys) return false;
    if (h->size > 0) std::memcpy(keys, h->store, sizeof(uint64_t) * static_cast<size_t>(h->size));
    plat_free(h->store);
    h->store = keys;
    h->cap = want;
    return true;
  }
  int32_t used = (h->cap + RET_PAGE - 1) / RET_PAGE;
  int32_t want = limit - h->cap < RET_PAGE ? limit - h->cap : RET_PAGE;
  auto* page = static_cast<uint64_t*>(plat_alloc(sizeof(uint64_t) * static_cast<size_t>(want)));
  if (!page) return false;
  if (used == h->table || h->cap == RET_PAGE) {
    int32_t more = h->cap == RET_PAGE ? 4 : h->table * 2;
    auto** table =
        static_cast<uint64_t**>(plat_alloc(sizeof(uint64_t*) * static_cast<size_t>(more)));
    if (!table) {
      plat_free(page);
      return false;
    }
    if (h->cap == RET_PAGE) {
      table[0] = static_cast<uint64_t*>(h->store);
    } else {
      std::memcpy(table, h->store, sizeof(uint64_t*) * static_cast<size_t>(used));
      plat_free(h->store);
    }
    h->store = table;
    h->table = more;
  }
  static_cast<uint64_t**>(h->store)[used] = page;
  h->cap += want;
  return true;
}

void ret_sift_down(ret_heap* h, int32_t i, uint64_t k) {
  for (;;) {
    int32_t child = 2 * i + 1;
    if (child >= h->size) break;
    if (child + 1 < h->size && ret_at(h, child + 1) < ret_at(h, child)) ++child;
    if (ret_at(h, child) >= k) break;
    ret_at(h, i) = ret_at(h, child);
    i = child;
  }
  ret_at(h, i) = k;
}

void ret_pop(ret_heap* h) {
  uint64_t last = ret_at(h, --h->size);
  if (h->size > 0) ret_sift_down(h, 0, last);
}

// Keeps k if it is among the limit largest keys offered. false when memory ran out.
bool ret_offer(ret_heap* h, uint64_t k, int32_t limit) {
  if (h->size < limit) {
    if (h->size == h->cap && !ret_grow(h, limit)) return false;
    int32_t i = h->size++;
    while (i > 0) {
      int32_t parent = (i - 1) / 2;
      if (ret_at(h, parent) <= k) break;
      ret_at(h, i) = ret_at(h, parent);
      i = parent;
    }
    ret_at(h, i) = k;
  } else if (limit > 0 && k > ret_at(h, 0)) {
    ret_sift_down(h, 0, k);
  }
  return true;
}

// The boundary of the n newest from a heap of the largest keys; heaps for larger n come first.
ret_limit ret_bound(ret_heap* h, int32_t n) {
  ret_limit l{0, -1, 0};
  if (h->size < n) return l;
  while (h->size > n) ret_pop(h);
  l.key = ret_at(h, 0);
  l.ties = 0;
  for (int32_t i = 0; i < h->size; ++i) l.ties += ret_at(h, i) == l.key ? 1 : 0;
  return l;
}

}  // namespace

bool ret_inside(ret_limit* l, uint64_t k) {
  if (l->ties < 0) return true;
  if (k != l->key) return k > l->key;
  if (l->seen < l->ties) {
    ++l->seen;
    return true;
  }
  return false;
}

ret_count* ret_counted(ret_plan* plan, int16_t folder) {
  const ret_effective* r = ret_rule_of(plan, folder);
  if (!plan->settled || (r->rank_all == 0 && r->rank_old == 0)) return nullptr;
  return ret_count_of(plan, folder, false);
}

bool ret_needs_count(const ret_plan* plan) {
  return plan->counting;
}

int ret_observe(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item) {
  if (plan->failed || plan->settled) return -1;
  const ret_effective* r = ret_rule_of(plan, folder);
  if (r->rank_all == 0 && r->rank_old == 0) return 1;
  ret_count* c = ret_count_of(plan, folder, true);
  bool kept = c != nullptr;
  if (c && r->rank_all > 0) {
    kept = ret_offer(&c->heap, ret_key(day, time, item), r->rank_all);
  } else if (c && !ret_older(day, r->cutoff)) {
    // Each thread that is not old takes a place of the ranked ones before every old one.
    ret_heap* h = &c->heap;
    ++h->young;
    if (h->size > 0 && h->size > r->rank_old - h->young) ret_pop(h);
    if (h->size == 0 && h->cap > 0) ret_release(h);
  } else if (c) {
    kept = ret_offer(&c->heap, ret_key(day, time, item), r->rank_old - c->heap.young);
  }
  if (!kept) {
    plan->failed = true;
    return -1;
  }
  return 1;
}

int ret_settle(ret_plan* plan) {
  if (plan->settled) return plan->failed ? -1 : 1;
  plan->settled = true;
  for (int32_t b = 0; b < RET_BLOCKS; ++b) {
    ret_count* block = plan->blocks[b];
    if (!block) continue;
    for (int32_t s = 0; s < RET_BLOCK; ++s) {
      ret_heap* h = &block[s].heap;
      auto folder = static_cast<int16_t>(static_cast<uint16_t>(b * RET_BLOCK + s));
      const ret_effective* r = ret_rule_of(plan, folder);
      ret_limit all{0, -1, 0}, old{0, -1, 0};
      if (r->rank_all > 0) {
        // The old threads ranked beyond the rank of every thread are gone already.
        all = ret_bound(h, r->rank_all);
        if (r->rank_old > 0 && r->rank_old < r->rank_all) old = ret_bound(h, r->rank_old);
      } else if (r->rank_old > 0) {
        int32_t n = r->rank_old - h->young;
        old = n > 0 ? ret_bound(h, n) : ret_limit{RET_KEY_TOP, 0, 0};  // 0: nothing old is inside
      }
      ret_release(h);
      block[s].bound.all = all;
      block[s].bound.old = old;
    }
  }
  return plan->failed ? -1 : 1;
}
