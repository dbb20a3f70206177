// The purge's working copy holds its block writes until the commits and the close: a write-back
// that fails there must end the run with the old index in place and no copy left over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/purge.h"
#include "index/cbtree.h"
#include "tests/support/faults.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// A base in the current directory under a clock of 15 March 1994 with the age 30: threads
// t0000, t0001, ... of which two in three are dead, in a tree of small nodes, so that the run
// changes far more blocks than the library's five buffers hold.
class PurgeWriteBack : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const plat_time t{10, 0, 0, 0};
    const plat_date d{1994, 3, 15, 2};
    plat_set_clock(&t, &d);
  }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    plat_set_clock(nullptr, nullptr);
    EXPECT_EQ(chdir(cwd_), 0);
  }

  void make_base(int threads) {
    MsgBase base;
    std::vector<tb_pair> pairs;
    for (int i = 0; i < threads; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "t%04d", i);
      msg_fields f;
      f.number = static_cast<int16_t>(i);
      f.day = static_cast<uint16_t>(i % 3 == 0 ? 34400 : 34300);
      pairs.push_back({key, base.add(f)});
    }
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    tb_options opt;
    opt.max_entries = 4;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, opt, &error), 0) << error;
    original_ = read_file(dir_.file("msgbase.idx"));
  }

  void reset() {
    for (const auto& name : dir_names(dir_.path()))
      if (name != "msgbase.dat") std::filesystem::remove(dir_.file(name));
    write_file(dir_.file("msgbase.idx"), original_);
  }

  std::pair<int, std::string> run() {
    char arg0[] = "tollack", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    OutputCapture out;
    int status = purge_main(2, argv);
    return {status, out.text()};
  }

  TempDir dir_;
  char cwd_[4096];
  std::string original_;
};

// Write-backs failing from the k-th on, or only the k-th, for every k: the copy cannot be closed
// whole, the run says so, and msgbase.idx is as it was.
TEST_F(PurgeWriteBack, FailedWriteBacksLeaveTheOldIndex) {
  make_base(1000);
  reset();
  FaultInjector inj(fault_kind(PLAT_WRITEBACK));
  ASSERT_EQ(run().first, 0);
  ASSERT_NE(read_file("msgbase.idx"), original_);
  const int64_t n = inj.count();
  ASSERT_GT(n, 4) << "too few write-backs to fail one part-way";
  const std::string tail =
      "The purged index could not be written whole; msgbase.idx is left unchanged.\n";
  for (bool sticky : {true, false}) {
    for (int64_t k = 1; k <= n; ++k) {
      SCOPED_TRACE((sticky ? "write-backs failing from " : "write-back failing at ") +
                   std::to_string(k) + " of " + std::to_string(n));
      reset();
      inj.arm(k, PLAT_FAIL, sticky);
      auto [status, out] = run();
      const int64_t failed = inj.failed();
      inj.disarm();
      cbexit();  // a close that kept failing leaves the library started
      EXPECT_GE(failed, 1);
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(out.size() > tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
      EXPECT_EQ(out.find("total..."), std::string::npos) << out;
      EXPECT_EQ(read_file("msgbase.idx"), original_);
      EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"msgbase.dat", "msgbase.idx"}));
    }
  }
}

}  // namespace
