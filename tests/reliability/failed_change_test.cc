// A change that fails part-way leaves its file failed: every later change, flush and close on
// it, through any handle, is refused with that failure, and no control record is written over
// the half-changed tree. For a deletion that empties a leaf, one that joins two leaves and an
// insertion that splits up to a new root, a fault at each file operation the change makes in
// turn: no changed block goes back to the pool as clean, and afterwards the close fails and the
// file keeps its control record, or the file holds the pairs before or after the change, sound.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/index/delete_fixture.h"
#include "tests/index/tree_fixture.h"
#include "tests/support/faults.h"

namespace {

// Keys of 100 bytes in 512-byte blocks: a leaf holds four pairs, a leaf of three is below the
// fill threshold but too large to join a full neighbour, a leaf of one joins one of two.
std::string key100(int n, char pad = '.') {
  char head[8];
  std::snprintf(head, sizeof head, "k%03d", n);
  return std::string(head) + std::string(96, pad);
}

std::vector<tb_pair> numbered_long(int n) {
  std::vector<tb_pair> v;
  for (int i = 0; i < n; ++i) v.push_back({key100(i), i});
  return v;
}

bool io_error(int16_t e) {
  return e == CB_ERR_GET || e == CB_ERR_NEW || e == CB_ERR_PUT || e == CB_ERR_RELEASE;
}

// Every pair of the file, read through a session of its own (no fault armed), and the number of
// problems the verifier finds (-1 when the file cannot be opened).
struct file_state {
  int32_t problems = -1;
  std::string first_problem;
  std::vector<tb_pair> pairs;
  int32_t leaves = 0;
  int16_t depth = 0;
};
file_state read_state(const std::string& path) {
  file_state s;
  if (cbinit(8, 512) != 1) return s;
  if (cb_handle* h = cbopen(path.c_str(), nullptr)) {
    const std::vector<std::string> problems = check_tree(h);
    s.problems = static_cast<int32_t>(problems.size());
    if (!problems.empty()) s.first_problem = problems[0];
    int32_t last = -1;
    for (const leaf_pair& p : walk_leaves(h)) {
      s.pairs.push_back({p.key, p.item});
      if (p.block != last) ++s.leaves;
      last = p.block;
    }
    s.depth = h->index->control.depth;
    cbclose(h);
  }
  cbexit();
  return s;
}

bool same_pairs(const std::vector<tb_pair>& a, const std::vector<tb_pair>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].item != b[i].item) return false;
  return true;
}

struct change_case {
  const char* what;
  int pairs;               // key100(0 .. pairs - 1), item i, four to a leaf
  std::vector<int> setup;  // pairs deleted (and the file closed) before the change
  bool insert;             // the change: insert key100(target, 'x') with item 1000, or delete
  int target;              // pair target
  int32_t leaves_gained;   // what the change does to the tree when nothing fails
  int16_t depth_gained;
};

// One run of a case with a fault at operation k (0: none); "" or what went wrong. *fired tells
// whether the fault was reached; *start receives the file's state before the change, *after
// its state once closed (when the close succeeded).
std::string run_change(const change_case& c, int64_t k, fault_mode m, bool* fired,
                       file_state* start, file_state* after) {
  tree_file file;
  tb_options opt;
  opt.max_entries = 4;
  opt.free_blocks = 1;
  file.build(numbered_long(c.pairs), opt);
  std::vector<tb_pair> model = sorted(numbered_long(c.pairs));
  auto drop = [&model](const std::string& key, int32_t item) {
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].key != key || model[i].item != item) continue;
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  };
  const std::string path = file.path();
  if (!c.setup.empty()) {
    if (cbinit(4, 512) != 1) return "cbinit";
    cb_handle* h = cbopen(path.c_str(), nullptr);
    for (int i : c.setup) {
      if (cbdelete(h, key100(i).data(), 100, i) != 1) return "setup delete " + std::to_string(i);
      drop(key100(i), i);
    }
    if (cbclose(h) != 1 || cbexit() != 1) return "setup close";
  }
  const std::vector<tb_pair> before = model;
  const std::string key = c.insert ? key100(c.target, 'x') : key100(c.target);
  const int32_t item = c.insert ? 1000 : c.target;
  if (c.insert) {
    model.push_back({key, item});
    model = sorted(model);
  } else {
    drop(key, item);
  }
  if (k == 0) *start = read_state(path);
  const std::string bytes = read_file(path);
  const int fds = open_descriptors();

  if (cbinit(4, 512) != 1) return "cbinit";
  cb_handle* h = cbopen(path.c_str(), nullptr);
  cb_handle* other = cbopen(path.c_str(), nullptr);
  if (h == nullptr || other == nullptr) return "cbopen";
  FaultInjector inj(mode_kinds(m));
  if (k > 0) arm(&inj, k, m);
  const int16_t r = c.insert ? cbinsert(h, key.data(), len16(key), item, 0)
                             : cbdelete(h, key.data(), len16(key), item);
  const int16_t error = cb_error, context = cb_context;
  *fired = inj.failed() > 0;
  inj.disarm();

  std::string why;
  auto fail = [&why](const std::string& w) {
    if (why.empty()) why = w;
  };
  if (cb_pool_ptr->pinned != 0) fail("blocks left pinned");
  fail(clean_buffers_hold_the_file(h->index));
  if (r == -1) {
    if (!*fired) fail("failed with no fault (error " + std::to_string(error) + ")");
    if (!io_error(error)) fail("failed with error " + std::to_string(error) + ", no I/O error");
    // A failure after something changed stands for every change through every handle of the
    // file: even a deletion of a missing pair is refused with it. One before any change leaves
    // the tree as it was, and the close below must then succeed.
    const std::string k0 = key100(0);
    if (refused_with(cbdelete(h, "zz", 2, 5), error, context, CB_FN_DELETE)) {
      if (!refused_with(cbinsert(other, "zz", 2, 5, 1), error, context, CB_FN_INSERT))
        fail("an insertion after the failure was not refused with it");
      if (!refused_with(cbdelete(other, k0.data(), len16(k0), 0), error, context, CB_FN_DELETE))
        fail("a deletion after the failure was not refused with it");
    } else if (cb_error != CB_ERR_KEY_NOT_FOUND) {
      fail("a missing pair was not refused as missing");
    }
  } else if (r != 1) {
    fail("result " + std::to_string(r));
  }
  const int16_t closed_other = cbclose(other);
  const int16_t closed = cbclose(h);
  if (cb_handles != nullptr || cb_indexes != nullptr) fail("a handle outlived its close");
  cbexit();
  if (cb_pool_ptr != nullptr) fail("library not stopped");
  if (open_descriptors() != fds) fail("a descriptor was left open");

  if (closed == -1 || closed_other == -1) {
    if (r == 1) fail("a change that succeeded could not be closed");
    const std::string now = read_file(path);
    if (now.compare(0, CB_CONTROL_SIZE, bytes, 0, CB_CONTROL_SIZE) != 0)
      fail("a failed close wrote the control record");
    return why;
  }
  *after = read_state(path);
  if (after->problems != 0)
    fail("the closed file fails its check: " + after->first_problem + " (" +
         std::to_string(after->problems) + " problems)");
  else if (!same_pairs(after->pairs, model) && (r == 1 || !same_pairs(after->pairs, before)))
    fail("the closed file holds other pairs than before or after the change");
  return why;
}

TEST(FailedChange, EveryFaultOfAChangeLeavesAFailedCloseOrASoundFile) {
  const change_case cases[] = {
      // Seven leaves of 4 and one of 1 under two branches: the last pair leaves its leaf empty,
      // its left sibling and its parent lose it.
      {"delete emptying a leaf", 29, {}, false, 28, -1, 0},
      // Eight leaves of 4, the last two left with 2 by the setup: the last, left with one, joins
      // its neighbour.
      {"delete causing a join", 32, {24, 25, 28, 29}, false, 30, -1, 0},
      // Five full leaves under a full root: the leaf splits, the root splits, a new root grows.
      {"insert causing a split", 20, {}, true, 9, 1, 1},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    file_state start, clean;
    bool fired = true;
    ASSERT_EQ(run_change(c, 0, FAIL_ONCE, &fired, &start, &clean), "");
    // The shape of the change, as the case says.
    ASSERT_EQ(start.problems, 0);
    ASSERT_EQ(clean.problems, 0);
    ASSERT_EQ(clean.depth, start.depth + c.depth_gained);
    ASSERT_EQ(clean.leaves, start.leaves + c.leaves_gained);
    for (fault_mode m : {FAIL_ONCE, SHORT_ONCE, FAIL_ON}) {
      int64_t k = 1;
      for (; k < 10000; ++k) {
        file_state after;
        ASSERT_EQ(run_change(c, k, m, &fired, &start, &after), "")
            << mode_name(m) << " fault at operation " << k;
        if (!fired) break;
      }
      EXPECT_GT(k, 3) << mode_name(m);
      std::printf("%s, %s fault: %lld runs\n", c.what, mode_name(m), static_cast<long long>(k));
    }
  }
}

// Two handles on a file whose deletion failed part-way, at the first read after it changed a
// block (the leaf it emptied): refusals before did not mark the file; after it, changes through
// either handle are refused with the failure, reads go on, flushes and closes fail, each close
// ends its handle all the same, and with room for every block in the pool not a byte of the file
// is written.
TEST(FailedChange, TheFailureStandsForEveryHandleUntilTheLast) {
  tree_file file;
  tb_options opt;
  opt.max_entries = 4;
  file.build(numbered_long(13), opt);  // leaves of 4, 4, 4 and 1
  const std::string path = file.path();
  const std::string k3 = key100(3), k12 = key100(12);
  ASSERT_EQ(cbinit(16, 512), 1);
  cb_handle* a = cbopen(path.c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cbdelete(a, k3.data(), 100, 99), -1);
  EXPECT_EQ(cb_error, CB_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(cbinsert(a, k3.data(), 100, 3, 1), -1);
  EXPECT_EQ(cb_error, CB_ERR_DUP_PAIR);
  EXPECT_EQ(cbinsert(a, k3.data(), 100, 4, 0), -1);
  EXPECT_EQ(cb_error, CB_ERR_DUP_KEY);
  EXPECT_EQ(cbinsert(a, k3.data(), 100, 4, 1), 1);
  EXPECT_EQ(cbdelete(a, k3.data(), 100, 4), 1);
  ASSERT_EQ(cbclose(a), 1);
  ASSERT_EQ(cbexit(), 1);
  const std::string bytes = read_file(path);

  const int fds = open_descriptors();
  cb_handle* b = nullptr;
  int16_t error = 0, context = 0;
  for (int64_t k = 1; error == 0; ++k) {
    ASSERT_LT(k, 20) << "no read fault left the file failed";
    write_file(path, bytes);
    ASSERT_EQ(cbinit(16, 512), 1);
    a = cbopen(path.c_str(), nullptr);
    b = cbopen(path.c_str(), nullptr);
    ASSERT_NE(b, nullptr);
    FaultInjector inj(fault_kind(PLAT_READ));
    inj.arm(k, PLAT_FAIL);
    const int16_t r = cbdelete(a, k12.data(), 100, 12);
    const int16_t e = cb_error, c = cb_context;
    ASSERT_EQ(r == -1, inj.failed() == 1) << "read " << k;
    if (r == -1 && refused_with(cbdelete(b, "zz", 2, 5), e, c, CB_FN_DELETE)) {
      error = e;
      context = c;
    } else {
      cbexit();
    }
  }
  EXPECT_EQ(error, CB_ERR_GET);

  EXPECT_EQ(cbinsert(b, "new", 3, 1, 1), -1);
  EXPECT_EQ(cb_error, error);
  EXPECT_EQ(cb_context, context);
  EXPECT_EQ(cb_function, CB_FN_INSERT);
  EXPECT_EQ(cbdelete(b, k3.data(), 100, 99), -1);  // no refusal of its own any longer
  EXPECT_EQ(cb_error, error);
  EXPECT_EQ(cb_function, CB_FN_DELETE);
  // Reads go on: every pair in front of the emptied leaf, which still stands in the leaf chain
  // and reads as damage.
  std::vector<int32_t> items;
  int32_t item = 0;
  int16_t moved = 0;
  while ((moved = cbnext(b, &item)) == 1) items.push_back(item);
  EXPECT_EQ(items, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(moved, -1);
  EXPECT_EQ(cb_error, CB_ERR_CORRUPT);

  EXPECT_EQ(cbflush(b), -1);
  EXPECT_EQ(cb_error, error);
  EXPECT_EQ(cb_function, CB_FN_FLUSH);
  EXPECT_EQ(cbclose(a), -1);
  EXPECT_EQ(cb_error, error);
  EXPECT_EQ(cb_context, context);
  EXPECT_EQ(cb_function, CB_FN_CLOSE);
  EXPECT_EQ(cbcurr(a, &item), -1);
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);  // the close ended it
  EXPECT_EQ(cbcurr(b, &item), 1);
  EXPECT_EQ(item, 11);

  // Stopping the library closes the last handle, which fails, and still stops.
  EXPECT_EQ(cbexit(), -1);
  EXPECT_EQ(cb_error, error);
  EXPECT_EQ(cb_pool_ptr, nullptr);
  EXPECT_EQ(cb_handles, nullptr);
  EXPECT_EQ(cb_indexes, nullptr);
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_TRUE(read_file(path) == bytes) << "the failed file was written";
}

}  // namespace
