// idxtool: see, check, change and repair index files from the command line.
//
// Each command starts the library with a pool for the file's block size, opens the file, works,
// and closes it with cbclose and cbexit, so that whatever it changed is on the disk when it ends.
// Exit statuses: 0 done; 1 a line or the file failed; 2 usage error or a file that cannot be
// opened (or made).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "index/cbtree.h"

constexpr int IDX_OK = 0;
constexpr int IDX_FAILED = 1;
constexpr int IDX_USAGE = 2;

// Buffers in the tool's pool: more than any insertion or deletion pins at once.
constexpr int16_t IDX_BUFFERS = 16;

// Standard output, and "idxtool: TEXT" as one line on standard error.
void idx_out(std::string_view text);
void idx_complain(const std::string& text);
// The library's failure record as "ERROR (CONTEXT)".
std::string idx_failure();

// An index file opened for one command.
struct idx_file {
  cb_handle* handle = nullptr;
  int16_t blksize = 0;
};
// Starts the library with a pool holding path's block size and opens path. false after saying
// why, with the library stopped again.
bool idx_open(const std::string& path, idx_file* f);
// cbclose and cbexit; false after saying why when either fails.
bool idx_close(const std::string& path, idx_file* f);

// Writes a new index at path holding only a control record (an empty tree), padded to one
// block and put on the disk. Refuses a path that exists. An exit status, after saying why.
int idx_write_empty(const std::string& path, int16_t blksize);

// The message base's day number of a date (1 January 1900 is day 1; 1900 counts as a leap year).
int32_t idx_daynum(int32_t year, int32_t month, int32_t day);

// The directory part of a path ("." for a bare name).
std::string idx_dirname(const std::string& path);

// Walks every pair of an open index in key/item order, calling each with the key as stored.
// 1 at the end, -1 after saying why the walk failed.
typedef std::function<void(std::string_view key, int32_t item)> idx_pairfn;
int idx_walk(idx_file* f, const idx_pairfn& each);

// The commands.
enum idx_changemode : int16_t { IDX_LOAD, IDX_DELETE, IDX_APPLY };
int idx_create(const std::string& path, int16_t blksize);
int idx_changes(const std::string& path, idx_changemode mode, bool unique);
int idx_dump(const std::string& path);
int idx_check(const std::string& path);
int idx_stats(const std::string& path);
int idx_pack(const std::string& path);
int idx_sample(const std::string& dir, int32_t threads, uint32_t seed);
