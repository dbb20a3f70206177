// The built programs, run by root, against names another user planted or wrote: the log's name
// and the directories above it, the base's directory name that goes into the log, msgbase.dat
// swapped for a link, links in the directory parts of idxtool's paths; and what the log line
// says of each way a run ends, and whose rights a run by root takes. Whatever is planted, no file
// but the base's own index (and a log the run may write) changes.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "tests/support/hostile.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

namespace {

const bool kNoLeakCheck = hostile_no_leak_check();

const std::string kTollack = TOLLACK_BINARY;
const std::string kIdxtool = IDXTOOL_BINARY;

// Users and a group that have no entry in the system's files.
constexpr uid_t kDirOwner = 12345, kFileOwner = 12347;
constexpr gid_t kShared = 12346;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The end of what a run printed, for a failure's message: a purge's report is long.
std::string printed(const spawn_result& r) {
  const std::string both = r.out + r.err;
  return both.size() <= 600 ? both : "..." + both.substr(both.size() - 600);
}

size_t lines_in(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Breaks the key order of the last leaf: its last key, a live thread's that no run deletes, is
// made to sort before the one beside it. Every pair is still where a walk finds it, but
// idxtool check fails, and so does the check of any copy purged from it.
std::string out_of_order(std::string idx) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(idx.data());
  const size_t blksize = le_get16(bytes);
  const size_t end = (static_cast<size_t>(le_get32s(bytes + 14)) + 1) * blksize;
  if (end > idx.size() || end < blksize) {
    ADD_FAILURE() << "no last leaf at block " << le_get32s(bytes + 14);
    return idx;
  }
  EXPECT_EQ(idx.substr(end - 9, 9), "live/0296");
  idx.replace(end - 4, 4, "0000");
  return idx;
}

// Bases in directories under a root-owned top directory (named by its real path, as the
// programs see it) that also holds the victim: a root-owned 0600 file outside every base.
class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp_.path().c_str(), real), nullptr);
    top_ = real;
    base_ = hostile_make_base();
    before_ = read_file(fresh("first") + "/msgbase.idx");
    victim_ = at("victim");
    write_file(victim_, kVictimText);
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
  }

  std::string at(const std::string& name) const { return top_ + "/" + name; }

  // A new base directory top/name, its files as every base's.
  std::string fresh(const std::string& name) {
    hostile_write_base(base_, at(name));
    return at(name);
  }

  // A root-owned directory top/name with the given mode.
  std::string root_dir(const std::string& name, mode_t mode) {
    EXPECT_EQ(mkdir(at(name).c_str(), mode), 0);
    EXPECT_EQ(chmod(at(name).c_str(), mode), 0);
    return at(name);
  }

  // A symbolic link at path to target, owned by owner.
  static void plant_link(const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  }

  static void give(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-id bits
  }

  spawn_result run(const std::vector<std::string>& argv, const std::string& dir,
                   spawn_options opt = {}) {
    opt.dir = dir;
    return run_spawned(argv, opt);
  }

  // Both files of the base in dir are as built, byte for byte.
  void expect_unchanged(const std::string& dir) {
    const std::string idx = read_file(dir + "/msgbase.idx");
    EXPECT_TRUE(idx == before_) << dir << "/msgbase.idx changed: " << idx.size() << " bytes, "
                                << before_.size() << " before";
    EXPECT_TRUE(read_file(dir + "/msgbase.dat") == base_.data) << dir << "/msgbase.dat changed";
  }

  // The index at path is sound and holds exactly the pairs of text.
  void expect_holds(const std::string& path, const std::string& text) {
    spawn_result r = run({kIdxtool, "check", path}, ".");
    EXPECT_EQ(r.status, 0) << path << ": " << printed(r);
    const std::string got = hostile_dump(kIdxtool, path);
    EXPECT_TRUE(got == text) << path << " holds other pairs: " << hostile_differs(got, text);
  }

  void expect_victim_untouched() {
    EXPECT_TRUE(read_file(victim_) == kVictimText) << "the victim was written";
    const struct stat st = lstat_of(victim_);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }

  TempDir temp_;
  std::string top_;  // temp_ by its real path
  hostile_base base_;
  std::string before_, victim_;
};

// ---- The log: only a file of the caller's own, with one name, that is not one of the base's
// files. Anything else is refused before the base is touched, and nothing is appended to it.
TEST_F(HostileNames, LogThatIsNotTheCallersOwnFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  enum planted { HARD_LINK, OTHERS_LOG, BASE_FILE };
  struct Case {
    const char* what;
    planted plant;
    std::string log;  // in the base's directory, or, with a '/', below it
    bool dry_run;
  } cases[] = {
      {"a hard link to root's file", HARD_LINK, "/tollack.log", false},
      {"nobody's log in root's directory", OTHERS_LOG, "", false},
      {"the index, dry run", BASE_FILE, "msgbase.idx", true},
      {"the index", BASE_FILE, "msgbase.idx", false},
      {"the index by its full path, dry run", BASE_FILE, "/msgbase.idx", true},
      {"the data, dry run", BASE_FILE, "msgbase.dat", true},
      {"the data", BASE_FILE, "msgbase.dat", false},
  };
  const std::string kNobodysText = "nobody's own log\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = fresh("log" + std::to_string(n));
    std::string log = c.log[0] == '/' ? d + c.log : c.log;
    if (c.plant == HARD_LINK) {
      ASSERT_EQ(link(victim_.c_str(), log.c_str()), 0);
    }
    if (c.plant == OTHERS_LOG) {
      log = root_dir("logs" + std::to_string(n), 0755) + "/tollack.log";
      write_file(log, kNobodysText);
      give(log, kNobody, kNobody, 0644);
    }
    ++n;
    std::vector<std::string> args = {kTollack, "--log", log, "30"};
    if (c.dry_run) args.insert(args.begin() + 1, "--dry-run");
    spawn_result r = run(args, d);
    EXPECT_EQ(r.status, 1) << printed(r);
    EXPECT_TRUE(contains(r.err, "cannot open the log")) << r.err;
    expect_unchanged(d);
    if (c.plant == HARD_LINK) expect_victim_untouched();
    if (c.plant == OTHERS_LOG) {
      EXPECT_EQ(read_file(log), kNobodysText);
      const struct stat st = lstat_of(log);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    std::vector<std::string> names = kBaseFiles;
    if (c.plant == HARD_LINK) names.push_back("tollack.log");
    EXPECT_EQ(dir_names(d), names);
  }
}

// ---- A link in a directory part of the log's path is followed only when root owns it: nobody's
// link from nobody's base directory into root's directory leads nowhere.
TEST_F(HostileNames, LinkAboveTheLogIsFollowedOnlyWhenRootOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const uid_t owner : {kNobody, uid_t{0}}) {
    SCOPED_TRACE(owner == 0 ? "root's link" : "nobody's link");
    const std::string tag = std::to_string(owner);
    const std::string d = fresh("base" + tag), rootdir = root_dir("rootdir" + tag, 0755);
    give(d, kNobody, kNobody, 0755);
    give(d + "/msgbase.idx", kNobody, kNobody, 0644);
    give(d + "/msgbase.dat", kNobody, kNobody, 0644);
    plant_link(rootdir, d + "/logs", owner);
    spawn_result r = run({kTollack, "--log", d + "/logs/tollack.log", "30"}, d);
    if (owner == kNobody) {
      EXPECT_EQ(r.status, 1) << printed(r);
      EXPECT_TRUE(contains(r.err, "cannot open the log")) << r.err;
      EXPECT_TRUE(dir_names(rootdir).empty());
      expect_unchanged(d);
    } else {
      EXPECT_EQ(r.status, 0) << printed(r);
      EXPECT_EQ(dir_names(rootdir), std::vector<std::string>{"tollack.log"});
      EXPECT_EQ(lines_in(read_file(rootdir + "/tollack.log")), 1u);
      expect_holds(d + "/msgbase.idx", base_.kept);
    }
    EXPECT_TRUE(S_ISLNK(lstat_of(d + "/logs").st_mode));
  }
}

// ---- The base's directory name, which another user may choose, goes into the log escaped: one
// run, one line, whatever bytes the name holds.
TEST_F(HostileNames, DirectoryNameIsEscapedInTheLog) {
  const std::string d = top_ + "/x\nevil::0:0::/root:/bin/sh\n#";
  std::filesystem::create_directories(std::filesystem::path(d).parent_path());
  hostile_write_base(base_, d);
  const std::string log = at("names.log");
  spawn_result r = run({kTollack, "--log", log, "30"}, d);
  EXPECT_EQ(r.status, 0) << printed(r);
  const std::string text = read_file(log);
  EXPECT_EQ(lines_in(text), 1u) << text;
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
  EXPECT_TRUE(contains(text, "x\\x0Aevil")) << text;
  for (const std::string& line : lines_of(text)) {
    EXPECT_NE(line.rfind("evil", 0), 0u) << "a line of its own: " << line;
  }
  expect_holds(d + "/msgbase.idx", base_.kept);
}

// ---- msgbase.dat swapped for a link by a user who may write root's directory: followed only
// when root owns the link, and only to a regular file.
TEST_F(HostileNames, DataLinkIsFollowedOnlyWhenRootOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string secret = root_dir("secret", 0700) + "/data";
  write_file(secret, base_.data);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* what;
    uid_t owner;
    std::string target;
    int status;
  } cases[] = {
      {"nobody's link to root's copy", kNobody, secret, 1},
      {"root's link to root's copy", 0, secret, 0},
      {"root's link to /dev/zero", 0, "/dev/zero", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = fresh("writable" + std::to_string(n++));
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(unlink((d + "/msgbase.dat").c_str()), 0);
    plant_link(c.target, d + "/msgbase.dat", c.owner);
    spawn_options opt;
    opt.timeout_seconds = 5;
    spawn_result r = run({kTollack, "30"}, d, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << printed(r);
    if (c.status == 0) {
      expect_holds(d + "/msgbase.idx", base_.kept);
    } else {
      EXPECT_TRUE(read_file(d + "/msgbase.idx") == before_) << "the index changed";
      EXPECT_FALSE(contains(r.out, "Deleted!")) << printed(r);
    }
    EXPECT_TRUE(S_ISLNK(lstat_of(d + "/msgbase.dat").st_mode));
    EXPECT_EQ(dir_names(d), c.status == 0 ? kKept : kBaseFiles);
  }
  EXPECT_TRUE(read_file(secret) == base_.data);
}

// ---- Links in the directory parts of idxtool's paths: another user's link leads no further
// than that user could go; root's own is followed. The rows run in order on one scene.
TEST_F(HostileNames, IdxtoolFollowsLinksAboveTheFileOnlyAsFarAsTheirOwnerMayLead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  std::string added;
  for (const std::string& line : base_.added) added += line;
  enum path { ALICES_LINK, STICKY_LINK, ROOTS_LINK };
  struct Case {
    std::string command;
    path through;
    std::string input;
  } cases[] = {
      {"load", ALICES_LINK, added},
      {"dump", ALICES_LINK, ""},
      {"sample", STICKY_LINK, ""},
      {"load", ROOTS_LINK, added},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row on a scene of its own: root's base and an empty directory of root's; nobody's
    // directory with nobody's link to the base; a sticky directory anyone may write with
    // nobody's link to the empty one; root's link to the base.
    const std::string tag = std::to_string(n++);
    const std::string rootbase = fresh("rootbase" + tag), target = root_dir("target" + tag, 0755);
    const std::string alice = root_dir("alice" + tag, 0755), tmp = root_dir("tmp" + tag, 01777);
    give(alice, kNobody, kNobody, 0755);
    plant_link(rootbase, alice + "/bbs", kNobody);
    plant_link(target, tmp + "/x", kNobody);
    plant_link(rootbase, at("rootlink" + tag), 0);
    std::vector<std::string> args = {kIdxtool, c.command};
    if (c.through == ALICES_LINK) args.push_back(alice + "/bbs/msgbase.idx");
    if (c.through == ROOTS_LINK) args.push_back(at("rootlink" + tag + "/msgbase.idx"));
    if (c.through == STICKY_LINK) args.insert(args.end(), {tmp + "/x", "--threads", "50"});
    SCOPED_TRACE(shown(args));
    spawn_options opt;
    opt.input = c.input;
    spawn_result r = run(args, top_, opt);
    EXPECT_FALSE(r.timed_out);
    if (c.through == ROOTS_LINK) {
      EXPECT_EQ(r.status, 0) << printed(r);
      expect_holds(rootbase + "/msgbase.idx", base_.loaded);
    } else {
      EXPECT_NE(r.status, 0) << printed(r);
      EXPECT_FALSE(contains(r.out, "live/")) << "pairs were dumped";
      expect_unchanged(rootbase);
    }
    EXPECT_EQ(dir_names(rootbase), c.through == ROOTS_LINK ? kKept : kBaseFiles);
    EXPECT_TRUE(dir_names(target).empty());
  }
}

// ---- The log line says how each run ended: its status, a word of why when it is not 0, the
// entries really removed from the index (0 when it was not replaced), and for a dry run how
// many would go.
TEST_F(HostileNames, LogLineSaysHowTheRunEnded) {
  enum scene { SOUND, DAMAGED, BAD_POLICY };
  const std::string dead = std::to_string(base_.dead);
  struct Case {
    scene what;
    std::vector<std::string> args;  // besides --log
    int status;
    std::vector<std::string> said;  // parts of the log line
    bool purged;
  } cases[] = {
      {SOUND, {"30"}, 0, {" deleted " + dead + " status 0 age 30 "}, true},
      {SOUND,
       {"--dry-run", "30"},
       0,
       {" deleted 0 status 0 dry-run would-delete " + dead + " "},
       false},
      {DAMAGED, {"30"}, 1, {" deleted 0 status 1 damaged age 30 "}, false},
      {BAD_POLICY,
       {"--policy", at("policy"), "30"},
       1,
       {" status 1 refused policy " + at("policy") + " "},
       false},
      {SOUND, {"--check"}, 0, {" check ", " status 0 "}, false},
  };
  write_file(at("policy"), "1 days 10\n2 days ten\n");
  const std::string damaged = out_of_order(before_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("tollack --log LOG " + shown(c.args));
    const std::string d = fresh("ended" + std::to_string(n)),
                      log = at("ended.log" + std::to_string(n));
    ++n;
    if (c.what == DAMAGED) {
      write_file(d + "/msgbase.idx", damaged);
      ASSERT_NE(run({kIdxtool, "check", "msgbase.idx"}, d).status, 0) << "the damage is not seen";
    }
    std::vector<std::string> args = {kTollack, "--log", log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    spawn_result r = run(args, d);
    EXPECT_EQ(r.status, c.status) << printed(r);
    if (c.what == DAMAGED) {
      EXPECT_TRUE(contains(r.out, "Deleted!")) << "the walk deleted nothing: " << printed(r);
      EXPECT_TRUE(read_file(d + "/msgbase.idx") == damaged) << "the damaged index changed";
    } else if (c.purged) {
      expect_holds(d + "/msgbase.idx", base_.kept);
    } else {
      expect_unchanged(d);
    }
    const std::string line = read_file(log);
    EXPECT_EQ(lines_in(line), 1u) << line;
    static const std::regex format(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d (.*) examined \\d+ deleted \\d+ status (\\d+)"
        "( (busy|changed|damaged|refused|failed))?( dry-run would-delete \\d+)?( check)?"
        "( age \\d+| policy .+)? seconds \\d+\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, format)) << line;
    if (m.empty()) continue;
    EXPECT_EQ(m[1].str(), d);
    EXPECT_EQ(m[2].str(), std::to_string(c.status));
    EXPECT_EQ(m[3].matched, c.status != 0) << line;  // a word of why exactly when not 0
    for (const std::string& part : c.said) EXPECT_TRUE(contains(line, part)) << line;
  }
}

// ---- A log that cannot take the line after a finished purge: the purge stands, and the status
// (3) and the message say so. The file-size limit is the log's size, so only the append fails.
TEST_F(HostileNames, LogThatCannotTakeTheLineAfterAPurgeIsStatus3) {
  const std::string d = fresh("full"), log = at("full.log");
  write_file(log, std::string((4 << 20) - 1, 'x') + "\n");
  ASSERT_LT(before_.size(), uint64_t{4} << 20);
  spawn_options opt;
  opt.file_size_limit = uint64_t{4} << 20;
  spawn_result r = run({kTollack, "--log", log, "30"}, d, opt);
  EXPECT_EQ(r.status, 3) << printed(r);
  EXPECT_TRUE(contains(r.err, "msgbase.idx was purged, but the log line could not be written:"))
      << r.err;
  expect_holds(d + "/msgbase.idx", base_.kept);
  EXPECT_EQ(lstat_of(log).st_size, 4 << 20);
  EXPECT_EQ(dir_names(d), kKept);
}

// ---- Run by root, a purge works with the rights of the directory's owner: a group the directory
// shares its base through, never root's group, and a refusal says whose rights they were.
TEST_F(HostileNames, RootWorksWithTheDirectoryOwnersRightsAndNoMore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  if (getpwuid(kDirOwner) || getpwuid(kFileOwner) || getgrgid(kShared))
    GTEST_SKIP() << "the system knows the users of these cases";
  const struct passwd* nobody = getpwuid(kNobody);
  if (!nobody || std::strcmp(nobody->pw_name, "nobody") != 0)
    GTEST_SKIP() << "uid 65534 is not named nobody";
  struct owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    const char* what;
    owned dir, idx, dat;
    int status;
    std::string said;  // after "Permission denied (working as nobody, the owner of "
  } cases[] = {
      {"a base shared through the directory's group",
       {kDirOwner, kShared, 02770},
       {kFileOwner, kShared, 0660},
       {kFileOwner, kShared, 0660},
       0,
       ""},
      {"msgbase.dat only root's group may read, in the directory of a user without an entry",
       {kDirOwner, 0, 0755},
       {kDirOwner, 0, 0644},
       {0, 0, 0040},
       1,
       ""},
      {"root's index in nobody's directory",
       {kNobody, kNobody, 0755},
       {0, 0, 0644},
       {0, 0, 0644},
       1,
       "Permission denied (working as nobody, the owner of "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = fresh("owned" + std::to_string(n++));
    give(d + "/msgbase.idx", c.idx.uid, c.idx.gid, c.idx.mode);
    give(d + "/msgbase.dat", c.dat.uid, c.dat.gid, c.dat.mode);
    give(d, c.dir.uid, c.dir.gid, c.dir.mode);
    const struct stat was = lstat_of(d + "/msgbase.idx");
    spawn_result r = run({kTollack, "30"}, d);
    EXPECT_EQ(r.status, c.status) << printed(r);
    if (c.status == 0) {
      expect_holds(d + "/msgbase.idx", base_.kept);
      const struct stat st = lstat_of(d + "/msgbase.idx");
      EXPECT_NE(st.st_ino, was.st_ino);  // it was replaced
      EXPECT_EQ(st.st_uid, c.idx.uid);
      EXPECT_EQ(st.st_gid, c.idx.gid);
      EXPECT_EQ(st.st_mode & 07777, c.idx.mode);
    } else {
      expect_unchanged(d);
    }
    if (!c.said.empty()) {
      EXPECT_TRUE(contains(r.out + r.err, c.said + d)) << printed(r);
    }
    EXPECT_EQ(dir_names(d), c.status == 0 ? kKept : kBaseFiles);
  }
}

}  // namespace
