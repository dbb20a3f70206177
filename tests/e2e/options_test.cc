// The purge's options for sysops: --summary counts, --quiet silence, --policy rules with their
// report and their errors, the --log line and its failures, and subjects escaped on a terminal
// (and with --escape) but byte for byte in a file or a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "driver/purge.h"
#include "index/cbformat.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/purge_scene.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// The clock of these runs is 15 March 1994, 10:00; with the age 30 the cutoff is 13 February.
constexpr uint16_t kOld = 34300, kYoung = 34400;
const std::string kCutoff = "Deleting unused since since 02/13/1994...\n";
const std::string kScanning = "Scanning local message bases for dead threads...\n\n";

struct Thread {
  std::string key;
  int16_t folder;
  uint16_t day;
  std::string subject = "s";
};

class PurgeOptions : public PurgeScene {
 protected:
  void make_base(const std::vector<Thread>& threads) {
    MsgBase base;
    std::vector<tb_pair> pairs;
    for (size_t i = 0; i < threads.size(); ++i) {
      msg_fields f;
      f.folder = threads[i].folder;
      f.number = static_cast<int16_t>(i + 1);
      f.day = threads[i].day;
      f.subject = threads[i].subject;
      pairs.push_back({threads[i].key, base.add(f)});
    }
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, tb_options{}, &error), 0) << error;
    index_ = read_file("msgbase.idx");
  }

  // One in-process run: exit status, standard output, standard error.
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(std::vector<std::string> args) {
    std::vector<char*> argv = {const_cast<char*>("tollack")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_file = side_.file("stderr");
    std::fflush(stderr);
    const int saved = dup(2);
    const int to = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(to, 2);
    close(to);
    Run r;
    {
      OutputCapture out;
      r.status = purge_main(static_cast<int>(argv.size() - 1), argv.data());
      r.out = out.text();
    }
    dup2(saved, 2);
    close(saved);
    r.err = read_file(err_file);
    return r;
  }

  // What a thread's two report lines and "Deleted!" look like here.
  static std::string deleted(int folder, int number, const std::string& subject,
                             const std::string& updated = "11/27/93") {
    return "Folder: " + std::to_string(folder) + ", Number: " + std::to_string(number) + " --- '" +
           subject + "' replies: 0\nLast Updated: " + updated + " 00:00\nDeleted!\n";
  }

  TempDir side_;
  std::string index_;
};

const std::vector<Thread> kThreads = {
    {"a1", 0, kOld}, {"a2", 0, kYoung}, {"a3", 0, kOld},  // folder 1: two old
    {"b1", 2, kOld}, {"b2", 2, kYoung},                   // folder 3: one old
};

// --folders tells what each folder holds and, with a rule, what would go: the same numbers as
// a dry run's summary; nothing changes.
TEST_F(PurgeOptions, FolderOverviewAgreesWithTheDryRunSummary) {
  std::vector<Thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.push_back({"k" + std::to_string(100 + i), static_cast<int16_t>(i % 4),
                       static_cast<uint16_t>(i % 3 == 0 ? kOld : kYoung - i % 5)});
  make_base(threads);
  write_file(side_.file("policy"), "1 max 3\n3 keep\n* days 30 min 2\n");
  // "Folder F: ... N would go" and "Folder F: E examined, D deleted", as numbers.
  const auto numbers = [](const std::string& out, const std::string& pattern) {
    std::vector<std::string> got;
    std::regex re(pattern);
    for (std::sregex_iterator m(out.begin(), out.end(), re), end; m != end; ++m)
      got.push_back((*m)[1].str() + " " + (*m)[2].str() + " " + (*m)[3].str());
    return got;
  };
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{"30"},
        std::vector<std::string>{"--policy", side_.file("policy")}}) {
    std::vector<std::string> view = {"--folders"}, dry = {"--dry-run", "--summary"};
    view.insert(view.end(), rule.begin(), rule.end());
    dry.insert(dry.end(), rule.begin(), rule.end());
    Run v = run(view), d = run(dry);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const auto shown =
        numbers(v.out, "Folder (\\d+): (\\d+) threads?, [^;]*; [^:]*: (\\d+) would go");
    EXPECT_EQ(shown.size(), 4u) << v.out;
    EXPECT_EQ(shown, numbers(d.out, "Folder (\\d+): (\\d+) examined, (\\d+) deleted")) << v.out;
    EXPECT_EQ(read_file("msgbase.idx"), index_);
  }
  // Without an age or rules, what each folder holds and no more.
  Run plain = run({"--folders"});
  EXPECT_NE(plain.out.find("Folder 1: 10 threads, last updated "), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("would go"), std::string::npos);
}

// --why names the rule before each Deleted!; without it the report stays as it was.
TEST_F(PurgeOptions, WhyNamesTheRuleBeforeEachDeletion) {
  make_base(kThreads);
  Run plain = run({"--dry-run", "30"});
  Run why = run({"--dry-run", "--why", "30"});
  std::string stripped = why.out;
  for (size_t at; (at = stripped.find("Rule: ")) != std::string::npos;)
    stripped.erase(at, stripped.find('\n', at) - at + 1);
  EXPECT_EQ(stripped, plain.out);
  EXPECT_NE(why.out.find("Last Updated: 11/27/93 00:00\nRule: older than "), std::string::npos)
      << why.out;
  write_file(side_.file("policy"), "1 max 1\n");
  why = run({"--dry-run", "--why", "--policy", side_.file("policy"), "30"});
  EXPECT_NE(why.out.find("Rule: folder 1, max 1\nDeleted!\n"), std::string::npos) << why.out;
}

// Every refused argument is named on standard error before the usage line; nothing is opened.
TEST_F(PurgeOptions, RefusedArgumentsAreNamed) {
  make_base(kThreads);
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--quite"}, "tollack: unknown option '--quite'"},
      {{"--policy"}, "tollack: --policy needs a file"},
      {{"--policy="}, "tollack: --policy needs a file"},
      {{"--log"}, "tollack: --log needs a file"},
      {{"--wait", "abc"}, "tollack: --wait needs a number of seconds, not 'abc'"},
      {{"--wait"}, "tollack: --wait needs a number of seconds, not ''"},
      {{"--max", "-5"}, "tollack: --max needs a number of threads, not '-5'"},
      {{"--max", "0"},
       "tollack: --max 0 would delete every thread of every folder; to empty a folder write days "
       "0 in a policy"},
      {{"--min=x"}, "tollack: --min needs a number of threads, not 'x'"},
      {{"--charset", "ebcdic"}, "tollack: --charset takes cp437, latin1 or utf-8, not 'ebcdic'"},
      {{"x30"}, "tollack: the age is a number of days, not 'x30'"},
      {{"-n"}, "tollack: the age is a number of days, not '-n'"},
      {{"--quiet", "--bogus", "30"}, "tollack: unknown option '--bogus'"},  // not kept quiet
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Run r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, c.said + "\n") << shown;
    EXPECT_EQ(r.out, kBanner + kUsage) << shown;
    EXPECT_EQ(read_file("msgbase.idx"), index_) << shown;
  }
  // Two or more ages mean the default one, as always, and it is said.
  Run r = run({"--dry-run", "7", "days"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tollack: 2 arguments given; using the default age of 90 days\n");
  EXPECT_EQ(run({"--dry-run", "30"}).err, "");
}

TEST_F(PurgeOptions, SummaryCountsEachFolderInFolderOrder) {
  make_base(kThreads);
  Run r = run({"--summary", "30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kCutoff + kScanning +
                       "Folder 1: 3 examined, 2 deleted\n"
                       "Folder 3: 2 examined, 1 deleted\n"
                       "Deleted 3 messages total...\n");
}

TEST_F(PurgeOptions, QuietPrintsNothingUnlessSomethingFails) {
  make_base(kThreads);
  Run r = run({"--quiet", "30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file("msgbase.idx"), index_);
  std::filesystem::remove("msgbase.dat");
  r = run({"--quiet", "30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot open msgbase.dat; the index is left unchanged.\n");
  r = run({"--quiet", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + kUsage);
}

TEST_F(PurgeOptions, PolicyRulesAreReportedAndApplied) {
  make_base({{"a1", 0, kOld},
             {"a2", 0, kOld},  // folder 1: keep
             {"b1", 1, kYoung},
             {"b2", 1, kYoung},
             {"b3", 1, kOld},    // folder 2: max 1
             {"c1", 2, kOld}});  // folder 3: '*' days 400
  write_file(side_.file("policy"), "# rules\n1 keep\n2 max 1   # the newest only\n\n* days 400\n");
  Run r = run({"--policy", side_.file("policy"), "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + kCutoff +
                       "Policy: folder 1: keep\n"
                       "Policy: folder 2: days 30 (default), max 1\n"
                       "Policy: every other folder: days 400\n" +
                       kScanning + deleted(2, 3, "s", "03/07/94") + deleted(2, 5, "s") +
                       "Deleted 2 messages total...\n");
  // b2 and b1 have the same day and time: the larger item is the newer, so b1 goes.
  EXPECT_EQ(r.err, "");
}

TEST_F(PurgeOptions, PolicyErrorsStopTheRunBeforeAnythingIsOpened) {
  make_base(kThreads);
  const struct {
    std::string text, err;
  } cases[] = {
      {"1 keep\n2 frobnicate 3\n", "policy line 2: unknown rule 'frobnicate'\n"},
      {"1 days 30\n1 keep\n", "policy line 2: folder 1 appears twice (line 1)\n"},
      {"x days 3\n", "policy line 1: malformed folder 'x' (a number from 1 to 32768, or *)\n"},
      {"* max\n", "policy line 1: missing number after max\n"},
  };
  for (const auto& c : cases) {
    write_file(side_.file("policy"), c.text);
    Run r = run({"--policy=" + side_.file("policy"), "30"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file("msgbase.idx"), index_);
    EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"msgbase.dat", "msgbase.idx"}));
  }
  Run r = run({"--policy", side_.file("missing"), "30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tollack: cannot open the policy " + side_.file("missing") +
                       " (No such file or directory); nothing done.\n");
  EXPECT_EQ(run({"--max", "x"}).status, 1);
  EXPECT_EQ(run({"--policy"}).status, 1);
}

TEST_F(PurgeOptions, CommandLineMaxAndMinApplyWhereNoLineSetsThem) {
  make_base({{"a1", 0, kYoung}, {"a2", 0, kYoung}, {"a3", 0, kYoung}, {"b1", 1, kOld}});
  write_file(side_.file("policy"), "2 min 1\n");
  Run r = run({"--summary", "--max", "2", "--policy", side_.file("policy"), "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Folder 1 keeps its two newest of three young threads; folder 2's only thread is its newest.
  EXPECT_NE(r.out.find("Folder 1: 3 examined, 1 deleted\nFolder 2: 1 examined, 0 deleted\n"),
            std::string::npos)
      << r.out;
}

TEST_F(PurgeOptions, LogGetsOneLinePerRunAndNeverThroughALink) {
  make_base(kThreads);
  const std::string log = side_.file("purge.log");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(run({"--dry-run", "--log", log, "30"}).status, 0);
  EXPECT_EQ(run({"--log", log, "--quiet", "30"}).status, 0);
  std::filesystem::remove("msgbase.dat");
  EXPECT_EQ(run({"--log", log, "30"}).status, 1);
  const std::string at = std::string("1994-03-15T10:00:00 ") + here;
  EXPECT_EQ(read_file(log), at + " examined 5 deleted 0 status 0 dry-run would-delete 3 age 30" +
                                " seconds 0\n" + at + " examined 5 deleted 3 status 0 age 30" +
                                " seconds 0\n" + at +
                                " examined 0 deleted 0 status 1 refused age 30 seconds 0\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link planted at the log's name by another user is refused before anything is opened.
  if (geteuid() != 0) return;  // only root can give a link away
  make_base(kThreads);
  write_file(side_.file("victim"), "not a log");
  const std::string planted = side_.file("planted.log");
  ASSERT_EQ(symlink(side_.file("victim").c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  Run r = run({"--log", planted, "30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the log"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(side_.file("victim")), "not a log");
  EXPECT_EQ(read_file("msgbase.idx"), index_);
}

// A log that cannot take the line (here: the process may not make a file that large) after a
// finished purge: the purge stands, and the status (3) and the message say so.
TEST_F(PurgeOptions, LogThatCannotBeWrittenFailsTheRunButKeepsThePurge) {
  make_base(kThreads);
  const std::string log = side_.file("full.log");
  write_file(log, std::string(64 * 1024, 'x'));
  const std::string cmd = "cd '" + dir_.path() + "' && trap '' XFSZ && ulimit -f 100 && '" +
                          TOLLACK_BINARY + "' --log '" + log + "' 400 > /dev/null 2> '" +
                          side_.file("err") + "'";
  const int st = std::system(("sh -c \"" + cmd + "\"").c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_NE(read_file(side_.file("err"))
                .find("msgbase.idx was purged, but the log line could not be written: File too "
                      "large\n"),
            std::string::npos)
      << read_file(side_.file("err"));
  EXPECT_NE(read_file("msgbase.idx"), index_);  // the purge went ahead
  EXPECT_EQ(read_file(log).size(), 64u * 1024);
}

const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J \x9b"
    "6n ok\x7f";
const std::string kEscaped = "\\x1B]0;owned\\x07\\x1B[2J \\x9B6n ok\\x7F";

TEST_F(PurgeOptions, SubjectsStandAsTheyAreInAPipeAndEscapedWithEscape) {
  make_base({{"a1", 0, kOld, kHostile}});
  Run r = run({"--dry-run", "30"});
  EXPECT_NE(r.out.find("--- '" + kHostile + "' replies"), std::string::npos);
  r = run({"--dry-run", "--escape", "30"});
  EXPECT_NE(r.out.find("--- '" + kEscaped + "' replies"), std::string::npos);
}

// The real program on a pseudo-terminal escapes without being asked.
TEST_F(PurgeOptions, SubjectsAreEscapedOnATerminal) {
  make_base({{"a1", 0, kOld, kHostile}});
  int master = -1;
  const pid_t pid2 = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid2, 0);
  if (pid2 == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(98);
    execl(TOLLACK_BINARY, "tollack", "--dry-run", "30", static_cast<char*>(nullptr));
    _exit(97);
  }
  std::string seen;
  char buf[4096];
  int st = 0;
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<size_t>(n));
  ASSERT_EQ(waitpid(pid2, &st, 0), pid2);
  close(master);
  EXPECT_NE(seen.find(kEscaped), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\x1b]0;"), std::string::npos);
}

// --check reads the index and every record it names, lists each problem, and changes nothing.
TEST_F(PurgeOptions, CheckListsItemsWithoutARecordAndChangesNothing) {
  MsgBase base;
  msg_fields f;
  f.day = kOld;
  const int32_t good = base.add(f);
  const int32_t too_long = base.add_raw(4071, std::string(4071, 'x'));
  const int32_t short_body = base.add_raw(200, "only a few bytes");  // the body runs past the end
  base.write(dir_.file("msgbase.dat"));
  const int32_t end = static_cast<int32_t>(base.bytes().size());
  std::vector<tb_pair> pairs = {{"good", good},
                                {"long", too_long},
                                {"past", end + 10},
                                {"neg\x01", -5},
                                {"short", short_body}};
  std::string error;
  ASSERT_GE(tb_build(dir_.file("msgbase.idx"), pairs, tb_options{}, &error), 0) << error;
  const std::string before = read_file("msgbase.idx");
  Run r = run({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Checking msgbase.idx and the records of msgbase.dat...\n" + "long\t" +
                       std::to_string(too_long) + ": no record at that offset\n" +
                       "neg\\x01\t-5: no record at that offset\n" + "past\t" +
                       std::to_string(end + 10) + ": no record at that offset\n" + "short\t" +
                       std::to_string(short_body) + ": no record at that offset\n" +
                       "4 problems: items that name no record of msgbase.dat; the index itself "
                       "is sound.\n");
  EXPECT_EQ(read_file("msgbase.idx"), before);
  EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"msgbase.dat", "msgbase.idx"}));

  // Without msgbase.dat the index is not called damaged.
  std::filesystem::remove("msgbase.dat");
  r = run({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1 problem: msgbase.dat cannot be read, so its records are not checked; "
                       "the index itself is sound.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("tollack: msgbase.dat in "), std::string::npos) << r.err;

  make_base(kThreads);
  r = run({"--check", "30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "Checking msgbase.idx and the records of msgbase.dat...\n" +
                       "msgbase.idx and the records it names are sound.\n");
  EXPECT_EQ(read_file("msgbase.idx"), index_);
}

// --check and idxtool check --data find the same on one base: the structure's problems, then the
// items that name no record, which are walked after the structure problems too.
TEST_F(PurgeOptions, CheckAgreesWithIdxtoolCheckData) {
  MsgBase base;
  msg_fields f;
  f.day = kOld;
  const int32_t a = base.add(f);
  const int32_t c = base.add(f);
  base.write(dir_.file("msgbase.dat"));
  const int32_t past = static_cast<int32_t>(base.bytes().size()) + 7;
  std::string error;
  ASSERT_GE(tb_build(dir_.file("msgbase.idx"), {{"ka", a}, {"kb", past}, {"kc", c}, {"kd", -5}},
                     tb_options{}, &error),
            0)
      << error;
  // The second key's text becomes "kz", out of order in its leaf; the leaves' chain stands.
  const std::string bytes = read_file("msgbase.idx");
  const auto* leaf = reinterpret_cast<const uint8_t*>(bytes.data()) + CB_STD_BLKSIZE;
  const int16_t keyoff = le_get16s(leaf + CB_HEADER_SIZE + CB_LEAF_ENTRY + CB_ENT_KEYOFF);
  patch(dir_.file("msgbase.idx"), static_cast<size_t>(CB_STD_BLKSIZE + keyoff + 1), "z");
  const std::string before = read_file("msgbase.idx");

  const Run r = run({"--check"});
  EXPECT_EQ(r.status, 1);
  const std::string idxtool =
      (std::filesystem::path(TOLLACK_BINARY).parent_path() / "idxtool").string();
  ASSERT_TRUE(std::filesystem::exists(idxtool)) << idxtool;
  const idxtool_result t = run_idxtool(
      idxtool, side_, {"check", dir_.file("msgbase.idx"), "--data", dir_.file("msgbase.dat")});
  EXPECT_EQ(t.status, 1);

  const std::vector<std::string> listed = lines_of(t.out);
  ASSERT_GE(listed.size(), 3u) << t.out;
  EXPECT_EQ(listed[listed.size() - 2],
            "kz\t" + std::to_string(past) + ": no record at that offset");
  EXPECT_EQ(listed.back(), "kd\t-5: no record at that offset");
  const std::string lines = t.out;
  EXPECT_EQ(r.out, kBanner + "Checking msgbase.idx and the records of msgbase.dat...\n" + lines +
                       std::to_string(listed.size()) +
                       " problems (idxtool recover msgbase.idx rebuilds the index from what it "
                       "can find).\n");
  const size_t structural = listed.size() - 2;
  const std::string idx = dir_.file("msgbase.idx");
  EXPECT_EQ(t.err, "idxtool: " + idx + ": " + std::to_string(structural) +
                       (structural == 1 ? " problem" : " problems") + "; idxtool recover " + idx +
                       " rebuilds what can be found\nidxtool: " + idx +
                       ": 2 items point at no record of " + dir_.file("msgbase.dat") + "\n");
  EXPECT_EQ(read_file("msgbase.idx"), before);
}

}  // namespace
