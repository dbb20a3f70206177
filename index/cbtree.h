// The B-tree index library: the public interface.
//
// An index file holds key/item pairs in a B-tree of fixed-size blocks. Keys are byte runs of up to
// the block size minus 28 bytes, compared by a routine of the caller's (default: cb_compare, ASCII
// letters folded); items are signed 32-bit. Every routine returns 1 for success and -1 for failure,
// unless it says otherwise; a failure leaves three numbers in cb_function, cb_context and
// cb_error, which cb_report prints as two lines of text.
#pragma once

#include <cstdint>

struct cb_handle;

// Key comparison: -1, 0 or 1 as key A sorts before, equal to or after key B.
typedef int16_t (*cb_compare_fn)(const char* a, int16_t lena, const char* b, int16_t lenb);

// The failure record: public function last entered, step that failed, what failed.
extern int16_t cb_function;
extern int16_t cb_context;
extern int16_t cb_error;

// Library start and stop, and the shared buffer pool.
int16_t cbinit(int16_t buffers, int16_t blocksize);
int16_t cbexit();
int16_t cbbufsize();
int16_t cbbufcnt();
int16_t cbaddbufs(int16_t n);  // buffers added
int16_t cbrmbufs(int16_t n);   // buffers removed; at least 4 always remain

// The failure record as text.
void cb_report();
const char* cb_context_text(int16_t n);
const char* cb_error_text(int16_t n);
const char* cb_function_text(int16_t n);

// Index files and handles. cbopen opens an existing file; a null compare selects cb_compare.
cb_handle* cbopen(const char* name, cb_compare_fn compare);
// The same on a platform handle the caller opened for the file (read-only or read/write), which
// the library owns from here on; the name identifies the file among open ones. A handle of -1
// records the failure to open the file, as cbopen does.
cb_handle* cbopenfd(const char* name, int16_t fd, cb_compare_fn compare);
int16_t cbclose(cb_handle* handle);
int16_t cbflush(cb_handle* handle);

// The cursor. Besides 1 and -1: -2 the cursor is not yet positioned, -3 it is past the end.
int16_t cbnext(cb_handle* handle, int32_t* item);
int16_t cbcurr(cb_handle* handle, int32_t* item);
int16_t cbkey(cb_handle* handle, char* buffer, int16_t length);
int16_t cbkeylen(cb_handle* handle, int16_t* length);

// Changing the index. dups other than 0 lets a key stand more than once (with other items).
int16_t cbinsert(cb_handle* handle, const char* key, int16_t keylen, int32_t item, int16_t dups);
int16_t cbdelete(cb_handle* handle, const char* key, int16_t keylen, int32_t item);

// The default comparison: byte by byte, capitals folded to small letters, shorter key first.
int16_t cb_compare(const char* a, int16_t lena, const char* b, int16_t lenb);

// The structure verifier: walks the whole file behind the handle and calls problem once for every
// broken rule, with one line of text. Returns the number of problems (0: the file is sound), or -1
// when the handle is not open. It changes nothing; blocks are read through the pool.
typedef void (*cb_problem_fn)(void* ctx, const char* text);
int32_t cbcheck(cb_handle* handle, cb_problem_fn problem, void* ctx);

// Shape and fill of the tree behind a handle, read through the pool (one block pinned at a time).
// Levels count from the root (0) down; a tree deeper than CB_STATS_LEVELS is refused with error
// 20, as is every block that breaks the tree's structure. Fill is the share of a node's bytes in
// use (header, entries and key texts), in tenths of a percent. Returns 1, or -1.
constexpr int16_t CB_STATS_LEVELS = 64;
struct cb_stats {
  int16_t blksize;
  int16_t depth;
  int32_t pairs;                   // entries in the leaves
  int32_t nodes[CB_STATS_LEVELS];  // nodes on each level, root first
  int32_t freeblocks;              // blocks on the free list
  int32_t fileblocks;              // blocks 0 to lastblk
  int16_t leaffill;                // 0 to 1000
  int16_t branchfill;              // 0 to 1000; 0 without branches
};
int16_t cbstats(cb_handle* handle, cb_stats* out);
