// The cursor over built trees: every pair in order and then the end, independent cursors on one
// file, keys copied into short and long buffers, and damaged files that must end the walk with
// error 20 rather than a crash or an endless walk.
#include <cstring>
#include <set>

#include "tests/index/tree_fixture.h"

namespace {

// Adds nothing to library_test; the tests below build their own files and open their own handles.
class Cursor : public library_test {};

// Walks the whole index with cbnext and checks each pair with cbcurr, cbkeylen and cbkey.
void walk_all(cb_handle* h, const std::vector<tb_pair>& want) {
  // The fatal checks below return from this helper only, not from the calling test, so a caller
  // that loops has to ask HasFatalFailure() itself.
  int32_t item = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    ASSERT_EQ(cbnext(h, &item), 1) << cb_error << " " << cb_context;
    EXPECT_EQ(item, want[i].item);
    // cbcurr must repeat the item cbnext just gave, which shows that reading the current pair does
    // not move the cursor.
    int32_t again = 0;
    ASSERT_EQ(cbcurr(h, &again), 1);
    EXPECT_EQ(again, item);
    int16_t len = -1;
    ASSERT_EQ(cbkeylen(h, &len), 1);
    // Fatal, because len is used below as a string length and as an index into buf; a wrong or
    // negative value must not get that far.
    ASSERT_EQ(len, len16(want[i].key));
    char buf[600];
    ASSERT_EQ(cbkey(h, buf, sizeof buf), 1);
    // Compared with same_key_text rather than ==, since a key may come back in the letter case of
    // an equal key stored before it: "ABCDE" can read as "abcde".
    EXPECT_TRUE(same_key_text(std::string(buf, static_cast<size_t>(len)), want[i].key));
    EXPECT_EQ(buf[len], 0);
  }
  // The end is a state the cursor stays in: a second cbnext gives -3 again instead of starting
  // over, and the three reading calls give -3 too.
  EXPECT_EQ(cbnext(h, &item), -3);
  EXPECT_EQ(cbnext(h, &item), -3);
  EXPECT_EQ(cbcurr(h, &item), -3);
  int16_t len = 0;
  EXPECT_EQ(cbkeylen(h, &len), -3);
  char buf[4];
  EXPECT_EQ(cbkey(h, buf, 4), -3);
}

TEST_F(Cursor, WalksEveryPairInOrderThenEnds) {
  // One tree to build. The shapes run from a single pair to 160, with and without shuffled blocks
  // and free blocks, so that link order and block order can differ.
  struct Shape {
    int n;
    int max_entries;
    uint32_t shuffle;
    int32_t free_blocks;
  };
  const std::vector<Shape> shapes = {{1, 3, 0, 0},   {2, 1, 0, 0},   {3, 3, 5, 2},  {5, 2, 0, 0},
                                     {12, 3, 0, 0},  {13, 3, 9, 3},  {40, 3, 0, 0}, {45, 3, 4, 1},
                                     {150, 3, 0, 0}, {160, 3, 7, 4}, {120, 0, 0, 0}};
  for (int16_t blksize : {64, 100, 256, 512}) {
    // Collects the depth that build returns for each shape, so the check after the loop can prove
    // that this block size was tried on trees one to four levels deep.
    std::set<int> depths;
    for (const Shape& s : shapes) {
      SCOPED_TRACE("blksize " + std::to_string(blksize) + " n " + std::to_string(s.n));
      tree_file f;
      // The second argument follows the block size: 64 - 28 = 36 for the smallest blocks, 40 for
      // the others.
      const std::vector<tb_pair> pairs =
          mixed_pairs(s.n, blksize == 64 ? blksize - 28 : 40, static_cast<uint32_t>(s.n));
      tb_options opt;
      opt.blksize = blksize;
      opt.max_entries = s.max_entries;
      opt.shuffle_seed = s.shuffle;
      opt.free_blocks = s.free_blocks;
      depths.insert(f.build(pairs, opt));
      cb_handle* h = cbopen(f.path().c_str(), nullptr);
      ASSERT_NE(h, nullptr);
      // The tree is built from the pairs as generated; the walk must return them in index order,
      // hence the sorted copy.
      walk_all(h, sorted(pairs));
      EXPECT_EQ(cbclose(h), 1);
      // Comes after the close, so a walk that failed fatally still releases its handle before the
      // test stops.
      if (HasFatalFailure()) return;
    }
    for (int d = 1; d <= 4; ++d) {
      EXPECT_TRUE(depths.count(d)) << "depth " << d << " not built, blksize " << blksize;
    }
  }
}

TEST_F(Cursor, NewHandleAndEmptyIndex) {
  tree_file f;
  f.build({{"c", 3}, {"a", 1}, {"b", 2}}, tb_options{});
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  // Marker values: a cursor that has not been moved yet answers -2, which is a status and not an
  // error, so cb_error and cb_context must keep them. cb_function is still set by the call.
  cb_error = 99;
  cb_context = 98;
  int32_t item = 7;
  int16_t len = 7;
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(cbcurr(h, &item), -2);
  EXPECT_EQ(cbkey(h, buf, 8), -2);
  EXPECT_EQ(cbkeylen(h, &len), -2);
  EXPECT_EQ(cb_function, CB_FN_KEYLEN);
  EXPECT_EQ(cb_error, 99);
  EXPECT_EQ(cb_context, 98);
  // The -2 calls must leave the caller's variables alone as well.
  EXPECT_EQ(item, 7);
  EXPECT_EQ(len, 7);
  EXPECT_STREQ(buf, "xxxxxxx");
  // The refused calls must not have moved the cursor: the walk on the same handle still begins at
  // the first pair.
  walk_all(h, {{"a", 1}, {"b", 2}, {"c", 3}});
  // Reaching the end is no error either, so the marker survives the whole walk and its -3 results.
  EXPECT_EQ(cb_error, 99);
  EXPECT_EQ(cbclose(h), 1);

  tree_file e;
  e.empty(512);
  h = cbopen(e.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cbnext(h, &item), -3);
  EXPECT_EQ(cbnext(h, &item), -3);
  // On an empty index the first cbnext already takes the cursor to the end, so cbcurr gives -3
  // here and not the -2 of a new handle.
  EXPECT_EQ(cbcurr(h, &item), -3);
  EXPECT_EQ(item, 7);
  EXPECT_EQ(cbclose(h), 1);
}

TEST_F(Cursor, HandlesOnOneFileHaveTheirOwnCursors) {
  tree_file f;
  std::vector<tb_pair> pairs;
  // Thirty items over seven keys: "k0" gets 0, 7, 14, 21 and 28. With so many duplicates, a cursor
  // that remembered only its key would lose its place.
  for (int i = 0; i < 30; ++i) pairs.push_back({"k" + std::to_string(i % 7), i});
  tb_options opt;
  opt.blksize = 64;
  f.build(pairs, opt);
  const std::vector<tb_pair> want = sorted(pairs);
  cb_handle* a = cbopen(f.path().c_str(), nullptr);
  cb_handle* b = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  size_t ia = 0, ib = 0;
  int32_t item = 0;
  for (int step = 0; step < 45; ++step) {
    // Of the 45 steps, the 15 divisible by 3 move b and the other 30 move a, so a reaches exactly
    // the last pair while b stops halfway, at ib = 15.
    if (step % 3 == 0 && ib < want.size()) {
      ASSERT_EQ(cbnext(b, &item), 1);
      EXPECT_EQ(item, want[ib++].item);
    } else if (ia < want.size()) {
      ASSERT_EQ(cbnext(a, &item), 1);
      EXPECT_EQ(item, want[ia++].item);
    }
    // Checked after every step, including those that moved a, so a cursor position shared between
    // the handles would show at once.
    if (ib > 0) {
      ASSERT_EQ(cbcurr(b, &item), 1);
      EXPECT_EQ(item, want[ib - 1].item);
    }
  }
  EXPECT_EQ(ia, want.size());
  EXPECT_EQ(cbnext(a, &item), -3);
  EXPECT_EQ(cbcurr(b, &item), 1);
  EXPECT_EQ(item, want[ib - 1].item);
  EXPECT_EQ(cbclose(a), 1);
  // Closing a must not disturb b, which goes on with the pair at index 15.
  EXPECT_EQ(cbnext(b, &item), 1);
  EXPECT_EQ(item, want[ib].item);
  EXPECT_EQ(cbclose(b), 1);
}

TEST_F(Cursor, KeyIntoShortAndLongBuffers) {
  tree_file f;
  const std::string k5 = "abcde", k32(32, 'm'), k40 = std::string(39, 'w') + "z";
  f.build({{"", 0}, {k5, 1}, {k32, 2}, {k40, 3}, {"ABCDE", 4}}, tb_options{});
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  struct Case {
    int32_t item;
    int16_t length;
    std::string want;  // what the buffer holds afterwards (48 bytes, '#' untouched)
  };
  // Pads the expected text with '#' to the 48 bytes of the real buffer, so a single byte written
  // past the allowed length makes the comparison fail.
  auto filled = [](const std::string& head) { return head + std::string(48 - head.size(), '#'); };
  // The terminator is written only if there is room after the key: "abcde" with length 32 gets a
  // zero at byte 5, with length 5 it gets none. A longer key is cut, so 40 bytes with length 32
  // give the first 32 and no zero.
  const std::vector<Case> cases = {
      {0, 32, filled(std::string(1, '\0'))},
      {0, 0, filled("")},
      {1, 32, filled(k5 + '\0')},
      {1, 5, filled(k5)},
      {1, 3, filled("abc")},
      {4, 32, filled(k5 + '\0')},  // shares the text stored first: "abcde"
      {2, 32, filled(k32)},
      {3, 32, filled(k40.substr(0, 32))},
      {3, 41, filled(k40 + '\0')},
  };
  int32_t item = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("item " + std::to_string(c.item) + " length " + std::to_string(c.length));
    std::string buf(48, '#');
    // Position on the case's pair from a fresh walk.
    cb_handle* g = cbopen(f.path().c_str(), nullptr);
    // The item is tested after the step, so a value left from the previous case cannot end the
    // loop early. A missing item runs into the end and fails the assertion.
    do {
      ASSERT_EQ(cbnext(g, &item), 1);
    } while (item != c.item);
    // A cut key still returns 1, so the result does not tell a caller whether the whole key was
    // copied.
    ASSERT_EQ(cbkey(g, buf.data(), c.length), 1);
    EXPECT_EQ(buf, c.want);
    EXPECT_EQ(cbclose(g), 1);
  }
  // cbkeylen gives the full length whatever the buffer.
  while (cbnext(h, &item) == 1 && item != 3) {
  }
  int16_t len = 0;
  ASSERT_EQ(cbkeylen(h, &len), 1);
  EXPECT_EQ(len, 40);
  // A negative length is refused and nothing is copied.
  std::string buf(8, '#');
  EXPECT_EQ(cbkey(h, buf.data(), -1), -1);
  EXPECT_EQ(cb_error, CB_ERR_CURSOR);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(buf, std::string(8, '#'));
  EXPECT_EQ(cbclose(h), 1);
}

TEST_F(Cursor, ClosedHandleIsRefused) {
  tree_file f;
  f.build({{"a", 1}}, tb_options{});
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(cbclose(h), 1);
  int32_t item = 0;
  int16_t len = 0;
  char buf[4];
  // The elements of a braced list are evaluated from left to right, so cbkeylen runs last. The
  // checks of cb_error, cb_context and cb_function below therefore describe that call.
  const std::vector<std::pair<int16_t, int16_t>> calls = {{cbnext(h, &item), CB_FN_NEXT},
                                                          {cbcurr(h, &item), CB_FN_CURR},
                                                          {cbkey(h, buf, 4), CB_FN_KEY},
                                                          {cbkeylen(h, &len), CB_FN_KEYLEN}};
  for (const auto& [result, fn] : calls) EXPECT_EQ(result, -1) << fn;
  EXPECT_EQ(cb_error, CB_ERR_BAD_HANDLE);
  EXPECT_EQ(cb_context, CBC_VALIDATE);
  EXPECT_EQ(cb_function, CB_FN_KEYLEN);
}

// A leaf read fails: the step's own context, and cbnext has moved before reading the item.
TEST_F(Cursor, FailedReadsReportTheirStep) {
  tree_file f;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 40; ++i) pairs.push_back({"key" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = 64;
  f.build(pairs, opt);
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  // Fails reads only and lets every other file operation proceed. It captures nothing, so it can
  // be passed as a plain function pointer.
  auto fail_reads = [](plat_op op, void*) { return op == PLAT_READ ? PLAT_FAIL : PLAT_PROCEED; };
  // Push the first leaf out of the 4 buffers by reading others.
  for (int32_t b = 2; b <= 5; ++b) {
    int32_t out = 0;
    ASSERT_EQ(cb_lowpath(h, b, &out), 1);
  }
  plat_set_hook(fail_reads, nullptr);
  // With its leaf no longer in memory, each call has to read it again and fails. The error is the
  // same, while the context names the step: CBC_GETITEM, CBC_CURLEAF or CBC_NEXTKEY.
  EXPECT_EQ(cbcurr(h, &item), -1);
  EXPECT_EQ(cb_error, CB_ERR_GET);
  EXPECT_EQ(cb_context, CBC_GETITEM);
  int16_t len = 0;
  EXPECT_EQ(cbkeylen(h, &len), -1);
  EXPECT_EQ(cb_context, CBC_CURLEAF);
  EXPECT_EQ(cbnext(h, &item), -1);
  EXPECT_EQ(cb_context, CBC_NEXTKEY);
  plat_set_hook(nullptr, nullptr);
  // Once reads work again the same handle carries on, so a failed read is not held against it.
  ASSERT_EQ(cbcurr(h, &item), 1);
  EXPECT_EQ(item, 0);  // the cursor did not move
  // On the leaf's last entry, with the leaf cached and its right sibling not.
  int16_t count = 0;
  ASSERT_EQ(cb_keycount(h, h->cur_block, &count), 1);
  while (h->cur_entry < count - 1) ASSERT_EQ(cbnext(h, &item), 1);
  // Kept apart from the handle, to check later that a failed crossing leaves cur_block where it
  // was.
  const int32_t leaf = h->cur_block;
  for (int32_t b = 3; b <= 6; ++b) {
    int32_t out = 0;
    ASSERT_EQ(cb_lowpath(h, b, &out), 1);
  }
  // Must follow the loop, which may have pushed out this leaf too, and precede the hook: it brings
  // the leaf back, so the only read left to fail is that of the right sibling.
  ASSERT_EQ(cb_keycount(h, leaf, &count), 1);
  plat_set_hook(fail_reads, nullptr);
  EXPECT_EQ(cbnext(h, &item), -1);
  EXPECT_EQ(cb_error, CB_ERR_GET);
  EXPECT_EQ(cb_context, CBC_NEXTKEY);
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(h->cur_block, leaf);
  EXPECT_EQ(cbnext(h, &item), 1);
  // The first leaf holds the sorted pairs 0 to count - 1, so the first pair of its sibling is at
  // index count.
  EXPECT_EQ(item, sorted(pairs)[static_cast<size_t>(count)].item);
  EXPECT_EQ(cbclose(h), 1);
}

// A cursor left beyond its leaf's entries is reported, not read.
TEST_F(Cursor, EntryOutsideTheLeaf) {
  tree_file f;
  f.build({{"a", 1}, {"b", 2}}, tb_options{});
  cb_handle* h = cbopen(f.path().c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbnext(h, &item), 1);
  // The leaf's valid entries are 0 and 1: 2 is the first one past them, -1 lies below and 300 far
  // beyond.
  for (int16_t entry : {2, -1, 300}) {
    SCOPED_TRACE(entry);
    h->cur_entry = entry;
    int16_t len = 0;
    char buf[4];
    EXPECT_EQ(cbcurr(h, &item), -1);
    EXPECT_EQ(cb_error, CB_ERR_CURSOR);
    EXPECT_EQ(cb_context, CBC_GETITEM);
    EXPECT_EQ(cbkey(h, buf, 4), -1);
    EXPECT_EQ(cb_context, CBC_CURLEAF);
    EXPECT_EQ(cbkeylen(h, &len), -1);
    EXPECT_EQ(cb_context, CBC_CURLEAF);
  }
  // Past the leaf's end cbnext keeps counting up rather than crossing.
  h->cur_entry = 2;
  EXPECT_EQ(cbnext(h, &item), -1);
  // Unlike a failed read, this refusal does change the cursor: entry 2 has become 3.
  EXPECT_EQ(h->cur_entry, 3);
  EXPECT_EQ(cb_error, CB_ERR_CURSOR);
  EXPECT_EQ(cbclose(h), 1);
}

// Damaged files: each walk ends with error 20 after at most the pairs there are.
TEST_F(Cursor, DamagedFilesEndTheWalkWithError20) {
  // One kind of damage: spoil edits the built image before it is saved, and context is the step
  // that must notice. That is CBC_NEXTKEY for damage met on crossing to a later leaf, and
  // CBC_GETITEM for damage to the first leaf, met by the first cbnext.
  struct Damage {
    const char* name;
    void (*spoil)(tree_file&, const std::vector<int32_t>& leaves);
    int16_t context;
  };
  // Eight leaves of two pairs each, a free block after the nodes.
  const std::vector<Damage> table = {
      {"right link beyond lastblk",
       [](tree_file& f, const std::vector<int32_t>& l) {
         // The smallest block number outside the file.
         cb_set_right(f.block(l[2]), f.lastblk() + 1);
       },
       CBC_NEXTKEY},
      {"right link to a free block",
       [](tree_file& f, const std::vector<int32_t>& l) {
         // This number lies within the file, so a range check alone lets it pass.
         cb_set_right(f.block(l[2]), f.free_block());
       },
       CBC_NEXTKEY},
      {"right link to a branch",
       [](tree_file& f, const std::vector<int32_t>& l) {
         cb_set_right(f.block(l[2]), f.root());
         // Makes the back link agree, so the neighbours' links look consistent and it is the kind
         // of block that gives the damage away.
         cb_set_left(f.block(f.root()), l[2]);
       },
       CBC_NEXTKEY},
      {"right link negative",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_right(f.block(l[2]), -1); },
       CBC_NEXTKEY},
      {"count too large",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_count(f.block(l[3]), 200); },
       CBC_NEXTKEY},
      {"keyoff + keylen past the block",
       [](tree_file& f, const std::vector<int32_t>& l) {
         // A key as long as the whole block runs past its end from any offset above 0.
         cb_set_keylen(f.block(l[4]), 1, static_cast<int16_t>(f.blksize()));
       },
       CBC_NEXTKEY},
      {"empty leaf in the chain",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_count(f.block(l[4]), 0); },
       CBC_NEXTKEY},
      {"keystart below the entries",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_keystart(f.block(l[5]), 20); },
       CBC_NEXTKEY},
      {"loop back to the first leaf, linked both ways",
       [](tree_file& f, const std::vector<int32_t>& l) {
         cb_set_right(f.block(l[7]), l[0]);
         // Both links agree all the way round, so comparing left links cannot reveal this loop;
         // the walk has to be stopped by other means.
         cb_set_left(f.block(l[0]), l[7]);
       },
       CBC_NEXTKEY},
      {"loop to a middle leaf",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_right(f.block(l[7]), l[3]); },
       CBC_NEXTKEY},
      {"loop to a middle leaf, relinked back",
       [](tree_file& f, const std::vector<int32_t>& l) {
         cb_set_right(f.block(l[7]), l[3]);
         // The left link of l[3] now names l[7], so it already disagrees when the walk first
         // arrives from l[2].
         cb_set_left(f.block(l[3]), l[7]);
       },
       CBC_NEXTKEY},
      {"leaf linked to itself",
       [](tree_file& f, const std::vector<int32_t>& l) {
         cb_set_right(f.block(l[5]), l[5]);
         cb_set_left(f.block(l[5]), l[5]);
       },
       CBC_NEXTKEY},
      {"first leaf is block 0",
       [](tree_file& f, const std::vector<int32_t>&) { f.set_control32(10, 0); }, CBC_GETITEM},
      {"first leaf is a free block",
       [](tree_file& f, const std::vector<int32_t>&) { f.set_control32(10, f.free_block()); },
       CBC_GETITEM},
      {"first leaf is the root branch",
       [](tree_file& f, const std::vector<int32_t>&) { f.set_control32(10, f.root()); },
       CBC_GETITEM},
      {"first leaf's count too large",
       [](tree_file& f, const std::vector<int32_t>& l) { cb_set_count(f.block(l[0]), 30); },
       CBC_GETITEM},
  };
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    tree_file f;
    build_letters(f, 3);
    std::vector<int32_t> leaves = f.leaves();
    // Fatal, because the table's entries index the leaves up to l[7].
    ASSERT_EQ(leaves.size(), 8u);
    d.spoil(f, leaves);
    f.save();
    cb_handle* h = cbopen(f.path().c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    auto [r, steps] = walk_reading_keys(h, 100);
    EXPECT_EQ(r, -1);
    // Eight leaves of two pairs make 16, and one more step may find the damage. A walk that kept
    // circling would go well past 17 on its way to the 100 passed in.
    EXPECT_LE(steps, 17);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cb_context, d.context);
    EXPECT_EQ(cbclose(h), 1);
  }
}

// The first leaf is range-checked like every other block number (the open refuses such a file,
// so the record is spoiled in memory).
TEST_F(Cursor, FirstLeafOutOfRange) {
  tree_file f;
  f.build({{"a", 1}, {"b", 2}}, tb_options{});
  for (int32_t first : {2, -1}) {
    cb_handle* h = cbopen(f.path().c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    // The value goes into the open index's record and not into the file, so the next pass opens a
    // good file again.
    h->index->control.firstleaf = first;
    int32_t item = 0;
    EXPECT_EQ(cbnext(h, &item), -1);
    EXPECT_EQ(cb_error, CB_ERR_CORRUPT);
    EXPECT_EQ(cb_context, CBC_GETITEM);
    // Put back before the close, so that cbclose works on the record as it was opened and can be
    // expected to succeed.
    h->index->control.firstleaf = 1;
    EXPECT_EQ(cbclose(h), 1);
  }
}

}  // namespace
