// idxtool load, delete and apply: a damaged index is refused and left byte for byte as it was,
// a sound one is changed into a sound one, a changed copy that fails its check never replaces
// the index, and standard input is read whole before the lock is taken, so a pipeline that dumps
// the same index works. The pipelines run the built program; the tables run the commands' code
// in a child of the test (many runs, each quick).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

using Result = idxtool_result;

Result idxtool(const TempDir& dir, const std::vector<std::string>& args,
               const std::string& input = "") {
  return run_idxtool(IDXTOOL_BINARY, dir, args, input);
}

// Lines folded to small letters and sorted: dump lines compared as the index compares keys.
std::vector<std::string> folded(std::vector<std::string> lines) {
  for (std::string& l : lines) {
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Counts the reads of files; from the one numbered fail_at on (when not 0), every read fails,
// and at that one a byte is appended to grow when it names a file.
struct FailingReads {
  int64_t reads = 0, fail_at = 0;
  std::string grow;
  static plat_verdict hook(plat_op op, void* ctx) {
    auto* me = static_cast<FailingReads*>(ctx);
    if (op != PLAT_READ) return PLAT_PROCEED;
    if (++me->reads < me->fail_at || me->fail_at == 0) return PLAT_PROCEED;
    if (me->reads == me->fail_at && !me->grow.empty()) {
      const int fd = open(me->grow.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || write(fd, "x", 1) != 1) _exit(98);
      close(fd);
    }
    return PLAT_FAIL;
  }
};

// Runs the command (check, dump, load, delete or apply) on f in a child of this process, as the
// program runs it, with the reads failing as told: its exit status, standard output and
// standard error. A child, so that each run starts afresh as the program does, whatever a failed
// run leaves behind. With count, the output is the number of reads instead.
Result here(const TempDir& dir, const std::string& command, const std::string& f,
            const std::string& input = "", FailingReads reads = {}, bool count = false) {
  write_file(dir.file(".stdin"), input);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(dir.file(".stdin").c_str(), O_RDONLY);
    const int out = open(dir.file(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(97);
    plat_set_hook(FailingReads::hook, &reads);
    int status = 96;
    if (command == "check") status = idx_check(f);
    if (command == "dump") status = idx_dump(f);
    if (command == "load") status = idx_changes(f, IDX_LOAD, false);
    if (command == "delete") status = idx_changes(f, IDX_DELETE, false);
    if (command == "apply") status = idx_changes(f, IDX_APPLY, false);
    plat_set_hook(nullptr, nullptr);
    if (!idx_output_ok()) status = IDX_FAILED;
    const std::string n = std::to_string(reads.reads);
    if (count && write(1, n.data(), n.size()) != static_cast<ssize_t>(n.size())) _exit(95);
    _exit(status);
  }
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(dir.file(".stdout")),
          read_file(dir.file(".stderr"))};
}

// One changing command, its input, and what it asks for: pairs put in, pairs taken out.
struct Command {
  std::string name;
  std::string input;
  std::vector<std::string> added, removed;  // KEY<TAB>ITEM
};

// Runs c on f, whose sound contents were before, and expects the outcome the lines ask for:
// status 0 when every removed pair was there, the pairs changed exactly, the result sound.
void expect_changed(const TempDir& dir, const std::string& f, const Command& c,
                    const std::vector<std::string>& before, const std::string& what) {
  const Result r = here(dir, c.name, f, c.input);
  std::vector<std::string> want = folded(before);
  bool all_there = true;
  for (const std::string& gone : folded(c.removed)) {
    const auto at = std::find(want.begin(), want.end(), gone);
    if (at == want.end()) {
      all_there = false;
    } else {
      want.erase(at);
    }
  }
  for (const std::string& l : c.added) want.push_back(l);
  EXPECT_EQ(r.status, all_there ? 0 : 1) << what << r.err;
  const Result check = here(dir, "check", f);
  EXPECT_EQ(check.status, 0) << what << check.out << check.err;
  EXPECT_EQ(folded(lines_of(here(dir, "dump", f).out)), folded(want)) << what;
}

// Every byte of a small index (a root over four leaves) with one bit flipped, under each changing
// command. Whenever check finds the index damaged the command refuses it with check's count and
// leaves every byte as it was; whenever check cannot open it, neither can the command; whenever
// check finds it sound the command (one of the three in turn) makes its changes and the result is
// sound.
TEST(IdxtoolChanges, DamagedIndexIsRefusedUnchangedAndASoundOneChangedSoundly) {
  TempDir dir;
  const std::string f = dir.file("a.idx");
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 12; ++i) {
    pairs.push_back(
        {std::string("k") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10), i});
  }
  tb_options opt;
  opt.blksize = 64;
  opt.max_entries = 3;
  std::string error;
  ASSERT_EQ(tb_build(f, pairs, opt, &error), 2) << error;
  const std::string pristine = read_file(f);
  ASSERT_EQ(here(dir, "check", f).status, 0);

  const std::vector<Command> commands = {
      {"load",
       "a1\t100\nk05x\t101\nz9\t102\nk10y\t103\n",
       {"a1\t100", "k05x\t101", "z9\t102", "k10y\t103"},
       {}},
      {"delete", "k03\t3\nk11\t11\nk00\t0\n", {}, {"k03\t3", "k11\t11", "k00\t0"}},
      {"apply",
       "+\ta1\t100\n-\tk07\t7\n+\tk07\t70\n-\tk02\t2\n",
       {"a1\t100", "k07\t70"},
       {"k07\t7", "k02\t2"}},
  };
  const std::vector<std::string> left = {".stderr", ".stdin", ".stdout", "a.idx"};
  int damaged = 0, sound = 0, unopenable = 0;
  for (size_t offset = 0; offset < pristine.size(); ++offset) {
    std::string bytes = pristine;
    bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << (offset % 8)));
    write_file(f, bytes);
    const std::string what =
        "bit " + std::to_string(offset % 8) + " of byte " + std::to_string(offset) + " flipped, ";
    const Result check = here(dir, "check", f);
    if (check.status == 0) {
      const Command& c = commands[static_cast<size_t>(sound++) % commands.size()];
      expect_changed(dir, f, c, lines_of(here(dir, "dump", f).out), what + c.name + ": ");
      unlink((f + ".prev").c_str());  // the file it replaced, kept beside it
      continue;
    }
    (check.status == 1 ? damaged : unopenable) += 1;
    // check ends with "FILE: N problems; ...": the command names the same N. A control record
    // that fails its parity is named as such by every command.
    const std::string parity = "idxtool: " + f +
                               " is damaged: its control record fails its parity (idxtool "
                               "recover " +
                               f + " rebuilds it); nothing done.\n";
    std::string count = check.err.substr(check.err.rfind(f + ": ") + f.size() + 2);
    count = count.substr(0, count.find(' '));
    for (const Command& c : commands) {
      const Result r = here(dir, c.name, f, c.input);
      if (check.err == parity) {
        EXPECT_EQ(r.status, 1) << what << c.name << ": " << r.err;
        EXPECT_EQ(r.err, parity) << what << c.name;
      } else if (check.status == 1) {
        EXPECT_EQ(r.status, 1) << what << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "idxtool: " + f + " is damaged: " + count +
                             (count == "1" ? " problem" : " problems") + " (idxtool check " + f +
                             "; idxtool recover " + f + " rebuilds it); nothing done.\n")
            << what << c.name;
      } else {
        EXPECT_EQ(r.status, check.status) << what << c.name << ": " << r.err;
      }
      EXPECT_TRUE(read_file(f) == bytes) << what << c.name << ": the file changed";
      EXPECT_EQ(dir_names(dir.path()), left) << what << c.name;
    }
  }
  // The table reaches all three outcomes, most of all the damaged one.
  EXPECT_GT(damaged, sound) << damaged << " damaged, " << sound << " sound";
  EXPECT_GT(sound, 0);
  EXPECT_GT(unopenable, 0);
}

// The manual's pipelines, run by a shell: the dump holds its shared lock while it writes, and
// the changing command asks for its exclusive one only after the dump's output has ended.
TEST(IdxtoolChanges, PipelineFromADumpOfTheSameIndexChangesIt) {
  struct Case {
    std::string filter;  // between the dump and the command
    std::vector<std::string> command;
    // What a line of the dump before stands for in the dump after.
    std::vector<std::string> (*becomes)(const std::string& line);
  };
  const Case cases[] = {
      {"grep '^old'",
       {"delete"},
       [](const std::string& l) {
         return l[0] == 'o' ? std::vector<std::string>{} : std::vector{l};
       }},
      {"grep '^old' | sed 's/^/-\t/'",
       {"apply"},
       [](const std::string& l) {
         return l[0] == 'o' ? std::vector<std::string>{} : std::vector{l};
       }},
      {"grep '^old' | sed 's/^old/copy/'",
       {"load", "--unique"},
       [](const std::string& l) {
         return l[0] == 'o' ? std::vector<std::string>{l, "copy" + l.substr(3)} : std::vector{l};
       }},
  };
  for (const Case& c : cases) {
    const std::string what = c.command[0] + ": ";
    TempDir dir;
    const std::string f = dir.file("a.idx");
    ASSERT_EQ(idxtool(dir, {"create", f}).status, 0);
    std::string input;
    for (int32_t i = 0; i < 20000; ++i) {
      input += (i % 3 == 0 ? "old" : "keep") + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(idxtool(dir, {"load", f}, input).status, 0);
    std::vector<std::string> want;
    for (const std::string& l : lines_of(idxtool(dir, {"dump", f}).out)) {
      for (std::string& n : c.becomes(l)) want.push_back(n);
    }

    const std::string tool = shell_word(IDXTOOL_BINARY);
    std::string command = tool;
    for (const std::string& a : c.command) command += " " + a;
    const std::string pipeline = "cd " + shell_word(dir.path()) + " && { " + tool + " dump " +
                                 shell_word(f) + " 2>dump.err; echo $? >dump.rc; } | " + c.filter +
                                 " | " + command + " " + shell_word(f) + " 2>change.err";
    const int r = std::system(("sh -c " + shell_word(pipeline)).c_str());
    EXPECT_TRUE(WIFEXITED(r) && WEXITSTATUS(r) == 0)
        << what << "status " << r << ", " << read_file(dir.file("change.err"));
    EXPECT_EQ(read_file(dir.file("dump.rc")), "0\n") << what << read_file(dir.file("dump.err"));
    EXPECT_EQ(read_file(dir.file("change.err")), "") << what;
    EXPECT_EQ(folded(lines_of(idxtool(dir, {"dump", f}).out)), folded(want)) << what;
    EXPECT_EQ(idxtool(dir, {"check", f}).status, 0) << what;
  }
}

// Every read from the k-th on fails, for every k of a run: the index is either what the clean
// run made of it or byte for byte as it was. Reads that fail only once the changed copy was
// written whole are caught by its check ("the changed index ..."), and when the index was
// changed meanwhile as well, that is what is reported (status 75).
TEST(IdxtoolChanges, ChangedCopyThatFailsItsCheckNeverReplacesTheIndex) {
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 120; ++i) pairs.push_back({"key" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = 128;
  struct Mode {
    const char* name;
    const char* input;
  };
  const Mode modes[] = {{"load", "new1\t1\nnew2\t2\n"},
                        {"delete", "key7\t7\nkey100\t100\n"},
                        {"apply", "+\tnew1\t1\n-\tkey7\t7\n"}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const std::string f = dir.file("a.idx");
    std::string error;
    ASSERT_GT(tb_build(f, pairs, opt, &error), 1) << error;
    const std::string before = read_file(f);
    const std::vector<std::string> left = {".stderr", ".stdin", ".stdout", "a.idx"};
    const std::vector<std::string> kept = {".stderr", ".stdin", ".stdout", "a.idx", "a.idx.prev"};
    Result r = here(dir, m.name, f, m.input, FailingReads(), true);
    ASSERT_EQ(r.status, 0) << r.err;
    const int64_t reads = std::stoll(r.out);
    const std::string after = read_file(f);
    ASSERT_NE(after, before);

    std::vector<int64_t> caught;
    for (int64_t k = 1; k <= reads; ++k) {
      write_file(f, before);
      unlink((f + ".prev").c_str());  // kept by a run that replaced the file
      FailingReads failing;
      failing.fail_at = k;
      r = here(dir, m.name, f, m.input, failing);
      if (r.status == 0) {
        EXPECT_TRUE(read_file(f) == after) << "reads failing from " << k;
      } else {
        EXPECT_TRUE(read_file(f) == before) << "reads failing from " << k << ": " << r.err;
      }
      EXPECT_EQ(dir_names(dir.path()), r.status == 0 ? kept : left) << "reads failing from " << k;
      if (r.err.rfind("idxtool: the changed index ", 0) == 0) {
        EXPECT_EQ(r.status, 1) << k;
        EXPECT_NE(r.err.find("; " + f + " is unchanged\n"), std::string::npos) << r.err;
        caught.push_back(k);
      }
    }
    ASSERT_FALSE(caught.empty()) << "no failed read was caught by the check of the changed copy";
    for (const int64_t k : caught) {
      write_file(f, before);
      unlink((f + ".prev").c_str());  // kept by a run that replaced the file
      FailingReads failing;
      failing.fail_at = k;
      failing.grow = f;
      r = here(dir, m.name, f, m.input, failing);
      EXPECT_EQ(r.status, 75) << k;
      EXPECT_EQ(r.err, "idxtool: " + f + " was changed meanwhile; it is left as it is\n") << k;
      EXPECT_TRUE(read_file(f) == before + "x") << k;
    }
  }
}

}  // namespace
