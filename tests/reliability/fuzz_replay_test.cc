// The kept inputs of the fuzz targets, fuzz/regressions/TARGET-WHAT (the seeds make_corpus
// --kept writes and every input a target ever failed on), run again through the same target code,
// built here without the fuzzing engine. A target aborts on a broken invariant of its own; the
// sanitizer build sees every bad access and leak.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

#define LLVMFuzzerTestOneInput fuzz_index_one
#include "fuzz/fuzz_index.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_purge_one
#define LLVMFuzzerInitialize fuzz_purge_init
#include "fuzz/fuzz_purge.cc"
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
#define LLVMFuzzerTestOneInput fuzz_apply_one
#define LLVMFuzzerInitialize fuzz_apply_init
#include "fuzz/fuzz_apply.cc"
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

// The targets replayed below; every fuzz/fuzz_*.cc must be one of them.
const std::vector<std::string> kReplayed = {"fuzz_index", "fuzz_purge", "fuzz_apply"};

std::vector<std::string> inputs(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(kFuzzDir / "regressions"))
    if (e.path().filename().string().rfind(target + "-", 0) == 0) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs every kept input of the target; a target without inputs fails the test.
void replay(const std::string& target, int (*one)(const uint8_t*, size_t)) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::vector<std::string> paths = inputs(target);
  ASSERT_FALSE(paths.empty()) << "no input for " << target << " in fuzz/regressions/";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string bytes = read_file(path);
    fuzz_input = path.c_str();  // named when the target aborts
    EXPECT_EQ(one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    fuzz_input = nullptr;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(FuzzReplay, Index) {
  replay("fuzz_index", fuzz_index_one);
}

TEST(FuzzReplay, Purge) {
  fuzz_purge_init(nullptr, nullptr);
  replay("fuzz_purge", fuzz_purge_one);
  plat_set_clock(nullptr, nullptr);
  plat_set_output(nullptr, nullptr);
}

TEST(FuzzReplay, Apply) {
  fuzz_apply_init(nullptr, nullptr);
  replay("fuzz_apply", fuzz_apply_one);
  plat_set_output(nullptr, nullptr);
}

// A target added to fuzz/ is replayed here, and every kept input belongs to a target.
TEST(FuzzReplay, EveryTargetIsReplayed) {
  std::vector<std::string> targets;
  for (const auto& e : std::filesystem::directory_iterator(kFuzzDir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("fuzz_", 0) == 0 && e.path().extension() == ".cc")
      targets.push_back(e.path().stem().string());
  }
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> replayed = kReplayed;
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(targets, replayed);
  for (const auto& e : std::filesystem::directory_iterator(kFuzzDir / "regressions")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(std::any_of(kReplayed.begin(), kReplayed.end(), [&](const std::string& t) {
      return name.rfind(t + "-", 0) == 0;
    })) << name;
  }
}

}  // namespace
