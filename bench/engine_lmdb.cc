// LMDB as an engine: one file, each pair one LMDB key (the key bytes, then the item) ordered by
// the folded key, then the item; one write transaction per phase, synchronous commits. (With
// sorted duplicates instead, a cursor delete followed by MDB_NEXT lost or skipped pairs here.)
#include <lmdb.h>

#include <cstdio>
#include <cstring>

#include "bench/bench.h"
#include "msgbase/record.h"

namespace {

// The item is the last four bytes of the LMDB key, in host byte order. memcpy is used because that
// tail need not be aligned; a key under four bytes reads as item 0.
int32_t lmdb_item(const MDB_val* v) {
  int32_t item = 0;
  if (v->mv_size >= sizeof item)
    std::memcpy(&item, static_cast<const char*>(v->mv_data) + v->mv_size - sizeof item,
                sizeof item);
  return item;
}

// Splits where lmdb_item does: "ab" with its item is 6 bytes, so 2 are text. The guard stops the
// unsigned subtraction from wrapping to a huge length.
size_t lmdb_keylen(const MDB_val* v) {
  return v->mv_size >= 4 ? v->mv_size - 4 : 0;
}

int lmdb_pair_cmp(const MDB_val* a, const MDB_val* b) {
  int c = bench_key_compare(static_cast<const char*>(a->mv_data), lmdb_keylen(a),
                            static_cast<const char*>(b->mv_data), lmdb_keylen(b));
  if (c != 0) return c;
  // Compared, not subtracted: x - y would overflow for items such as 2147483647 and -1.
  int32_t x = lmdb_item(a), y = lmdb_item(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The LMDB key of a pair; the value is empty.
std::string lmdb_pair_key(const bench_pair& p) {
  // The item bytes also keep the LMDB key non-empty when p.key is empty; LMDB refuses zero-length
  // keys.
  std::string k = p.key;
  k.append(reinterpret_cast<const char*>(&p.item), sizeof p.item);
  return k;
}

struct lmdb_store {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

bool lmdb_check(int rc, const char* what) {
  if (rc == MDB_SUCCESS) return true;
  std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
  return false;
}

// On true the caller must close s->env; on false there is nothing left for it to close.
bool lmdb_open(const std::string& path, lmdb_store* s) {
  if (!lmdb_check(mdb_env_create(&s->env), "env_create")) return false;
  mdb_env_set_mapsize(s->env, size_t{1} << 35);  // address space only: the file grows as used
  // MDB_NOSUBDIR makes path the data file itself, not a directory. MDB_NOLOCK leaves it to the
  // caller to keep writers and readers apart, which holds as the methods here run one transaction
  // at a time.
  if (!lmdb_check(mdb_env_open(s->env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), "open")) {
    mdb_env_close(s->env);
    return false;
  }
  // LMDB does not store the comparison function in the file, so it is set again on each open,
  // before any key is looked up. The commit keeps the dbi handle usable by later transactions.
  MDB_txn* txn = nullptr;
  bool ok = lmdb_check(mdb_txn_begin(s->env, nullptr, 0, &txn), "begin") &&
            lmdb_check(mdb_dbi_open(txn, nullptr, 0, &s->dbi), "dbi_open") &&
            lmdb_check(mdb_set_compare(txn, s->dbi, lmdb_pair_cmp), "set_compare");
  ok = ok && lmdb_check(mdb_txn_commit(txn), "commit");
  if (!ok) mdb_env_close(s->env);
  return ok;
}

// Wraps the bytes without copying, so p must stay valid through the LMDB call that uses the
// result.
MDB_val lmdb_val(const void* p, size_t n) {
  MDB_val v;
  v.mv_size = n;
  v.mv_data = const_cast<void*>(p);
  return v;
}

// With flags 0, a pair equal to a stored one under lmdb_pair_cmp overwrites it without an error,
// so duplicates in the input leave fewer pairs than pairs.size().
bool lmdb_put_all(lmdb_store* s, const std::vector<bench_pair>& pairs) {
  MDB_txn* txn = nullptr;
  if (!lmdb_check(mdb_txn_begin(s->env, nullptr, 0, &txn), "begin")) return false;
  for (const bench_pair& p : pairs) {
    std::string key = lmdb_pair_key(p);
    MDB_val k = lmdb_val(key.data(), key.size()), d = lmdb_val("", 0);
    if (!lmdb_check(mdb_put(txn, s->dbi, &k, &d, 0), "put")) {
      mdb_txn_abort(txn);
      return false;
    }
  }
  return lmdb_check(mdb_txn_commit(txn), "commit");
}

class lmdb_bench final : public bench_engine {
 public:
  const char* name() const override { return "lmdb"; }
  const char* label() const override { return "LMDB"; }
  const char* program() const override { return "bench_lmdb"; }

  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    bench_remove(path);
    lmdb_store s;
    if (!lmdb_open(path, &s)) return false;
    bool ok = lmdb_put_all(&s, pairs);
    mdb_env_close(s.env);
    return ok;
  }

  int64_t purge(const std::string& path, plat_stream* data, const date_rec* cutoff) override {
    lmdb_store s;
    if (!lmdb_open(path, &s)) return -1;
    MDB_txn* txn = nullptr;
    MDB_cursor* cur = nullptr;
    int64_t deleted = 0;
    bool ok = lmdb_check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin") &&
              lmdb_check(mdb_cursor_open(txn, s.dbi, &cur), "cursor");
    MDB_val k, d;
    // A failed setup is turned into MDB_NOTFOUND, the code an empty database also gives, so the
    // loop is skipped and ok tells the two apart below.
    int rc = ok ? mdb_cursor_get(cur, &k, &d, MDB_FIRST) : MDB_NOTFOUND;
    while (rc == MDB_SUCCESS) {
      if (check_message(data, cutoff, lmdb_item(&k)) != 1) {
        rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT);
        continue;
      }
      if (!lmdb_check(mdb_cursor_del(cur, 0), "cursor_del")) {
        ok = false;
        break;
      }
      plat_write_out("Deleted!\n", 9);
      ++deleted;
      // After a cursor delete MDB_NEXT yields the pair that followed the deleted one.
      rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT);
    }
    // Closed before the commit, because ending a write transaction frees its cursors and a later
    // close would free this one twice.
    if (cur) mdb_cursor_close(cur);
    // A failed deletion aborts, so the store keeps its pairs although "Deleted!" lines were
    // already printed; the result is then -1.
    if (txn) ok = ok ? lmdb_check(mdb_txn_commit(txn), "commit") : (mdb_txn_abort(txn), false);
    mdb_env_close(s.env);
    return ok ? deleted : -1;
  }

  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    lmdb_store s;
    if (!lmdb_open(path, &s)) return false;
    out->clear();
    size_t seen = 0;
    bool ok = scan(&s, out, &seen);
    mdb_env_close(s.env);
    return ok;
  }

  bool index_work(const std::string& path, const std::vector<bench_pair>& insert,
                  const std::vector<bench_pair>& removal, bench_index_times* t) override {
    bench_remove(path);
    lmdb_store s;
    if (!lmdb_open(path, &s)) return false;
    double t0 = bench_now();
    bool ok = lmdb_put_all(&s, insert);
    double t1 = bench_now();
    size_t seen = 0;
    ok = ok && scan(&s, nullptr, &seen);
    double t2 = bench_now();
    MDB_txn* txn = nullptr;
    ok = ok && lmdb_check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
    for (size_t i = 0; ok && i < removal.size(); ++i) {
      std::string key = lmdb_pair_key(removal[i]);
      MDB_val k = lmdb_val(key.data(), key.size());
      // A missing pair gives MDB_NOTFOUND, which fails the run, so removal must name stored pairs
      // without repeats.
      ok = lmdb_check(mdb_del(txn, s.dbi, &k, nullptr), "del");
    }
    if (txn) ok = ok ? lmdb_check(mdb_txn_commit(txn), "commit") : (mdb_txn_abort(txn), false);
    double t3 = bench_now();
    mdb_env_close(s.env);
    *t = {t1 - t0, t2 - t1, t3 - t2};
    return ok && seen == insert.size();
  }

 private:
  // Adds to *seen, so callers start it at 0. With a null out it just walks and counts; otherwise
  // it copies the text, since k points into the map and is good only while the transaction lasts.
  static bool scan(lmdb_store* s, std::vector<bench_pair>* out, size_t* seen) {
    MDB_txn* txn = nullptr;
    MDB_cursor* cur = nullptr;
    if (!lmdb_check(mdb_txn_begin(s->env, nullptr, MDB_RDONLY, &txn), "begin")) return false;
    bool ok = lmdb_check(mdb_cursor_open(txn, s->dbi, &cur), "cursor");
    MDB_val k, d;
    for (int rc = ok ? mdb_cursor_get(cur, &k, &d, MDB_FIRST) : MDB_NOTFOUND; rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT)) {
      ++*seen;
      if (out)
        out->push_back(
            {std::string(static_cast<const char*>(k.mv_data), lmdb_keylen(&k)), lmdb_item(&k)});
    }
    if (cur) mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return ok;
  }
};

}  // namespace

bench_engine* bench_lmdb_engine() {
  static lmdb_bench engine;
  return &engine;
}
