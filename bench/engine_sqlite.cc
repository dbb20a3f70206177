// SQLite as an engine: a WITHOUT ROWID table keyed by (key NOCASE, item), default page size and
// cache, every phase in one transaction.
#include <sqlite3.h>

#include <cstdio>

#include "bench/bench.h"
#include "driver/message.h"

namespace {

class sqlite_bench final : public bench_engine {
 public:
  const char* name() const override { return "sqlite"; }

  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    bench_remove(path);
    sqlite3* db = open(path);
    if (!db) return false;
    bool ok = exec(db, "CREATE TABLE idx(key TEXT COLLATE NOCASE, item INTEGER, "
                       "PRIMARY KEY(key, item)) WITHOUT ROWID") &&
              insert_all(db, pairs);
    return sqlite3_close(db) == SQLITE_OK && ok;
  }

  int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) override {
    sqlite3* db = open(path);
    if (!db) return -1;
    sqlite3_stmt* scan = nullptr;
    sqlite3_stmt* del = nullptr;
    int64_t deleted = 0;
    bool ok = exec(db, "BEGIN") &&
              prepare(db, "SELECT key, item FROM idx ORDER BY key, item", &scan) &&
              prepare(db, "DELETE FROM idx WHERE key = ?1 AND item = ?2", &del);
    // Deleting the row the scan stands on is allowed; the scan goes on with the row after it.
    while (ok && sqlite3_step(scan) == SQLITE_ROW) {
      int32_t item = sqlite3_column_int(scan, 1);
      if (check_message(data, cutoff, item) != 1) continue;
      sqlite3_bind_text(del, 1, reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)),
                        sqlite3_column_bytes(scan, 0), SQLITE_TRANSIENT);
      sqlite3_bind_int(del, 2, item);
      if (sqlite3_step(del) != SQLITE_DONE) ok = false;
      sqlite3_reset(del);
      plat_write_out("Deleted!\n", 9);
      ++deleted;
    }
    sqlite3_finalize(scan);
    sqlite3_finalize(del);
    if (ok) ok = exec(db, "COMMIT");
    if (sqlite3_close(db) != SQLITE_OK) ok = false;
    return ok ? deleted : -1;
  }

  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    sqlite3* db = open(path);
    if (!db) return false;
    out->clear();
    sqlite3_stmt* scan = nullptr;
    bool ok = prepare(db, "SELECT key, item FROM idx ORDER BY key, item", &scan);
    while (ok && sqlite3_step(scan) == SQLITE_ROW)
      out->push_back({std::string(reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)),
                                  static_cast<size_t>(sqlite3_column_bytes(scan, 0))),
                      sqlite3_column_int(scan, 1)});
    sqlite3_finalize(scan);
    return sqlite3_close(db) == SQLITE_OK && ok;
  }

  bool index_work(const std::string& path, const std::vector<bench_pair>& insert,
                  const std::vector<bench_pair>& removal, bench_index_times* t) override {
    bench_remove(path);
    sqlite3* db = open(path);
    if (!db) return false;
    bool ok = exec(db, "CREATE TABLE idx(key TEXT COLLATE NOCASE, item INTEGER, "
                       "PRIMARY KEY(key, item)) WITHOUT ROWID");
    double t0 = bench_now();
    ok = ok && insert_all(db, insert);
    double t1 = bench_now();
    sqlite3_stmt* st = nullptr;
    size_t seen = 0;
    ok = ok && prepare(db, "SELECT key, item FROM idx ORDER BY key, item", &st);
    while (ok && sqlite3_step(st) == SQLITE_ROW) {
      sqlite3_column_text(st, 0);
      sqlite3_column_int(st, 1);
      ++seen;
    }
    sqlite3_finalize(st);
    double t2 = bench_now();
    ok = ok && exec(db, "BEGIN") &&
         prepare(db, "DELETE FROM idx WHERE key = ?1 AND item = ?2", &st);
    for (size_t i = 0; ok && i < removal.size(); ++i) {
      sqlite3_bind_text(st, 1, removal[i].key.data(), static_cast<int>(removal[i].key.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(st, 2, removal[i].item);
      if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 1) ok = false;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = ok && exec(db, "COMMIT");
    double t3 = bench_now();
    if (sqlite3_close(db) != SQLITE_OK) ok = false;
    *t = {t1 - t0, t2 - t1, t3 - t2};
    return ok && seen == insert.size();
  }

 private:
  static sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }
  static bool exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, msg ? msg : "?");
    sqlite3_free(msg);
    return false;
  }
  static bool prepare(sqlite3* db, const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
    return false;
  }
  static bool insert_all(sqlite3* db, const std::vector<bench_pair>& pairs) {
    sqlite3_stmt* st = nullptr;
    bool ok = exec(db, "BEGIN") && prepare(db, "INSERT INTO idx VALUES (?1, ?2)", &st);
    for (size_t i = 0; ok && i < pairs.size(); ++i) {
      sqlite3_bind_text(st, 1, pairs[i].key.data(), static_cast<int>(pairs[i].key.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(st, 2, pairs[i].item);
      if (sqlite3_step(st) != SQLITE_DONE) ok = false;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok && exec(db, "COMMIT");
  }
};

}  // namespace

bench_engine* bench_sqlite_engine() {
  static sqlite_bench engine;
  return &engine;
}
