// The purge on a working copy, in-process: a power cut at every write, sync and rename of a run
// leaves the old index or the purged one; a failed copy, sync or rename leaves the old index and
// no stray file; a leftover copy is cleared; links are followed; the options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/purge.h"
#include "index/cb_internal.h"
#include "platform/replace.h"
#include "tests/support/faults.h"
#include "tests/support/msgbase.h"
#include "tests/support/purge_scene.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

const std::string kStarted = kBanner + "Deleting unused since since 02/13/1994...\n" +
                             "Scanning local message bases for dead threads...\n\n";
const std::string kDry = "Dry run: nothing was changed.\n";

struct pair_t {
  std::string key;
  int32_t item;
  bool operator==(const pair_t&) const = default;
};

// The pairs of an index in order, and the verifier's count of problems (-1: it did not open).
struct index_state {
  std::vector<pair_t> pairs;
  int32_t problems = -1;
};

index_state read_index(const std::string& path) {
  index_state s;
  if (cbinit(5, 512) != 1) return s;
  cb_handle* h = cbopen(path.c_str(), nullptr);
  if (h) {
    int32_t item;
    while (cbnext(h, &item) == 1) {
      char key[512];
      int16_t len = 0;
      if (cbkey(h, key, sizeof key) != 1 || cbkeylen(h, &len) != 1) break;
      s.pairs.push_back({std::string(key, static_cast<size_t>(len)), item});
    }
    s.problems = cbcheck(h, nullptr, nullptr);
  }
  cbexit();
  return s;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A base in the current directory under a clock of 15 March 1994 with the age 30: threads
// t0000, t0001, ... of which two in three are dead, in a tree of small nodes so that the purge
// joins and frees nodes all through the run.
class SafePurge : public PurgeScene {
 public:
  void make_base(int threads, int max_entries) {
    MsgBase base;
    std::vector<tb_pair> pairs;
    survivors_.clear();
    for (int i = 0; i < threads; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "t%04d", i);
      msg_fields f;
      f.number = static_cast<int16_t>(i);
      f.day = static_cast<uint16_t>(i % 3 == 0 ? 34400 : 34300);
      const int32_t at = base.add(f);
      pairs.push_back({key, at});
      if (i % 3 == 0) survivors_.push_back({key, at});
    }
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    tb_options opt;
    opt.max_entries = max_entries;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, opt, &error), 0) << error;
    original_ = read_file(dir_.file("msgbase.idx"));
  }

  // Puts the original index back as a fresh file and clears everything else but msgbase.dat.
  void reset() {
    for (const auto& name : dir_names(dir_.path()))
      if (name != "msgbase.dat") std::filesystem::remove(dir_.file(name));
    write_file(dir_.file("msgbase.idx"), original_);
  }

  std::pair<int, std::string> run(std::vector<std::string> args = {"30"}) {
    std::vector<char*> argv = {const_cast<char*>("tollack")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    OutputCapture out;
    int status = purge_main(static_cast<int>(argv.size() - 1), argv.data());
    return {status, out.text()};
  }

  std::string work() const {
    return std::filesystem::canonical(dir_.path()).string() + "/msgbase.idx.tollack-tmp";
  }
  const std::vector<std::string> kBaseFiles = {"msgbase.dat", "msgbase.idx"};
  // After a run that replaced the index: the one it replaced, kept for --undo.
  const std::vector<std::string> kKept = {"msgbase.dat", "msgbase.idx", "msgbase.idx.prev"};

  TempDir side_;  // outside the base: what the power-cut child leaves for the parent
  std::string original_;
  std::vector<pair_t> survivors_;
};

// ---- The power cut.

// Every write, sync and rename of a run is one event. A cut at c lets events 1 to c happen and
// ends the process at event c + 1 before it happens. What a sync of the copy makes durable is
// recorded at the sync, so that the parent can drop what was written after it.
struct power {
  int64_t cut = -1;  // -1: count only
  int64_t events = 0, writes = 0;
  std::string work, snapshot, journal;
};

bool step(power* p, bool is_write) {
  if (p->cut >= 0 && p->events == p->cut) _exit(99);  // the power goes off
  ++p->events;
  if (is_write) ++p->writes;
  return p->cut >= 0;
}

void note(const power* p, const char* what) {
  FILE* f = std::fopen(p->journal.c_str(), "a");
  if (!f) _exit(98);
  std::fputs(what, f);
  std::fclose(f);
}

void record_commit(const power* p) {
  if (p->cut < 0) return;
  write_file(p->snapshot, read_file(p->work));
  note(p, "commit\n");
}

plat_verdict index_event(plat_op op, void* ctx) {
  auto* p = static_cast<power*>(ctx);
  // The copy's block writes are held and reach the file at write-backs; both are events.
  if (op == PLAT_WRITE || op == PLAT_WRITEBACK) step(p, true);
  if (op == PLAT_COMMIT && step(p, false)) record_commit(p);  // the library syncs only the copy
  return PLAT_PROCEED;
}

plat_verdict file_event(plat_file_op op, void* ctx) {
  auto* p = static_cast<power*>(ctx);
  if (op == PLAT_FILE_WRITE) step(p, true);
  if (op == PLAT_FILE_SYNC && step(p, false)) record_commit(p);
  if (op == PLAT_FILE_RENAME && step(p, false)) note(p, "rename\n");
  if (op == PLAT_FILE_SYNC_DIR) step(p, false);
  return PLAT_PROCEED;
}

struct cut_figures {
  int64_t tried = 0, old_index = 0, new_index = 0, other = 0;
};

// One cut: the run in a child, then the drop of what was not committed, the verdict on
// msgbase.idx, and (when asked) a following run that must clear the leftover and purge.
void cut_at(SafePurge* t, power p, const std::string& dir, bool rerun, cut_figures* fig,
            std::string* why) {
  std::filesystem::remove(p.snapshot);
  std::filesystem::remove(p.journal);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    plat_set_output([](const char*, size_t, void*) {}, nullptr);
    plat_set_hook(index_event, &p);
    plat_set_file_hook(file_event, &p);
    char arg0[] = "tollack", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    _exit(purge_main(2, argv));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  ASSERT_TRUE(code == 99 || code == 0) << "cut " << p.cut << ": exit " << code;

  const std::string journal = read_file(p.journal);
  const bool renamed = journal.find("rename") != std::string::npos;
  const bool committed = journal.find("commit") != std::string::npos;
  const std::string index = dir + "/msgbase.idx";
  // Power lost: the copy's inode keeps only what its last sync made durable.
  const std::string durable = committed ? read_file(p.snapshot) : std::string();
  if (renamed) {
    write_file(index, durable);
  } else if (file_exists(p.work)) {
    write_file(p.work, durable);
  }

  ++fig->tried;
  if (read_file(index) == t->original_) {
    ++fig->old_index;
    if (renamed) *why = "the rename happened, yet the index is the old one";
  } else {
    index_state s = read_index(index);
    if (s.problems == 0 && s.pairs == t->survivors_) {
      ++fig->new_index;
    } else {
      ++fig->other;
      *why = "neither the old index nor the purged one (" + std::to_string(s.pairs.size()) +
             " pairs, " + std::to_string(s.problems) + " problems)";
      return;
    }
  }
  if (!rerun) return;
  auto [status2, out] = t->run();
  if (status2 != 0 || file_exists(p.work) || read_index(index).pairs != t->survivors_)
    *why = "the run after the cut did not finish the purge:\n" + out;
}

cut_figures power_cuts(SafePurge* t, const std::string& dir, int64_t* writes, int64_t* events,
                       int64_t sample) {
  power p;
  p.work = t->work();
  p.snapshot = t->side_.file("snapshot");
  p.journal = t->side_.file("journal");
  t->reset();
  plat_set_hook(index_event, &p);
  plat_set_file_hook(file_event, &p);
  auto [status, out] = t->run();
  plat_set_hook(nullptr, nullptr);
  plat_set_file_hook(nullptr, nullptr);
  EXPECT_EQ(status, 0) << out;
  *writes = p.writes;
  *events = p.events;

  // Every cut point, or an even sample of them that always takes in the last few (the syncs and
  // the rename at the end of the run).
  std::vector<int64_t> cuts;
  for (int64_t c = 1; c <= p.events; ++c) {
    bool taken = sample <= 0 || p.events <= sample || c > p.events - 8 ||
                 (c * sample) / p.events != ((c - 1) * sample) / p.events;
    if (taken) cuts.push_back(c);
  }
  cut_figures fig;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const int64_t c = cuts[i];
    t->reset();
    power q = p;
    q.cut = c;
    q.events = q.writes = 0;
    std::string why;
    cut_at(t, q, dir, i % 16 == 0 || c > p.events - 4, &fig, &why);
    if (!why.empty()) {
      ADD_FAILURE() << "cut after event " << c << " of " << p.events << ": " << why;
      break;
    }
  }
  return fig;
}

TEST_F(SafePurge, PowerCutAtEveryEventLeavesTheOldIndexOrTheNew) {
  const bool long_run = long_tests();
  make_base(long_run ? 3000 : 360, 4);
  int64_t writes = 0, events = 0;
  const cut_figures fig = power_cuts(this, dir_.path(), &writes, &events, long_run ? 2500 : 0);
  EXPECT_EQ(fig.other, 0);
  EXPECT_GE(fig.tried, 200);
  EXPECT_GT(fig.old_index, 100);
  EXPECT_GE(fig.new_index, 1);
  EXPECT_EQ(fig.tried, fig.old_index + fig.new_index + fig.other);
  std::printf(
      "power cut: %zu index blocks, %lld writes and %lld events in a run; %lld cut points, "
      "%lld left the old index, %lld the new, %lld anything else\n",
      original_.size() / 512, static_cast<long long>(writes), static_cast<long long>(events),
      static_cast<long long>(fig.tried), static_cast<long long>(fig.old_index),
      static_cast<long long>(fig.new_index), static_cast<long long>(fig.other));
}

// ---- Failures the run sees: every one before the rename leaves the old index and no stray file.

struct file_fault {
  plat_file_op op;
  int64_t at;  // fail this one of the operations of that kind (from 1); the earlier ones go by
  plat_verdict how;
  int64_t seen = 0;
};

plat_verdict fail_file_op(plat_file_op op, void* ctx) {
  auto* f = static_cast<file_fault*>(ctx);
  if (op != f->op) return PLAT_PROCEED;
  ++f->seen;
  if (f->how == PLAT_SHORT) return f->seen == 1 ? PLAT_SHORT : PLAT_FAIL;
  return f->seen == f->at ? f->how : PLAT_PROCEED;
}

TEST_F(SafePurge, FailedCopySyncOrRenameLeavesTheOldIndex) {
  make_base(60, 4);
  const std::string w = work();
  struct Case {
    plat_file_op op;
    plat_verdict how;
    std::string tail;  // what the run prints after the start
  } cases[] = {
      {PLAT_FILE_CREATE, PLAT_FAIL,
       "Cannot create the working copy " + w + " (Permission denied); nothing was changed.\n"},
      {PLAT_FILE_OWNER, PLAT_FAIL,
       "Cannot give the working copy the owner, group and mode of msgbase.idx (Operation not "
       "permitted); nothing was changed.\n"},
      {PLAT_FILE_READ, PLAT_FAIL,
       "Cannot copy msgbase.idx to " + w +
           " (Input/output error); msgbase.idx is left unchanged.\n"},
      {PLAT_FILE_WRITE, PLAT_FAIL,  // a full disk
       "Cannot copy msgbase.idx to " + w +
           " (No space left on device); msgbase.idx is left unchanged.\n"},
      {PLAT_FILE_WRITE, PLAT_SHORT,  // a part written, then the disk is full
       "Cannot copy msgbase.idx to " + w +
           " (No space left on device); msgbase.idx is left unchanged.\n"},
      {PLAT_FILE_SYNC, PLAT_FAIL,
       "<deletions>Cannot put the new index on the disk (Input/output "
       "error); msgbase.idx is left unchanged.\n"},
      {PLAT_FILE_RENAME, PLAT_FAIL,
       "<deletions>Cannot rename the new index over the old one "
       "(Input/output error); msgbase.idx is left unchanged.\n"},
  };
  reset();
  const std::string deletions = run().second.substr(kStarted.size());
  const std::string total =
      "Deleted " + std::to_string(60 - survivors_.size()) + " messages total...\n";
  ASSERT_EQ(deletions.substr(deletions.size() - total.size()), total);
  const std::string lines = deletions.substr(0, deletions.size() - total.size());
  for (const auto& c : cases) {
    reset();
    file_fault f{c.op, 1, c.how};
    plat_set_file_hook(fail_file_op, &f);
    auto [status, out] = run();
    plat_set_file_hook(nullptr, nullptr);
    // The whole report, the total line included, is out before the replacement is tried.
    std::string want = c.tail;
    if (want.rfind("<deletions>", 0) == 0) want = lines + total + want.substr(11);
    EXPECT_EQ(status, 1) << c.tail;
    EXPECT_EQ(out, kStarted + want);
    EXPECT_EQ(read_file("msgbase.idx"), original_) << c.tail;
    EXPECT_EQ(dir_names(dir_.path()), kBaseFiles) << c.tail;
    EXPECT_EQ(cbinit(5, 512), 1) << "the library was left started";
    cbexit();
  }

  // A directory that cannot be put on the disk after the rename: the index is the new one, and
  // the status is the one of a purge whose last step failed.
  reset();
  file_fault f{PLAT_FILE_SYNC_DIR, 1, PLAT_FAIL};
  plat_set_file_hook(fail_file_op, &f);
  auto [status, out] = run();
  plat_set_file_hook(nullptr, nullptr);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, kStarted + lines + total);
  EXPECT_EQ(read_index("msgbase.idx").pairs, survivors_);
  EXPECT_EQ(dir_names(dir_.path()), kKept);
}

// Index writes that fail from the k-th on, for every k: the run cannot close the copy, says so,
// and leaves the old index.
TEST_F(SafePurge, IndexWritesFailingFromAnyPointLeaveTheOldIndex) {
  make_base(60, 4);
  reset();
  FaultInjector inj(fault_kind(PLAT_WRITE) | fault_kind(PLAT_COMMIT));
  ASSERT_EQ(run().first, 0);
  const int64_t n = inj.count();
  ASSERT_GT(n, 20);
  for (int64_t k = 1; k <= n; ++k) {
    reset();
    inj.arm(k, PLAT_FAIL, true);
    auto [status, out] = run();
    inj.disarm();
    cbexit();  // a close that kept failing leaves the library started
    ASSERT_EQ(status, 1) << "writes failing from " << k;
    // Deletions that fail part-way are caught before the close, a failed close after it.
    const std::string tail = "; msgbase.idx is left unchanged.\n";
    ASSERT_NE(out.find("context: "), std::string::npos) << out;
    ASSERT_TRUE(out.size() > tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
    ASSERT_EQ(read_file("msgbase.idx"), original_) << k;
    ASSERT_EQ(dir_names(dir_.path()), kBaseFiles) << k;
  }
}

// The copy holds its block writes until the commits and the close. Write-backs failing from the
// k-th on, or only the k-th, for every k: the copy cannot be closed whole, the run says so, and
// msgbase.idx is as it was. The base is big enough for blocks to reach the file before the close.
TEST_F(SafePurge, FailedWriteBacksLeaveTheOldIndex) {
  make_base(1000, 4);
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
      EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
    }
  }
}

// A walk that breaks off on a failed read, or a deletion that fails part-way, must not put a
// half-purged index in place.
TEST_F(SafePurge, IndexReadsFailingFromAnyPointLeaveTheOldIndex) {
  make_base(60, 4);
  reset();
  FaultInjector inj(fault_kind(PLAT_READ));
  ASSERT_EQ(run().first, 0);
  const int64_t n = inj.count();
  ASSERT_GT(n, 10);
  for (int64_t k = 1; k <= n; ++k) {
    reset();
    inj.arm(k, PLAT_FAIL, true);
    auto [status, out] = run();
    inj.disarm();
    cbexit();
    ASSERT_EQ(status, 1) << "reads failing from " << k << "\n" << out;
    ASSERT_NE(out.find("context: "), std::string::npos) << out;
    ASSERT_EQ(out.find("total..."), std::string::npos) << out;
    ASSERT_EQ(read_file("msgbase.idx"), original_) << k;
    ASSERT_EQ(dir_names(dir_.path()), kBaseFiles) << k;
  }
}

// ---- What a run leaves.

TEST_F(SafePurge, CompletedRunReplacesTheFileAndARunThatDeletesNothingDoesNot) {
  make_base(60, 4);
  reset();
  const ino_t before = inode("msgbase.idx");
  ASSERT_EQ(chmod("msgbase.idx", 0604), 0);
  write_file(work(), "left by a run that was killed");
  ASSERT_EQ(run().first, 0);
  EXPECT_NE(inode("msgbase.idx"), before);
  EXPECT_EQ(read_index("msgbase.idx").pairs, survivors_);
  EXPECT_EQ(read_index("msgbase.idx").problems, 0);
  EXPECT_EQ(dir_names(dir_.path()), kKept);
  struct stat st {};
  ASSERT_EQ(stat("msgbase.idx", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // Nothing left to delete: the same file, untouched.
  const std::string purged = read_file("msgbase.idx");
  const ino_t kept = inode("msgbase.idx");
  write_file(work(), "left again");
  auto [status, out] = run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, kStarted + "Deleted 0 messages total...\n");
  EXPECT_EQ(inode("msgbase.idx"), kept);
  EXPECT_EQ(read_file("msgbase.idx"), purged);
  EXPECT_EQ(dir_names(dir_.path()), kKept);
}

TEST_F(SafePurge, LinkIsFollowedAndKept) {
  make_base(60, 4);
  reset();
  ASSERT_EQ(mkdir("store", 0755), 0);
  ASSERT_EQ(rename("msgbase.idx", "store/board.idx"), 0);
  ASSERT_EQ(symlink("store/board.idx", "msgbase.idx"), 0);
  ASSERT_EQ(run().first, 0);
  struct stat st {};
  ASSERT_EQ(lstat("msgbase.idx", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_index("store/board.idx").pairs, survivors_);
  EXPECT_EQ(dir_names(dir_.file("store")),
            (std::vector<std::string>{"board.idx", "board.idx.prev"}));  // kept beside it
  EXPECT_EQ(dir_names(dir_.path()),
            (std::vector<std::string>{"msgbase.dat", "msgbase.idx", "store"}));

  // A link that points nowhere is a missing index, reported as before.
  ASSERT_EQ(unlink("store/board.idx"), 0);
  auto [status, out] = run();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, kStarted +
                     "context: opening btree file for read/write, function: cbopen\n"
                     "cannot open a btree file\n"
                     "msgbase.idx: No such file or directory\n");
  EXPECT_EQ(dir_names(dir_.file("store")), std::vector<std::string>{"board.idx.prev"});
}

// ---- Other runs, writers and damage.

// The little-endian 32-bit field at byte at of a file image.
int32_t field32(const std::string& image, size_t at) {
  return static_cast<int32_t>(static_cast<uint8_t>(image[at]) |
                              static_cast<uint8_t>(image[at + 1]) << 8 |
                              static_cast<uint8_t>(image[at + 2]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(image[at + 3])) << 24);
}

void set_field32(std::string* image, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i)
    (*image)[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

struct lock_step {
  plat_file_op op;
  std::function<void()> act;
  bool done = false;
};

plat_verdict act_once(plat_file_op op, void* ctx) {
  auto* s = static_cast<lock_step*>(ctx);
  if (op == s->op && !s->done) {
    s->done = true;
    s->act();
  }
  return PLAT_PROCEED;
}

// A second run, a dry run too, finds the index locked by the first: it waits up to --wait, then
// changes nothing and says so with status 75; once the lock is free it runs.
TEST_F(SafePurge, IndexInUseByAnotherRunIsLeftToIt) {
  make_base(60, 4);
  reset();
  int other = open("msgbase.idx", O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  write_file(work(), "the first run's working copy");
  const std::string busy = kStarted + "msgbase.idx is in use by another run; nothing done.\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"30"},
                                               {"--dry-run", "30"},
                                               {"--wait", "1", "30"},
                                               {"--wait=0", "30"}}) {
    auto [status, out] = run(args);
    EXPECT_EQ(status, 75);
    EXPECT_EQ(out, busy + (args[0] == "--dry-run" ? kDry : ""));
    EXPECT_EQ(read_file("msgbase.idx"), original_);
    EXPECT_EQ(read_file(work()), "the first run's working copy");  // the holder's, not touched
  }
  lock_step release{PLAT_FILE_LOCK, [&] { flock(other, LOCK_UN); }};
  plat_set_file_hook(act_once, &release);
  auto [status, out] = run({"--wait", "5", "30"});
  plat_set_file_hook(nullptr, nullptr);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(read_index("msgbase.idx").pairs, survivors_);
  EXPECT_EQ(dir_names(dir_.path()), kKept);
  close(other);
  EXPECT_EQ(run({"--wait"}).first, 1);  // a wait without its number is refused
  EXPECT_EQ(run({"--wait", "x"}).first, 1);
}

// A board that writes the index while the purge runs loses nothing: whenever the write lands
// before the last check, the purged copy is thrown away and the index left as the writer left it.
TEST_F(SafePurge, IndexChangedWhileThePurgeRunsIsLeftAsItIs) {
  make_base(60, 4);
  for (plat_file_op op : {PLAT_FILE_READ, PLAT_FILE_SYNC, PLAT_FILE_CHECK}) {
    SCOPED_TRACE("changed at operation " + std::to_string(op));
    reset();
    std::string written;
    lock_step writer{op, [&] {
                       usleep(20000);  // past the file system's timestamp granularity
                       cbinit(5, 512);
                       cb_handle* h = cbopen("msgbase.idx", nullptr);
                       ASSERT_NE(h, nullptr);
                       ASSERT_EQ(cbinsert(h, "new thread", 10, 12345, 1), 1);
                       cbclose(h);
                       cbexit();
                       written = read_file("msgbase.idx");
                     }};
    // The writer uses the library in between; the purge's own pool is made again after it.
    plat_set_file_hook(act_once, &writer);
    auto [status, out] = run();
    plat_set_file_hook(nullptr, nullptr);
    if (op == PLAT_FILE_READ) {
      EXPECT_EQ(status, 1) << out;  // the purge's library was stopped under it
    } else {
      EXPECT_EQ(status, 75) << out;
      const std::string tail =
          "msgbase.idx was changed while the purge ran; it is left as it is.\n";
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
    EXPECT_EQ(read_file("msgbase.idx"), written);
    EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
  }
}

// A damaged index is never replaced by a purged copy of it: the run says that msgbase.idx was
// damaged already and leaves it byte for byte, a dry run too.
TEST_F(SafePurge, DamagedIndexIsNamedAndLeftAlone) {
  make_base(300, 4);
  std::string damaged = original_;
  // One block more than the tree and the free list account for, which no deletion touches.
  set_field32(&damaged, 6, field32(damaged, 6) + 1);
  const uint16_t parity = control_parity(damaged);
  damaged[24] = static_cast<char>(parity & 0xFF);
  damaged[25] = static_cast<char>(parity >> 8);
  damaged += std::string(512, '\0');
  original_ = damaged;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"30"}, std::vector<std::string>{"--dry-run", "30"}}) {
    reset();
    auto [status, out] = run(args);
    EXPECT_EQ(status, 1);
    const std::string tail = std::string(
                                 "1 problem (idxtool check msgbase.idx; idxtool recover "
                                 "msgbase.idx rebuilds it); nothing done.\n") +
                             (args.size() == 2 ? kDry : "");
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_NE(out.find("\nmsgbase.idx is damaged: "), std::string::npos);
    EXPECT_EQ(out.find("total..."), std::string::npos);
    EXPECT_TRUE(read_file("msgbase.idx") == damaged);
    EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
  }
}

// The report is the record of what went: when it cannot be written, the purged copy is thrown
// away and the run fails.
TEST_F(SafePurge, ReportThatCannotBeWrittenKeepsTheOldIndex) {
  make_base(60, 4);
  reset();
  plat_fail_output(true);
  auto [status, out] = run();
  plat_fail_output(false);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file("msgbase.idx"), original_);
  EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
}

// msgbase.dat cut short while the purge reads it (its pages vanish under a mapping): the run
// ends with a message, not a signal, and the working copy keeps msgbase.idx as it was.
TEST_F(SafePurge, DataFileCutShortEndsTheRunAndKeepsTheIndex) {
  make_base(300, 4);
  reset();
  struct cut {
    int reads = 0;
  } c;
  plat_set_hook(
      [](plat_op op, void* ctx) {
        auto* k = static_cast<cut*>(ctx);
        if (op == PLAT_STREAM_READ && ++k->reads == 20) {
          EXPECT_EQ(truncate("msgbase.dat", 100), 0);
        }
        return PLAT_PROCEED;
      },
      &c);
  auto [status, out] = run();
  plat_set_hook(nullptr, nullptr);
  EXPECT_EQ(status, 1);
  const std::string tail =
      "msgbase.dat was cut short while the purge ran; msgbase.idx is left "
      "unchanged.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(read_file("msgbase.idx"), original_);
  EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
}

// ---- Options.

TEST_F(SafePurge, Options) {
  make_base(30, 4);
  reset();
  const std::string real = [&] {
    auto r = run();
    reset();
    return r.second;
  }();
  const std::string dead_lines = real.substr(kStarted.size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--dry-run", "30"}, 0, real + kDry},
      {{"30", "--dry-run"}, 0, real + kDry},
      {{"--dry-run", "--dry-run", "30"}, 0, real + kDry},
      {{"--version"}, 0, kBanner},
      {{"--help"}, 0, "help"},
      {{"--help", "--dry-run", "30"}, 0, "help"},
      {{"--dry"}, 1, kBanner + kUsage},
      {{"--dry-run", "--bogus"}, 1, kBanner + kUsage},
      {{"---dry-run"}, 1, kBanner + kUsage},
      {{"-dry-run"}, 1, kBanner + kUsage},
      {{"--dry-run", "x30"}, 1, kBanner + kUsage},
      {{"--dry-run", "-h"}, 0, "help"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto [status, out] = run(c.args);
    EXPECT_EQ(status, c.status) << shown;
    if (c.out == "help") {
      EXPECT_TRUE(is_help(out)) << shown << out;
    } else {
      EXPECT_EQ(out, c.out) << shown;
    }
    EXPECT_EQ(read_file("msgbase.idx"), original_) << shown;
    EXPECT_EQ(dir_names(dir_.path()), kBaseFiles) << shown;
  }
  // A dry run that fails says so as the real run would, and still that nothing was changed.
  std::filesystem::remove("msgbase.dat");
  auto [status, out] = run({"--dry-run", "30"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, kStarted + "Cannot open msgbase.dat; the index is left unchanged.\n" + kDry);
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"msgbase.idx"});
  EXPECT_FALSE(dead_lines.empty());
}

// ---- Undo: the purge keeps the index it replaced as msgbase.idx.prev; --undo puts it back when
// nothing was added since, and changes nothing otherwise.

TEST_F(SafePurge, UndoPutsBackWhatThePurgeReplaced) {
  make_base(60, 4);
  reset();
  ASSERT_EQ(run().first, 0);
  EXPECT_EQ(read_file("msgbase.idx.prev"), original_);
  const std::string purged = read_file("msgbase.idx");
  // A dry run never touches it.
  const ino_t kept = inode("msgbase.idx.prev");
  EXPECT_EQ(run({"--dry-run", "0"}).first, 0);
  EXPECT_EQ(inode("msgbase.idx.prev"), kept);
  EXPECT_EQ(read_file("msgbase.idx.prev"), original_);

  auto [status, out] = run({"--undo"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("msgbase.idx is back as it was before the last purge.\n"), std::string::npos)
      << out;
  EXPECT_EQ(read_file("msgbase.idx"), original_);
  EXPECT_EQ(read_index("msgbase.idx").problems, 0);
  // The purged index is kept in its turn: a second undo puts the purge back.
  EXPECT_EQ(read_file("msgbase.idx.prev"), purged);
  EXPECT_EQ(run({"--undo"}).first, 1);  // the purge removed pairs: those are "added" now
  EXPECT_EQ(read_file("msgbase.idx"), original_);

  // --no-prev keeps nothing, and an undo without msgbase.idx.prev is refused.
  reset();
  ASSERT_EQ(run({"--no-prev", "30"}).first, 0);
  EXPECT_EQ(dir_names(dir_.path()), kBaseFiles);
  std::tie(status, out) = run({"--undo"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Cannot open msgbase.idx.prev (No such file or directory); nothing done.\n"),
            std::string::npos)
      << out;
}

TEST_F(SafePurge, UndoRefusesWhenPairsWereAddedSince) {
  make_base(60, 4);
  reset();
  ASSERT_EQ(run().first, 0);
  ASSERT_EQ(cbinit(5, 512), 1);
  cb_handle* h = cbopen("msgbase.idx", nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(cbinsert(h, "zz-new", 6, 12345, 1), 1);
  ASSERT_EQ(cbclose(h), 1);
  cbexit();
  const std::string now = read_file("msgbase.idx");
  auto [status, out] = run({"--undo"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("msgbase.idx holds 1 pair that msgbase.idx.prev does not (added since the "
                     "purge); nothing done.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file("msgbase.idx"), now);
  EXPECT_EQ(read_file("msgbase.idx.prev"), original_);
}

// A failure at any file operation while the purge keeps the old index, or while --undo restores
// it: msgbase.idx is one of the two indexes whole, msgbase.idx.prev is missing or the index the
// purge replaced, and no working file is left.
TEST_F(SafePurge, UndoAndItsKeepingSurviveAFailureAtEveryStep) {
  make_base(60, 4);
  reset();
  ASSERT_EQ(run().first, 0);
  const std::string purged = read_file("msgbase.idx");
  for (const bool undo : {false, true}) {
    for (int op = PLAT_FILE_OPEN; op <= PLAT_FILE_KEEP; ++op) {
      for (int64_t at = 1; at <= 3; ++at) {
        SCOPED_TRACE((undo ? "undo, operation " : "purge, operation ") + std::to_string(op) +
                     " number " + std::to_string(at));
        reset();
        if (undo) {
          write_file("msgbase.idx", purged);
          write_file("msgbase.idx.prev", original_);
        }
        file_fault f{static_cast<plat_file_op>(op), at, PLAT_FAIL};
        plat_set_file_hook(fail_file_op, &f);
        const int status =
            run(undo ? std::vector<std::string>{"--undo"} : std::vector<std::string>{"30"}).first;
        plat_set_file_hook(nullptr, nullptr);
        const std::string idx = read_file("msgbase.idx");
        EXPECT_TRUE(idx == original_ || idx == purged) << "status " << status;
        EXPECT_EQ(status == 0 || status == 3, idx == (undo ? original_ : purged)) << status;
        if (file_exists("msgbase.idx.prev")) {
          const std::string prev = read_file("msgbase.idx.prev");
          EXPECT_TRUE(prev == original_ || (undo && prev == purged && idx == original_));
        }
        EXPECT_FALSE(file_exists(work()));
        EXPECT_EQ(cbinit(5, 512), 1) << "the library was left started";
        cbexit();
      }
    }
  }
}

}  // namespace
