// A msgbase.idx that cannot be opened for writing: the purge run reports "cannot open a btree
// file", ends with status 1 and changes nothing. Root opens a read-only file for writing all
// the same, so the refusal comes either from an unprivileged user (the program run as nobody)
// or, in-process, from the platform seam failing the open the way the system would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/purge.h"
#include "index/cb_internal.h"
#include "tests/support/faults.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

const char k_report[] =
    "context: opening btree file for read/write, function: cbopen\n"
    "cannot open a btree file\n";

class ReadOnlyIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    MsgBase base;
    msg_fields dead;
    dead.day = 100;  // long before any cutoff: the run would delete it if it could
    std::vector<tb_pair> pairs = {{"old", base.add(dead)}, {"older", base.add(dead)}};
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, tb_options{}, &error), 0) << error;
    ASSERT_EQ(chmod(dir_.file("msgbase.idx").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    before_ = read_file(dir_.file("msgbase.idx"));
  }

  void expect_unchanged() {
    struct stat st;
    ASSERT_EQ(stat(dir_.file("msgbase.idx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(read_file(dir_.file("msgbase.idx")), before_);
  }

  TempDir dir_;
  std::string before_;
};

TEST_F(ReadOnlyIndex, RefusedForAnUnprivilegedUser) {
  run_result r;
  if (geteuid() != 0) {
    r = run_program(TOLLACK_BINARY, dir_.path(), {});
  } else {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    r = run_program("/usr/bin/setpriv", dir_.path(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", TOLLACK_BINARY});
  }
  ASSERT_NE(r.out.find("Scanning"), std::string::npos) << "the program did not run:\n" << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(k_report), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("messages total"), std::string::npos) << r.out;
  expect_unchanged();
}

TEST_F(ReadOnlyIndex, RefusedThroughTheSeam) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  int status = -1;
  std::string out;
  {
    FaultInjector inj(fault_kind(PLAT_OPEN));
    inj.arm(1, PLAT_FAIL, true);
    OutputCapture cap;
    char arg0[] = "tollack";
    char* argv[] = {arg0, nullptr};
    status = purge_main(1, argv);
    out = cap.text();
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find(k_report), std::string::npos) << out;
  EXPECT_EQ(out.find("messages total"), std::string::npos) << out;
  EXPECT_EQ(cb_pool_ptr, nullptr);
  expect_unchanged();
}

}  // namespace
