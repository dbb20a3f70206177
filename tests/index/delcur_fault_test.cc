// A cursor delete that meets a fault at any file operation, with its path taken by the descent or
// held from the delete before: it fails with an I/O error and leaves either the tree as it was or
// the file failed (every later change through every handle refused with that failure, the close
// failing without writing the control record), and no changed block goes back to the pool as
// clean; or it succeeds and the closed file holds the pairs after the delete, sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"
#include "tests/index/tree_fixture.h"
#include "tests/support/faults.h"

namespace {

// 100-byte keys in 512-byte blocks: four pairs a leaf.
std::string key100(int n) {
  char head[8];
  std::snprintf(head, sizeof head, "k%03d", n);
  return std::string(head) + std::string(96, '.');
}

// The pairs of a closed file and the verifier's count, read in a session of its own.
struct file_state {
  int32_t problems = -1;
  std::vector<int32_t> items;
};
file_state read_state(const std::string& path) {
  file_state s;
  if (cbinit(8, 512) != 1) return s;
  if (cb_handle* h = cbopen(path.c_str(), nullptr)) {
    s.problems = static_cast<int32_t>(check_tree(h).size());
    for (const leaf_pair& p : walk_leaves(h)) s.items.push_back(p.item);
    cbclose(h);
  }
  cbexit();
  return s;
}

struct fault_case {
  const char* what;
  int pairs;                // key100(0 .. pairs - 1), item i
  std::vector<int> setup;   // deleted by key and the file closed before the session
  std::vector<int> before;  // deleted under the cursor in the session before the fault is armed
  int target;               // the pair the cursor deletes under the fault
  bool held;                // whether the path must be held when it does
};

// One run with a fault at operation k (0: none); "" or what went wrong. *fired: the fault was
// reached.
std::string run_case(const fault_case& c, int64_t k, fault_mode m, bool* fired, bool* left_failed) {
  tree_file file;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < c.pairs; ++i) pairs.push_back({key100(i), i});
  tb_options opt;
  opt.max_entries = 4;
  opt.free_blocks = 1;
  file.build(pairs, opt);
  const std::string path = file.path();
  std::vector<int32_t> model;
  for (int i = 0; i < c.pairs; ++i) model.push_back(i);
  auto drop = [&model](int i) {
    for (size_t j = 0; j < model.size(); ++j)
      if (model[j] == i) model.erase(model.begin() + static_cast<std::ptrdiff_t>(j));
  };
  if (!c.setup.empty()) {
    if (cbinit(4, 512) != 1) return "cbinit";
    cb_handle* h = cbopen(path.c_str(), nullptr);
    for (int i : c.setup) {
      if (cbdelete(h, key100(i).data(), 100, i) != 1) return "setup delete";
      drop(i);
    }
    if (cbclose(h) != 1 || cbexit() != 1) return "setup close";
  }

  if (cbinit(4, 512) != 1) return "cbinit";
  cb_handle* h = cbopen(path.c_str(), nullptr);
  cb_handle* other = cbopen(path.c_str(), nullptr);
  if (h == nullptr || other == nullptr) return "cbopen";
  int32_t item = 0;
  int16_t moved = 1;
  auto step_to = [&](int i) {
    while (moved == 1 && item != i) moved = cbnext(h, &item);
    return moved == 1;
  };
  for (int i : c.before) {
    if (!step_to(i) || cbdelcur(h) != 1 || cbcurr(h, &item) != 1) return "delete before";
    drop(i);
  }
  if (!step_to(c.target)) return "no target";
  if (cb_path_held(h) != c.held) return c.held ? "the path is not held" : "the path is held";
  const std::vector<int32_t> start = model;
  drop(c.target);
  const int32_t next_item = model.empty() ? -1 : [&] {
    for (int32_t i : model)
      if (i > c.target) return i;
    return int32_t{-1};
  }();
  if (cbflush(h) != 1) return "flush";
  const std::string bytes = read_file(path);

  FaultInjector inj(mode_kinds(m));
  if (k > 0) arm(&inj, k, m);
  const int16_t r = cbdelcur(h);
  const int16_t error = cb_error, context = cb_context;
  *fired = inj.failed() > 0;
  inj.disarm();

  std::string why;
  auto fail = [&why](const std::string& w) {
    if (why.empty()) why = w;
  };
  if (cb_pool_ptr->pinned != 0) fail("blocks left pinned");
  fail(clean_buffers_hold_the_file(h->index));
  bool failed_file = false;
  if (r == 1) {
    // A fault the cache rides out (a read ahead, a write held back) may let the delete succeed.
    if (next_item < 0 ? cbcurr(h, &item) != CB_CURSOR_END
                      : cbcurr(h, &item) != 1 || item != next_item)
      fail("the cursor is not on the following pair");
  } else if (r != -1) {
    fail("result " + std::to_string(r));
  } else {
    if (!*fired) fail("failed with no fault");
    if (error != CB_ERR_GET && error != CB_ERR_NEW && error != CB_ERR_PUT &&
        error != CB_ERR_RELEASE)
      fail("failed with error " + std::to_string(error));
    const std::string k0 = key100(0);
    failed_file = cbinsert(other, "zz", 2, 5, 1) == -1 && cb_error == error &&
                  cb_context == context && cb_function == CB_FN_INSERT;
    if (failed_file) {
      if (cbdelcur(h) != -1 || cb_error != error || cb_context != context)
        fail("a cursor delete after the failure was not refused with it");
      if (cbdelete(other, k0.data(), 100, 0) != -1 || cb_error != error)
        fail("a delete after the failure was not refused with it");
    } else if (cbdelete(other, "zz", 2, 5) != 1) {
      fail("the file took no insertion after a failure that changed nothing");
    }
  }
  *left_failed = failed_file;
  const int16_t closed_other = cbclose(other);
  const int16_t closed = cbclose(h);
  cbexit();
  if (cb_handles != nullptr || cb_indexes != nullptr) fail("a handle outlived its close");
  if (failed_file) {
    if (closed != -1 || closed_other != -1) fail("a failed file closed");
    const std::string now = read_file(path);
    if (now.compare(0, CB_CONTROL_SIZE, bytes, 0, CB_CONTROL_SIZE) != 0)
      fail("a failed close wrote the control record");
    return why;
  }
  if (closed != 1 || closed_other != 1) fail("close failed");
  const file_state after = read_state(path);
  if (after.problems != 0) fail("the closed file fails its check");
  if (after.items != (r == 1 ? model : start))
    fail("the closed file holds other pairs than " + std::string(r == 1 ? "after" : "before"));
  return why;
}

TEST(DelcurFault, EveryFaultLeavesAFailedFileOrASoundOne) {
  const fault_case cases[] = {
      // Seven leaves of 4 and one of 1 under two branches: the last pair empties its leaf.
      {"emptying a leaf, path by descent", 29, {}, {}, 28, false},
      // The same after a delete in the leaf before it, whose path the step into the last leaf
      // carried along.
      {"emptying a leaf, path held", 29, {}, {27}, 28, true},
      // Leaves ... [26 27] [30 31] after the setup; 26 goes first, then 30's leaf, left with
      // 31, joins [27].
      {"joining, path held", 32, {24, 25, 28, 29}, {26}, 30, true},
      {"joining, path by descent", 32, {24, 25, 28, 29}, {}, 30, false},
  };
  const fault_mode modes[] = {FAIL_ONCE, SHORT_ONCE, FAIL_ON};
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    bool fired = true;
    bool left_failed = false;
    ASSERT_EQ(run_case(c, 0, FAIL_ONCE, &fired, &left_failed), "");
    for (fault_mode m : modes) {
      int64_t k = 1;
      int failed_files = 0;
      for (; k < 2000; ++k) {
        ASSERT_EQ(run_case(c, k, m, &fired, &left_failed), "")
            << "mode " << m << ", fault at operation " << k;
        if (!fired) break;
        failed_files += left_failed ? 1 : 0;
      }
      std::printf("%s, mode %d: %lld runs, %d left the file failed\n", c.what, m,
                  static_cast<long long>(k), failed_files);
      EXPECT_GT(k, 2) << "mode " << m;
      // Every case changes a block before it reads or writes the next one.
      EXPECT_GT(failed_files, 0) << "mode " << m;
    }
  }
}

}  // namespace
