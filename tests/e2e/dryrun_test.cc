// The tollack program with --dry-run beside a real run on a copy of the same base: the same
// report plus one line, and the original index untouched, bytes and modification time alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "tests/support/hostile.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// Lays down the same base in both directories: threads of every age around the cutoff.
void make_base(const TempDir& a, const TempDir& b, int32_t today) {
  MsgBase base;
  std::vector<tb_pair> pairs;
  for (int i = 0; i < 200; ++i) {
    msg_fields f;
    f.folder = static_cast<int16_t>(i % 5);
    f.number = static_cast<int16_t>(i);
    f.day = static_cast<uint16_t>(today - (i * 7) % 61);
    f.subject = "thread " + std::to_string(i);
    pairs.push_back({"k" + std::to_string(1000 + i * 37 % 200), base.add(f)});
  }
  std::string error;
  tb_options opt;
  opt.max_entries = 5;
  for (const TempDir* d : {&a, &b}) {
    base.write(d->file("msgbase.dat"));
    ASSERT_GE(tb_build(d->file("msgbase.idx"), pairs, opt, &error), 0) << error;
  }
}

TEST(DryRun, PrintsWhatTheRealRunPrintsAndChangesNothing) {
  TempDir dry, real;
  run_result d, r;
  std::string before;
  const timespec stamp[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  for (;;) {  // once more when the date changes between the runs
    const int32_t today = today_daynum();
    make_base(dry, real, today);
    before = read_file(dry.file("msgbase.idx"));
    ASSERT_EQ(utimensat(AT_FDCWD, dry.file("msgbase.idx").c_str(), stamp, 0), 0);
    d = run_program(TOLLACK_BINARY, dry.path(), {"--dry-run", "30"});
    r = run_program(TOLLACK_BINARY, real.path(), {"30"});
    if (today_daynum() == today) break;
  }
  ASSERT_NE(r.out.find("Deleted!\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, r.out + "Dry run: nothing was changed.\n");

  EXPECT_EQ(read_file(dry.file("msgbase.idx")), before);
  struct stat st {};
  ASSERT_EQ(stat(dry.file("msgbase.idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, stamp[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, stamp[1].tv_nsec);
  EXPECT_EQ(dir_names(dry.path()), (std::vector<std::string>{"msgbase.dat", "msgbase.idx"}));

  // The real run did change its copy, and left a sound tree.
  EXPECT_NE(read_file(real.file("msgbase.idx")), before);
  EXPECT_EQ(dir_names(real.path()),
            (std::vector<std::string>{"msgbase.dat", "msgbase.idx", "msgbase.idx.prev"}));
  ASSERT_EQ(cbinit(5, 512), 1);
  cb_handle* h = cbopen(real.file("msgbase.idx").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cbcheck(h, nullptr, nullptr), 0);
  EXPECT_EQ(cbexit(), 1);
}

// A user who may only read the base and its directory gets the dry run's whole report, and the
// base is left as it was: the copy is a private one that no name stands for.
TEST(DryRun, NeedsOnlyReadRights) {
  if (geteuid() != 0 || !have_setpriv()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dry, real;
  run_result r;
  spawn_result d;
  for (;;) {  // once more when the date changes between the runs
    const int32_t today = today_daynum();
    make_base(dry, real, today);
    ASSERT_EQ(chmod(dry.path().c_str(), 0755), 0);  // root's, and only readable by others
    spawn_options opt;
    opt.dir = dry.path();
    d = run_spawned(as_nobody({TOLLACK_BINARY, "--dry-run", "30"}), opt);
    r = run_program(TOLLACK_BINARY, real.path(), {"30"});
    if (today_daynum() == today) break;
  }
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  ASSERT_NE(r.out.find("Deleted!\n"), std::string::npos) << r.out;
  EXPECT_EQ(d.out, r.out + "Dry run: nothing was changed.\n");
  EXPECT_EQ(dir_names(dry.path()), (std::vector<std::string>{"msgbase.dat", "msgbase.idx"}));
}

}  // namespace
