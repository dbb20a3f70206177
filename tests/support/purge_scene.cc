// The scene of an in-process purge test.
#include "tests/support/purge_scene.h"

#include <unistd.h>

#include "platform/platform.h"
#include "platform/replace.h"

void PurgeScene::SetUp() {
  // Saved before the chdir so that TearDown can return; the fixed clock keeps the date the same on
  // every run.
  ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const plat_time t{10, 0, 0, 0};
  const plat_date d{1994, 3, 15, 2};
  plat_set_clock(&t, &d);
}

// Hooks and clock are process-wide, so any left set would carry over into the next test.
void PurgeScene::TearDown() {
  plat_set_hook(nullptr, nullptr);
  plat_set_file_hook(nullptr, nullptr);
  plat_set_clock(nullptr, nullptr);
  EXPECT_EQ(chdir(cwd_), 0);
}
