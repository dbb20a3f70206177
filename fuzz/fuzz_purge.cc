// A sound index and any bytes as msgbase.dat: the whole purge run, in-process. Each run starts
// from the same index, laid down once by the tree builder; the clock is fixed.
#include <string>
#include <vector>

#include "driver/purge.h"
#include "fuzz/fuzz_common.h"
#include "tools/lib/treebuild.h"

namespace {

std::string g_index;  // the bytes of the sound index every run starts from

std::string slurp(const char* name) {
  std::string out;
  FILE* f = std::fopen(name, "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

// Items of the index: the offsets of the seed records (make_corpus writes records of 72
// bytes) and a spread of other offsets, a few beyond any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workdir();
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 64; ++i) pairs.push_back({"thread" + std::to_string(1000 + i), i * 72});
  for (int32_t i = 0; i < 96; ++i) pairs.push_back({"odd" + std::to_string(i), i * 53 + 1});
  pairs.push_back({"far", 1 << 20});
  pairs.push_back({"negative", -1});
  tb_options opt;
  opt.max_entries = 6;  // a tree of several levels, so that deletions join and lower it
  std::string error;
  fuzz_require(tb_build("seed.idx", pairs, opt, &error) >= 0, "tree builder failed");
  g_index = slurp("seed.idx");
  fuzz_require(!g_index.empty(), "seed index unreadable");
  const plat_time t{12, 0, 0, 0};
  const plat_date d{1994, 3, 15, 2};
  plat_set_clock(&t, &d);
  plat_set_output(fuzz_discard_output, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_workdir();
  fuzz_write("msgbase.idx", reinterpret_cast<const uint8_t*>(g_index.data()), g_index.size());
  fuzz_write("msgbase.dat", data, size);
  char arg0[] = "tollack", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  const int status = purge_main(2, argv);
  fuzz_require(status == 0, "purge run of a sound index did not complete");
  return 0;
}
