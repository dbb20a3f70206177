// Replacing a file: at every step a name can be swapped, the lock taken or the original changed
// (through the seam, so each race happens exactly where the test puts it), and the module never
// changes another file, never renames a working file that is not its own over the original, and
// never replaces an original that changed since it was copied.
#include "platform/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

namespace {

const std::string kOld = "the old contents of the file\n";
const std::string kNew = "the new contents, written through the working file\n";

// Runs one action at the n-th time the seam is asked for op (from 1), then lets it proceed.
struct step_action {
  plat_file_op op;
  int at = 1;
  std::function<void()> act;
  plat_verdict verdict = PLAT_PROCEED;  // what the seam answers at that step
  int seen = 0;
};

plat_verdict on_step(plat_file_op op, void* ctx) {
  auto* s = static_cast<step_action*>(ctx);
  if (op != s->op || ++s->seen != s->at) return PLAT_PROCEED;
  if (s->act) s->act();
  return s->verdict;
}

// Writes bytes at offset through fd, the same bytes at every try, until the file's modification
// time differs from the one it had before: the file system's clock may tick more coarsely than a
// test runs, and a change that leaves the time as it was would pass for none. Fails after about
// four seconds of tries.
void write_until_stamped(int fd, const std::string& bytes, off_t offset) {
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  for (int tries = 0; tries < 4000; ++tries) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    struct stat now {};
    ASSERT_EQ(fstat(fd, &now), 0);
    if (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      return;
    usleep(1000);
  }
  FAIL() << "the modification time did not move";
}

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    write_file("base.idx", kOld);
    ASSERT_EQ(chmod("base.idx", 0640), 0);
    write_file(victim_.file("victim"), "a file of somebody else's\n");
    ASSERT_EQ(chmod(victim_.file("victim").c_str(), 0600), 0);
  }
  void TearDown() override {
    plat_set_file_hook(nullptr, nullptr);
    EXPECT_EQ(chdir(cwd_), 0);
  }

  // Opens, makes the working copy, writes kNew into it and replaces; the replace result, or the
  // first failure's code plus 100 (open) or 200 (working copy).
  int replace_once(step_action* hook, int32_t wait = 0) {
    plat_set_file_hook(on_step, hook);
    plat_target t;
    int result = 0;
    int16_t opened = plat_target_open(&t, "base.idx", PLAT_T_REPLACE, wait);
    if (opened != PLAT_T_OK) {
      result = 100 + opened;
    } else if (int16_t made = plat_target_make_work(&t, ".tmp", 1); made != 1) {
      result = 200 + made;
    } else {
      EXPECT_EQ(pwrite(t.work, kNew.data(), kNew.size(), 0), static_cast<ssize_t>(kNew.size()));
      const char* step = nullptr;
      result = plat_target_replace(&t, &step);
    }
    plat_target_close(&t);
    plat_set_file_hook(nullptr, nullptr);
    return result;
  }

  void expect_victim_untouched() {
    EXPECT_EQ(read_file(victim_.file("victim")), "a file of somebody else's\n");
    struct stat st {};
    ASSERT_EQ(stat(victim_.file("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  static bool is_link(const char* name) {
    struct stat st {};
    return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
  }

  TempDir dir_, victim_;
  char cwd_[4096];
};

TEST_F(Replace, ReplacesWholeAndKeepsTheMode) {
  step_action none{PLAT_FILE_OPEN, 0, nullptr};
  ASSERT_EQ(replace_once(&none), PLAT_R_OK);
  EXPECT_EQ(read_file("base.idx"), kNew);
  struct stat st {};
  ASSERT_EQ(stat("base.idx", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});
}

// The working name swapped for a link to another file at each step from its creation to the
// rename: the other file is never written, its mode never changed, and the link is never
// renamed over the original.
TEST_F(Replace, WorkingNameSwappedAtAnyStep) {
  const std::string victim = victim_.file("victim");
  const auto swap = [&] {
    unlink("base.idx.tmp");
    ASSERT_EQ(symlink(victim.c_str(), "base.idx.tmp"), 0);
  };
  for (plat_file_op op : {PLAT_FILE_OWNER, PLAT_FILE_READ, PLAT_FILE_WRITE, PLAT_FILE_SYNC,
                          PLAT_FILE_CHECK, PLAT_FILE_RENAME}) {
    SCOPED_TRACE("swapped at operation " + std::to_string(op));
    write_file("base.idx", kOld);
    step_action s{op, 1, swap};
    const int r = replace_once(&s);
    expect_victim_untouched();
    // Swapped even between the last check and the rename, the link is put back, not renamed in.
    EXPECT_FALSE(is_link("base.idx"));
    EXPECT_EQ(r, PLAT_R_FAILED);
    EXPECT_EQ(read_file("base.idx"), kOld);
    unlink("base.idx.tmp");
  }
}

// Whatever a killed run, or another user, left under the working name is removed, never
// followed; a non-empty directory there stops the run before anything changes.
TEST_F(Replace, LeftoverWorkingNamesAreRemovedNotFollowed) {
  const std::string victim = victim_.file("victim");
  const std::vector<std::function<void()>> plant = {
      [] { write_file("base.idx.tmp", "left by a killed run"); },
      [&] { ASSERT_EQ(symlink(victim.c_str(), "base.idx.tmp"), 0); },
      [] { ASSERT_EQ(symlink("/nonexistent/place", "base.idx.tmp"), 0); },
      [] { ASSERT_EQ(mkdir("base.idx.tmp", 0700), 0); },
      [&] { ASSERT_EQ(link(victim.c_str(), "base.idx.tmp"), 0); },
  };
  for (size_t i = 0; i < plant.size(); ++i) {
    SCOPED_TRACE("leftover " + std::to_string(i));
    write_file("base.idx", kOld);
    plant[i]();
    step_action none{PLAT_FILE_OPEN, 0, nullptr};
    EXPECT_EQ(replace_once(&none), PLAT_R_OK);
    EXPECT_EQ(read_file("base.idx"), kNew);
    expect_victim_untouched();
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});
  }
  ASSERT_EQ(mkdir("base.idx.tmp", 0700), 0);
  write_file("base.idx.tmp/inside", "x");
  write_file("base.idx", kOld);
  step_action none{PLAT_FILE_OPEN, 0, nullptr};
  EXPECT_EQ(replace_once(&none), 200 - 1);
  EXPECT_EQ(read_file("base.idx"), kOld);
  EXPECT_EQ(read_file("base.idx.tmp/inside"), "x");
}

// The original written to, or replaced by another file, at any step from the copy to the last
// check: nothing is replaced and the original stays as the writer left it. (A change before the
// copy is in the copy.) Each change is written until the file's modification time moves.
TEST_F(Replace, OriginalChangedAtAnyStepIsLeftAsItIs) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"appended",
       [] {
         int fd = open("base.idx", O_WRONLY);
         ASSERT_GE(fd, 0);
         write_until_stamped(fd, "+", static_cast<off_t>(kOld.size()));
         close(fd);
       }},
      {"renamed over",
       [] {
         write_file("other", kOld);
         ASSERT_EQ(rename("other", "base.idx"), 0);
       }},
      {"rewritten in place with the same size",
       [] {
         std::string same = kOld;
         same[0] = 'T';
         int fd = open("base.idx", O_WRONLY);
         ASSERT_GE(fd, 0);
         write_until_stamped(fd, same, 0);
         close(fd);
       }},
  };
  for (const auto& [what, change] : changes) {
    for (plat_file_op op : {PLAT_FILE_READ, PLAT_FILE_SYNC, PLAT_FILE_CHECK}) {
      SCOPED_TRACE(std::string(what) + " at operation " + std::to_string(op));
      write_file("base.idx", kOld);
      step_action s{op, 1, change};
      EXPECT_EQ(replace_once(&s), PLAT_R_CHANGED);
      const std::string now = read_file("base.idx");
      EXPECT_NE(now, kNew);
      EXPECT_NE(now, kOld.substr(1));  // sanity: the writer's bytes, not a mix
      EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});
    }
  }
}

// A writer that takes no lock and had the file open before the exchange writes it right after:
// the exchange is undone, so the write stands at the file's name and nothing is lost.
TEST_F(Replace, WriteJustAfterTheExchangeUndoesIt) {
  int writer = open("base.idx", O_WRONLY);
  ASSERT_GE(writer, 0);
  step_action wrote{PLAT_FILE_EXCHANGED, 1, [writer] {
                      write_until_stamped(writer, "+", static_cast<off_t>(kOld.size()));
                    }};
  EXPECT_EQ(replace_once(&wrote), PLAT_R_CHANGED);
  close(writer);
  EXPECT_EQ(read_file("base.idx"), kOld + "+");
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});
}

// The rule holds in every directory part of a path, through a chain of links too: a link of
// root's is followed, one of another user's into a directory not theirs is refused.
TEST_F(Replace, LinksInDirectoryPartsAreFollowedOnlyAsFarAsTheirOwnerMayLead) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(rename("base.idx", "real/base.idx"), 0);
  ASSERT_EQ(symlink("real", "hop"), 0);
  ASSERT_EQ(symlink("hop", "via"), 0);
  plat_target t;
  ASSERT_EQ(plat_target_open(&t, "via/base.idx", PLAT_T_READ, 0), PLAT_T_OK);
  plat_target_close(&t);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  for (const char* given : {"via", "hop"}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(lchown(given, 65534, 65534), 0);
    EXPECT_EQ(plat_target_open(&t, "via/base.idx", PLAT_T_READ, 0), PLAT_T_LINK);
    plat_target_close(&t);
    ASSERT_EQ(lchown(given, 0, 0), 0);
  }
}

TEST_F(Replace, LockHeldByAnotherRunIsBusyUntilReleased) {
  int other = open("base.idx", O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  step_action none{PLAT_FILE_OPEN, 0, nullptr};
  EXPECT_EQ(replace_once(&none), 100 + PLAT_T_BUSY);
  EXPECT_EQ(read_file("base.idx"), kOld);
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});

  // A reader is kept out as well, and gets in within its wait once the holder is done.
  plat_target r;
  EXPECT_EQ(plat_target_open(&r, "base.idx", PLAT_T_READ, 0), PLAT_T_BUSY);
  step_action release{PLAT_FILE_LOCK, 3, [&] { flock(other, LOCK_UN); }};
  EXPECT_EQ(replace_once(&release, 5), PLAT_R_OK);
  EXPECT_EQ(read_file("base.idx"), kNew);
  close(other);

  // Readers share.
  plat_target a, b;
  ASSERT_EQ(plat_target_open(&a, "base.idx", PLAT_T_READ, 0), PLAT_T_OK);
  EXPECT_EQ(plat_target_open(&b, "base.idx", PLAT_T_READ, 0), PLAT_T_OK);
  plat_target_close(&b);
  step_action none2{PLAT_FILE_OPEN, 0, nullptr};
  EXPECT_EQ(replace_once(&none2), 100 + PLAT_T_BUSY);
  plat_target_close(&a);
}

// A run that waited on the lock while the holder renamed a new file in takes the lock on the
// new file: the lock means the same index across the rename.
TEST_F(Replace, LockFollowsTheNameAcrossARename) {
  step_action renamed{PLAT_FILE_LOCK, 1, [] {
                        write_file("fresh", kNew + "from the run before\n");
                        ASSERT_EQ(rename("fresh", "base.idx"), 0);
                      }};
  plat_set_file_hook(on_step, &renamed);
  plat_target t;
  ASSERT_EQ(plat_target_open(&t, "base.idx", PLAT_T_REPLACE, 0), PLAT_T_OK);
  plat_set_file_hook(nullptr, nullptr);
  struct stat st {};
  ASSERT_EQ(stat("base.idx", &st), 0);
  EXPECT_EQ(t.stamp.ino, static_cast<uint64_t>(st.st_ino));
  // The lock is on that file: another run is kept out of it.
  int other = open("base.idx", O_RDONLY);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  close(other);
  plat_target_close(&t);
}

// Links: one made by root is followed wherever it points, and kept; one whose owner does not
// own the directory it points into is refused, so that no other user's link leads the run.
TEST_F(Replace, LinksAreFollowedOnlyAsFarAsTheirOwnerMayLead) {
  ASSERT_EQ(mkdir("store", 0755), 0);
  ASSERT_EQ(rename("base.idx", "store/real.idx"), 0);
  ASSERT_EQ(symlink("store/real.idx", "base.idx"), 0);
  step_action none{PLAT_FILE_OPEN, 0, nullptr};
  ASSERT_EQ(replace_once(&none), PLAT_R_OK);
  EXPECT_TRUE(is_link("base.idx"));
  EXPECT_EQ(read_file("store/real.idx"), kNew);
  EXPECT_EQ(dir_names(dir_.file("store")), std::vector<std::string>{"real.idx"});

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ASSERT_EQ(unlink("base.idx"), 0);
  ASSERT_EQ(symlink(victim_.file("victim").c_str(), "base.idx"), 0);
  ASSERT_EQ(lchown("base.idx", 65534, 65534), 0);
  EXPECT_EQ(replace_once(&none), 100 + PLAT_T_LINK);
  expect_victim_untouched();
  EXPECT_EQ(dir_names(victim_.path()), std::vector<std::string>{"victim"});
}

// Anything but a regular file is refused at once, without waiting on it.
TEST_F(Replace, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(unlink("base.idx"), 0);
  ASSERT_EQ(mkfifo("base.idx", 0600), 0);
  for (int16_t how : {PLAT_T_READ, PLAT_T_REPLACE}) {
    plat_target t;
    EXPECT_EQ(plat_target_open(&t, "base.idx", how, 0), PLAT_T_SPECIAL);
    EXPECT_EQ(t.fd, -1);
  }
  ASSERT_EQ(unlink("base.idx"), 0);
  ASSERT_EQ(mkdir("base.idx", 0700), 0);
  plat_target t;
  EXPECT_EQ(plat_target_open(&t, "base.idx", PLAT_T_REPLACE, 0), PLAT_T_SPECIAL);
  ASSERT_EQ(rmdir("base.idx"), 0);
  ASSERT_EQ(symlink("/dev/zero", "base.idx"), 0);
  EXPECT_EQ(plat_target_open(&t, "base.idx", PLAT_T_REPLACE, 0), PLAT_T_SPECIAL);
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"base.idx"});
}

// The working copy carries the original's extended attributes (an ACL among them, where the
// file system keeps them) and its owner and group.
TEST_F(Replace, AttributesOwnerAndGroupAreKept) {
  const char value[] = "kept";
  if (setxattr("base.idx", "user.tollack", value, 4, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown("base.idx", 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat("base.idx", &before), 0);
  step_action none{PLAT_FILE_OPEN, 0, nullptr};
  ASSERT_EQ(replace_once(&none), PLAT_R_OK);
  char got[16] = {};
  EXPECT_EQ(getxattr("base.idx", "user.tollack", got, sizeof got), 4);
  EXPECT_STREQ(got, "kept");
  struct stat after {};
  ASSERT_EQ(stat("base.idx", &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// A file made anew never replaces one that appeared under its name meanwhile.
TEST_F(Replace, NewFileNeverReplacesOneThatAppeared) {
  plat_target t;
  ASSERT_EQ(plat_target_open(&t, "fresh", PLAT_T_CREATE, 0), PLAT_T_OK);
  ASSERT_EQ(plat_target_make_work(&t, ".tmp", 0), 1);
  write_file("fresh", "planted meanwhile");
  const char* step = nullptr;
  EXPECT_EQ(plat_target_replace(&t, &step), PLAT_R_CHANGED);
  plat_target_close(&t);
  EXPECT_EQ(read_file("fresh"), "planted meanwhile");
  EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"base.idx", "fresh"}));
}

}  // namespace
