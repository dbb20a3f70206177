// What an index must look like once its last pair is deleted, for the deletion tests: no root,
// no leaves, depth 0, every block but the control block on the free list, and a deletion refused
// as one from an empty tree.
#pragma once

#include <cstdint>
#include <string>

#include "tests/index/delete_fixture.h"

// "" when the tree behind h is emptied so; otherwise every way in which it is not.
inline std::string emptied_tree_faults(cb_handle* h) {
  const cb_index* x = h->index;
  std::string out;
  auto expect = [&out](const char* what, int32_t got, int32_t want) {
    if (got != want)
      out += std::string(what) + " " + std::to_string(got) + ", not " + std::to_string(want) + "; ";
  };
  expect("root", x->control.root, 0);
  expect("depth", x->control.depth, 0);
  expect("firstleaf", x->control.firstleaf, 0);
  expect("lastleaf", x->control.lastleaf, 0);
  expect("blocks on the free list", static_cast<int32_t>(free_chain(h).size()), x->control.lastblk);
  const int16_t r = cbdelete(h, "a", 1, 0);
  expect("a deletion's result", r, -1);
  expect("its error", cb_error, CB_ERR_EMPTY);
  return out;
}
