// What the structure verifier's files share (index/cbcheck.cc, the walk and the rules;
// index/cb_check_twice.cc, blocks met twice in the tree): the state of one check and the calls
// between them. Included only by those two files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/cb_internal.h"

namespace cb_checker {

constexpr int32_t kMaxProblems = 1000;

// How a block the file holds was met: two bits of ck_state.marks.
enum ck_mark : uint8_t {
  kUnmet = 0,   // neither in the tree nor on the free list, so far
  kInTree = 1,  // reached in the tree
  kWalked = 2,  // reached in the tree: a branch whose children the walk went through
  kOnFreeList = 3,
};

// What the check keeps of each level: the first node met there and its left link, the last one
// and its right link (0: none yet).
struct ck_level {
  int32_t first;
  int32_t first_left;
  int32_t last;
  int32_t last_right;
};

// A broken link between two neighbours a, b of a level in key order: a's right (right) or b's
// left (!right) is value.
struct ck_link {
  int32_t level;
  bool right;
  int32_t a;
  int32_t b;
  int32_t value;
};
// The broken links kept for the end of the walk: no more than could be reported.
constexpr int32_t kMaxLinks = kMaxProblems + 1;

// A line held back until the end of the walk: its text at an offset of the held texts, or (text
// -1) the line of a block met twice in the tree, under the branch under.
struct ck_held {
  int32_t text;
  int32_t block;
  int32_t under;
};
constexpr int32_t kMaxHeld = kMaxProblems + 1;

// A block of a held line and the branch it was first reached from, -1 until found.
struct ck_first {
  int32_t block;
  int32_t from;
};

// A block of the tree past the end of the file, and the branch it was reached from. Each one
// costs a problem line (it cannot be read), so a table as long as the lines holds them all.
struct ck_past {
  int32_t block;
  int32_t from;
};
constexpr int32_t kMaxPast = kMaxProblems + 1;

// A pair that bounds a sub-tree, inside the copy of the branch it came from, and its place there.
struct ck_bound {
  bool set = false;
  const char* key = nullptr;
  int16_t len = 0;
  int32_t item = 0;
  int32_t block = 0;
  int16_t entry = 0;
};

struct ck_state {
  cb_handle* h = nullptr;
  cb_index* x = nullptr;
  cb_problem_fn fn = nullptr;
  void* ctx = nullptr;
  int32_t blksize = 0;
  bool plain = false;  // the default key order, which the fast paths rely on
  int32_t problems = 0;
  bool stopped = false;
  bool nomem = false;                  // an allocation failed; the check stopped there
  int32_t fileblocks = 0;              // blocks 0 .. fileblocks-1 are in the file, each with a mark
  uint8_t* marks = nullptr;            // the ck_mark of each, four to a byte
  uint8_t* copies[CB_MAX_DEPTH] = {};  // per level from the root: the node walked there
  ck_level levels[CB_MAX_DEPTH] = {};
  ck_link* links = nullptr;  // made at the first broken link: in level order, met order within
  int32_t nlinks = 0;
  ck_held* held = nullptr;  // the lines held back since the first block met twice
  int32_t nheld = 0;
  char* texts = nullptr;  // their texts, each ending in 0
  size_t texts_used = 0;
  size_t texts_room = 0;
  ck_first* firsts = nullptr;  // sorted by block
  int32_t nfirsts = 0;
  int32_t unfound = 0;
  bool again_broke = false;  // the walk again could not go on: what it found after is not kept
  uint8_t* again = nullptr;  // the blocks the walk again has met, a bit each
  uint8_t* recopies[CB_MAX_DEPTH] = {};  // per level: the branch the walk again reads there
  ck_past past[kMaxPast];
  int32_t npast = 0;
  int32_t firstleaf = 0;  // leftmost and rightmost leaves met by the walk
  int32_t lastleaf = 0;
  int32_t offleaf = 0;  // the first leaf met not at depth, its level, and how many there are
  int offlevel = 0;
  int32_t offcount = 0;
};

// Memory ran out: the check fails with error 5.
void ck_nomem(ck_state& s);
// One more problem: false when it is one too many, and the check stops with the line of
// ck_stopline.
bool ck_count(ck_state& s);
void ck_stopline(char* line, size_t n);
// A line handed on, or held back after the others while lines are held.
void ck_emit(ck_state& s, const char* line);
__attribute__((format(printf, 2, 3))) void ck_report(ck_state& s, const char* format, ...);
// Bytes of n bits.
size_t ck_bits(int32_t n);
// The buffer of a level (1 = root) among buffers, made on first use; null when memory runs out.
uint8_t* ck_buffer(ck_state& s, uint8_t** buffers, int level);
ck_mark ck_mark_of(const ck_state& s, int32_t block);
// A block number for a %d of the lines.
int i32(int32_t v);

// A block met a second time in the tree, under branch `under`: reported with the branch that
// reached it first (cb_check_twice.cc).
void ck_twice(ck_state& s, int32_t block, int32_t under);
// At the end of the walk: finds the first branches of the blocks met twice and gives the lines
// held back (cb_check_twice.cc).
void ck_give_held(ck_state& s);

}  // namespace cb_checker
