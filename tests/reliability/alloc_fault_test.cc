// Allocation failed at every allocation the library makes (pool, buffers, index record, block
// file, handle, the builder's plan): the call that needed it fails with its failure value and
// the error its table gives, nothing it made is left behind, and the same call succeeds once
// memory is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/purge.h"
#include "index/cb_internal.h"
#include "tests/support/faults.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// One library call of the workload: does it, and says whether it succeeded. On a failed
// allocation it must fail with `error` and one of the contexts.
struct alloc_step {
  const char* name;
  std::function<bool()> run;
  int16_t error;
  std::vector<int16_t> contexts;
};

class AllocFault : public ::testing::Test {
 protected:
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    if (cb_pool_ptr) cbexit();
  }

  void make_files() {
    std::vector<tb_pair> pairs;
    for (int32_t i = 0; i < 40; ++i) pairs.push_back({"key" + std::to_string(i), i});
    tb_options opt;
    opt.max_entries = 4;
    std::string error;
    EXPECT_GE(tb_build(a_, pairs, opt, &error), 0) << error;
    EXPECT_GE(tb_empty(b_, 512, &error), 0) << error;
  }

  std::vector<alloc_step> steps() {
    auto open = [](cb_handle** h, const std::string& path) {
      return [h, path] { return (*h = cbopen(path.c_str(), nullptr)) != nullptr; };
    };
    auto insert = [](cb_handle** h, const char* key, int32_t item) {
      return [h, key, item] {
        return cbinsert(*h, key, static_cast<int16_t>(strlen(key)), item, 0) == 1;
      };
    };
    return {
        {"cbinit", [] { return cbinit(5, 512) == 1; }, CB_ERR_MEMORY, {CBC_ALLOCPOOL}},
        // The block file of a new record: the open fails as a file that cannot be opened.
        {"cbopen", open(&h1_, a_), 0, {CBC_ALLOCCONTROL, CBC_OPEN, CBC_ALLOCTREE}},
        {"cbopen (same name)", open(&h2_, a_), CB_ERR_MEMORY, {CBC_ALLOCTREE}},
        {"cbopen (other file)", open(&h3_, b_), 0, {CBC_ALLOCCONTROL, CBC_OPEN, CBC_ALLOCTREE}},
        {"cbinsert", insert(&h1_, "new", 1), 0, {}},
        {"cbaddbufs", [] { return cbaddbufs(3) == 3; }, CB_ERR_MEMORY, {CBC_ALLOCPOOL}},
        {"cbinsert (other file)", insert(&h3_, "other", 2), 0, {}},
        {"cbclose", [this] { return cbclose(h2_) == 1; }, 0, {}},
        {"cbdelete", [this] { return cbdelete(h1_, "key7", 4, 7) == 1; }, 0, {}},
        {"cbclose (second)", [this] { return cbclose(h1_) == 1; }, 0, {}},
        {"cbclose (third)", [this] { return cbclose(h3_) == 1; }, 0, {}},
        {"cbexit", [] { return cbexit() == 1; }, 0, {}},
    };
  }

  // Runs the workload with the k-th allocation failed (0: none); "" or what went wrong.
  std::string run(FaultInjector* inj, int64_t k) {
    if (cb_pool_ptr) cbexit();  // after a failed run
    make_files();
    h1_ = h2_ = h3_ = nullptr;
    const int fds = open_descriptors();
    inj->arm(k, PLAT_FAIL);
    for (const alloc_step& s : steps()) {
      const int64_t before = inj->failed();
      const bool ok = s.run();
      if (inj->failed() == before) {
        if (!ok) return std::string(s.name) + " failed with no allocation failed";
        continue;
      }
      if (ok) return std::string(s.name) + " succeeded without the memory it asked for";
      const bool named =
          s.error == 0 ? cb_error == CB_ERR_MEMORY || cb_error == CB_ERR_OPEN : cb_error == s.error;
      bool context = false;
      for (int16_t c : s.contexts) context = context || cb_context == c;
      if (!named || !context)
        return std::string(s.name) + ": error " + std::to_string(cb_error) + ", context " +
               std::to_string(cb_context);
      if (cb_error == CB_ERR_OPEN && cb_context != CBC_OPEN)
        return std::string(s.name) + ": error 2 away from the open";
      if (!s.run()) return std::string(s.name) + " failed again once memory was back";
    }
    if (cb_pool_ptr || cb_indexes || cb_handles) return "library not stopped";
    if (open_descriptors() != fds) return "a file descriptor was left open";
    return "";
  }

  TempDir dir_;
  std::string a_ = dir_.file("a.idx"), b_ = dir_.file("b.idx");
  cb_handle *h1_ = nullptr, *h2_ = nullptr, *h3_ = nullptr;
};

TEST_F(AllocFault, EveryAllocationOfTheLibrary) {
  FaultInjector inj(FAULT_ALLOC);
  ASSERT_EQ(run(&inj, 0), "");
  const int64_t n = inj.count();
  inj.disarm();
  ASSERT_GE(n, 5 + 1 + 3 + 1 + 3 + 3);  // pool, 5 buffers, two records with block files, handles
  for (int64_t k = 1; k <= n; ++k) ASSERT_EQ(run(&inj, k), "") << "allocation " << k << " of " << n;
  std::printf("library allocations failed one at a time: %lld runs, all clean\n",
              static_cast<long long>(n));
}

// cbaddbufs that runs out part of the way keeps the buffers it made.
TEST_F(AllocFault, AddBuffersKeepsWhatItMade) {
  ASSERT_EQ(cbinit(4, 512), 1);
  {
    FaultInjector inj(FAULT_ALLOC);
    inj.arm(3, PLAT_FAIL);
    EXPECT_EQ(cbaddbufs(5), 2);
    EXPECT_EQ(cb_error, CB_ERR_MEMORY);
    EXPECT_EQ(cb_context, CBC_ALLOCPOOL);
  }
  EXPECT_EQ(cbbufcnt(), 6);
  EXPECT_EQ(cbexit(), 1);
}

// cbbuild and cbbuildsorted with each of their allocations failed: out of memory before a byte
// is handed out, and the same file as with memory once it is back.
TEST_F(AllocFault, BuildFailsBeforeWritingAndBuildsOnceMemoryIsBack) {
  std::vector<std::string> keys;
  for (int32_t i = 0; i < 400; ++i) keys.push_back("key" + std::to_string(i % 37));
  std::vector<cb_pair> pairs;
  for (const std::string& key : keys)
    pairs.push_back(
        {key.data(), static_cast<int16_t>(key.size()), static_cast<int32_t>(pairs.size())});
  const cb_build_options opt{64, 100, 0, 5, 9};  // shuffled, with free blocks
  auto take = [](void* ctx, const uint8_t* b, int32_t n) -> int16_t {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(b),
                                           static_cast<size_t>(n));
    return 1;
  };
  FaultInjector inj(FAULT_ALLOC);
  std::string whole;
  ASSERT_GE(cbbuild(pairs.data(), 400, &opt, take, &whole, nullptr), 3);
  const int64_t n = inj.count();
  ASSERT_GE(n, 6);  // the order, three levels or more, the placement twice, the run
  for (int64_t k = 1; k <= n; ++k) {
    inj.arm(k, PLAT_FAIL);
    std::string out;
    cb_build_fault fault{};
    EXPECT_EQ(cbbuild(pairs.data(), 400, &opt, take, &out, &fault), -1) << "allocation " << k;
    EXPECT_EQ(cb_error, CB_ERR_MEMORY) << "allocation " << k;
    EXPECT_EQ(cb_context, CBC_ALLOCTREE) << "allocation " << k;
    EXPECT_EQ(std::string(fault.text ? fault.text : ""), "out of memory") << "allocation " << k;
    EXPECT_EQ(out, "") << "allocation " << k;
    inj.disarm();
    out.clear();
    EXPECT_GE(cbbuild(pairs.data(), 400, &opt, take, &out, nullptr), 3) << "allocation " << k;
    EXPECT_TRUE(out == whole) << "allocation " << k;
  }

  // The same pairs in order from a source, the blocks put at their places.
  std::vector<cb_pair> sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const cb_pair& x, const cb_pair& y) {
    const int16_t r = cb_compare(x.key, x.keylen, y.key, y.keylen);
    return r != 0 ? r < 0 : x.item < y.item;
  });
  struct walk {
    const std::vector<cb_pair>* pairs;
    size_t next;
  } src{&sorted, 0};
  auto next = [](void* ctx, int16_t restart, cb_pair* p) -> int16_t {
    auto* w = static_cast<walk*>(ctx);
    if (restart) w->next = 0;
    if (w->next == w->pairs->size()) return 0;
    *p = (*w->pairs)[w->next++];
    return 1;
  };
  auto put = [](void* ctx, int64_t at, const uint8_t* b, int32_t len) -> int16_t {
    auto* file = static_cast<std::string*>(ctx);
    if (file->size() < static_cast<size_t>(at + len)) file->resize(static_cast<size_t>(at + len));
    file->replace(static_cast<size_t>(at), static_cast<size_t>(len),
                  reinterpret_cast<const char*>(b), static_cast<size_t>(len));
    return 1;
  };
  inj.disarm();
  std::string placed;
  ASSERT_GE(cbbuildsorted(next, &src, &opt, put, &placed, nullptr), 3);
  ASSERT_TRUE(placed == whole);
  const int64_t m = inj.count();
  ASSERT_GE(m, 5);  // the pair before, three levels or more, the placement, the runs
  for (int64_t k = 1; k <= m; ++k) {
    inj.arm(k, PLAT_FAIL);
    std::string out;
    cb_build_fault fault{};
    EXPECT_EQ(cbbuildsorted(next, &src, &opt, put, &out, &fault), -1) << "allocation " << k;
    EXPECT_EQ(cb_error, CB_ERR_MEMORY) << "allocation " << k;
    EXPECT_EQ(cb_context, CBC_ALLOCTREE) << "allocation " << k;
    EXPECT_EQ(std::string(fault.text ? fault.text : ""), "out of memory") << "allocation " << k;
    EXPECT_EQ(out, "") << "allocation " << k;
    inj.disarm();
    out.clear();
    EXPECT_GE(cbbuildsorted(next, &src, &opt, put, &out, nullptr), 3) << "allocation " << k;
    EXPECT_TRUE(out == whole) << "allocation " << k;
  }
}

// The purge run with each of its allocations failed: the library's report and status 1.
TEST_F(AllocFault, PurgeRunReportsOutOfMemory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  MsgBase base;
  msg_fields f;
  f.day = 1;
  std::vector<tb_pair> pairs = {{"t1", base.add(f)}};
  base.write(dir_.file("msgbase.dat"));
  std::string error;
  ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, tb_options{}, &error), 0) << error;
  const std::string before = read_file(dir_.file("msgbase.idx"));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  FaultInjector inj(FAULT_ALLOC);
  char arg0[] = "tollack";
  char* argv[] = {arg0, nullptr};
  {
    OutputCapture cap;
    ASSERT_EQ(purge_main(1, argv), 0);
  }
  const int64_t n = inj.count();
  EXPECT_GE(n, 9);
  for (int64_t k = 1; k <= n; ++k) {
    write_file("msgbase.idx", before);
    OutputCapture cap;
    inj.arm(k, PLAT_FAIL);
    EXPECT_EQ(purge_main(1, argv), 1) << "allocation " << k;
    const bool named = cap.text().find("\nout of memory\n") != std::string::npos ||
                       cap.text().find("\ncannot open a btree file\n") != std::string::npos;
    EXPECT_TRUE(named) << cap.text();
    EXPECT_EQ(read_file("msgbase.idx"), before);
    EXPECT_EQ(cb_pool_ptr, nullptr);
  }
  std::printf("purge run, allocations failed one at a time: %lld runs, all reported\n",
              static_cast<long long>(n));
  EXPECT_EQ(chdir(cwd), 0);
}

}  // namespace
