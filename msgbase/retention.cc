// Retention policies: the policy file's parser, each folder's rules with the run's defaults, and
// the two walks that find the threads beyond a folder's max or min newest.
//
// A record's place in its folder is ranked by one 64-bit key, larger = newer:
//   bits 63..48  day - 1, or 65535 for day 0 (newer than any date)
//   bits 47..32  time
//   bits 31..0   item with its sign bit flipped, so that unsigned order is signed order
// Walk 1 keeps, per counting folder, the largest keys it may need in a min-heap held in pages;
// ret_settle turns them into a boundary per rule: the key of the N-th newest and how many
// entries of exactly that key are still inside, which walk 2 hands out in index order.
#include "msgbase/retention.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/calendar.h"
#include "platform/platform.h"

namespace {

constexpr int32_t RET_PAGE_BITS = 9;
constexpr int32_t RET_PAGE = 1 << RET_PAGE_BITS;  // keys in a full page (4 KB)
constexpr int32_t RET_BLOCK = 256;                // folders in a block of counts
constexpr int32_t RET_BLOCKS = 65536 / RET_BLOCK;
constexpr uint64_t RET_KEY_TOP = ~uint64_t{0};
constexpr size_t RET_TOKEN_SHOWN = 40;  // bytes of a bad token a message shows

}  // namespace

// A folder's rules with the run's defaults filled in.
struct ret_effective {
  uint16_t cutoff;  // threads dated before this day are old
  bool keep;
  int32_t max, min;  // RET_UNSET when none
};

// The boundary of a max or min in walk 2: keys above key are inside, and of the keys equal to it
// the first ties met; ties -1 puts every key inside.
struct ret_limit {
  uint64_t key;
  int32_t ties;
  int32_t seen;
};

// Walk 1's keys of one folder, a min-heap. Up to RET_PAGE keys, store is an array of cap keys;
// beyond, a table of pages of RET_PAGE keys (the last may be shorter).
struct ret_heap {
  void* store;
  int32_t size;   // keys in the heap
  int32_t cap;    // keys the store holds
  int32_t table;  // page pointers the table holds
  int32_t young;  // min alone: threads seen that are not old
};

struct ret_bounds {
  ret_limit max, min;
};

// One folder of a block: its heap until ret_settle, then its boundaries.
struct ret_count {
  union {
    ret_heap heap;
    ret_bounds bound;
  };
};

struct ret_plan {
  ret_policy policy;     // count 0 and no tables when the run has none
  ret_effective* rules;  // one per policy line, then the rule of every folder without a line
  uint32_t age;
  int32_t max, min;  // the command line's
  bool counting;
  bool failed;  // an observation ran out of memory
  bool settled;
  ret_count* blocks[RET_BLOCKS];
};

namespace {

// ---- Parsing.

struct ret_token {
  const char* p;
  size_t n;
};

bool ret_blank(char c) {
  return c == ' ' || c == '\t';
}

bool ret_next_token(const char** at, const char* end, ret_token* t) {
  const char* p = *at;
  while (p < end && ret_blank(*p)) ++p;
  if (p == end) {
    *at = p;
    return false;
  }
  t->p = p;
  while (p < end && !ret_blank(*p)) ++p;
  t->n = static_cast<size_t>(p - t->p);
  *at = p;
  return true;
}

bool ret_is(const ret_token& t, const char* word) {
  size_t n = std::strlen(word);
  return t.n == n && std::memcmp(t.p, word, n) == 0;
}

// Decimal digits only: 1 with the value, 0 when not a number, -1 when above limit.
int ret_digits(const char* p, size_t n, uint32_t limit, uint32_t* value) {
  if (n == 0) return 0;
  uint64_t v = 0;
  bool over = false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    if (!over) {
      v = v * 10 + static_cast<uint64_t>(p[i] - '0');
      over = v > limit;
    }
  }
  if (over) return -1;
  *value = static_cast<uint32_t>(v);
  return 1;
}

// A token for a message: printable ASCII as it is, other bytes and the backslash escaped, cut
// after RET_TOKEN_SHOWN bytes.
void ret_show(const ret_token& t, char* out, size_t room) {
  size_t w = 0;
  auto put = [&](const char* s) {
    size_t n = std::strlen(s);
    if (w + n < room) {
      std::memcpy(out + w, s, n);
      w += n;
    }
  };
  for (size_t i = 0; i < t.n && i < RET_TOKEN_SHOWN; ++i) {
    auto c = static_cast<unsigned char>(t.p[i]);
    char one[8];
    if (c == '\\') {
      std::snprintf(one, sizeof one, "\\\\");
    } else if (c >= 0x20 && c <= 0x7E) {
      one[0] = static_cast<char>(c);
      one[1] = 0;
    } else {
      std::snprintf(one, sizeof one, "\\x%02X", c);
    }
    put(one);
  }
  if (t.n > RET_TOKEN_SHOWN) put("...");
  if (room > 0) out[w < room ? w : room - 1] = 0;
}

struct ret_parser {
  char* why;
  size_t room;
  int32_t line;
};

void ret_fail(ret_parser* ps, const char* format, ...) __attribute__((format(printf, 2, 3)));

void ret_fail(ret_parser* ps, const char* format, ...) {
  if (!ps->why || ps->room == 0) return;
  int n = std::snprintf(ps->why, ps->room, "policy line %ld: ", static_cast<long>(ps->line));
  if (n < 0 || static_cast<size_t>(n) >= ps->room) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(ps->why + n, ps->room - static_cast<size_t>(n), format, args);
  va_end(args);
}

struct ret_rule_name {
  const char* name;
  uint8_t bit;
  uint32_t limit;  // largest number it takes
};

constexpr ret_rule_name ret_rule_names[] = {
    {"keep", RET_KEEP, 0},
    {"days", RET_DAYS, RET_DAYS_MAX},
    {"max", RET_MAX, RET_COUNT_MAX},
    {"min", RET_MIN, RET_COUNT_MAX},
};

// The rules after the folder on one line, into l. 1, or -1 after ret_fail.
int ret_parse_rules(ret_parser* ps, const char* at, const char* end, ret_line* l) {
  char shown[RET_TOKEN_SHOWN * 4 + 8];
  ret_token t;
  while (ret_next_token(&at, end, &t)) {
    const ret_rule_name* rule = nullptr;
    for (const ret_rule_name& r : ret_rule_names) {
      if (ret_is(t, r.name)) rule = &r;
    }
    if (!rule) {
      ret_show(t, shown, sizeof shown);
      ret_fail(ps, "unknown rule '%s'", shown);
      return -1;
    }
    const uint8_t bit = rule->bit;
    const char* name = rule->name;
    const uint32_t limit = rule->limit;
    if (l->set & bit) {
      ret_fail(ps, "%s given twice", name);
      return -1;
    }
    if ((bit == RET_KEEP && l->set != 0) || (l->set & RET_KEEP)) {
      ret_fail(ps, "keep cannot be combined with other rules");
      return -1;
    }
    l->set = static_cast<uint8_t>(l->set | bit);
    if (bit == RET_KEEP) continue;
    ret_token num;
    if (!ret_next_token(&at, end, &num)) {
      ret_fail(ps, "missing number after %s", name);
      return -1;
    }
    uint32_t v = 0;
    int got = ret_digits(num.p, num.n, limit, &v);
    ret_show(num, shown, sizeof shown);
    if (got == 0) {
      ret_fail(ps, "malformed number '%s' after %s", shown, name);
      return -1;
    }
    if (got < 0) {
      ret_fail(ps, "%s %s out of range (0 to %lu)", name, shown, static_cast<unsigned long>(limit));
      return -1;
    }
    // Many tools read 0 as "no limit": here it would empty the folder, so it must be said so.
    if (bit == RET_MAX && v == 0) {
      ret_fail(ps, "max 0 would delete every thread of the folder; to empty a folder write days 0");
      return -1;
    }
    if (bit == RET_DAYS) l->days = static_cast<uint16_t>(v);
    if (bit == RET_MAX) l->max = static_cast<int32_t>(v);
    if (bit == RET_MIN) l->min = static_cast<int32_t>(v);
  }
  if (l->set == 0) {
    if (l->folder == 0) {
      ret_fail(ps, "no rule for *");
    } else {
      ret_fail(ps, "no rule for folder %ld", static_cast<long>(l->folder));
    }
    return -1;
  }
  return 1;
}

// One line without its end: nothing, or a rule line stored in p. 1, or -1 after ret_fail.
int ret_parse_line(ret_parser* ps, const char* at, const char* end, ret_policy* p) {
  const void* hash = std::memchr(at, '#', static_cast<size_t>(end - at));
  if (hash) end = static_cast<const char*>(hash);
  ret_token t;
  if (!ret_next_token(&at, end, &t)) return 1;

  ret_line l{};
  l.line = ps->line;
  l.max = RET_UNSET;
  l.min = RET_UNSET;
  char shown[RET_TOKEN_SHOWN * 4 + 8];
  if (ret_is(t, "*")) {
    if (p->every >= 0) {
      ret_fail(ps, "* appears twice (line %ld)", static_cast<long>(p->lines[p->every].line));
      return -1;
    }
  } else {
    uint32_t v = 0;
    int got = ret_digits(t.p, t.n, RET_FOLDERS, &v);
    ret_show(t, shown, sizeof shown);
    if (got == 0) {
      ret_fail(ps, "malformed folder '%s' (a number from 1 to %ld, or *)", shown,
               static_cast<long>(RET_FOLDERS));
      return -1;
    }
    if (got < 0 || v == 0) {
      ret_fail(ps, "folder %s out of range (1 to %ld)", shown, static_cast<long>(RET_FOLDERS));
      return -1;
    }
    l.folder = static_cast<int32_t>(v);
    uint16_t had = p->own[v - 1];
    if (had != 0) {
      ret_fail(ps, "folder %ld appears twice (line %ld)", static_cast<long>(v),
               static_cast<long>(p->lines[had - 1].line));
      return -1;
    }
  }
  if (ret_parse_rules(ps, at, end, &l) != 1) return -1;
  // Every stored line names a folder or * not seen before, so count never passes the room.
  if (l.folder == 0) {
    p->every = p->count;
  } else {
    p->own[l.folder - 1] = static_cast<uint16_t>(p->count + 1);
  }
  p->lines[p->count++] = l;
  return 1;
}

// ---- Keys and counts.

uint64_t ret_key(uint16_t day, uint16_t time, int32_t item) {
  uint64_t rank = day == 0 ? 0xFFFF : static_cast<uint64_t>(day - 1);
  uint32_t order = static_cast<uint32_t>(item) ^ 0x80000000u;
  return rank << 48 | static_cast<uint64_t>(time) << 32 | order;
}

const ret_effective* ret_rule_of(const ret_plan* plan, int16_t folder) {
  if (folder >= 0 && plan->policy.own && plan->policy.own[folder] != 0) {
    return &plan->rules[plan->policy.own[folder] - 1];
  }
  return &plan->rules[plan->policy.count];
}

enum ret_mode { RET_NO_COUNT, RET_COUNT_ALL, RET_COUNT_OLD };

// Whether a folder's rules need walk 1: a max above 0 ranks every thread; a min alone ranks only
// the old ones, since every thread that is not old is newer than every old one.
ret_mode ret_mode_of(const ret_effective* r) {
  if (r->keep || r->max == 0) return RET_NO_COUNT;
  if (r->max > 0) return RET_COUNT_ALL;
  return r->min > 0 ? RET_COUNT_OLD : RET_NO_COUNT;
}

bool ret_is_old(const ret_effective* r, uint16_t day) {
  return day != 0 && day < r->cutoff;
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

uint64_t& ret_at(ret_heap* h, int32_t i) {
  if (h->cap <= RET_PAGE) return static_cast<uint64_t*>(h->store)[i];
  return static_cast<uint64_t**>(h->store)[i >> RET_PAGE_BITS][i & (RET_PAGE - 1)];
}

void ret_release(ret_heap* h) {
  if (h->cap > RET_PAGE) {
    auto** pages = static_cast<uint64_t**>(h->store);
    for (int32_t p = 0; p < (h->cap + RET_PAGE - 1) / RET_PAGE; ++p) plat_free(pages[p]);
  }
  plat_free(h->store);
  h->store = nullptr;
  h->size = h->cap = h->table = 0;
}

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

bool ret_inside(ret_limit* l, uint64_t k) {
  if (l->ties < 0) return true;
  if (k != l->key) return k > l->key;
  if (l->seen < l->ties) {
    ++l->seen;
    return true;
  }
  return false;
}

ret_effective ret_effective_of(const ret_line* l, uint32_t age, int32_t max, int32_t min,
                               uint16_t today) {
  ret_effective r{};
  uint32_t days = l && (l->set & RET_DAYS) ? l->days : age;
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  r.cutoff = days >= today ? 1 : static_cast<uint16_t>(today - days);
  r.keep = l && (l->set & RET_KEEP);
  r.max = l && (l->set & RET_MAX) ? l->max : max;
  r.min = l && (l->set & RET_MIN) ? l->min : min;
  return r;
}

}  // namespace

int ret_parse(const char* text, size_t len, ret_policy* out, char* why, size_t why_room) {
  *out = ret_policy{nullptr, 0, -1, nullptr};
  if (why && why_room > 0) why[0] = 0;
  // Lines that hold a rule: at most one per folder and one for *, and never more than the text's.
  size_t lines = 1;
  for (size_t i = 0; i < len; ++i) lines += text[i] == '\n' ? 1 : 0;
  size_t room = lines < static_cast<size_t>(RET_FOLDERS) + 1 ? lines : RET_FOLDERS + 1;
  out->lines = static_cast<ret_line*>(plat_alloc(sizeof(ret_line) * room));
  out->own = static_cast<uint16_t*>(plat_alloc(sizeof(uint16_t) * RET_FOLDERS));
  if (!out->lines || !out->own) {
    ret_policy_free(out);
    if (why && why_room > 0) std::snprintf(why, why_room, "not enough memory to read the policy");
    return -2;
  }
  std::memset(out->own, 0, sizeof(uint16_t) * RET_FOLDERS);

  ret_parser ps{why, why_room, 0};
  size_t start = 0;
  do {
    ++ps.line;
    size_t stop = start;
    while (stop < len && text[stop] != '\n') ++stop;
    size_t content = stop > start && text[stop - 1] == '\r' ? stop - 1 : stop;
    if (ret_parse_line(&ps, text + start, text + content, out) != 1) {
      ret_policy_free(out);
      return -1;
    }
    start = stop + 1;
  } while (start < len);
  return 1;
}

void ret_policy_free(ret_policy* p) {
  plat_free(p->lines);
  plat_free(p->own);
  *p = ret_policy{nullptr, 0, -1, nullptr};
}

int ret_number(const char* text, int32_t* out) {
  uint32_t v = 0;
  if (ret_digits(text, std::strlen(text), RET_COUNT_MAX, &v) != 1) return -1;
  *out = static_cast<int32_t>(v);
  return 1;
}

ret_plan* ret_plan_make(ret_policy* policy, uint32_t age, int32_t max, int32_t min,
                        uint16_t today) {
  auto* plan = static_cast<ret_plan*>(plat_alloc(sizeof(ret_plan)));
  if (!plan) {
    if (policy) ret_policy_free(policy);
    return nullptr;
  }
  std::memset(plan, 0, sizeof *plan);
  plan->policy = ret_policy{nullptr, 0, -1, nullptr};
  if (policy) {
    plan->policy = *policy;
    *policy = ret_policy{nullptr, 0, -1, nullptr};
  }
  plan->age = age;
  plan->max = max;
  plan->min = min;
  const ret_policy& p = plan->policy;
  plan->rules = static_cast<ret_effective*>(
      plat_alloc(sizeof(ret_effective) * (static_cast<size_t>(p.count) + 1)));
  if (!plan->rules) {
    ret_free(plan);
    return nullptr;
  }
  for (int32_t i = 0; i < p.count; ++i) {
    plan->rules[i] = ret_effective_of(&p.lines[i], age, max, min, today);
  }
  plan->rules[p.count] =
      p.every >= 0 ? plan->rules[p.every] : ret_effective_of(nullptr, age, max, min, today);
  for (int32_t i = 0; i <= p.count; ++i) {
    plan->counting = plan->counting || ret_mode_of(&plan->rules[i]) != RET_NO_COUNT;
  }
  return plan;
}

void ret_free(ret_plan* plan) {
  if (!plan) return;
  for (ret_count* block : plan->blocks) {
    if (!block) continue;
    if (!plan->settled) {
      for (int32_t i = 0; i < RET_BLOCK; ++i) ret_release(&block[i].heap);
    }
    plat_free(block);
  }
  plat_free(plan->rules);
  ret_policy_free(&plan->policy);
  plat_free(plan);
}

int32_t ret_lines(const ret_plan* plan) {
  return plan->policy.count;
}

namespace {

// Text appended at out's length w, cut at the room; returns the length it would have.
size_t ret_add(char* out, size_t room, size_t w, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

size_t ret_add(char* out, size_t room, size_t w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(w < room ? out + w : nullptr, w < room ? room - w : 0, format, args);
  va_end(args);
  return n > 0 ? w + static_cast<size_t>(n) : w;
}

}  // namespace

size_t ret_describe(const ret_plan* plan, int32_t i, char* out, size_t room) {
  const ret_line& l = plan->policy.lines[i];
  const char* const fallback = " (default)";
  size_t w = l.folder == 0
                 ? ret_add(out, room, 0, "Policy: every other folder: ")
                 : ret_add(out, room, 0, "Policy: folder %ld: ", static_cast<long>(l.folder));
  if (l.set & RET_KEEP) return ret_add(out, room, w, "keep");
  bool days = l.set & RET_DAYS;
  w = ret_add(out, room, w, "days %lu%s", static_cast<unsigned long>(days ? l.days : plan->age),
              days ? "" : fallback);
  bool max = l.set & RET_MAX;
  if (max || plan->max != RET_UNSET) {
    w = ret_add(out, room, w, ", max %ld%s", static_cast<long>(max ? l.max : plan->max),
                max ? "" : fallback);
  }
  bool min = l.set & RET_MIN;
  if (min || plan->min != RET_UNSET) {
    w = ret_add(out, room, w, ", min %ld%s", static_cast<long>(min ? l.min : plan->min),
                min ? "" : fallback);
  }
  return w;
}

void ret_report(const ret_plan* plan) {
  char text[160];
  for (int32_t i = 0; i < ret_lines(plan); ++i) {
    ret_describe(plan, i, text, sizeof text);
    plat_print("%s\n", text);
  }
}

bool ret_needs_count(const ret_plan* plan) {
  return plan->counting;
}

int ret_observe(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item) {
  if (plan->failed || plan->settled) return -1;
  const ret_effective* r = ret_rule_of(plan, folder);
  ret_mode mode = ret_mode_of(r);
  if (mode == RET_NO_COUNT) return 1;
  ret_count* c = ret_count_of(plan, folder, true);
  bool kept = c != nullptr;
  if (c && mode == RET_COUNT_ALL) {
    kept = ret_offer(&c->heap, ret_key(day, time, item), r->max);
  } else if (c && !ret_is_old(r, day)) {
    // Each thread that is not old takes a place of the min before every old one.
    ret_heap* h = &c->heap;
    ++h->young;
    if (h->size > 0 && h->size > r->min - h->young) ret_pop(h);
    if (h->size == 0 && h->cap > 0) ret_release(h);
  } else if (c) {
    kept = ret_offer(&c->heap, ret_key(day, time, item), r->min - c->heap.young);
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
      ret_mode mode = ret_mode_of(r);
      ret_limit max{0, -1, 0}, min{0, -1, 0};
      if (mode == RET_COUNT_ALL) {
        // A min not below the max protects nothing that the max leaves.
        max = ret_bound(h, r->max);
        if (r->min > 0 && r->min < r->max) min = ret_bound(h, r->min);
      } else if (mode == RET_COUNT_OLD) {
        int32_t n = r->min - h->young;
        min = n > 0 ? ret_bound(h, n) : ret_limit{RET_KEY_TOP, 0, 0};  // 0: nothing old is inside
      }
      ret_release(h);
      block[s].bound.max = max;
      block[s].bound.min = min;
    }
  }
  return plan->failed ? -1 : 1;
}

namespace {

enum ret_verdict : int16_t { RET_STAYS, RET_BY_MAX, RET_BY_AGE };

ret_verdict ret_judge(ret_plan* plan, const ret_effective* r, int16_t folder, uint16_t day,
                      uint16_t time, int32_t item) {
  // Entries tie only on one key, so one day; skipping a whole day leaves every count right.
  if (r->keep || day == 0) return RET_STAYS;
  if (r->max == 0) return RET_BY_MAX;
  ret_count* c = nullptr;
  if (plan->settled && ret_mode_of(r) != RET_NO_COUNT) c = ret_count_of(plan, folder, false);
  uint64_t k = ret_key(day, time, item);
  if (r->max > 0 && c && !ret_inside(&c->bound.max, k)) return RET_BY_MAX;
  if (!ret_is_old(r, day)) return RET_STAYS;
  return r->min > 0 && c && ret_inside(&c->bound.min, k) ? RET_STAYS : RET_BY_AGE;
}

// "mm/dd/yyyy" of a day number.
void ret_day_text(uint16_t daynum, char* out, size_t room) {
  date_rec d{};
  d.daynum = daynum;
  date_ymd(&d);
  std::snprintf(out, room, "%02d/%02d/%04d", d.month, d.day, d.year);
}

}  // namespace

bool ret_dies(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item) {
  return ret_judge(plan, ret_rule_of(plan, folder), folder, day, time, item) != RET_STAYS;
}

bool ret_dies_why(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item,
                  char* why, size_t room) {
  const ret_effective* r = ret_rule_of(plan, folder);
  const ret_verdict v = ret_judge(plan, r, folder, day, time, item);
  if (v == RET_BY_MAX) {
    std::snprintf(why, room, "Rule: folder %ld, max %ld", static_cast<long>(folder) + 1,
                  static_cast<long>(r->max));
  } else if (v == RET_BY_AGE) {
    char when[32];
    ret_day_text(r->cutoff, when, sizeof when);
    std::snprintf(why, room, "Rule: older than %s", when);
  }
  return v != RET_STAYS;
}

size_t ret_rule_text(const ret_plan* plan, int16_t folder, char* out, size_t room) {
  const ret_effective* r = ret_rule_of(plan, folder);
  if (r->keep) return ret_add(out, room, 0, "keep");
  char when[32];
  ret_day_text(r->cutoff, when, sizeof when);
  size_t w = ret_add(out, room, 0, "older than %s", when);
  if (r->max != RET_UNSET) w = ret_add(out, room, w, ", max %ld", static_cast<long>(r->max));
  if (r->min != RET_UNSET) w = ret_add(out, room, w, ", min %ld", static_cast<long>(r->min));
  return w;
}
