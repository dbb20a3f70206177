// The purge run in-process under a fixed clock: the age argument, the cutoff, and the ways a run
// is refused before or while the files are opened.
#include "driver/purge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "index/cbtree.h"
#include "platform/platform.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// Counts the files the run opens; can fail allocations.
struct Opens {
  int index = 0, data = 0;
  bool fail_alloc = false;
};

plat_verdict count_opens(plat_op op, void* ctx) {
  auto* o = static_cast<Opens*>(ctx);
  if (op == PLAT_OPEN) ++o->index;
  if (op == PLAT_STREAM_OPEN) ++o->data;
  return op == PLAT_ALLOC && o->fail_alloc ? PLAT_FAIL : PLAT_PROCEED;
}

class PurgeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    set_clock(2026, 12, 22);
  }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    plat_set_clock(nullptr, nullptr);
    EXPECT_EQ(chdir(cwd_), 0);
  }
  void set_clock(int16_t y, int16_t m, int16_t d) {
    plat_time t{9, 15, 0, 0};
    plat_date dt{y, m, d, 0};
    plat_set_clock(&t, &dt);
  }
  void empty_base() {
    write_file(dir_.file("msgbase.idx"), empty_index(512));
    write_file(dir_.file("msgbase.dat"), "");
  }
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::vector<char*> argv = {const_cast<char*>("tollack")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    OutputCapture out;
    plat_set_hook(count_opens, &opens_);
    int status = purge_main(static_cast<int>(argv.size() - 1), argv.data());
    plat_set_hook(nullptr, nullptr);
    return {status, out.text()};
  }

  TempDir dir_;
  char cwd_[4096];
  Opens opens_;
};

TEST_F(PurgeRun, AgeArgumentSetsTheCutoff) {
  struct Case {
    std::vector<std::string> args;
    const char* cutoff;
  } cases[] = {
      {{}, "09/23/2026"},
      {{"30"}, "11/22/2026"},
      {{"0"}, "12/22/2026"},
      {{"30days"}, "11/22/2026"},
      {{"007"}, "12/15/2026"},
      {{"30", "40"}, "09/23/2026"},
      {{"x30", "-30", "/?"}, "09/23/2026"},
      {{"x30", "y"}, "09/23/2026"},
      {{"46376"}, "01/02/1900"},  // today is day 46378
      {{"46377"}, "01/01/1900"},
      {{"46378"}, "01/01/1900"},
      {{"65535"}, "01/01/1900"},
      {{"65536"}, "01/01/1900"},  // would wrap to day 46378 in 16 bits
      {{"65566"}, "01/01/1900"},  // would wrap to 30 days ago
      {{"99999"}, "01/01/1900"},
      {{"4000000000"}, "01/01/1900"},  // would be negative in 32 bits
      {{"123456789012345678901234567890"}, "01/01/1900"},
  };
  empty_base();
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    opens_ = {};
    auto [status, out] = run(c.args);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(out, started(c.cutoff) + "Deleted 0 messages total...\n") << shown;
    EXPECT_EQ(opens_.index, 1) << shown;
    EXPECT_EQ(opens_.data, 1) << shown;
    EXPECT_EQ(read_file(dir_.file("msgbase.idx")), empty_index(512)) << shown;
  }
}

TEST_F(PurgeRun, RefusedArgumentsAndHelpOpenNothing) {
  struct Case {
    const char* arg;
    int status;
  } cases[] = {
      {"x30", 1}, {"-30", 1}, {"--", 1},     {"", 1},   {" 30", 1},
      {"+30", 1}, {"-h", 0},  {"--help", 0}, {"/?", 0},
  };
  empty_base();
  for (const auto& c : cases) {
    opens_ = {};
    auto [status, out] = run({c.arg});
    EXPECT_EQ(status, c.status) << '"' << c.arg << '"';
    if (c.status == 0) {
      EXPECT_TRUE(is_help(out)) << '"' << c.arg << '"' << out;
    } else {
      EXPECT_EQ(out, kBanner + kUsage) << '"' << c.arg << '"';
    }
    EXPECT_EQ(opens_.index + opens_.data, 0);
    EXPECT_EQ(read_file(dir_.file("msgbase.idx")), empty_index(512)) << '"' << c.arg << '"';
  }
}

TEST_F(PurgeRun, CalendarEnds) {
  empty_base();
  set_clock(2079, 6, 4);
  EXPECT_EQ(run({"0"}), std::make_pair(0, started("06/04/2079") + "Deleted 0 messages total...\n"));
  set_clock(1900, 1, 1);
  EXPECT_EQ(run({"0"}), std::make_pair(0, started("01/01/1900") + "Deleted 0 messages total...\n"));
  set_clock(1900, 3, 1);
  EXPECT_EQ(run({"1"}), std::make_pair(0, started("02/29/1900") + "Deleted 0 messages total...\n"));
}

TEST_F(PurgeRun, ClockOutsideTheCalendarStopsTheRun) {
  empty_base();
  struct Case {
    int16_t y, m, d;
    const char* shown;
  } cases[] = {
      {2079, 6, 5, "2079-06-05"}, {2080, 1, 1, "2080-01-01"}, {1899, 12, 31, "1899-12-31"}};
  for (const auto& c : cases) {
    set_clock(c.y, c.m, c.d);
    opens_ = {};
    auto [status, out] = run({});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, kBanner + "Today's date (" + c.shown +
                       ") lies outside the calendar (1900 to 4 June 2079); nothing done.\n");
    EXPECT_EQ(opens_.index + opens_.data, 0);
  }
}

TEST_F(PurgeRun, MissingDataFileLeavesTheIndexAlone) {
  std::string idx = empty_index(512);
  idx[100] = 'q';  // bytes beyond the control record would be rewritten by a careless close
  write_file(dir_.file("msgbase.idx"), idx);
  auto [status, out] = run({});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, started("09/23/2026") + "Cannot open msgbase.dat; the index is left unchanged.\n");
  EXPECT_EQ(read_file(dir_.file("msgbase.idx")), idx);
  EXPECT_EQ(opens_.data, 1);
  // The library was stopped: a second run starts it again.
  write_file(dir_.file("msgbase.dat"), "");
  EXPECT_EQ(run({}).first, 0);
}

TEST_F(PurgeRun, LibraryFailuresAreReported) {
  auto [status, out] = run({});  // no msgbase.idx
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, started("09/23/2026") +
                     "context: opening btree file for read/write, function: cbopen\n"
                     "cannot open a btree file\n"
                     "msgbase.idx: No such file or directory\n");
  EXPECT_EQ(opens_.data, 0);

  empty_base();
  opens_ = {};
  opens_.fail_alloc = true;
  std::tie(status, out) = run({});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, started("09/23/2026") +
                     "context: allocating buffer pool, function: cbinit\nout of memory\n");
  EXPECT_EQ(opens_.index + opens_.data, 0);

  opens_ = {};
  EXPECT_EQ(run({}).first, 0);  // and nothing was left started
}

// While armed, every index read fails: from the first report line of a thread to the library's
// report, so that the thread's deletion cannot read the root.
struct FailingDelete {
  std::string out;
  bool armed = false;
  int deletions_failed = 0;
};

TEST_F(PurgeRun, FailedDeletionIsReportedAndTheScanGoesOn) {
  MsgBase base;
  std::vector<tb_pair> pairs;
  const char* keys[] = {"k0", "k1", "k2", "k3"};
  uint16_t days[] = {100, 46378, 101, 102};
  for (int i = 0; i < 4; ++i)
    pairs.push_back({keys[i], base.add({.number = static_cast<int16_t>(i), .day = days[i]})});
  base.write(dir_.file("msgbase.dat"));
  std::string error;
  ASSERT_EQ(tb_build(dir_.file("msgbase.idx"), pairs, {.max_entries = 2}, &error), 2) << error;

  FailingDelete fd;
  plat_set_output(
      [](const char* text, size_t n, void* ctx) {
        auto* f = static_cast<FailingDelete*>(ctx);
        std::string piece(text, n);
        if (piece.rfind("context: ", 0) == 0) {
          f->armed = false;
          ++f->deletions_failed;
        }
        f->out += piece;
      },
      &fd);
  // The index reads after the first record's fail until the failure is reported: the reads of
  // the first thread's delete.
  plat_set_hook(
      [](plat_op op, void* ctx) {
        auto* f = static_cast<FailingDelete*>(ctx);
        if (op == PLAT_STREAM_READ && f->deletions_failed == 0) f->armed = true;
        return op == PLAT_READ && f->armed ? PLAT_FAIL : PLAT_PROCEED;
      },
      &fd);
  std::string arg0 = "tollack";
  char* argv[] = {arg0.data(), nullptr};
  int status = purge_main(1, argv);
  plat_set_hook(nullptr, nullptr);
  plat_set_output(nullptr, nullptr);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(fd.out, started("09/23/2026") +
                        "Folder: 1, Number: 0 --- '' replies: 0\nLast Updated: 04/09/00 00:00\n"
                        "context: getting low path value, function: cbdelete\n"
                        "error getting disk block\n"
                        "Folder: 1, Number: 2 --- '' replies: 0\nLast Updated: 04/10/00 00:00\n"
                        "Deleted!\n"
                        "Folder: 1, Number: 3 --- '' replies: 0\nLast Updated: 04/11/00 00:00\n"
                        "Deleted!\n"
                        "Deleted 2 messages total...\n");
  ASSERT_EQ(cbinit(5, 512), 1);
  cb_handle* h = cbopen(dir_.file("msgbase.idx").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<int32_t> items;
  int32_t item;
  while (cbnext(h, &item) == 1) items.push_back(item);
  EXPECT_EQ(items, (std::vector<int32_t>{pairs[0].item, pairs[1].item}));
  EXPECT_EQ(cbcheck(h, nullptr, nullptr), 0);
  cbexit();
}

// A leaf whose one key is longer than the driver's key buffer (block size - 28 + 1 bytes): the
// block format has room for it, but no key that long can be read whole, so it is never deleted.
TEST_F(PurgeRun, KeyLongerThanABlockAllowsIsKept) {
  std::string idx = empty_index(512) + std::string(512, '\0');
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
      idx[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(2, 1, 4);   // root
  put(6, 1, 4);   // lastblk
  put(10, 1, 4);  // firstleaf
  put(14, 1, 4);  // lastleaf
  put(22, 1, 2);  // depth
  put(24, control_parity(idx), 2);
  put(512, 0xffffffff, 4);  // a leaf
  put(512 + 12, 1, 2);      // one entry
  put(512 + 14, 24, 2);     // keystart
  put(512 + 16, 24, 2);     // keyoff
  put(512 + 18, 488, 2);    // keylen
  put(512 + 20, 0, 4);      // item: the record at offset 0
  for (size_t i = 512 + 24; i < 1024; ++i) idx[i] = 'K';
  write_file(dir_.file("msgbase.idx"), idx);
  MsgBase base;
  base.add({.number = 9, .day = 100, .subject = "long"});
  base.write(dir_.file("msgbase.dat"));
  auto [status, out] = run({});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, started("09/23/2026") +
                     "Folder: 1, Number: 9 --- 'long' replies: 0\nLast Updated: 04/09/00 00:00\n"
                     "Key longer than an index block allows; entry kept.\n"
                     "Deleted 0 messages total...\n");
  EXPECT_EQ(read_file(dir_.file("msgbase.idx")), idx);
}

}  // namespace
