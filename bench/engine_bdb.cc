// Berkeley DB as an engine: a B-tree with sorted duplicates (key folded, then item), pages of 512
// or 4096 bytes, opened with the smallest cache it accepts or one of 2 MB; no environment, no
// transactions, synced at close.
#include <db.h>

#include <cstdio>
#include <cstring>

#include "bench/bench.h"
#include "driver/message.h"

namespace {

constexpr u_int32_t bdb_small_cache = 20 * 1024;  // the library's floor
constexpr u_int32_t bdb_big_cache = 2u << 20;     // the size of tollack's block store
constexpr u_int32_t bdb_load_cache = 64u << 20;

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

DB* bdb_open(const std::string& path, u_int32_t pagesize, u_int32_t cache, bool create) {
  DB* db = nullptr;
  if (!bdb_check(db_create(&db, nullptr, 0), "create")) return nullptr;
  bool ok = bdb_check(db->set_pagesize(db, pagesize), "pagesize") &&
            bdb_check(db->set_cachesize(db, 0, cache, 1), "cachesize") &&
            bdb_check(db->set_flags(db, DB_DUPSORT), "flags") &&
            bdb_check(db->set_bt_compare(db, bdb_key_cmp), "bt_compare") &&
            bdb_check(db->set_dup_compare(db, bdb_item_cmp), "dup_compare") &&
            bdb_check(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, create ? DB_CREATE : 0,
                               0644),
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
  bdb_bench(u_int32_t pagesize, bool big_cache)
      : pagesize_(pagesize), cache_(big_cache ? bdb_big_cache : bdb_small_cache) {
    std::string page = pagesize == 512 ? "512" : std::to_string(pagesize / 1024) + "k";
    name_ = "bdb-" + page + (big_cache ? "-2m" : "-min");
    store_ = "bdb-" + page;
    label_ = "BDB " + (pagesize == 512 ? "512 B" : std::to_string(pagesize / 1024) + " KB") +
             (big_cache ? ", 2 MB cache" : ", 20 KB cache");
  }
  const char* name() const override { return name_.c_str(); }
  const char* label() const override { return label_.c_str(); }
  const char* store() const override { return store_.c_str(); }

  // Loaded in order through a large cache; the purge opens it with its own.
  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    bench_remove(path);
    DB* db = bdb_open(path, pagesize_, bdb_load_cache, true);
    if (!db) return false;
    bool ok = bdb_put_all(db, pairs);
    return bdb_check(db->close(db, 0), "close") && ok;
  }

  int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) override {
    DB* db = bdb_open(path, pagesize_, cache_, false);
    if (!db) return -1;
    DBC* cur = nullptr;
    int64_t deleted = 0;
    bool ok = bdb_check(db->cursor(db, nullptr, &cur, 0), "cursor");
    DBT k = bdb_val(nullptr, 0), d = bdb_val(nullptr, 0);
    // A deleted pair stays under the cursor until it moves; DB_NEXT goes on to the following one.
    while (ok && cur->get(cur, &k, &d, DB_NEXT) == 0) {
      if (check_message(data, cutoff, bdb_item(&d)) != 1) continue;
      if (!bdb_check(cur->del(cur, 0), "cursor del")) ok = false;
      plat_write_out("Deleted!\n", 9);
      ++deleted;
    }
    if (cur) cur->close(cur);
    if (!bdb_check(db->close(db, 0), "close")) ok = false;
    return ok ? deleted : -1;
  }

  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    DB* db = bdb_open(path, pagesize_, bdb_load_cache, false);
    if (!db) return false;
    out->clear();
    size_t seen = 0;
    bool ok = scan(db, out, &seen);
    return bdb_check(db->close(db, 0), "close") && ok;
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

bench_engine* bench_bdb_engine(uint32_t pagesize, bool big_cache) {
  static bdb_bench small_min(512, false), small_big(512, true), large_min(4096, false),
      large_big(4096, true);
  if (pagesize == 512) return big_cache ? &small_big : &small_min;
  return big_cache ? &large_big : &large_min;
}
