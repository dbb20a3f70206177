// The kept inputs of the fuzz targets, fuzz/regressions/TARGET-WHAT (the seeds make_corpus
// --kept writes and every input a target ever failed on), run again through the same target code,
// built here without the fuzzing engine. Each target gives its verdict on each input (the index
// target's model of the pairs, the purge target's judge of the records), which must find nothing
// broken; the sanitizer build sees every bad access and leak.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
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

// Runs every kept input of the target through judge, which returns the target's verdict on it
// ("" when every promise held); a target without inputs fails the test.
template <typename Judge>
void replay(const std::string& target, Judge judge) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::vector<std::string> paths = inputs(target);
  ASSERT_FALSE(paths.empty()) << "no input for " << target << " in fuzz/regressions/";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string bytes = read_file(path);
    fuzz_input = path.c_str();  // named when the target aborts
    EXPECT_EQ(judge(std::filesystem::path(path).filename().string().substr(target.size() + 1),
                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              "");
    fuzz_input = nullptr;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// The model judges each seed built sound, and no damaged input; on those it saw pairs deleted and
// inserted.
TEST(FuzzReplay, Index) {
  const std::set<std::string> sound = {"deep-tree",    "empty-tree",           "folded-duplicates",
                                       "longest-keys", "free-blocks-shuffled", "one-leaf"};
  std::set<std::string> judged;
  int32_t deleted = 0, inserted = 0;
  replay("fuzz_index", [&](const std::string& what, const uint8_t* data, size_t size) {
    const fuzz_index_verdict v = fuzz_index_check(data, size);
    if (v.sound) {
      judged.insert(what);
      deleted += v.deleted;
      inserted += v.inserted;
    }
    return v.broken;
  });
  EXPECT_EQ(judged, sound);
  EXPECT_GT(deleted, 0);
  EXPECT_GT(inserted, 0);
}

// Every input judged, the judge removing threads in some and keeping them in others.
TEST(FuzzReplay, Purge) {
  fuzz_purge_init(nullptr, nullptr);
  int32_t dead = 0, alive = 0;
  replay("fuzz_purge", [&](const std::string&, const uint8_t* data, size_t size) {
    const fuzz_purge_verdict v = fuzz_purge_check(data, size);
    dead += v.dead;
    alive += v.alive;
    return v.broken;
  });
  EXPECT_GT(dead, 0);
  EXPECT_GT(alive, 0);
  plat_set_clock(nullptr, nullptr);
  plat_set_output(nullptr, nullptr);
}

// Every input applied, ending done or failed with a sound index.
TEST(FuzzReplay, Apply) {
  fuzz_apply_init(nullptr, nullptr);
  replay("fuzz_apply", [](const std::string&, const uint8_t* data, size_t size) {
    return fuzz_apply_check(data, size);
  });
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
