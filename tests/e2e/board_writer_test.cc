// A board that writes the index beside a loop of purges: opened with CB_OPEN_LOCK, every pair it
// inserts is there at the end, however the purges' exchanges of names fell between its writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "index/cbtree.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

constexpr int kInserts = 150;

// The child's work: kInserts live pairs and as many dead ones, each through its own locked open,
// so that every purge finds something to delete and replaces the index.
[[noreturn]] void board(const std::string& dir, int32_t live, int32_t dead) {
  if (chdir(dir.c_str()) != 0 || cbinit(5, 512) != 1) _exit(2);
  for (int i = 0; i < kInserts; ++i) {
    for (const bool alive : {true, false}) {
      const std::string key = (alive ? "live/" : "dead/") + std::to_string(i);
      cb_handle* h = cbopen("msgbase.idx", nullptr, CB_OPEN_LOCK);
      if (!h) _exit(3);
      const int16_t put =
          cbinsert(h, key.data(), static_cast<int16_t>(key.size()), alive ? live : dead, 1);
      if (put != 1 || cbclose(h) != 1) _exit(4);
    }
    usleep(1000);
  }
  cbexit();
  _exit(0);
}

TEST(BoardWriter, LockingWriterBesidePurgesLosesNothing) {
  TempDir dir;
  MsgBase base;
  msg_fields old_thread, new_thread;
  old_thread.day = 100;
  new_thread.day = static_cast<uint16_t>(today_daynum());
  const int32_t dead = base.add(old_thread), live = base.add(new_thread);
  base.write(dir.file("msgbase.dat"));
  std::vector<tb_pair> start;
  for (int i = 0; i < 50; ++i) start.push_back({"old/" + std::to_string(i), dead});
  std::string error;
  ASSERT_GE(tb_build(dir.file("msgbase.idx"), start, {}, &error), 0) << error;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) board(dir.path(), live, dead);
  int purges = 0, replaced = 0, status = 0;
  spawn_options opt;
  opt.dir = dir.path();
  opt.timeout_seconds = 60;
  for (;;) {
    const bool done = waitpid(child, &status, WNOHANG) == child;
    spawn_result r = run_spawned({TOLLACK_BINARY, "--quiet", "--wait", "30", "30"}, opt);
    ASSERT_TRUE(r.status == 0 || r.status == 75) << r.status << ": " << r.out << r.err;
    ++purges;
    replaced += r.status == 0;
    if (done) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the board's writes failed";

  ASSERT_EQ(cbinit(5, 512), 1);
  cb_handle* h = cbopen(dir.file("msgbase.idx").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  std::set<std::string> keys;
  char key[512];
  int32_t item = 0;
  for (int16_t len = 0; cbnext(h, &item) == 1;) {
    ASSERT_EQ(cbkey(h, key, sizeof key), 1);
    ASSERT_EQ(cbkeylen(h, &len), 1);
    keys.insert(std::string(key, static_cast<size_t>(len)));
  }
  EXPECT_EQ(cbcheck(
                h, [](void*, const char*) {}, nullptr),
            0);
  cbclose(h);
  cbexit();
  for (int i = 0; i < kInserts; ++i)
    EXPECT_EQ(keys.count("live/" + std::to_string(i)), 1u) << "live/" << i << " was lost";
  for (const std::string& k : keys) EXPECT_EQ(k.rfind("live/", 0), 0u) << k << " survived";
  std::printf("%d purges beside the board, %d of them replaced the index\n", purges, replaced);
}

}  // namespace
