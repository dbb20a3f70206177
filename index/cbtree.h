// The B-tree index library: the public interface.
//
// An index file holds key/item pairs in a B-tree of fixed-size blocks. Keys are byte runs of up to
// the block size minus CB_KEY_OVERHEAD (28) bytes, compared by a routine of the caller's
// (default: cb_compare, ASCII letters folded); items are signed 32-bit. Every routine returns 1 for
// success and -1 for failure, unless it says otherwise; a failure leaves three numbers in
// cb_function, cb_context and cb_error, which cb_report prints as two lines of text. The file's
// byte layout, its sizes and limits are in index/cbformat.h, which is part of this interface.
#pragma once

#include <cstdint>

#include "index/cbformat.h"

struct cb_handle;

// Key comparison: -1, 0 or 1 as key A sorts before, equal to or after key B.
typedef int16_t (*cb_compare_fn)(const char* a, int16_t lena, const char* b, int16_t lenb);

// The failure record: public function last entered, step that failed, what failed.
extern int16_t cb_function;
extern int16_t cb_context;
extern int16_t cb_error;

// What failed (cb_error), each number with its text of cb_error_text.
enum : int16_t {
  CB_ERR_NONE = 0,            // no error
  CB_ERR_CREATE = 1,          // cannot create a btree file
  CB_ERR_OPEN = 2,            // cannot open a btree file
  CB_ERR_NO_POOL = 3,         // no buffer pool
  CB_ERR_POOL = 4,            // buffer pool error
  CB_ERR_MEMORY = 5,          // out of memory
  CB_ERR_GET = 6,             // error getting disk block
  CB_ERR_NEW = 7,             // error getting empty block
  CB_ERR_PUT = 8,             // error putting disk block
  CB_ERR_RELEASE = 9,         // error releasing disk block
  CB_ERR_FLUSH = 10,          // error flushing blocks to disk
  CB_ERR_CLOSE = 11,          // error closing LRU buffered file
  CB_ERR_PARITY = 12,         // control record parity error
  CB_ERR_BLKSIZE = 13,        // btree block size error
  CB_ERR_BAD_INDEX = 14,      // invalid control record pointer
  CB_ERR_BAD_HANDLE = 15,     // invalid tree pointer
  CB_ERR_CURSOR = 16,         // invalid block or index cursor
  CB_ERR_DUP_KEY = 17,        // duplicate key not allowed
  CB_ERR_DUP_PAIR = 18,       // duplicate key/item pair
  CB_ERR_EMPTY = 19,          // tree has no index entries
  CB_ERR_CORRUPT = 20,        // node in tree is corrupted
  CB_ERR_KEY_NOT_FOUND = 21,  // key not found
  CB_ERR_NO_MARK = 22,        // no mark in index
};

// The public function last entered (cb_function). The numbers between name routines of the text
// table (cb_function_text) that this library does not have.
enum : int16_t {
  CB_FN_NONE = 0,
  CB_FN_INIT = 1,
  CB_FN_EXIT = 2,
  CB_FN_CLOSE = 3,
  CB_FN_CREATE = 4,
  CB_FN_FLUSH = 5,
  CB_FN_OPEN = 6,
  CB_FN_NEXT = 9,
  CB_FN_CURR = 11,
  CB_FN_KEY = 12,
  CB_FN_KEYLEN = 13,
  CB_FN_INSERT = 14,
  CB_FN_DELETE = 15,
  CB_FN_BUFCNT = 21,
  CB_FN_BUFSIZE = 22,
  CB_FN_ADDBUFS = 23,
  CB_FN_RMBUFS = 24,
};

// Library start and stop, and the shared buffer pool.
int16_t cbinit(int16_t buffers, int16_t blocksize);
int16_t cbexit();
int16_t cbbufsize();
int16_t cbbufcnt();
int16_t cbaddbufs(int16_t n);  // buffers added
int16_t cbrmbufs(int16_t n);   // buffers removed; at least 4 always remain
// The block store under the pool: it keeps up to blocks blocks of up to 512 bytes (rounded down
// to a power of two; 0: the default of 4096, 2 MB in static storage), allocated from the heap,
// for the rest of the process or the next call. Only while no index file is open. 1, or -1 when
// a file is open or memory runs out (the store keeps its size; the failure record is untouched).
int16_t cbstore(int32_t blocks);

// The failure record as text.
void cb_report();
const char* cb_context_text(int16_t n);
const char* cb_error_text(int16_t n);
const char* cb_function_text(int16_t n);

// Index files and handles. cbopen opens an existing file; a null compare selects cb_compare.
// With CB_OPEN_LOCK, for a program that writes an index beside tollack's purges (a board), the
// first open of the name takes an exclusive lock on the file, waiting for a run that holds it,
// and opens the name again when a purge put a new file in place meanwhile; the lock is held
// until the last handle on the file is closed, so no change is made to a file that lost its name.
constexpr int16_t CB_OPEN_LOCK = 2;
cb_handle* cbopen(const char* name, cb_compare_fn compare, int16_t flags = 0);
// The same on a platform handle the caller opened for the file (read-only or read/write), which
// the library owns from here on; the name identifies the file among open ones. A handle of -1
// records the failure to open the file, as cbopen does. flags apply to the first open of the
// name: CB_OPEN_HOLD_WRITES holds the file's block writes and makes them later, at the latest at
// the flush or close, which fail when one cannot be made; for a scratch copy used only once
// closed whole, where it saves most writes.
constexpr int16_t CB_OPEN_HOLD_WRITES = 1;
cb_handle* cbopenfd(const char* name, int16_t fd, cb_compare_fn compare, int16_t flags = 0);
// cbflush writes every changed block of the handle's file, then the control record that points
// to them; a block that cannot be written stays changed for the next flush. cbclose flushes and
// ends the handle (a failed flush leaves it open); the last handle of a file closes the file.
//
// A file whose change (cbinsert, cbdelete) failed part-way, after it had changed the tree, is
// failed: from then on every change through any of its handles is refused with that failure
// (error and context as it was recorded), and cbflush and cbclose return -1 with it, writing
// neither the control record nor any changed block, so that the file never gets a control
// record over a half-changed tree. Such a cbclose ends its handle all the same (the last one
// closes the file), and cbexit goes on past it and stops the library, returning -1. Reads go
// on. A failure that left the tree as it was (a refusal such as a missing pair or a duplicate,
// damage found on the way down, a block that could not be read before any change) does not
// make the file failed.
int16_t cbclose(cb_handle* handle);
int16_t cbflush(cb_handle* handle);
// cbflush without its end: every changed block of the handle's file is written to it and the
// system is asked to start putting them on the disk (nothing is waited for), but neither the
// control record is written nor the file synced, so that a cbflush or cbclose soon after mostly
// waits. For a file opened with CB_OPEN_HOLD_WRITES, before other work that reads it (a check).
// Reports as cbflush (error 10, context 49); a failure leaves the file failed, as a change that
// failed part-way does. Refused on a failed file.
int16_t cbwriteahead(cb_handle* handle);

// The cursor. Besides 1 and -1 its routines return the cursor's state when it stands on no pair:
// not yet positioned (the next cbnext goes to the first pair) or past the last pair.
constexpr int16_t CB_CURSOR_UNSET = -2;
constexpr int16_t CB_CURSOR_END = -3;
int16_t cbnext(cb_handle* handle, int32_t* item);
int16_t cbcurr(cb_handle* handle, int32_t* item);
int16_t cbkey(cb_handle* handle, char* buffer, int16_t length);
int16_t cbkeylen(cb_handle* handle, int16_t* length);
// cbnext that also hands back the key of the pair it moves to, from the same look at the leaf:
// up to room bytes of it into key, followed by a zero byte when it is shorter than room, its
// whole length into *keylen and its item into *item (either may be null). room 0 with a null key
// fetches no key text. A negative room, or a null key with room, is refused before the cursor
// moves (error 16, context 10). Reports as cbnext.
int16_t cbnextkey(cb_handle* handle, char* key, int16_t room, int16_t* keylen, int32_t* item);
// Deletes the pair under the cursor and leaves the cursor on the pair that followed it (or past
// the end), every other handle's cursor and mark kept as cbdelete keeps them: the file ends
// exactly as cbdelete of that pair leaves it, blocks freed, joined and swept alike. The handle
// holds the path from the root to its cursor's leaf, so that it need not descend from the root
// again while only its own leaf changed; any other change to the file (through another handle,
// a join, a freed node) makes the next call descend as cbdelete does, and a pair that its key
// does not lead to is not found (error 21), as for cbdelete. CB_CURSOR_UNSET or CB_CURSOR_END
// when the cursor stands on no pair. Refused on a failed file, like every change. Reports as
// cbdelete.
int16_t cbdelcur(cb_handle* handle);
// cbdelcur that also hands back the pair the cursor comes to, as cbnextkey would, read from the
// deleted pair's leaf while the delete still holds it (from the next leaf when the cursor went
// there): its result is cbdelcur's, and after a delete *at (when given) is 1 with that pair in
// key, *keylen and *item (either may be null), CB_CURSOR_END past the last pair, or -1 when it
// could not be read (the record says why; the delete stands). The arguments are checked first,
// as cbnextkey checks them.
int16_t cbdelnext(cb_handle* handle, int16_t* at, char* key, int16_t room, int16_t* keylen,
                  int32_t* item);
// A look ahead for a walk that reads each pair's record: the items of the first pairs of the leaf
// after the cursor's, up to max of them into items, in pair order. Returns how many; 0 when the
// cursor stands on no pair, its leaf is the last, or the next leaf fails the checks a step into
// it makes. The cursor, the path and the failure record stay as they were. A negative max, or no
// array for a positive one, is refused (error 16, context 10).
int16_t cbpeeknext(cb_handle* handle, int32_t* items, int16_t max);

// Changing the index. dups other than 0 lets a key stand more than once (with other items).
int16_t cbinsert(cb_handle* handle, const char* key, int16_t keylen, int32_t item, int16_t dups);
int16_t cbdelete(cb_handle* handle, const char* key, int16_t keylen, int32_t item);

// The default comparison: byte by byte, capitals folded to small letters, shorter key first.
int16_t cb_compare(const char* a, int16_t lena, const char* b, int16_t lenb);

// The structure verifier: walks the whole file behind the handle and calls problem once for every
// broken rule, with one line of text. Returns the number of problems (0: the file is sound), or -1
// when the handle is not open or memory runs out (error 5, context 0; cb_function is left as it
// was, and the lines given before the failure stand). It changes nothing; blocks are read through
// the pool. Its memory is two bits for each block of the file and a block for each level of the
// tree, besides a few kilobytes; a file with a block met twice in the tree takes one bit a block
// and a block a level more, and the lines of broken links wait for the end of the walk (at most
// as many as it reports).
typedef void (*cb_problem_fn)(void* ctx, const char* text);
int32_t cbcheck(cb_handle* handle, cb_problem_fn problem, void* ctx);

// Shape and fill of the tree behind a handle, read through the pool (one block pinned at a time).
// Levels count from the root (0) down; a tree deeper than CB_STATS_LEVELS is refused with error
// 20, as is every block that breaks the tree's structure. Fill is the share of a node's bytes in
// use (header, entries and key texts), in tenths of a percent. Returns 1, or -1.
constexpr int16_t CB_STATS_LEVELS = CB_MAX_DEPTH;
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

// Making index files; all three report their failures as function cbcreate.
//
// cbcreate writes an empty index, one block of blksize bytes holding the control record of an
// empty tree, at the position of a platform handle the caller opened for writing (a new file:
// its start); the handle is neither synced nor closed. A block size below CB_MIN_BLKSIZE is
// refused.
int16_t cbcreate(int16_t fd, int16_t blksize);

// A pair handed to cbbuild: keylen bytes at key (which may be null when keylen is 0), and item.
struct cb_pair {
  const char* key;
  int16_t keylen;
  int32_t item;
};

// The shape cbbuild gives the tree.
struct cb_build_options {
  int16_t blksize;        // CB_MIN_BLKSIZE or more
  int32_t fill_percent;   // 1 to 100: share of a node's room filled, one entry at least
  int32_t max_entries;    // at most this many entries a node, 0 no limit: forces depth
  int32_t free_blocks;    // extra blocks on the free list
  uint32_t shuffle_seed;  // 0: node blocks in order, leaves first; else in a shuffled order
};

// Receives the bytes of the file in order from byte 0, in runs of whole blocks; 1, or -1 to stop.
typedef int16_t (*cb_write_fn)(void* ctx, const uint8_t* bytes, int32_t n);

// Why cbbuild refused: one line of text, the pair at fault and, for a duplicate, the pair it
// repeats, each as its place in the caller's array (-1 for none).
struct cb_build_fault {
  const char* text;
  int32_t pair;
  int32_t twin;
};

// Lays down a whole index from count pairs straight in the block format, without insertion: the
// pairs in cb_compare order of key, then item (the caller's array is left as it is), packed into
// leaves from left to right with a branch level over each level until one node is left, equal
// adjacent keys of a node sharing one text. A duplicate pair, a key longer than blksize -
// CB_KEY_OVERHEAD or options out of range are refused before anything is written. Returns the
// depth (0 for no pairs), or -1, and then fault, when not null, says why. Needs no cbinit.
int16_t cbbuild(const cb_pair* pairs, int32_t count, const cb_build_options* opt, cb_write_fn write,
                void* ctx, cb_build_fault* fault);

// The pairs of a build that does not hold them, one at a time: the next pair into *pair (its key
// need stay valid only until the next call) and 1; 0 after the last pair; -1 to stop the build.
// restart 1 asks for the first pair of a new walk.
typedef int16_t (*cb_source_fn)(void* ctx, int16_t restart, cb_pair* pair);
// Receives n bytes of whole blocks that go at byte offset at of the file; 1, or -1 to stop.
typedef int16_t (*cb_put_fn)(void* ctx, int64_t at, const uint8_t* bytes, int32_t n);

// cbbuild for pairs that come in order, in memory that does not grow with their number: the same
// file, byte for byte, as cbbuild makes of the same pairs and options. The source is walked twice,
// each walk from a restart: the first counts the nodes of each level, which fixes every block
// number, the second lays each node down as it fills. The pairs must come in cb_compare order of
// key, then item, none twice; a pair out of order, a duplicate or a key cbbuild refuses is
// refused in the first walk, before anything is written, fault naming the pair and the one
// before by their places in the walk. The blocks reach put in runs of whole blocks, each block
// once, in no set order but the control record last: the file is whole only once the call
// returned the depth. A second walk that differs from the first fails (-1, error 1); a source's
// -1 fails the build with the failure record as the source left it. Memory: about four blocks for
// each level of the tree, about two megabytes of blocks waiting to be handed out, and with a
// shuffle seed four bytes a block of the file; all of it taken in the first walk or right after
// it, before a byte is put. Needs no cbinit.
int16_t cbbuildsorted(cb_source_fn source, void* sctx, const cb_build_options* opt, cb_put_fn put,
                      void* pctx, cb_build_fault* fault);

// Reading a file raw, for a recovery that trusts no link: each block judged by its layout alone
// (index/cbscan.cc). The leaf chain from the control record's firstleaf is followed first, when
// the record's parity holds, as long as it meets blocks not yet given; then every other block, in
// file order. Each block from 1 on is given once, whatever its links. Needs no cbinit; reads
// through a platform handle the caller opened and keeps, and changes nothing.
struct cb_scan;
// What a block is by its layout.
enum : int16_t { CB_SCAN_LEAF, CB_SCAN_BRANCH, CB_SCAN_FREE, CB_SCAN_BAD, CB_SCAN_UNREAD };
struct cb_scan_block {
  int32_t block;
  int16_t kind;   // CB_SCAN_UNREAD: it could not be read
  int16_t chain;  // 1 when found along the leaf chain
  int16_t count;  // a leaf's entries
  int32_t right;  // a leaf's right link as stored
};
struct cb_scan_size {
  int16_t blksize;
  int32_t blocks;    // whole blocks among the first size bytes (at most what 32 bits reach)
  int32_t leafmost;  // the most entries a leaf holds
};
// Starts a scan of the first size bytes of the file behind fd, whose block size it reads into
// *blksize (as an unsigned 16-bit number; 0 when it cannot be read). Null when the block size
// cannot be read (error 6), lies outside CB_MIN_BLKSIZE to CB_MAX_BLKSIZE (error 13), or memory
// runs out (error 5). Memory: a chunk of 64 kB and a bit a block, until the scan has ended.
cb_scan* cbscanopen(int16_t fd, int64_t size, int32_t* blksize);
cb_scan_size cbscansize(const cb_scan* scan);
// The next block: 1 with *found filled, 0 once every block was given.
int16_t cbscannext(cb_scan* scan, cb_scan_block* found);
// Reads a leaf again into leaf (blksize bytes) and judges it anew: 1 with its entries in *count,
// 0 when it is no longer a leaf that passes, -1 when it cannot be read (plat_file_error says why).
int16_t cbscanleaf(cb_scan* scan, int32_t block, uint8_t* leaf, int16_t* count);
// Entry i of a leaf that cbscanleaf passed: its key points into the leaf's bytes.
cb_pair cbscanpair(const uint8_t* leaf, int16_t i);
void cbscanclose(cb_scan* scan);
