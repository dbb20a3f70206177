// Berkeley DB as an engine: a B-tree with sorted duplicates (key folded, then item), pages of 512
// or 4096 bytes, opened with the smallest cache it accepts or one of 2 MB. Either with its log:
// an environment with transactions, logging, locking and the pool, the purge's deletions one
// transaction committed durably, the handle holding the whole database locked (so that the
// transaction needs no lock per page); the store then names the environment's home directory,
// the database file store.db in it. Or not atomic: no environment, no transaction, synced at
// close. The loaded store is one plain database file for both.
#include <db.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/bench.h"
#include "msgbase/record.h"

namespace {

constexpr u_int32_t bdb_small_cache = 20 * 1024;  // the library's floor
constexpr u_int32_t bdb_big_cache = 2u << 20;     // the size of tollack's block store
constexpr u_int32_t bdb_load_cache = 64u << 20;
constexpr u_int32_t bdb_env_flags =
    DB_CREATE | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL;
constexpr const char* bdb_env_file = "store.db";  // the database in the environment's home

int bdb_key_cmp(DB*, const DBT* a, const DBT* b) {
  return bench_key_compare(static_cast<const char*>(a->data), a->size,
                           static_cast<const char*>(b->data), b->size);
}

int32_t bdb_item(const DBT* v) {
  int32_t item = 0;
  if (v->size == sizeof item) std::memcpy(&item, v->data, sizeof item);
  return item;
}

int bdb_item_cmp(DB*, const DBT* a, const DBT* b) {
  int32_t x = bdb_item(a), y = bdb_item(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool bdb_check(int rc, const char* what) {
  if (rc == 0) return true;
  std::fprintf(stderr, "bdb: %s: %s\n", what, db_strerror(rc));
  return false;
}

// Sets the order of the pairs on a new handle.
bool bdb_configure(DB* db) {
  return bdb_check(db->set_flags(db, DB_DUPSORT), "flags") &&
         bdb_check(db->set_bt_compare(db, bdb_key_cmp), "bt_compare") &&
         bdb_check(db->set_dup_compare(db, bdb_item_cmp), "dup_compare");
}

DB* bdb_open(const std::string& path, u_int32_t pagesize, u_int32_t cache, bool create) {
  DB* db = nullptr;
  if (!bdb_check(db_create(&db, nullptr, 0), "create")) return nullptr;
  bool ok = bdb_check(db->set_pagesize(db, pagesize), "pagesize") &&
            bdb_check(db->set_cachesize(db, 0, cache, 1), "cachesize") && bdb_configure(db) &&
            bdb_check(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, create ? DB_CREATE : 0,
                               0644),
                      "open");
  if (!ok) {
    db->close(db, 0);
    return nullptr;
  }
  return db;
}

// Opens (or, the first time, makes) the environment whose home is dir, its cache of the given
// size. The mutex region is sized for a guess at the page size; one mutex more per page the
// cache can hold keeps small pages from running short of them (a message for each buffer).
DB_ENV* bdb_env_open(const std::string& dir, u_int32_t cache, u_int32_t pagesize) {
  DB_ENV* env = nullptr;
  if (!bdb_check(db_env_create(&env, 0), "env create")) return nullptr;
  if (!bdb_check(env->set_cachesize(env, 0, cache, 1), "env cachesize") ||
      !bdb_check(env->mutex_set_increment(env, cache / pagesize), "mutex increment") ||
      !bdb_check(env->open(env, dir.c_str(), bdb_env_flags, 0644), "env open")) {
    env->close(env, 0);
    return nullptr;
  }
  return env;
}

// A handle on the environment's database; within txn, or read-only when txn is null.
DB* bdb_env_db(DB_ENV* env, DB_TXN* txn) {
  DB* db = nullptr;
  if (!bdb_check(db_create(&db, env, 0), "create")) return nullptr;
  bool ok = bdb_configure(db) && (!txn || bdb_check(db->set_lk_exclusive(db, 1), "lk_exclusive")) &&
            bdb_check(db->open(db, txn, bdb_env_file, nullptr, DB_BTREE, txn ? 0 : DB_RDONLY, 0644),
                      "open");
  if (!ok) {
    db->close(db, 0);
    return nullptr;
  }
  return db;
}

DBT bdb_val(const void* p, size_t n) {
  DBT v;
  std::memset(&v, 0, sizeof v);
  v.data = const_cast<void*>(p);
  v.size = static_cast<u_int32_t>(n);
  return v;
}

bool bdb_put_all(DB* db, const std::vector<bench_pair>& pairs) {
  for (const bench_pair& p : pairs) {
    DBT k = bdb_val(p.key.data(), p.key.size()), d = bdb_val(&p.item, sizeof p.item);
    if (!bdb_check(db->put(db, nullptr, &k, &d, 0), "put")) return false;
  }
  return true;
}

class bdb_bench final : public bench_engine {
 public:
  bdb_bench(u_int32_t pagesize, bool big_cache, bool txn)
      : pagesize_(pagesize), cache_(big_cache ? bdb_big_cache : bdb_small_cache), txn_(txn) {
    std::string page = pagesize == 512 ? "512" : std::to_string(pagesize / 1024) + "k";
    name_ = std::string(txn ? "bdb-txn-" : "bdb-") + page + (big_cache ? "-2m" : "-min");
    store_ = "bdb-" + page;
    label_ = std::string(txn ? "BDB txn " : "BDB ") +
             (pagesize == 512 ? "512 B" : std::to_string(pagesize / 1024) + " KB") +
             (big_cache ? ", 2 MB cache" : ", 20 KB cache") + (txn ? "" : ", not atomic");
  }
  const char* name() const override { return name_.c_str(); }
  const char* label() const override { return label_.c_str(); }
  const char* store() const override { return store_.c_str(); }
  bool atomic() const override { return txn_; }
  const char* program() const override { return "bench_bdb"; }

  // Loaded in order through a large cache; the purge opens it with its own.
  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    bench_remove(path);
    DB* db = bdb_open(path, pagesize_, bdb_load_cache, true);
    if (!db) return false;
    bool ok = bdb_put_all(db, pairs);
    return bdb_check(db->close(db, 0), "close") && ok;
  }

  // With the log: a new home holding a copy of the loaded file and an environment made for it,
  // as a purge finds one in place; all of it synced.
  bool place(const std::string& orig, const std::string& path) override {
    if (!txn_) return bench_copy_file(orig, path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec || !std::filesystem::create_directory(path, ec) ||
        !bench_copy_file(orig, path + "/" + bdb_env_file))
      return false;
    DB_ENV* env = bdb_env_open(path, cache_, pagesize_);
    if (!env || !bdb_check(env->close(env, 0), "env close")) return false;
    for (const auto& f : std::filesystem::directory_iterator(path, ec))
      if (!bench_sync_file(f.path().string())) return false;
    return !ec && bench_sync_dir(path);
  }

  int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) override {
    DB_ENV* env = nullptr;
    DB_TXN* txn = nullptr;
    DB* db = nullptr;
    if (txn_) {
      env = bdb_env_open(path, cache_, pagesize_);
      if (!env) return -1;
      if (bdb_check(env->txn_begin(env, nullptr, &txn, 0), "txn begin")) db = bdb_env_db(env, txn);
    } else {
      db = bdb_open(path, pagesize_, cache_, false);
    }
    DBC* cur = nullptr;
    int64_t deleted = 0;
    bool ok = db && bdb_check(db->cursor(db, txn, &cur, 0), "cursor");
    DBT k = bdb_val(nullptr, 0), d = bdb_val(nullptr, 0);
    // A deleted pair stays under the cursor until it moves; DB_NEXT goes on to the following one.
    int rc = 0;
    while (ok && (rc = cur->get(cur, &k, &d, DB_NEXT)) == 0) {
      if (check_message(data, cutoff, bdb_item(&d)) != 1) continue;
      if (!bdb_check(cur->del(cur, 0), "cursor del")) ok = false;
      plat_write_out("Deleted!\n", 9);
      ++deleted;
    }
    if (ok && rc != DB_NOTFOUND) ok = bdb_check(rc, "cursor get");
    if (cur && !bdb_check(cur->close(cur), "cursor close")) ok = false;
    if (txn) {  // committed with the log synced, as the environment does by default
      if (ok)
        ok = bdb_check(txn->commit(txn, 0), "commit");
      else
        txn->abort(txn);
    }
    if (db && !bdb_check(db->close(db, 0), "close")) ok = false;
    if (env && !bdb_check(env->close(env, 0), "env close")) ok = false;
    return ok ? deleted : -1;
  }

  // The loaded store is a plain file; a store placed for the purge with the log, a home.
  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    struct stat st {};
    bool home = txn_ && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    DB_ENV* env = home ? bdb_env_open(path, cache_, pagesize_) : nullptr;
    if (home && !env) return false;
    DB* db = home ? bdb_env_db(env, nullptr) : bdb_open(path, pagesize_, bdb_load_cache, false);
    bool ok = db != nullptr;
    out->clear();
    size_t seen = 0;
    ok = ok && scan(db, out, &seen);
    if (db && !bdb_check(db->close(db, 0), "close")) ok = false;
    if (env && !bdb_check(env->close(env, 0), "env close")) ok = false;
    return ok;
  }

  bool index_work(const std::string& path, const std::vector<bench_pair>& insert,
                  const std::vector<bench_pair>& removal, bench_index_times* t) override {
    bench_remove(path);
    DB* db = bdb_open(path, pagesize_, cache_, true);
    if (!db) return false;
    double t0 = bench_now();
    bool ok = bdb_put_all(db, insert) && bdb_check(db->sync(db, 0), "sync");
    double t1 = bench_now();
    size_t seen = 0;
    ok = ok && scan(db, nullptr, &seen);
    double t2 = bench_now();
    DBC* cur = nullptr;
    ok = ok && bdb_check(db->cursor(db, nullptr, &cur, 0), "cursor");
    for (size_t i = 0; ok && i < removal.size(); ++i) {
      const bench_pair& p = removal[i];
      DBT k = bdb_val(p.key.data(), p.key.size()), d = bdb_val(&p.item, sizeof p.item);
      ok = bdb_check(cur->get(cur, &k, &d, DB_GET_BOTH), "get both") &&
           bdb_check(cur->del(cur, 0), "del");
    }
    if (cur) cur->close(cur);
    if (!bdb_check(db->close(db, 0), "close")) ok = false;
    double t3 = bench_now();
    *t = {t1 - t0, t2 - t1, t3 - t2};
    return ok && seen == insert.size();
  }

 private:
  u_int32_t pagesize_;
  u_int32_t cache_;
  bool txn_;
  std::string name_, store_, label_;

  static bool scan(DB* db, std::vector<bench_pair>* out, size_t* seen) {
    DBC* cur = nullptr;
    if (!bdb_check(db->cursor(db, nullptr, &cur, 0), "cursor")) return false;
    DBT k = bdb_val(nullptr, 0), d = bdb_val(nullptr, 0);
    while (cur->get(cur, &k, &d, DB_NEXT) == 0) {
      ++*seen;
      if (out)
        out->push_back({std::string(static_cast<const char*>(k.data), k.size), bdb_item(&d)});
    }
    cur->close(cur);
    return true;
  }
};

}  // namespace

bench_engine* bench_bdb_engine(uint32_t pagesize, bool big_cache, bool txn) {
  static bdb_bench engines[2][2][2] = {
      {{{512, false, false}, {512, true, false}}, {{4096, false, false}, {4096, true, false}}},
      {{{512, false, true}, {512, true, true}}, {{4096, false, true}, {4096, true, true}}}};
  return &engines[txn ? 1 : 0][pagesize == 512 ? 0 : 1][big_cache ? 1 : 0];
}
