// The failure record as text: the three tables that give the failure numbers their meaning, and
// the two-line report printed on standard output. The texts, misspellings included, are part of
// the output that callers compare and scripts read, so they stay as they are.
#include <cstring>

#include "index/cb_internal.h"
#include "platform/platform.h"

namespace {

// The position of a text is the number it explains, so a new text must go at the place of its CBC_
// number; one slipped into the middle would shift the meaning of every later one. The count is
// checked at compile time below, the order is not.
const char* const context_texts[] = {
    "no context set",
    "creating new btree file",
    "opening btree file for read/write",
    "releasing all resources",
    "allocating buffer pool",
    "releasing buffer pool",
    "allocating control record",
    "reading control record",
    "writing control record",
    "making new control record",
    "validating arguments",
    "allocating a new tree",
    "releasing tree structure space",
    "getting item from leaf",
    "positioning to last leaf",
    "positioning to current leaf",
    "positioning to next key",
    "positioning to previous key",
    "physically closing file",
    "getting current key",
    "finding leaf containing key",
    "inserting key into node",
    "making first node in a tree",
    "getting unused or new empty block",
    "getting low path value",
    "deleting from empty tree",
    "deleting from unused block",
    "deleting key from node",
    "shifting keys to right sibling",
    "shifting keys to left sibling",
    "locating sub-tree containing key",
    "locating leaf at end of low path",
    "fixing right sibling pointer",
    "fixing left sibling pointer",
    "moving keys to right sibling",
    "moving keys to left sibling",
    "moving low path key to the right",
    "moving low path key to the left",
    "making new root node",
    "getting block number of right sibling",
    "getting block number of left sibling",
    "get key count from node",
    "re-syncronizing parent and child nodes",  // spelt so in every report: kept
    "swapping key in parent for new key",
    "checking for same parent",
    "checking node space",
    "removing unused keys in parent",
    "joining two nodes",
    "removing root node",
    "flushing btree to disk",
    "positioning to mark in index",
};

// Indexed by the CB_ERR_ numbers, with 0 for no failure. A failed put in cb_fixleft, recorded as
// error 6, therefore reads "error getting disk block" here, where error 8 would read "error
// putting disk block".
const char* const error_texts[] = {
    "no error",
    "cannot create a btree file",
    "cannot open a btree file",
    "no buffer pool",
    "buffer pool error",
    "out of memory",
    "error getting disk block",
    "error getting empty block",
    "error putting disk block",
    "error releasing disk block",
    "error flushing blocks to disk",
    "error closing LRU buffered file",
    "control record parity error",
    "btree block size error",
    "invalid control record pointer",
    "invalid tree pointer",
    "invalid block or index cursor",
    "duplicate key not allowed",
    "duplicate key/item pair",
    "tree has no index entries",
    "node in tree is corrupted",
    "key not found",
    "no mark in index",
};

// Indexed by the number a public call stores in cb_function on entry, as cbbuild and cbcreate do
// with CB_FN_CREATE.
const char* const function_texts[] = {
    "no function set", "cbinit",   "cbexit",     "cbclose",  "cbcreate",  "cbflush",
    "cbopen",          "cbhead",   "cbtail",     "cbnext",   "cbprev",    "cbcurr",
    "cbkey",           "cbkeylen", "cbinsert",   "cbdelete", "cbmodify",  "cbfind",
    "cbfinditem",      "cbmark",   "cbfindmark", "cbbufcnt", "cbbufsize", "cbaddbufs",
    "cbrmbufs",        "cbdepth",  "cbblksize",
};

// One text for every number named in index/cbtree.h and index/cb_internal.h.
static_assert(sizeof context_texts / sizeof context_texts[0] == CBC_MARK + 1);
static_assert(sizeof error_texts / sizeof error_texts[0] == CB_ERR_NO_MARK + 1);
// The count is a plain number here, not taken from a last constant as above, so adding a function
// means changing this 27 along with the table.
static_assert(sizeof function_texts / sizeof function_texts[0] == 27);

// N is deduced from the table itself, so each bound follows its array; a plain pointer would not
// compile here.
template <size_t N>
const char* lookup(const char* const (&table)[N], int16_t n, const char* unknown) {
  // The sign is tested before the cast, which would turn a negative number into a huge one. In
  // error_texts, of 23 entries, 22 gives "no mark in index", while 23 and -1 both give the unknown
  // text.
  return n >= 0 && static_cast<size_t>(n) < N ? table[n] : unknown;
}

void write_text(const char* text) {
  plat_write_out(text, std::strlen(text));
}

}  // namespace

// The result is a string literal, never null, and is not to be freed.
const char* cb_context_text(int16_t n) {
  return lookup(context_texts, n, "Unknown cbt context number");
}

const char* cb_error_text(int16_t n) {
  return lookup(error_texts, n, "Unknown cbt error number");
}

const char* cb_function_text(int16_t n) {
  return lookup(function_texts, n, "Unknown cbt function number");
}

// Reads the three globals without clearing them, so it can be repeated. Call it before another
// library call: cbbuild and cbcreate reset the record on entry. With all three at 0 the first line
// is "context: no context set, function: no function set" and the second "no error".
void cb_report() {
  write_text("context: ");
  write_text(cb_context_text(cb_context));
  write_text(", function: ");
  write_text(cb_function_text(cb_function));
  write_text("\n");
  write_text(cb_error_text(cb_error));
  write_text("\n");
}
