// The tollack program and the owner, group and mode of msgbase.idx: kept by the new index, or,
// where they cannot be kept or the directory cannot take the working copy, a refusal with status
// 1 that changes nothing. The refusals run as an unprivileged user, so these need root to set up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

constexpr uid_t kNobody = 65534;

const std::vector<std::string> kBaseFiles = {"msgbase.dat", "msgbase.idx"};

class SafeOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    MsgBase base;
    msg_fields dead;
    dead.day = 100;  // long before any cutoff
    std::vector<tb_pair> pairs = {{"old", base.add(dead)}, {"older", base.add(dead)}};
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, tb_options{}, &error), 0) << error;
    before_ = read_file(dir_.file("msgbase.idx"));
    dir_real_ = std::filesystem::canonical(dir_.path()).string();
  }

  struct stat info(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(dir_.file(name).c_str(), &st), 0);
    return st;
  }

  run_result run_as_nobody() {
    if (access("/usr/bin/setpriv", X_OK) != 0) return {};
    return run_program("/usr/bin/setpriv", dir_.path(),
                       {"--reuid=65534", "--regid=65534", "--clear-groups", TOLLACK_BINARY});
  }

  void expect_unchanged(uid_t uid, uint32_t mode) {
    const struct stat st = info("msgbase.idx");
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(dir_.file("msgbase.idx")), before_);
    EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
  }

  TempDir dir_;
  std::string before_, dir_real_;
};

TEST_F(SafeOwner, NewIndexKeepsOwnerGroupAndMode) {
  const std::string idx = dir_.file("msgbase.idx");
  ASSERT_EQ(chown(idx.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(idx.c_str(), 0640), 0);
  const ino_t was = info("msgbase.idx").st_ino;
  run_result r = run_program(TOLLACK_BINARY, dir_.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Deleted 2 messages total...\n"), std::string::npos) << r.out;
  const struct stat st = info("msgbase.idx");
  EXPECT_NE(st.st_ino, was);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The replaced index is kept beside it, as it was: its owner's too.
  EXPECT_EQ(dir_names(dir_.path()),
            (std::vector<std::string>{"msgbase.dat", "msgbase.idx", "msgbase.idx.prev"}));
  EXPECT_EQ(info("msgbase.idx.prev").st_ino, was);
}

TEST_F(SafeOwner, AnotherUsersIndexIsRefusedWithoutRoot) {
  ASSERT_EQ(chmod(dir_.file("msgbase.idx").c_str(), 0666), 0);  // nobody may write it in place
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  run_result r = run_as_nobody();
  if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "no setpriv to drop root";
  ASSERT_NE(r.out.find("Scanning"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n\nCannot give the working copy the owner, group and mode of msgbase.idx "
                       "(Operation not permitted); nothing was changed.\n"),
            std::string::npos)
      << r.out;
  expect_unchanged(0, 0666);
}

TEST_F(SafeOwner, DirectoryThatCannotTakeTheCopyIsRefused) {
  ASSERT_EQ(chown(dir_.file("msgbase.idx").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir_.file("msgbase.idx").c_str(), 0644), 0);  // nobody's own, writable
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);               // but not nobody's directory
  run_result r = run_as_nobody();
  if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "no setpriv to drop root";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("\n\nCannot make files in " + dir_real_ +
                 ", the directory of msgbase.idx (Permission denied); nothing was changed.\n"),
      std::string::npos)
      << r.out;
  expect_unchanged(kNobody, 0644);
}

}  // namespace
