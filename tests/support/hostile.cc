// The hostile user and the bases the tests of the built programs attack.
#include "tests/support/hostile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

bool hostile_no_leak_check() {
  const char* was = std::getenv("ASAN_OPTIONS");
  // The new setting goes last because a later option overrides an earlier one of the same name. It
  // changes this process's environment, so it reaches only programs started afterwards.
  std::string options = was ? std::string(was) + ":detect_leaks=0" : "detect_leaks=0";
  return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  // setpriv drops the ids and then executes the rest of the line, so the command keeps its own
  // arguments unchanged.
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

bool have_setpriv() {
  return access("/usr/bin/setpriv", X_OK) == 0;
}

std::string shown(const std::vector<std::string>& argv) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole. argv
  // must hold at least the program.
  std::string text = argv[0].substr(argv[0].rfind('/') + 1);
  for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  return text;
}

std::string sorted_lines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l;
  return text;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  // An EXPECT records the failure but does not return, so the caller then gets a zeroed struct.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

hostile_base hostile_make_base() {
  hostile_base b;
  msg_fields dead, live;
  dead.day = 100;  // long before any cutoff
  live.day = static_cast<uint16_t>(today_daynum());
  MsgBase records;
  std::vector<std::string> all, kept;
  for (int i = 0; i < 300; ++i) {
    // Every fourth pair lives: i = 0, 4, ... 296 makes 75 live pairs and 225 dead ones.
    const bool dies = i % 4 != 0;
    char key[16];
    std::snprintf(key, sizeof key, "%s/%04d", dies ? "dead" : "live", i);
    // Each record takes 72 bytes, a 2-byte length word and a 70-byte body, so pair 5 is
    // "dead/0005" with item 360.
    const int32_t item = records.add(dies ? dead : live);
    b.pairs.push_back({key, item});
    all.push_back(std::string(key) + "\t" + std::to_string(item) + "\n");
    if (dies) {
      ++b.dead;
    } else {
      kept.push_back(all.back());
    }
  }
  b.all = sorted_lines(all);
  b.kept = sorted_lines(kept);
  // These are added to all only after b.all was made, so b.all stays the dump before the load and
  // b.loaded the one after it.
  for (int i = 0; i < 3; ++i) {
    b.added.push_back("new/" + std::to_string(i) + "\t" + std::to_string(i * 7) + "\n");
    all.push_back(b.added.back());
  }
  b.loaded = sorted_lines(all);
  b.data = records.bytes();
  return b;
}

void hostile_write_base(const hostile_base& base, const std::string& dir) {
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  EXPECT_EQ(chmod(dir.c_str(), 0755), 0) << dir;  // whatever the umask
  write_file(dir + "/msgbase.dat", base.data);
  tb_options opt;
  opt.fill_percent = 60;
  std::string error;
  EXPECT_GE(tb_build(dir + "/msgbase.idx", base.pairs, opt, &error), 0) << error;
  // The modes are set outright so that the umask has no say: other users can read both files but
  // not write them.
  EXPECT_EQ(chmod((dir + "/msgbase.dat").c_str(), 0644), 0);
  EXPECT_EQ(chmod((dir + "/msgbase.idx").c_str(), 0644), 0);
}

std::string hostile_dump(const std::string& idxtool, const std::string& path) {
  spawn_result r = run_spawned({idxtool, "dump", path}, spawn_options{});
  // The note takes the place of any partial output, so a comparison with a wanted dump fails and
  // shows the status.
  return r.status == 0 ? r.out : "(dump failed, status " + std::to_string(r.status) + ")";
}

std::string hostile_differs(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Backs up from the first difference to the start of its line, so the message shows the key too.
  // For "a\t1\nb\t2\n" against "a\t1\nb\t3\n" the difference is at 6 and the text shown starts at
  // 4.
  at = got.rfind('\n', at) == std::string::npos ? 0 : got.rfind('\n', at) + 1;
  return std::to_string(std::count(got.begin(), got.end(), '\n')) + " lines, " +
         std::to_string(std::count(want.begin(), want.end(), '\n')) + " wanted; from \"" +
         got.substr(at, 40) + "\" where \"" + want.substr(at, 40) + "\" was wanted";
}
