// The check of a message base: the index's structure (cbcheck), then every item of the index
// against the records of msgbase.dat. One line for each problem; the programs word the summary.
//
// The items are walked after structure problems too: the cursor's walk follows the leaves' right
// links from the first leaf and stops at any link that does not lead back (cb_cursor.cc), so on
// a damaged file it ends, on a library failure at worst, after each leaf at most once.
#pragma once

#include <cstdint>

#include "index/cbtree.h"
#include "platform/platform.h"

struct check_sink {
  void* ctx;
  // One problem, without its newline: the structure's as cbcheck words them, then
  // "KEY\tITEM: no record at that offset" (the key as key_text writes it) for each item.
  void (*line)(void* ctx, const char* text);
  // msgbase.dat, asked for once the structure is checked; null when it cannot be had (the
  // callee has said why), and the items are then not walked.
  plat_stream* (*data)(void* ctx);
};

struct check_findings {
  int32_t structure = 0;     // problems cbcheck found; -1 when it could not check
  bool have_data = false;    // the data file was had, and the items walked
  int32_t missing = 0;       // items that name no whole record
  uint32_t examined = 0;     // pairs walked
  bool walk_failed = false;  // the walk ended on a library failure (cb_error says which)
};

// Checks the index behind the handle, whose cursor must not have moved yet, and then its items
// against the stream the sink gives; changes nothing. cb_error holds the failure of the walk or
// of cbcheck, the later when both failed.
void check_base(cb_handle* handle, const check_sink* out, check_findings* f);
