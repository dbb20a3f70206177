// What pack and recover share (pack.cc): the pairs of a rebuild, whose keys point at bytes held
// once, and the rebuild that lays them down in place of the file. Every byte held comes from
// plat_alloc, so that running out of memory is a failure the command reports, never an abort.
#pragma once

#include <cstdint>
#include <string>

#include "index/cbtree.h"
#include "tools/idxtool/idxtool.h"

// A list of pairs that grows; the keys point at bytes held elsewhere (idx_texts).
struct idx_pairs {
  cb_pair* at = nullptr;
  int32_t count = 0;
  int32_t room = 0;
};
// Adds a pair; false when memory runs out (the list is as it was).
bool idx_pairs_add(idx_pairs* p, const char* key, int16_t keylen, int32_t item);
void idx_pairs_free(idx_pairs* p);

// Bytes kept for keys to point at, in chunks that never move.
struct idx_texts {
  uint8_t** chunks = nullptr;
  int32_t count = 0;  // chunks in use
  int32_t room = 0;   // places in chunks
  int32_t used = 0;   // bytes used of the last chunk
};
// A copy of n bytes (at most 32767) in *out; false when memory runs out.
bool idx_texts_keep(idx_texts* t, const void* bytes, int32_t n, const uint8_t** out);
void idx_texts_free(idx_texts* t);

// "not enough memory to rebuild FILE; FILE is unchanged" on standard error.
void idx_no_memory(const std::string& path);

// Lays down the pairs (in any order, none twice) into a new file that replaces the
// one open and locked in f, and prints the pairs and sizes (what follows the count of pairs).
// The library is not running. An exit status; the file is unchanged unless it is IDX_OK.
int idx_rebuild(const std::string& path, idx_file* f, const cb_pair* pairs, int32_t count,
                const std::string& what);
