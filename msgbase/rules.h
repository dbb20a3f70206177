// The retention rules' table and the plan's inner records, shared by the policy parser
// (policy.cc), the plan and its judge (retention.cc) and the counting walk (ranking.cc). Nothing
// outside msgbase/ includes it.
//
// A rule is one entry of ret_rules: its name and number, how its value goes from a policy line
// into a folder's rules, what it needs the counting walk to rank, how it judges a thread and how
// it is described. A new rule is one entry and its functions, with its bit (ret_rule_bits), its
// value in ret_line and ret_effective, and RET_RULES one more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/retention.h"

// The boundary of a ranking rule in the judging walk: keys above key are inside, and of the keys
// equal to it the first ties met; ties -1 puts every key inside.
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
  int32_t young;  // rank_old alone: threads seen that are not old
};

// The boundaries of a folder: of the rule that ranks every thread, and of the one that ranks the
// old ones.
struct ret_bounds {
  ret_limit all, old;
};

// One folder of a block: its heap until ret_settle, then its boundaries.
struct ret_count {
  union {
    ret_heap heap;
    ret_bounds bound;
  };
};

static_assert(RET_BLOCK * RET_BLOCKS == 65536, "a block of counts for every folder");

// What one rule says of a thread; the first rule in judging order that says more than
// RET_NO_SAY decides.
enum ret_say : int8_t {
  RET_NO_SAY = RET_SAYS_NOTHING,
  RET_KEEPS = RET_SAYS_KEEP,
  RET_SENDS = RET_SAYS_SEND
};

struct ret_rule {
  const char* name;  // as a policy writes it
  uint8_t bit;       // ret_rule_bits
  uint8_t order;     // its place in judging: rules that decide whatever the age come first
  uint32_t limit;    // the largest number it takes; 0: it takes none
  bool alone;        // it cannot share a line with another rule
  // Why a number in range is refused on a policy line, or null.
  const char* (*refuse)(uint32_t value);
  // The number read into a policy line (a rule without one is only marked set).
  void (*store)(ret_line* l, uint32_t value);
  // The rule's value of a line that sets it into a folder's rules (today for a rule of days).
  void (*take)(const ret_line* l, uint16_t today, ret_effective* r);
  // Whether the rule judges the folder's threads; and, when it does, whether it decides every
  // dated thread by itself, so that the rules after it neither judge nor count.
  bool (*in_force)(const ret_effective* r);
  bool (*decides_all)(const ret_effective* r);
  // What it needs the counting walk to rank (sets rank_all or rank_old); null when nothing. The
  // walk ranks for one rule of each kind, and the one of old threads judges after the other.
  void (*rank)(ret_effective* r);
  // Its verdict on a dated thread of the folder (ret_rule_fn).
  ret_rule_fn judge;
  // Its value as a policy line writes it ("30" of "days 30"); null for a rule without one.
  uint32_t (*value)(const ret_line* l);
  // Its part of a folder's rule text ("older than 09/27/2026", "max 100"), written at out + w and
  // cut at the room; the whole length, w itself where the rule does not apply.
  size_t (*text)(const ret_effective* r, char* out, size_t room, size_t w);
  // The line --why shows when it sends a thread away; null for a rule that never does.
  size_t (*why)(const ret_effective* r, int16_t folder, char* out, size_t room);
};

extern const ret_rule ret_rules[RET_RULES];

// Text appended at out's length w, cut at the room; returns the length it would have.
size_t ret_add(char* out, size_t room, size_t w, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The key that ranks a record in its folder, larger = newer.
uint64_t ret_key(uint16_t day, uint16_t time, int32_t item);
// The boundary says the key is inside (counting the ties it lets in).
bool ret_inside(ret_limit* l, uint64_t k);
// The folder's counts; made (all heaps empty) when make is set. Null when there are none or
// memory ran out.
ret_count* ret_count_of(ret_plan* plan, int16_t folder, bool make);
// The folder's boundaries in the judging walk; null before ret_settle or when the folder was
// never counted.
ret_count* ret_counted(ret_plan* plan, int16_t folder);
// Frees walk 1's keys of a folder.
void ret_release(ret_heap* h);
