// Every input the fuzz targets ever failed on, kept in fuzz/regressions/ as TARGET-NAME, run
// again through the same target code (built here without the fuzzing engine).
#include <gtest/gtest.h>
#include <unistd.h>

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

std::vector<std::string> inputs(const std::string& target) {
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" /
      "regressions";
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(target + "-", 0) == 0) out.push_back(e.path().string());
  return out;
}

void replay(const std::string& target, int (*one)(const uint8_t*, size_t)) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string& path : inputs(target)) {
    SCOPED_TRACE(path);
    const std::string bytes = read_file(path);
    EXPECT_EQ(one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(FuzzReplay, Index) { replay("fuzz_index", fuzz_index_one); }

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

// The replay must reach the inputs: a finding kept in the folder is never silently skipped.
TEST(FuzzReplay, FindsTheKeptInputs) { EXPECT_FALSE(inputs("fuzz_index").empty()); }

}  // namespace
