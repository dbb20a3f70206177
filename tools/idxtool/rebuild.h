// What pack and recover share (pack.cc): the rebuild that lays down the pairs of a source, in
// order, into a working file beside the index through the library's streaming builder
// (cbbuildsorted), checks the new file and puts it in place. Neither holds the pairs: the source
// is walked twice and gives them one at a time. Every byte held comes from plat_alloc, so that
// running out of memory is a failure the command reports, never an abort.
#pragma once

#include <cstdint>
#include <string>

#include "index/cbtree.h"
#include "tools/idxtool/idxtool.h"

// How the source's walks went, kept by the source as it gives the pairs.
struct idx_given {
  int32_t pairs = 0;    // pairs of the last walk
  bool failed = false;  // it failed, and said why
  bool nomem = false;   // it ran out of memory (not yet said)
};

// Makes the working file beside path and lays down into it, densely, the pairs of source (in
// key/item order, none twice), whose walks given describes. True when the file is whole, with
// its size in *bytes; otherwise false after saying why, except for want of memory (*nomem).
bool idx_build_work(const std::string& path, idx_file* f, cb_source_fn source, void* ctx,
                    const idx_given* given, bool* nomem, int64_t* bytes);

// After idx_build_work, with the library stopped: checks that the working file is sound and holds
// the pairs, puts it in place of the file and prints the pairs and sizes (what follows the count of
// pairs). An exit status; the file is unchanged unless it is IDX_OK.
int idx_put_rebuilt(const std::string& path, idx_file* f, int32_t pairs, int64_t bytes,
                    const std::string& what);

// Throws the working file away and closes everything: an exit status after saying why (for want
// of memory, or that path is unchanged).
int idx_rebuild_failed(const std::string& path, idx_file* f, bool nomem);

// "not enough memory to rebuild FILE; FILE is unchanged" on standard error.
void idx_no_memory(const std::string& path);
