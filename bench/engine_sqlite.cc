// SQLite as an engine: a WITHOUT ROWID table keyed by (key NOCASE, item), default page size and
// cache, every phase in one transaction. The purge either walks a SELECT and deletes each dead
// row by key, or is one DELETE whose WHERE calls the record check as an SQL function.
#include <sqlite3.h>

#include <cstdio>

#include "bench/bench.h"
#include "msgbase/record.h"

namespace {

// What the SQL function dead(item) needs: the data file, the cutoff, and a count of its deaths.
struct sqlite_dead_ctx {
  plat_stream* data;
  const date_rec* cutoff;
  int64_t dead;
};

// dead(item): the record check, report lines included, then "Deleted!" for a dead thread. A
// DELETE over the table scans it in key order, so the report comes out in the loop's order.
void sqlite_dead(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The user data is the sqlite_dead_ctx registered by purge_one_delete, which must outlive the
  // function's use.
  auto* c = static_cast<sqlite_dead_ctx*>(sqlite3_user_data(ctx));
  bool dead = check_message(c->data, c->cutoff, sqlite3_value_int(argv[0])) == 1;
  if (dead) {
    plat_write_out("Deleted!\n", 9);
    ++c->dead;
  }
  sqlite3_result_int(ctx, dead ? 1 : 0);
}

class sqlite_bench final : public bench_engine {
 public:
  // Keeps the two pointers without copying the text, so they must outlive the engine; the callers
  // below pass string literals.
  sqlite_bench(const char* name, const char* label, bool one_delete)
      : name_(name), label_(label), one_delete_(one_delete) {}
  const char* name() const override { return name_; }
  const char* label() const override { return label_; }
  // Both variants give the same store name, so the driver loads one original file and copies it
  // for each.
  const char* store() const override { return "sqlite"; }
  const char* program() const override { return "bench_sqlite"; }

  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    bench_remove(path);
    sqlite3* db = open(path);
    if (!db) return false;
    bool ok = exec(db,
                   "CREATE TABLE idx(key TEXT COLLATE NOCASE, item INTEGER, "
                   "PRIMARY KEY(key, item)) WITHOUT ROWID") &&
              insert_all(db, pairs);
    // The close stands first so that it runs even when ok is false. It would report SQLITE_BUSY if
    // a statement were still open, which is why insert_all finalizes its own.
    return sqlite3_close(db) == SQLITE_OK && ok;
  }

  int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) override {
    if (one_delete_) return purge_one_delete(path, data, cutoff);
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
      // Result columns count from 0 but bound parameters from 1, so column 1 here becomes ?2
      // below.
      int32_t item = sqlite3_column_int(scan, 1);
      if (check_message(data, cutoff, item) != 1) continue;
      // The text belongs to the scan statement and lasts until its next step; SQLITE_TRANSIENT
      // makes SQLite take its own copy.
      sqlite3_bind_text(del, 1, reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)),
                        sqlite3_column_bytes(scan, 0), SQLITE_TRANSIENT);
      sqlite3_bind_int(del, 2, item);
      if (sqlite3_step(del) != SQLITE_DONE) ok = false;
      // A statement must be reset before it can be bound and run again; the next dead row
      // overwrites both bindings.
      sqlite3_reset(del);
      plat_write_out("Deleted!\n", 9);
      ++deleted;
    }
    // Finalizing a null statement does nothing, so this also serves when a prepare failed. Both
    // must be gone before the close.
    sqlite3_finalize(scan);
    sqlite3_finalize(del);
    if (ok) ok = exec(db, "COMMIT");
    // After a failure there has been no COMMIT, and closing the connection rolls the open
    // transaction back, so the rows stay.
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
    bool ok = exec(db,
                   "CREATE TABLE idx(key TEXT COLLATE NOCASE, item INTEGER, "
                   "PRIMARY KEY(key, item)) WITHOUT ROWID");
    // The clock starts after the table is made, so the insert time covers insert_all with its
    // BEGIN and COMMIT.
    double t0 = bench_now();
    ok = ok && insert_all(db, insert);
    double t1 = bench_now();
    sqlite3_stmt* st = nullptr;
    size_t seen = 0;
    ok = ok && prepare(db, "SELECT key, item FROM idx ORDER BY key, item", &st);
    while (ok && sqlite3_step(st) == SQLITE_ROW) {
      // The values are dropped; fetching them makes the scan pay for reading the columns as a real
      // reader would.
      sqlite3_column_text(st, 0);
      sqlite3_column_int(st, 1);
      ++seen;
    }
    sqlite3_finalize(st);
    double t2 = bench_now();
    ok =
        ok && exec(db, "BEGIN") && prepare(db, "DELETE FROM idx WHERE key = ?1 AND item = ?2", &st);
    for (size_t i = 0; ok && i < removal.size(); ++i) {
      // SQLITE_STATIC avoids a copy: removal is not changed while the statement uses its text.
      sqlite3_bind_text(st, 1, removal[i].key.data(), static_cast<int>(removal[i].key.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(st, 2, removal[i].item);
      // Deleting an absent row still ends in SQLITE_DONE, with 0 changes, so the count is checked
      // too; the primary key rules out more than 1.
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
  const char* name_;
  const char* label_;
  bool one_delete_;

  // Not deterministic: the function prints the report.
  static int64_t purge_one_delete(const std::string& path, plat_stream* data,
                                  const date_rec* cutoff) {
    sqlite3* db = open(path);
    if (!db) return -1;
    // Lives on the stack, which suffices because the connection that holds its address is closed
    // before this method returns.
    sqlite_dead_ctx ctx{data, cutoff, 0};
    bool ok = sqlite3_create_function(db, "dead", 1, SQLITE_UTF8, &ctx, sqlite_dead, nullptr,
                                      nullptr) == SQLITE_OK &&
              exec(db, "DELETE FROM idx WHERE dead(item)");
    // Read before the close, while the connection still exists; it counts the rows of the last
    // finished statement.
    int64_t deleted = sqlite3_changes64(db);
    if (sqlite3_close(db) != SQLITE_OK) ok = false;
    // Guards against the function running more than once for a row: 10 rows deleted with 11 deaths
    // counted gives -1. The deletion is already committed by then.
    if (ok && deleted != ctx.dead) {
      std::fprintf(stderr, "sqlite: %lld rows deleted, %lld dead\n",
                   static_cast<long long>(deleted), static_cast<long long>(ctx.dead));
      ok = false;
    }
    return ok ? deleted : -1;
  }

  static sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when memory ran out, and closing null does nothing.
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
    // The message was allocated by SQLite, so it goes back through sqlite3_free, which accepts
    // null.
    sqlite3_free(msg);
    return false;
  }
  // On failure *st is set to null, so callers may finalize it regardless.
  static bool prepare(sqlite3* db, const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
    return false;
  }
  // Expects the table to exist and no transaction to be open. An empty list commits nothing and
  // succeeds, as when the driver wants a bare table. On failure the transaction stays open for the
  // caller's close to roll back.
  static bool insert_all(sqlite3* db, const std::vector<bench_pair>& pairs) {
    sqlite3_stmt* st = nullptr;
    bool ok = exec(db, "BEGIN") && prepare(db, "INSERT INTO idx VALUES (?1, ?2)", &st);
    for (size_t i = 0; ok && i < pairs.size(); ++i) {
      sqlite3_bind_text(st, 1, pairs[i].key.data(), static_cast<int>(pairs[i].key.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(st, 2, pairs[i].item);
      // The primary key folds ASCII case, so ("Hi", 5) after ("HI", 5) is a constraint error and
      // fails the load.
      if (sqlite3_step(st) != SQLITE_DONE) ok = false;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok && exec(db, "COMMIT");
  }
};

}  // namespace

bench_engine* bench_sqlite_engine() {
  static sqlite_bench engine("sqlite", "SQLite (loop)", false);
  return &engine;
}

bench_engine* bench_sqlite_delete_engine() {
  static sqlite_bench engine("sqlite-del", "SQLite (one DELETE)", true);
  return &engine;
}
