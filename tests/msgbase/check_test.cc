// The check of a base: the structure's lines first, then one line for each item that names no
// record, walked after structure problems too; on a leaf chain that loops or breaks the walk
// ends with a failure after each pair at most once.
#include "msgbase/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/cbformat.h"
#include "platform/endian.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// The lines a check gave and the data file it was handed (null: none).
struct Collected {
  std::vector<std::string> lines;
  plat_stream* data = nullptr;
};

const check_sink kSink{
    nullptr,
    [](void* ctx, const char* text) { static_cast<Collected*>(ctx)->lines.push_back(text); },
    [](void* ctx) { return static_cast<Collected*>(ctx)->data; },
};

class CheckBase : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stream_) plat_stream_close(stream_);
  }

  // Builds the index of the pairs in blocks of 512 bytes, at most per_leaf pairs a leaf.
  void build(const std::vector<tb_pair>& pairs, int per_leaf = 0) {
    std::string error;
    tb_options opt;
    opt.max_entries = per_leaf;
    ASSERT_GE(tb_build(index_, pairs, opt, &error), 0) << error;
  }

  // Runs the check with or without the data file: its findings and lines.
  check_findings check(bool with_data, Collected* got) {
    if (with_data && !stream_) stream_ = plat_stream_open(data_.c_str());
    got->data = with_data ? stream_ : nullptr;
    check_sink sink = kSink;
    sink.ctx = got;
    check_findings f;
    EXPECT_EQ(cbinit(5, CB_STD_BLKSIZE), 1);
    cb_handle* h = cbopen(index_.c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    if (h) check_base(h, &sink, &f);
    if (h) cbclose(h);
    cbexit();
    return f;
  }

  // The block numbers of the leaves, from the first along the right links.
  std::vector<int32_t> leaves() {
    const std::string bytes = read_file(index_);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<int32_t> out;
    for (int32_t b = le_get32s(p + CB_CTL_FIRSTLEAF); b != 0 && out.size() < 100;
         b = le_get32s(p + b * CB_STD_BLKSIZE + CB_NODE_RIGHT)) {
      out.push_back(b);
    }
    return out;
  }

  TempDir dir_;
  std::string index_ = dir_.file("msgbase.idx");
  std::string data_ = dir_.file("msgbase.dat");
  plat_stream* stream_ = nullptr;
};

TEST_F(CheckBase, StructureFirstThenEveryItemAfterStructureProblems) {
  MsgBase base;
  const int32_t a = base.add({.subject = "a"});
  const int32_t c = base.add({.subject = "c"});
  base.write(data_);
  const int32_t past = static_cast<int32_t>(base.bytes().size()) + 3;
  build({{"ka", a}, {"kb", past}, {"kc", c}, {"kd", -5}});
  // The second key's text becomes "kz": the leaf's entries fall out of order, but the walk along
  // the leaves stands.
  const std::string bytes = read_file(index_);
  const auto* leaf = reinterpret_cast<const uint8_t*>(bytes.data()) + CB_STD_BLKSIZE;
  const int16_t keyoff = le_get16s(leaf + CB_HEADER_SIZE + CB_LEAF_ENTRY + CB_ENT_KEYOFF);
  patch(index_, static_cast<size_t>(CB_STD_BLKSIZE + keyoff + 1), "z");

  Collected got;
  const check_findings f = check(true, &got);
  ASSERT_GT(f.structure, 0);
  ASSERT_EQ(got.lines.size(), static_cast<size_t>(f.structure) + 2);
  for (int32_t i = 0; i < f.structure; ++i) {
    EXPECT_EQ(got.lines[i].find("no record"), std::string::npos) << got.lines[i];
  }
  EXPECT_EQ(got.lines[f.structure], "kz\t" + std::to_string(past) + ": no record at that offset");
  EXPECT_EQ(got.lines[f.structure + 1], "kd\t-5: no record at that offset");
  EXPECT_TRUE(f.have_data);
  EXPECT_EQ(f.missing, 2);
  EXPECT_EQ(f.examined, 4u);
  EXPECT_FALSE(f.walk_failed);

  // Without the data file the structure alone is checked, with the same lines.
  Collected alone;
  const check_findings g = check(false, &alone);
  EXPECT_EQ(g.structure, f.structure);
  EXPECT_EQ(alone.lines,
            std::vector<std::string>(got.lines.begin(), got.lines.begin() + f.structure));
  EXPECT_FALSE(g.have_data);
  EXPECT_EQ(g.missing, 0);
  EXPECT_EQ(g.examined, 0u);
}

// Right links that lead back (to the first leaf, or a leaf to itself) or nowhere: cbcheck names
// them, and the walk stops there with a failure instead of going round.
TEST_F(CheckBase, ALeafChainThatLoopsOrBreaksEndsTheWalk) {
  MsgBase base;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back({"k" + std::to_string(i), base.add({})});
  base.write(data_);
  struct Case {
    const char* name;
    int from;  // the leaf whose right link is changed, by its place in the chain
    int to;    // the place it leads to; -1: a block past the file's end
    uint32_t examined;
  } cases[] = {
      {"last leaf back to the first", 2, 0, 6},
      {"middle leaf to itself", 1, 1, 4},
      {"first leaf past the end", 0, -1, 2},
  };
  for (const Case& c : cases) {
    build(pairs, 2);
    const std::vector<int32_t> chain = leaves();
    ASSERT_EQ(chain.size(), 3u);
    const int32_t target = c.to < 0 ? 100000 : chain[static_cast<size_t>(c.to)];
    patch(index_,
          static_cast<size_t>(chain[static_cast<size_t>(c.from)]) * CB_STD_BLKSIZE + CB_NODE_RIGHT,
          le32(target));
    Collected got;
    const check_findings f = check(true, &got);
    EXPECT_GT(f.structure, 0) << c.name;
    EXPECT_TRUE(f.walk_failed) << c.name;
    EXPECT_EQ(f.examined, c.examined) << c.name;
    EXPECT_EQ(f.missing, 0) << c.name;
  }
}

}  // namespace
