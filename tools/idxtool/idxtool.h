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
#include <vector>

#include "index/cbtree.h"
#include "platform/replace.h"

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

// How a command opens an index: to read it (shared lock, read-only), to change it (exclusive
// lock; the library works on a working copy that replaces the file at idx_finish), or to rebuild
// it (exclusive lock, the library reads the file itself; the new file is made by the command).
enum idx_mode : int16_t { IDX_READ, IDX_CHANGE, IDX_REBUILD };

// Seconds a command waits for another run's lock (--wait).
extern int32_t idx_wait_seconds;
// Names idxtool's working files.
constexpr const char* IDX_SUFFIX = ".idxtool-tmp";
// Exit status of a command that found the file in use, or changed under it.
constexpr int IDX_BUSY = 75;

// An index file opened for one command.
struct idx_file {
  cb_handle* handle = nullptr;
  int16_t blksize = 0;
  int16_t build_blksize = 0;  // the block size a rebuild writes; 0: the file's own
  plat_target target;
};
// Opens path (locked as mode says), starts the library with a pool holding its block size and
// opens the index on it. An exit status after saying why (IDX_OK when open); on failure the
// library is stopped and the file closed again.
int idx_open(const std::string& path, idx_file* f, idx_mode mode);
// Why plat_target_open refused path (its result): an exit status after saying so.
int idx_refuse(const std::string& path, int16_t why);
// cbclose and cbexit; false after saying why when either fails. The file stays locked.
bool idx_close(const std::string& path, idx_file* f);
// Replaces the file by the working copy when replace is true (else throws the copy away) and
// closes everything. An exit status: IDX_OK, IDX_FAILED or IDX_BUSY, after saying why.
int idx_finish(const std::string& path, idx_file* f, bool replace);
// The library's verdict on the file behind a handle the caller opened, which it closes: the
// number of problems, or -1 when it cannot be opened.
int32_t idx_problems(const std::string& name, int16_t fd);
// Checks the working copy, closed whole, before it may replace the file: IDX_OK when it is sound.
// Otherwise the copy is thrown away and everything closed, after saying why: IDX_BUSY when the
// file was changed meanwhile (the copy is not what it would have become), else IDX_FAILED.
int idx_verify_work(const std::string& path, idx_file* f);
// "FILE is damaged: N problems (...); nothing done." on standard error.
void idx_damaged(const std::string& path, int32_t problems);
// Whatever of standard output could not be written makes the command fail: 1 when all went out.
bool idx_output_ok();

// Writes a new index at path holding only a control record (an empty tree), padded to one
// block and put on the disk. Refuses a path that exists. An exit status, after saying why.
int idx_write_empty(const std::string& path, int16_t blksize);

// Walks every pair of an open index in key/item order, calling each with the key as stored.
// 1 at the end, -1 after saying why the walk failed.
typedef std::function<void(std::string_view key, int32_t item)> idx_pairfn;
int idx_walk(idx_file* f, const idx_pairfn& each);

// The commands.
enum idx_changemode : int16_t { IDX_LOAD, IDX_DELETE, IDX_APPLY };
int idx_create(const std::string& path, int16_t blksize);
int idx_changes(const std::string& path, idx_changemode mode, bool unique);
int idx_dump(const std::string& path);
// With a data file (not empty), every item must also point at a readable record of it.
int idx_check(const std::string& path, const std::string& data = "");
int idx_stats(const std::string& path);
// With blksize (not 0), the new file has blocks of that size.
int idx_pack(const std::string& path, int16_t blksize = 0);
// Rebuilds the file from every pair its leaf blocks still hold, read raw (recover.cc).
int idx_recover(const std::string& path);
int idx_sample(const std::string& dir, int32_t threads, uint32_t seed);
