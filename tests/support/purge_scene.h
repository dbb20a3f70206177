// The scene of an in-process purge test: a fresh directory made the working directory, and the
// seam's clock fixed at 15 March 1994, 10:00 (with the age 30 the cutoff is 13 February 1994).
// Both are restored after the test, with the seam's hooks.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

class PurgeScene : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;

 private:
  char cwd_[4096] = "";
};
