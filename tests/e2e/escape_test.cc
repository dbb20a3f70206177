// Subjects as the real program shows them: on a terminal of a UTF-8 locale, characters stay whole
// and only controls and broken bytes are escaped; in another locale the bytes of the control
// ranges are escaped one by one; a CP437 base is shown in UTF-8; in a pipe the report stays byte
// for byte unless asked.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

// A German subject with an ellipsis and the euro, then a screen-clearing escape, a C1 control as
// UTF-8 and a lone continuation byte.
const std::string kMixed =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x80\xA6 \xE2\x82\xAC \x1B[2J \xC2\x9B"
    "6n \x85!";

class Escapes : public ::testing::Test {
 protected:
  void SetUp() override {
    // C.UTF-8 is built into the C library of every system these tests run on; say so if not.
    const char* was = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = was ? was : "C";
    have_utf8_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    std::setlocale(LC_CTYPE, saved.c_str());
  }

  // A base of one dead thread with this subject.
  void make_base(const std::string& subject) {
    MsgBase base;
    msg_fields f;
    f.day = 1000;  // 1902: dead at any age the tests give
    f.subject = subject;
    const int32_t item = base.add(f);
    base.write(dir_.file("msgbase.dat"));
    std::string error;
    ASSERT_GE(tb_build(dir_.file("msgbase.idx"), {{"a1", item}}, tb_options{}, &error), 0) << error;
  }

  // tollack --dry-run 30 and the extra arguments on a pseudo-terminal, with LC_ALL set to locale
  // (LANG and LC_CTYPE cleared): everything the terminal received.
  std::string on_terminal(const char* locale, const std::vector<std::string>& extra = {}) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(98);
      unsetenv("LANG");
      unsetenv("LC_CTYPE");
      setenv("LC_ALL", locale, 1);
      std::vector<char*> argv = {const_cast<char*>("tollack"), const_cast<char*>("--dry-run")};
      for (const std::string& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(const_cast<char*>("30"));
      argv.push_back(nullptr);
      execv(TOLLACK_BINARY, argv.data());
      _exit(97);
    }
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    return seen;
  }

  // The same in a pipe.
  std::string in_pipe(const char* locale, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u",       "LANG",
                                     "-u",           "LC_CTYPE", std::string("LC_ALL=") + locale,
                                     TOLLACK_BINARY, "--dry-run"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("30");
    spawn_options opt;
    opt.dir = dir_.path();
    return run_spawned(argv, opt).out;
  }

  static std::string subject_of(const std::string& shown) { return "--- '" + shown + "' replies"; }

  TempDir dir_;
  bool have_utf8_ = false;
};

TEST_F(Escapes, Utf8TerminalKeepsCharactersWhole) {
  if (!have_utf8_) GTEST_SKIP() << "no C.UTF-8 locale here";
  make_base(kMixed);
  const std::string seen = on_terminal("C.UTF-8");
  EXPECT_NE(seen.find(subject_of("Gr\xC3\xBC\xC3\x9F"
                                 "e \xE2\x80\xA6 \xE2\x82\xAC \\x1B[2J \\xC2\\x9B6n \\x85!")),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find('\x1B'), std::string::npos);
}

TEST_F(Escapes, OtherLocalesEscapeTheControlRangesByteByByte) {
  make_base(kMixed);
  const std::string seen = on_terminal("C");
  EXPECT_NE(seen.find(subject_of("Gr\xC3\xBC\xC3\\x9F"
                                 "e \xE2\\x80\xA6 \xE2\\x82\xAC \\x1B[2J \xC2\\x9B"
                                 "6n \\x85!")),
            std::string::npos)
      << seen;
}

// What a pipe gets: the bytes as stored; with --escape, the locale's rule.
TEST_F(Escapes, PipesGetTheBytesUnlessEscapeIsAsked) {
  if (!have_utf8_) GTEST_SKIP() << "no C.UTF-8 locale here";
  make_base(kMixed);
  EXPECT_NE(in_pipe("C.UTF-8").find(subject_of(kMixed)), std::string::npos);
  EXPECT_NE(in_pipe("C.UTF-8", {"--escape"})
                .find(subject_of("Gr\xC3\xBC\xC3\x9F"
                                 "e \xE2\x80\xA6 \xE2\x82\xAC \\x1B[2J \\xC2\\x9B6n \\x85!")),
            std::string::npos);
}

// A board's CP437 subject (box drawing, a u with diaeresis, a peseta sign and an escape).
TEST_F(Escapes, Cp437SubjectsAreShownInUtf8) {
  if (!have_utf8_) GTEST_SKIP() << "no C.UTF-8 locale here";
  make_base(
      "\xC9\xCD\xBB \x81"
      "ber 5\x9E \x1B[2J");
  const std::string shown =
      "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xC3\xBC"
      "ber 5\xE2\x82\xA7 \\x1B[2J";
  const std::string seen = on_terminal("C.UTF-8", {"--charset", "cp437"});
  EXPECT_NE(seen.find(subject_of(shown)), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1B'), std::string::npos);
  // Named so, the charset converts in a pipe too.
  EXPECT_NE(in_pipe("C", {"--charset=CP437"}).find(subject_of(shown)), std::string::npos);
}

}  // namespace
