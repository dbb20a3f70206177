// The built programs against a hostile local user: closed standard streams, links planted where
// a run writes, FIFOs and devices in place of the files, an output that cannot be written,
// another user's index with its owner, mode and ACL, leftovers under the working names, and a
// watcher that swaps the working names at every close (and open) while root runs. Whatever is
// planted, no file but the base's own index changes, and the index is either the old one byte for
// byte or a sound one holding exactly the pairs it should. Most cases need root to give files
// away.
#include "tests/support/hostile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

const bool kNoLeakCheck = hostile_no_leak_check();

const std::string kTollack = TOLLACK_BINARY;
const std::string kIdxtool = IDXTOOL_BINARY;

// Bases made in directories under a root-owned top directory that also holds the victim: a
// root-owned 0600 file outside every base, which no run may change. Each base holds 300 pairs,
// a quarter of them alive; its index is filled to 60%, so that a pack shrinks it.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(top_.path().c_str(), 0755), 0);
    const hostile_base base = hostile_make_base();
    pairs_ = base.pairs;
    all_ = base.all;
    kept_ = base.kept;
    added_ = base.added;
    loaded_ = base.loaded;
    data_ = base.data;
    dir_ = fresh("base");
    before_ = read_file(idx());
    victim_ = top_.file("victim");
    write_file(victim_, kVictimText);
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
  }

  // A new base directory top/name holding msgbase.dat and msgbase.idx, both root-owned 0644.
  std::string fresh(const std::string& name) {
    const std::string d = top_.file(name);
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    write_file(d + "/msgbase.dat", data_);
    tb_options opt;
    opt.fill_percent = 60;
    std::string error;
    EXPECT_GE(tb_build(d + "/msgbase.idx", pairs_, opt, &error), 0) << error;
    return d;
  }

  std::string idx() const { return dir_ + "/msgbase.idx"; }

  spawn_result run(const std::vector<std::string>& argv, const std::string& dir,
                   spawn_options opt = {}) {
    opt.dir = dir;
    return run_spawned(argv, opt);
  }

  // The index at path is sound and holds exactly the pairs of text.
  void expect_holds(const std::string& path, const std::string& text) {
    spawn_result r = run({kIdxtool, "check", path}, ".");
    EXPECT_EQ(r.status, 0) << path << ": " << r.out << r.err;
    const std::string got = hostile_dump(kIdxtool, path);
    EXPECT_TRUE(got == text) << path << " holds other pairs: " << hostile_differs(got, text);
  }

  // The file at path is still the index as built (compared quietly: a damaged one is long).
  void expect_unchanged(const std::string& path) {
    const std::string now = read_file(path);
    EXPECT_TRUE(now == before_) << path << " changed: " << now.size() << " bytes, "
                                << before_.size() << " before";
  }

  void expect_victim_untouched() {
    const std::string now = read_file(victim_);
    EXPECT_TRUE(now == kVictimText) << "the victim was written: " << now.size() << " bytes";
    const struct stat st = lstat_of(victim_);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }

  TempDir top_;
  std::vector<tb_pair> pairs_;
  std::vector<std::string> added_;  // three lines for idxtool load
  std::string data_, dir_, before_, victim_;
  std::string all_, kept_, loaded_;  // dumps: every pair, after tollack 30, after the load
};

// ---- Standard streams closed: the programs make them /dev/null before opening any file, so no
// report or complaint lands in the index.

TEST_F(Hostile, ClosedStandardStreamsNeverReachTheIndex) {
  std::string malformed;
  for (int i = 0; i < 100; ++i) malformed += "a line without its tab " + std::to_string(i) + "\n";
  for (const auto& l : added_) malformed += l;
  enum expect { UNCHANGED, PURGED, LOADED };
  struct Case {
    std::vector<std::string> args;
    std::vector<int> closed;
    std::string input;
    int status;
    expect result;
  } cases[] = {
      {{kTollack, "30"}, {1}, "", 0, PURGED},
      {{kTollack, "30"}, {1, 2}, "", 0, PURGED},
      {{kIdxtool, "dump", "msgbase.idx"}, {1}, "", 0, UNCHANGED},
      {{kIdxtool, "check", "msgbase.idx"}, {1, 2}, "", 0, UNCHANGED},
      {{kIdxtool, "load", "msgbase.idx"}, {2}, malformed, 1, LOADED},  // 100 failed lines
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string d = fresh("streams" + std::to_string(n++));
    std::string how;
    for (int fd : c.closed) how += fd == 1 ? " >&-" : " 2>&-";
    SCOPED_TRACE(shown(c.args) + how);
    spawn_options opt;
    opt.closed = c.closed;
    opt.input = c.input;
    spawn_result r = run(c.args, d, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.result == UNCHANGED) expect_unchanged(d + "/msgbase.idx");
    if (c.result == PURGED) expect_holds(d + "/msgbase.idx", kept_);
    if (c.result == LOADED) expect_holds(d + "/msgbase.idx", loaded_);
    EXPECT_EQ(dir_names(d), c.result == UNCHANGED ? kBaseFiles : kKept);
  }
}

// The read-only commands open the index read-only, so a user who may only read it can.
TEST_F(Hostile, AnotherUserReadsAReadableIndex) {
  if (geteuid() != 0 || !have_setpriv()) GTEST_SKIP() << "needs root and setpriv";
  for (const char* cmd : {"dump", "check", "stats"}) {
    spawn_result r = run(as_nobody({kIdxtool, cmd, "msgbase.idx"}), dir_);
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    if (std::strcmp(cmd, "dump") == 0) {
      EXPECT_TRUE(r.out == all_) << hostile_differs(r.out, all_);
    }
  }
  expect_unchanged(idx());
}

// ---- idxtool sample in a directory another user owns, with a link to root's file planted
// where it writes: it works with that user's rights and does not follow the link.
TEST_F(Hostile, SampleDoesNotFollowAPlantedLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  for (const char* planted : {"msgbase.dat", "msgbase.idx"}) {
    SCOPED_TRACE(planted);
    const std::string d = top_.file(std::string("sample-") + planted);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
    const std::string link = d + "/" + planted;
    ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    spawn_result r = run({kIdxtool, "sample", d, "--threads", "50"}, top_.path());
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    expect_victim_untouched();
    EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
    EXPECT_EQ(dir_names(d), std::vector<std::string>{planted});
  }
}

// ---- idxtool pack by root keeps another user's owner, group and mode, in that user's
// directory and in root's; through a link it keeps the link and packs the file behind it.
TEST_F(Hostile, PackKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const bool nobodys_dir : {true, false}) {
    SCOPED_TRACE(nobodys_dir ? "directory of nobody" : "directory of root");
    const std::string d = fresh(nobodys_dir ? "pack-nobody" : "pack-root");
    const std::string f = d + "/msgbase.idx";
    if (nobodys_dir) {
      ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    const struct stat was = lstat_of(f);
    spawn_result r = run({kIdxtool, "pack", "msgbase.idx"}, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const struct stat st = lstat_of(f);
    EXPECT_NE(st.st_ino, was.st_ino);  // it was replaced
    EXPECT_LT(st.st_size, was.st_size);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expect_holds(f, all_);
    if (have_setpriv()) {
      spawn_result mine = run(as_nobody({kIdxtool, "dump", f}), d);
      EXPECT_EQ(mine.status, 0) << "its owner cannot dump it: " << mine.err;
    }
    EXPECT_EQ(dir_names(d), kKept);
  }
}

TEST_F(Hostile, PackThroughALinkPacksItsTarget) {
  const std::string link = dir_ + "/link.idx";
  ASSERT_EQ(symlink("msgbase.idx", link.c_str()), 0);
  const struct stat was = lstat_of(idx());
  spawn_result r = run({kIdxtool, "pack", "link.idx"}, dir_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const struct stat st = lstat_of(link);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  EXPECT_EQ(readlink(link.c_str(), target, sizeof target - 1), 11);
  EXPECT_STREQ(target, "msgbase.idx");
  const struct stat now = lstat_of(idx());
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_LT(now.st_size, was.st_size);
  expect_holds(idx(), all_);
  EXPECT_EQ(dir_names(dir_), (std::vector<std::string>{"link.idx", "msgbase.dat", "msgbase.idx",
                                                       "msgbase.idx.prev"}));
}

// ---- A POSIX access ACL on the index survives its replacement, and with it the group bits of
// the mode, which stand for the ACL's mask.

// The ACL's binary form: version 2, then (tag, perm, id) entries sorted by tag then id.
std::string acl_bytes() {
  constexpr uint32_t none = 0xFFFFFFFF;
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, none},     // the owner: rw
                 {0x02, 6, kNobody},  // nobody: rw
                 {0x04, 4, none},     // the group: r
                 {0x10, 6, none},     // the mask: rw
                 {0x20, 4, none}};    // others: r
  std::string b;
  const auto put = [&b](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return b;
}

std::string acl_of(const std::string& path) {
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n < 0 ? "(no ACL: " + std::string(std::strerror(errno)) + ")" : std::string(buf, n);
}

TEST_F(Hostile, AclAndGroupBitsAreKept) {
  const std::vector<std::vector<std::string>> commands = {{kTollack, "30"},
                                                          {kIdxtool, "pack", "msgbase.idx"}};
  int n = 0;
  for (const auto& cmd : commands) {
    SCOPED_TRACE(shown(cmd));
    const std::string d = fresh("acl" + std::to_string(n++));
    const std::string f = d + "/msgbase.idx";
    const std::string acl = acl_bytes();
    if (setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      if (errno == ENOTSUP) GTEST_SKIP() << "no ACLs on this file system";
      FAIL() << "setxattr: " << std::strerror(errno);
    }
    ASSERT_EQ(acl_of(f), acl);
    const struct stat was = lstat_of(f);
    ASSERT_EQ(was.st_mode & 07777, 0664u);  // the mask's rw
    spawn_result r = run(cmd, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const struct stat st = lstat_of(f);
    EXPECT_NE(st.st_ino, was.st_ino);  // it was replaced
    EXPECT_EQ(acl_of(f), acl);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(dir_names(d), kKept);
  }
}

// ---- FIFOs, a device and a directory in place of the files: refused at once, nothing left.
TEST_F(Hostile, SpecialFilesAreRefusedPromptly) {
  enum planted { IDX_FIFO, DAT_FIFO, IDX_ZERO, IDX_DIR };
  struct Case {
    planted what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {IDX_FIFO, {kTollack, "30"}, 1},
      {IDX_FIFO, {kIdxtool, "dump", "msgbase.idx"}, 2},
      {DAT_FIFO, {kTollack, "30"}, 1},
      {DAT_FIFO, {kIdxtool, "check", "msgbase.idx", "--data", "msgbase.dat"}, 2},
      {IDX_ZERO, {kTollack, "30"}, 1},
      {IDX_ZERO, {kIdxtool, "dump", "msgbase.idx"}, 2},
      {IDX_DIR, {kTollack, "30"}, 1},
      {IDX_DIR, {kIdxtool, "dump", "msgbase.idx"}, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string d = fresh("special" + std::to_string(n++));
    const char* const what[] = {"msgbase.idx a FIFO", "msgbase.dat a FIFO",
                                "msgbase.idx a link to /dev/zero",
                                "msgbase.idx a link to a directory"};
    SCOPED_TRACE(std::string(what[c.what]) + ": " + shown(c.args));
    const std::string name = d + (c.what == DAT_FIFO ? "/msgbase.dat" : "/msgbase.idx");
    ASSERT_EQ(unlink(name.c_str()), 0);
    if (c.what == IDX_FIFO || c.what == DAT_FIFO) {
      ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
    }
    if (c.what == IDX_ZERO) {
      ASSERT_EQ(symlink("/dev/zero", name.c_str()), 0);
    }
    if (c.what == IDX_DIR) {
      ASSERT_EQ(symlink(top_.path().c_str(), name.c_str()), 0);
    }
    spawn_result r = run(c.args, d);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(dir_names(d), kBaseFiles);
    if (c.what == DAT_FIFO) expect_unchanged(d + "/msgbase.idx");
  }
}

// ---- An output that cannot be written fails the run, and the index is left as it was.
TEST_F(Hostile, FullOutputFailsTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{kTollack, "30"},
       "tollack: the report could not be written; msgbase.idx is left unchanged.\n"},
      {{kIdxtool, "dump", "msgbase.idx"}, "idxtool: cannot write the pairs of msgbase.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    spawn_options opt;
    opt.out_file = "/dev/full";
    spawn_result r = run(c.args, dir_, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    expect_unchanged(idx());
    EXPECT_EQ(dir_names(dir_), kBaseFiles);
  }
}

// ---- Leftovers under the working names (a dangling link, an empty directory) are removed, never
// followed, and do not stop the run.
TEST_F(Hostile, LeftoverWorkingNamesDoNotBlockARun) {
  struct Case {
    std::vector<std::string> args;
    std::string work;
    bool link;  // else an empty directory
    const std::string* result;
  } cases[] = {
      {{kTollack, "30"}, "msgbase.idx.tollack-tmp", true, &kept_},
      {{kTollack, "30"}, "msgbase.idx.tollack-tmp", false, &kept_},
      {{kIdxtool, "pack", "msgbase.idx"}, "msgbase.idx.idxtool-tmp", true, &all_},
      {{kIdxtool, "pack", "msgbase.idx"}, "msgbase.idx.idxtool-tmp", false, &all_},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string d = fresh("leftover" + std::to_string(n++));
    SCOPED_TRACE(c.work + (c.link ? " as a dangling link" : " as a directory"));
    const std::string work = d + "/" + c.work, absent = top_.file("absent" + std::to_string(n));
    ASSERT_EQ(c.link ? symlink(absent.c_str(), work.c_str()) : mkdir(work.c_str(), 0755), 0);
    spawn_result r = run(c.args, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_holds(d + "/msgbase.idx", *c.result);
    EXPECT_EQ(dir_names(d), kKept);
    EXPECT_FALSE(file_exists(absent));  // the link was not followed
  }
}

// ---- Block sizes in which no node fits are refused, and nothing is made.
TEST(HostileCreate, BlockSizesWithoutRoomForANodeAreRefused) {
  TempDir dir;
  for (int blksize = 26; blksize <= 32; ++blksize) {
    const std::string f = dir.file("b" + std::to_string(blksize) + ".idx");
    spawn_options opt;
    opt.dir = dir.path();
    spawn_result r = run_spawned({kIdxtool, "create", f, std::to_string(blksize)}, opt);
    EXPECT_EQ(r.status, blksize < 32 ? 2 : 0) << blksize << ": " << r.err;
    EXPECT_EQ(file_exists(f), blksize == 32) << blksize;
  }
  spawn_options opt;
  spawn_result r = run_spawned({kIdxtool, "check", dir.file("b32.idx")}, opt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- An index the user may not write: the refusal says why.
TEST_F(Hostile, ReadOnlyIndexSaysWhy) {
  if (geteuid() != 0 || !have_setpriv()) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(chmod(idx().c_str(), 0444), 0);
  spawn_result r = run(as_nobody({kTollack, "30"}), dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("context: opening btree file for read/write, function: cbopen\n"
                       "cannot open a btree file\n"
                       "msgbase.idx: Permission denied\n"),
            std::string::npos)
      << r.out;
  r = run(as_nobody({kIdxtool, "load", "msgbase.idx"}), dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open msgbase.idx (Permission denied)"), std::string::npos) << r.err;
  expect_unchanged(idx());
  EXPECT_EQ(dir_names(dir_), kBaseFiles);
}

// ---- The directory's owner watches root's runs and, at every close of a file in the directory
// (and, when asked, every open), replaces each working name by a link to root's file, as fast as
// it can.
class Swapper {
 public:
  Swapper(const std::string& dir, std::vector<std::string> names, const std::string& victim)
      : names_(std::move(names)), victim_(victim) {
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (dir_fd_ >= 0 && watch_ >= 0 && wake_ >= 0 &&
        inotify_add_watch(watch_, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0)
      thread_ = std::thread([this] { loop(); });
  }
  ~Swapper() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (watch_ >= 0) close(watch_);
    if (wake_ >= 0) close(wake_);
    if (dir_fd_ >= 0) close(dir_fd_);
  }
  bool watching() const { return thread_.joinable(); }
  int swaps() const { return swaps_; }
  // Whether an open sets off the swaps too, not only a close.
  void swap_on_open(bool on) { on_open_ = on; }
  // Waits until the swaps that the test's own opens and closes set off are done: their events
  // are queued before this is called, and the loop acknowledges a request only once it has made
  // the swaps of every event it read and then found none left.
  void settle() {
    const int asked = ++asked_;
    wake();
    for (int seen = acked_; seen < asked; seen = acked_) acked_.wait(seen);
  }

 private:
  // Wakes the loop from its poll; a write that fails finds a wake-up waiting already.
  void wake() const {
    const uint64_t one = 1;
    const ssize_t put = write(wake_, &one, sizeof one);
    static_cast<void>(put);
  }
  // Takes the waiting wake-ups, if any (the descriptor does not block).
  void clear_wake() const {
    uint64_t n = 0;
    const ssize_t got = read(wake_, &n, sizeof n);
    static_cast<void>(got);
  }

  void loop() {
    alignas(inotify_event) char events[4096];
    while (!stop_) {
      const int asked = asked_;
      const ssize_t n = read(watch_, events, sizeof events);
      if (n <= 0) {  // nothing left: every event read so far has had its swaps
        acked_ = asked;
        acked_.notify_all();
        pollfd p[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
        poll(p, 2, 1000);
        clear_wake();
        continue;
      }
      bool swap = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        swap = swap || (e->mask & IN_OPEN) == 0 || on_open_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (!swap) continue;
      for (const std::string& name : names_) {
        unlinkat(dir_fd_, ".planted", 0);
        if (symlinkat(victim_.c_str(), dir_fd_, ".planted") != 0) continue;
        fchownat(dir_fd_, ".planted", kNobody, kNobody, AT_SYMLINK_NOFOLLOW);
        if (renameat(dir_fd_, ".planted", dir_fd_, name.c_str()) == 0) ++swaps_;
      }
    }
  }

  std::vector<std::string> names_;
  std::string victim_;
  int dir_fd_ = -1, watch_ = -1, wake_ = -1;
  std::atomic<bool> stop_{false}, on_open_{false};
  std::atomic<int> swaps_{0};
  std::atomic<int> asked_{0}, acked_{0};  // settle's requests, and the last one the loop answered
  std::thread thread_;
};

TEST_F(Hostile, WatcherSwappingWorkingNamesAtEveryCloseChangesNoOtherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the runs are root's";
  std::string input;
  for (const auto& l : added_) input += l;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const std::string* result;
  } cases[] = {
      {{kTollack, "30"}, "", &kept_},
      {{kIdxtool, "pack", "msgbase.idx"}, "", &all_},
      {{kIdxtool, "load", "msgbase.idx"}, input, &loaded_},
  };
  constexpr int kRuns = 20;
  const std::vector<std::string> kWorkNames = {"msgbase.idx.tollack-tmp",
                                               "msgbase.idx.idxtool-tmp"};
  for (const bool nobodys_dir : {true, false}) {
    // nobody's directory, or root's that anyone may write
    const std::string d = fresh(nobodys_dir ? "watched-nobody" : "watched-root");
    const std::string f = d + "/msgbase.idx";
    if (nobodys_dir) {
      ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
    }
    if (!nobodys_dir) {
      ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    }
    Swapper swapper(d, kWorkNames, victim_);
    ASSERT_TRUE(swapper.watching());
    for (const Case& c : cases) {
      int replaced = 0, refused = 0;
      for (int run_no = 0; run_no < kRuns; ++run_no) {
        SCOPED_TRACE((nobodys_dir ? "nobody's directory, " : "root's directory, ") + shown(c.args) +
                     ", run " + std::to_string(run_no));
        // Each run starts clean, so that only the swaps made while it runs can reach it.
        ASSERT_EQ(unlink(f.c_str()), 0);
        write_file(f, before_);
        if (nobodys_dir) {
          ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
        }
        swapper.swap_on_open(false);
        swapper.settle();
        for (const std::string& work : kWorkNames) unlink((d + "/" + work).c_str());
        spawn_options opt;
        opt.input = c.input;
        swapper.swap_on_open(run_no % 2 == 1);  // every other run, at its opens too
        spawn_result r = run(c.args, d, opt);
        expect_victim_untouched();
        const struct stat st = lstat_of(f);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "msgbase.idx is no longer a regular file";
        EXPECT_EQ(st.st_uid, nobodys_dir ? kNobody : 0u);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.out << r.err;
        if (read_file(f) == before_) {
          EXPECT_NE(r.status, 0) << "nothing done, yet status 0: " << r.out << r.err;
          ++refused;
        } else {
          expect_holds(f, *c.result);
          ++replaced;
        }
        if (::testing::Test::HasFailure()) return;
      }
      std::printf("%s in %s's directory: %d replaced, %d refused, %d swaps so far\n",
                  shown(c.args).c_str(), nobodys_dir ? "nobody" : "root", replaced, refused,
                  swapper.swaps());
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
}

}  // namespace
