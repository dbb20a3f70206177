// The cb library as an engine: the index file tollack purges, with the pool tollack uses (opened
// by name, writing through, the default block store) or as idxtool's changing commands use it
// (its pool and block store, the file opened on a platform handle with its writes held).
#include <cstdio>
#include <utility>

#include "bench/bench.h"
#include "index/cbtree.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

constexpr int16_t cb_bench_purge_buffers = 5;  // the purge program's pool
constexpr int16_t cb_bench_blksize = 512;
constexpr int32_t cb_bench_tool_store = int32_t{1} << 17;  // the store idxtool sets (tool.cc)

class cb_bench final : public bench_engine {
 public:
  cb_bench(const char* name, std::string label, int16_t buffers, bool as_tool)
      : name_(name), label_(std::move(label)), buffers_(buffers), as_tool_(as_tool) {}
  const char* name() const override { return name_; }
  const char* label() const override { return label_.c_str(); }
  const char* store() const override { return "tollack"; }

  // Nodes filled to 70%, about what insertion in random order leaves.
  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    std::vector<tb_pair> tp;
    tp.reserve(pairs.size());
    for (const bench_pair& p : pairs) tp.push_back({p.key, p.item});
    tb_options opt;
    opt.blksize = cb_bench_blksize;
    opt.fill_percent = 70;
    std::string error;
    if (tb_build(path, std::move(tp), opt, &error) < 0) {
      std::fprintf(stderr, "tree builder: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  // The purge on this engine is the tollack program itself, timed as a process of its own.
  int64_t purge(const std::string&, plat_stream*, const date_rec*) override { return -1; }

  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    cb_handle* h = open(path);
    if (!h) return false;
    out->clear();
    int32_t item = 0;
    char key[cb_bench_blksize];
    while (cbnext(h, &item) == 1) {
      int16_t len = 0;
      if (cbkey(h, key, sizeof key) != 1 || cbkeylen(h, &len) != 1) break;
      out->push_back({std::string(key, static_cast<size_t>(len)), item});
    }
    return close(h);
  }

  bool index_work(const std::string& path, const std::vector<bench_pair>& insert,
                  const std::vector<bench_pair>& removal, bench_index_times* t) override {
    std::string error;
    if (tb_empty(path, cb_bench_blksize, &error) < 0) return false;
    cb_handle* h = open(path);
    if (!h) return false;
    bool ok = true;
    double t0 = bench_now();
    for (const bench_pair& p : insert)
      if (cbinsert(h, p.key.data(), static_cast<int16_t>(p.key.size()), p.item, 1) != 1) ok = false;
    if (cbflush(h) != 1) ok = false;
    double t1 = bench_now();
    size_t seen = 0;
    int32_t item = 0;
    char key[cb_bench_blksize];
    int16_t len = 0;
    while (cbnext(h, &item) == 1) {
      if (cbkey(h, key, sizeof key) != 1 || cbkeylen(h, &len) != 1) break;
      ++seen;
    }
    double t2 = bench_now();
    for (const bench_pair& p : removal)
      if (cbdelete(h, p.key.data(), static_cast<int16_t>(p.key.size()), p.item) != 1) ok = false;
    if (!close(h)) ok = false;
    double t3 = bench_now();
    *t = {t1 - t0, t2 - t1, t3 - t2};
    if (!ok) cb_report();
    return ok && seen == insert.size();
  }

 private:
  const char* name_;
  std::string label_;
  int16_t buffers_;
  bool as_tool_;

  cb_handle* open(const std::string& path) const {
    if (cbstore(as_tool_ ? cb_bench_tool_store : 0) != 1) {
      std::fprintf(stderr, "cb: cannot size the block store\n");
      return nullptr;
    }
    if (cbinit(buffers_, cb_bench_blksize) != 1) {
      cb_report();
      return nullptr;
    }
    cb_handle* h =
        as_tool_ ? cbopenfd(path.c_str(), plat_open(path.c_str()), nullptr, CB_OPEN_HOLD_WRITES)
                 : cbopen(path.c_str(), nullptr);
    if (!h) {
      cb_report();
      cbexit();
    }
    return h;
  }
  static bool close(cb_handle* h) {
    bool ok = cbclose(h) == 1;
    return cbexit() == 1 && ok;
  }
};

}  // namespace

bench_engine* bench_cb_engine() {
  static cb_bench engine("tollack", "tollack", cb_bench_purge_buffers, false);
  return &engine;
}

bench_engine* bench_cb16_engine() {
  static cb_bench engine("cb16",
                         "cb, " + std::to_string(IDX_BUFFERS) + " buffers, held, 64 MB store",
                         IDX_BUFFERS, true);
  return &engine;
}
