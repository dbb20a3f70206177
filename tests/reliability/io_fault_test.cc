// File operations failed one at a time: for each workload, every k from 1 to the number of
// index-file operations it makes, with an outright error, a short read or write, and a failure
// that persists. Each run must end with the failing call returning its failure value and an I/O
// error in the failure record, and the library must stop cleanly afterwards (no handle, record or
// pool left, every descriptor closed; leaks show under the sanitizers). A write-back the cache
// survives must lose nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "driver/purge.h"
#include "index/cb_internal.h"
#include "tests/support/faults.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

struct pair_t {
  std::string key;
  int32_t item;
  bool operator==(const pair_t&) const = default;
};

bool pair_less(const pair_t& a, const pair_t& b) {
  const int16_t c = cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                               static_cast<int16_t>(b.key.size()));
  return c != 0 ? c < 0 : a.item < b.item;
}

bool io_error(int16_t e) {
  return e == CB_ERR_OPEN || e == CB_ERR_POOL || e == CB_ERR_GET || e == CB_ERR_NEW ||
         e == CB_ERR_PUT || e == CB_ERR_FLUSH || e == CB_ERR_CLOSE;
}

void count_problem(void* ctx, const char*) {
  ++*static_cast<int*>(ctx);
}

// The pairs and the verifier's verdict of an index file, read with no fault armed.
struct file_state {
  bool opened = false;
  int problems = -1;
  std::vector<pair_t> pairs;
};
file_state read_state(const std::string& path, int16_t blksize) {
  file_state s;
  if (cbinit(6, blksize) != 1) return s;
  cb_handle* h = cbopen(path.c_str(), nullptr);
  if (h) {
    s.opened = true;
    int32_t item = 0;
    char key[512];
    int16_t len = 0;
    for (int guard = 0; guard < 100000 && cbnext(h, &item) == 1; ++guard)
      if (cbkey(h, key, sizeof key) == 1 && cbkeylen(h, &len) == 1)
        s.pairs.push_back(
            {std::string(key, static_cast<size_t>(std::min<int16_t>(len, 512))), item});
    int n = 0;
    s.problems = cbcheck(h, count_problem, &n) == 0 ? 0 : std::max(n, 1);
    cbclose(h);
  }
  cbexit();
  return s;
}

// Watches the library calls of one faulted run: the first call that fails must name an I/O
// error, and nothing may fail before a fault fired.
class Calls {
 public:
  explicit Calls(FaultInjector* inj) : inj_(inj) {}
  // Records a call's outcome; false once a call has failed (the workload then stops).
  bool ok(const char* what, bool failed) {
    if (!failed) return true;
    if (failed_at_.empty()) {
      failed_at_ = what;
      error_ = cb_error;
      fired_ = inj_->failed() > 0;
    }
    return false;
  }
  bool any_failed() const { return !failed_at_.empty(); }
  // Empty when the run was clean in the sense above; otherwise what went wrong.
  std::string verdict() const {
    if (failed_at_.empty()) return "";
    if (!fired_)
      return failed_at_ + " failed with no fault injected (error " + std::to_string(error_) + ")";
    if (!io_error(error_))
      return failed_at_ + " failed with error " + std::to_string(error_) + " \"" +
             cb_error_text(error_) + "\", not an I/O error";
    return "";
  }

 private:
  FaultInjector* inj_;
  std::string failed_at_;
  int16_t error_ = 0;
  bool fired_ = false;
};

// The verdict on a run whose every call succeeded, so that any fault was survived: the file must
// be sound and hold exactly the model's pairs (in any order).
std::string survived(const file_state& after, std::vector<pair_t> model) {
  std::sort(model.begin(), model.end(), pair_less);
  if (after.problems != 0) return "survived fault left an unsound file";
  if (after.pairs != model) return "survived fault lost or changed pairs";
  return "";
}

// Operations of the counted kinds that the last workload made, taken before its clean-up.
int64_t g_ops = 0;

// After a run: close what is open (faults off), stop the library; nothing may stay behind.
// *closed, when given, tells whether every close succeeded.
std::string stop_and_check(std::vector<cb_handle*>* handles, FaultInjector* inj, int fds,
                           bool* closed = nullptr) {
  g_ops = inj->count();
  inj->disarm();
  bool all = true;
  for (cb_handle* h : *handles) all = cbclose(h) == 1 && all;  // a closed one is refused
  if (closed) *closed = all;
  handles->clear();
  if (cb_pool_ptr) cbexit();
  if (cb_pool_ptr || cb_indexes || cb_handles) return "library not stopped after the run";
  if (open_descriptors() != fds) return "a file descriptor was left open";
  return "";
}

// ---- Workload: randomized insertion and deletion through one handle, checked against a model.

struct mixed_op {
  bool insert;
  pair_t pair;
};

std::vector<mixed_op> mixed_ops(uint32_t seed, int steps) {
  uint64_t s = seed * 2654435761u + 1;
  auto next = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  };
  std::vector<mixed_op> ops;
  std::vector<pair_t> live;
  for (int i = 0; i < steps; ++i) {
    if (live.empty() || next() % 100 < 65) {
      const uint32_t r = next();
      std::string key = "k" + std::to_string(r % 97);
      key.resize(1 + r % 40, static_cast<char>('a' + r % 26));
      pair_t p{key, static_cast<int32_t>(next() % 4)};
      if (std::find(live.begin(), live.end(), p) != live.end()) continue;
      live.push_back(p);
      ops.push_back({true, p});
    } else {
      const size_t at = next() % live.size();
      ops.push_back({false, live[at]});
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return ops;
}

constexpr int16_t k_mixed_blk = 256;

// Runs the operations on a fresh empty index at path; returns "" or what went wrong.
std::string mixed_run(const std::string& path, const std::vector<mixed_op>& ops, FaultInjector* inj,
                      int64_t k, fault_mode m) {
  std::string error;
  if (tb_empty(path, k_mixed_blk, &error) < 0) return error;
  const int fds = open_descriptors();
  std::vector<cb_handle*> handles;
  std::vector<pair_t> model;
  std::vector<pair_t> changed;  // the model with the change that failed, when one did
  Calls calls(inj);
  arm(inj, k, m);
  auto apply = [](std::vector<pair_t>* v, const mixed_op& op) {
    if (op.insert)
      v->push_back(op.pair);
    else
      v->erase(std::find(v->begin(), v->end(), op.pair));
  };
  if (calls.ok("cbinit", cbinit(4, k_mixed_blk) != 1)) {
    cb_handle* h = cbopen(path.c_str(), nullptr);
    if (calls.ok("cbopen", h == nullptr)) {
      handles.push_back(h);
      for (const mixed_op& op : ops) {
        const auto len = static_cast<int16_t>(op.pair.key.size());
        const bool failed = op.insert ? cbinsert(h, op.pair.key.data(), len, op.pair.item, 1) != 1
                                      : cbdelete(h, op.pair.key.data(), len, op.pair.item) != 1;
        if (!calls.ok(op.insert ? "cbinsert" : "cbdelete", failed)) {
          changed = model;
          apply(&changed, op);
          break;
        }
        apply(&model, op);
      }
      if (!calls.any_failed() && calls.ok("cbclose", cbclose(h) != 1)) handles.clear();
    }
    if (!calls.any_failed()) calls.ok("cbexit", cbexit() != 1);
  }
  std::string why = calls.verdict();
  bool closed = false;
  const std::string left = stop_and_check(&handles, inj, fds, &closed);
  if (why.empty()) why = left;
  file_state after = read_state(path, k_mixed_blk);  // a damaged file must not crash either
  if (why.empty() && !calls.any_failed()) return survived(after, model);
  std::sort(model.begin(), model.end(), pair_less);
  std::sort(changed.begin(), changed.end(), pair_less);
  if (why.empty() && !changed.empty() && closed) {
    // A change failed, and its handle closed afterwards: the change left the tree as it was or
    // was whole; one that failed part-way would have failed the close.
    if (after.problems != 0)
      why = "a closed file after a failed change is unsound";
    else if (after.pairs != model && after.pairs != changed)
      why = "a closed file after a failed change holds other pairs than before or after it";
  }
  return why;
}

// Counts the operations of the kinds that a clean run makes.
template <typename Run>
int64_t clean_count(FaultInjector* inj, Run run) {
  inj->disarm();
  EXPECT_EQ(run(), "");
  return g_ops;
}

// Runs run(inj, k, mode) for every k from 1 to the operations a clean run makes, in each mode;
// what names the workload in the failure messages and the summary lines.
template <typename Run>
void every_operation(const char* what, Run run) {
  for (fault_mode m : {FAIL_ONCE, SHORT_ONCE, FAIL_ON}) {
    FaultInjector inj(mode_kinds(m));
    const int64_t n = clean_count(&inj, [&] { return run(&inj, 0, m); });
    ASSERT_GT(n, 10);
    for (int64_t k = 1; k <= n; ++k)
      ASSERT_EQ(run(&inj, k, m), "")
          << what << ", " << mode_name(m) << " fault at operation " << k << " of " << n;
    std::printf("%s, %s: %lld faulted runs, all clean\n", what, mode_name(m),
                static_cast<long long>(n));
  }
}

int mixed_steps() {
  return long_tests() ? 400 : 90;
}

TEST(IoFault, MixedInsertDeleteEveryOperation) {
  TempDir dir;
  const std::string path = dir.file("mixed.idx");
  const std::vector<mixed_op> ops = mixed_ops(11, mixed_steps());
  every_operation("mixed insert/delete", [&](FaultInjector* inj, int64_t k, fault_mode m) {
    return mixed_run(path, ops, inj, k, m);
  });
}

// ---- Workload: two handles on one file, opened, changed, flushed and closed.

std::string two_handle_run(const std::string& path, FaultInjector* inj, int64_t k, fault_mode m) {
  std::vector<tb_pair> seed;
  for (int32_t i = 0; i < 30; ++i) seed.push_back({"pair" + std::to_string(i * 7 % 30), i});
  tb_options opt;
  opt.max_entries = 5;
  std::string error;
  if (tb_build(path, seed, opt, &error) < 0) return error;
  std::vector<pair_t> model;
  for (const tb_pair& p : seed) model.push_back({p.key, p.item});
  const int fds = open_descriptors();
  std::vector<cb_handle*> handles;
  Calls calls(inj);
  arm(inj, k, m);
  auto insert = [&](cb_handle* h, int32_t i) {
    const std::string key =
        "new" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x');
    if (!calls.ok("cbinsert", cbinsert(h, key.data(), static_cast<int16_t>(key.size()), i, 0) != 1))
      return false;
    model.push_back({key, i});
    return true;
  };
  [&] {
    if (!calls.ok("cbinit", cbinit(4, 512) != 1)) return;
    cb_handle* a = cbopen(path.c_str(), nullptr);
    if (!calls.ok("cbopen", a == nullptr)) return;
    handles.push_back(a);
    cb_handle* b = cbopen(path.c_str(), nullptr);
    if (!calls.ok("cbopen (second)", b == nullptr)) return;
    handles.push_back(b);
    const int32_t inserts = long_tests() ? 120 : 12;
    for (int32_t i = 0; i < inserts; ++i)
      if (!insert(i % 2 ? a : b, i)) return;
    if (!calls.ok("cbflush", cbflush(a) != 1)) return;
    int32_t item = 0;
    for (int i = 0; i < 5; ++i)
      if (!calls.ok("cbnext", cbnext(b, &item) != 1)) return;
    if (!calls.ok("cbdelete", cbdelete(b, "pair3", 5, 9) != 1)) return;
    model.erase(std::find(model.begin(), model.end(), pair_t{"pair3", 9}));
    if (!calls.ok("cbflush (second)", cbflush(b) != 1)) return;
    if (!calls.ok("cbclose", cbclose(a) != 1)) return;
    handles.erase(handles.begin());
    if (!insert(b, 1000)) return;
    if (!calls.ok("cbclose (second)", cbclose(b) != 1)) return;
    handles.clear();
    calls.ok("cbexit", cbexit() != 1);
  }();
  std::string why = calls.verdict();
  const std::string left = stop_and_check(&handles, inj, fds);
  if (why.empty()) why = left;
  file_state after = read_state(path, 512);
  if (why.empty() && !calls.any_failed()) return survived(after, model);
  return why;
}

TEST(IoFault, TwoHandlesOpenFlushCloseEveryOperation) {
  TempDir dir;
  const std::string path = dir.file("two.idx");
  every_operation("two handles", [&](FaultInjector* inj, int64_t k, fault_mode m) {
    return two_handle_run(path, inj, k, m);
  });
}

// ---- Workload: a whole purge run in a directory of its own.

class PurgeFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    const plat_time t{10, 30, 0, 0};
    const plat_date d{1994, 3, 15, 2};
    plat_set_clock(&t, &d);
    // Threads alternate dead and alive (the cutoff for age 30 is day 34378).
    MsgBase base;
    std::vector<tb_pair> pairs;
    const int threads = long_tests() ? 200 : 24;
    for (int i = 0; i < threads; ++i) {
      msg_fields f;
      f.number = static_cast<int16_t>(i);
      f.day = static_cast<uint16_t>(i % 2 ? 34300 : 34400);
      f.subject = "thread " + std::to_string(i);
      const int32_t at = base.add(f);
      pairs.push_back({"t" + std::to_string(100 + i), at});
      if (i % 2 == 0) survivors_.push_back({pairs.back().key, at});
    }
    base.write(dir_.file("msgbase.dat"));
    tb_options opt;
    opt.max_entries = 3;
    std::string error;
    ASSERT_GE(tb_build(dir_.file("pristine.idx"), pairs, opt, &error), 0) << error;
    pristine_ = read_file(dir_.file("pristine.idx"));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    plat_set_clock(nullptr, nullptr);
    EXPECT_EQ(chdir(cwd_), 0);
  }

  // One run from the pristine files; "" or what went wrong.
  std::string run(FaultInjector* inj, int64_t k, fault_mode m) {
    write_file("msgbase.idx", pristine_);
    const int fds = open_descriptors();
    int status = -1;
    std::string out;
    {
      OutputCapture cap;
      arm(inj, k, m);
      char arg0[] = "tollack", arg1[] = "30";
      char* argv[] = {arg0, arg1, nullptr};
      status = purge_main(2, argv);
      g_ops = inj->count();
      inj->disarm();
      out = cap.text();
    }
    if (status != 0 && status != 1) return "status " + std::to_string(status);
    // The first report names an I/O error. Nothing is undone after a failure, so later
    // deletions in the same run may meet the half-changed tree and be refused.
    const size_t at = out.find("context: ");
    if (at != std::string::npos) {
      const size_t line2 = out.find('\n', at) + 1;
      const std::string text = out.substr(line2, out.find('\n', line2) - line2);
      bool known = false;
      for (int16_t e = 0; e <= 22; ++e)
        if (text == cb_error_text(e)) known = io_error(e);
      if (!known) return "report names \"" + text + "\", not an I/O error; output:\n" + out;
    } else if (status != 0 &&
               out.find("The purged index failed its check (block ") == std::string::npos) {
      return "status 1 without a report";  // the check of the copy names the block it could not
                                           // read
    }
    if (k == 0 && (status != 0 || at != std::string::npos)) return "clean run failed:\n" + out;
    // While the disk keeps failing the last handle cannot be closed, so the library stays
    // started; once the fault is gone, cbexit must release everything.
    if (m == FAIL_ON && cb_pool_ptr) cbexit();
    if (cb_pool_ptr || cb_indexes || cb_handles) return "library not stopped after the run";
    if (open_descriptors() != fds) return "a file descriptor was left open";
    read_state("msgbase.idx", 512);  // whatever the fault left, reading it must be safe
    return "";
  }

  TempDir dir_;
  char cwd_[4096];
  std::string pristine_;
  std::vector<pair_t> survivors_;
};

TEST_F(PurgeFault, EveryOperationOfARun) {
  {
    FaultInjector inj(FAULT_INDEX_IO);
    ASSERT_EQ(run(&inj, 0, FAIL_ONCE), "");
    std::sort(survivors_.begin(), survivors_.end(), pair_less);
    ASSERT_EQ(read_state("msgbase.idx", 512).pairs, survivors_);  // the workload does purge
  }
  every_operation("purge run",
                  [&](FaultInjector* inj, int64_t k, fault_mode m) { return run(inj, k, m); });
}

// A failing seek or read of msgbase.dat only keeps that thread alive; a data file that cannot
// be opened leaves the index as it was.
TEST_F(PurgeFault, DataFileFaultsKeepThreads) {
  FaultInjector inj(fault_kind(PLAT_STREAM_SEEK) | fault_kind(PLAT_STREAM_READ));
  const int64_t n = clean_count(&inj, [&] { return run(&inj, 0, FAIL_ONCE); });
  ASSERT_GT(n, 2);
  for (int64_t k = 1; k <= n; ++k) {
    ASSERT_EQ(run(&inj, k, FAIL_ONCE), "") << "data file fault at " << k;
    const file_state s = read_state("msgbase.idx", 512);
    EXPECT_EQ(s.problems, 0);
    EXPECT_GE(s.pairs.size(), survivors_.size());
  }
  FaultInjector open_fails(fault_kind(PLAT_STREAM_OPEN));
  open_fails.arm(1, PLAT_FAIL);
  write_file("msgbase.idx", pristine_);
  char arg0[] = "tollack";
  char* argv[] = {arg0, nullptr};
  OutputCapture cap;
  EXPECT_EQ(purge_main(1, argv), 1);
  EXPECT_EQ(read_file("msgbase.idx"), pristine_);
  EXPECT_EQ(cb_pool_ptr, nullptr);
}

// The purged copy's blocks go out before its check: when they cannot, the run says so after the
// library's report of the flush, writes no total, and leaves msgbase.idx as it was.
TEST_F(PurgeFault, CopyThatCannotBeWrittenAheadLeavesTheIndex) {
  for (bool sticky : {false, true}) {
    FaultInjector inj(fault_kind(PLAT_WRITEBACK));
    write_file("msgbase.idx", pristine_);
    std::string out;
    int status = -1;
    {
      OutputCapture cap;
      inj.arm(1, PLAT_FAIL, sticky);
      char arg0[] = "tollack", arg1[] = "30";
      char* argv[] = {arg0, arg1, nullptr};
      status = purge_main(2, argv);
      out = cap.text();
    }
    ASSERT_GE(inj.failed(), 1) << "no write of the copy was failed";
    inj.disarm();
    if (cb_pool_ptr) cbexit();
    EXPECT_EQ(status, 1) << out;
    const std::string report = std::string("function: ") + cb_function_text(CB_FN_FLUSH) + "\n" +
                               cb_error_text(CB_ERR_FLUSH) + "\n" +
                               "The purged index could not be written whole; msgbase.idx is left "
                               "unchanged.\n";
    EXPECT_NE(out.find(report), std::string::npos) << out;
    EXPECT_EQ(out.size() - out.find(report), report.size()) << "more after the failure:\n" << out;
    EXPECT_EQ(out.find("messages total"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed its check"), std::string::npos) << out;
    EXPECT_EQ(read_file("msgbase.idx"), pristine_);
    EXPECT_FALSE(file_exists("msgbase.idx.prev"));
    EXPECT_EQ(cb_pool_ptr, nullptr);
  }
}

// ---- A transient write fault at a flush: the block stays dirty and the next flush writes it.

TEST(IoFault, FailedFlushWriteIsRetriedByTheNextFlush) {
  TempDir dir;
  const std::string path = dir.file("flush.idx");
  const std::vector<mixed_op> ops = mixed_ops(5, 200);
  auto prepare = [&](std::vector<pair_t>* model) -> cb_handle* {
    std::string error;
    EXPECT_GE(tb_empty(path, 512, &error), 0) << error;
    EXPECT_EQ(cbinit(64, 512), 1);  // room for every block: nothing is written before the flush
    cb_handle* h = cbopen(path.c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    model->clear();
    for (const mixed_op& op : ops) {
      const auto len = static_cast<int16_t>(op.pair.key.size());
      if (op.insert) {
        EXPECT_EQ(cbinsert(h, op.pair.key.data(), len, op.pair.item, 1), 1);
        model->push_back(op.pair);
      } else {
        EXPECT_EQ(cbdelete(h, op.pair.key.data(), len, op.pair.item), 1);
        model->erase(std::find(model->begin(), model->end(), op.pair));
      }
    }
    std::sort(model->begin(), model->end(), pair_less);
    return h;
  };
  FaultInjector inj(fault_kind(PLAT_WRITE) | fault_kind(PLAT_SEEK) | fault_kind(PLAT_COMMIT));
  std::vector<pair_t> model;
  cb_handle* h = prepare(&model);
  inj.disarm();
  ASSERT_EQ(cbflush(h), 1);
  const int64_t n = inj.count();
  ASSERT_EQ(cbclose(h), 1);
  ASSERT_EQ(cbexit(), 1);
  ASSERT_GT(inj.count(PLAT_WRITE), 3);
  int64_t runs = 0;
  for (fault_mode m : {FAIL_ONCE, SHORT_ONCE}) {
    for (int64_t k = 1; k <= n; ++k) {
      inj.disarm();
      h = prepare(&model);
      inj.arm(k, m == SHORT_ONCE ? PLAT_SHORT : PLAT_FAIL);
      const int16_t first = cbflush(h);
      const int64_t fired = inj.failed();
      inj.disarm();
      ASSERT_EQ(fired, 1) << k;
      ASSERT_EQ(first, -1) << mode_name(m) << " fault at operation " << k;
      ASSERT_TRUE(cb_error == CB_ERR_FLUSH || cb_error == CB_ERR_PUT || cb_error == CB_ERR_GET)
          << "error " << cb_error << " at " << k;
      ASSERT_EQ(cbflush(h), 1) << "retry after fault at " << k;
      ASSERT_EQ(cbclose(h), 1);
      ASSERT_EQ(cbexit(), 1);
      const file_state s = read_state(path, 512);
      ASSERT_EQ(s.problems, 0) << "fault at " << k;
      ASSERT_EQ(s.pairs, model) << "fault at " << k;
      ++runs;
    }
  }
  std::printf("flush retried after a transient fault: %lld runs, nothing lost\n",
              static_cast<long long>(runs));
}

}  // namespace
