// Shared pieces of the benchmark: the generated message base, the peer engines behind one face,
// and small file and timing helpers. The driver (main.cc) links every engine; each peer's purge
// runs in a program of its own (peer.cc) that links only that engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/calendar.h"
#include "platform/platform.h"

// One index pair: a thread's key and the byte offset of its record in msgbase.dat.
struct bench_pair {
  std::string key;
  int32_t item;
};

// A generated message base: msgbase.dat on disk, its pairs in key order, and those that a purge
// with the default age must leave.
struct bench_base {
  std::vector<bench_pair> pairs;      // sorted by key (letters folded), then item
  std::vector<bench_pair> survivors;  // sorted likewise
};

// Writes dir/msgbase.dat with n threads (keys 8 to 30 bytes, about 3% sharing a key, half of the
// threads last updated before today minus 90 days) and returns its pairs.
bench_base bench_generate(const std::string& dir, int32_t n, uint32_t seed);

// The index order: key with ASCII capitals folded, shorter first on a common prefix, then item.
int bench_key_compare(const char* a, size_t lena, const char* b, size_t lenb);
bool bench_pair_less(const bench_pair& a, const bench_pair& b);

// The cutoff of a purge with the default age, worked out as the purge program does.
date_rec bench_cutoff();

// Phase times of the index work, in seconds.
struct bench_index_times {
  double insert = 0, scan = 0, remove = 0;
};

// One store behind each engine. Paths name a single file.
class bench_engine {
 public:
  virtual ~bench_engine() = default;
  // A short name for arguments and file names, and the row label of the tables.
  virtual const char* name() const = 0;
  virtual const char* label() const { return name(); }
  // The loaded store the engine works on; engines that differ only in how they open one store
  // (cache size, delete statement) share it and it is loaded once.
  virtual const char* store() const { return name(); }
  // Whether the purge prints the report lines (every engine but the floor).
  virtual bool reports() const { return true; }
  // Whether the purge's deletions take effect all together or not at all, as tollack's replace
  // of the index does (the floor and Berkeley DB without its log: no).
  virtual bool atomic() const { return true; }
  // The program of the benchmark that runs this engine's purge (beside the driver), or null
  // when the tollack program does.
  virtual const char* program() const { return nullptr; }
  // Creates the store at path holding the pairs (given in key order).
  virtual bool load(const std::string& path, const std::vector<bench_pair>& pairs) = 0;
  // Puts a fresh copy of the loaded store orig at path, where the purge finds it, and syncs it:
  // no timed run pays for writing out another's copy.
  virtual bool place(const std::string& orig, const std::string& path);
  // The purge loop: walks the store in order, checks each pair's record in data and deletes the
  // dead pairs through the cursor. Returns the number deleted, or -1.
  virtual int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) = 0;
  // The purge with the data file named: opens it as the driver's stream and calls purge.
  virtual int64_t purge_file(const std::string& path, const std::string& data,
                             const date_rec* cutoff);
  // Every pair in the store, in order.
  virtual bool dump(const std::string& path, std::vector<bench_pair>* out) = 0;
  // Inserts pairs in the given order into a new store, scans it once in order, then deletes the
  // pairs in the order of removal; false when any step fails or the scan misses pairs, or the
  // engine does no index work of its own (the floor, the retention runs).
  virtual bool index_work(const std::string&, const std::vector<bench_pair>&,
                          const std::vector<bench_pair>&, bench_index_times*) {
    return false;
  }
};

bench_engine* bench_cb_engine();             // the cb library itself, with the pool tollack uses
bench_engine* bench_cb16_engine();           // the cb library with the pool idxtool uses
bench_engine* bench_sqlite_engine();         // the purge as a cursor loop with a DELETE per row
bench_engine* bench_sqlite_delete_engine();  // the purge as one DELETE with the check as a function
bench_engine* bench_lmdb_engine();
// Berkeley DB with pages of 512 or 4096 bytes, and the smallest cache or one of 2 MB; with its
// transaction log (the purge one durable transaction) or, not atomic, without an environment.
bench_engine* bench_bdb_engine(uint32_t pagesize, bool big_cache, bool txn);
// The floor of the purge: reads each leaf and each record once, writes each changed leaf once,
// one sync; no rebalancing and no report. Works on a copy of the tollack index. Records are read
// by pread, or from a mapping of msgbase.dat when mapped.
bench_engine* bench_floor_engine(bool mapped);

// The engines of one peer program, each to be found by its name (peer.cc; one list a program).
std::vector<bench_engine*> bench_peer_engines();

// Helpers.
double bench_now();  // monotonic seconds
// Copies a file and syncs the copy and the directory that holds it.
bool bench_copy_file(const std::string& from, const std::string& to);
bool bench_sync_file(const std::string& path);
bool bench_sync_dir(const std::string& dir);
void bench_remove(const std::string& path);
[[noreturn]] void bench_die(const std::string& what);
