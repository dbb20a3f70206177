// Any bytes as the lines of `idxtool apply` on a small sound index: the command reads them
// from standard input, so each input is put behind file descriptor 0.
#include <fcntl.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workdir();
  plat_set_output(fuzz_discard_output, nullptr);
  return 0;
}

// The first promise the run broke: "" when apply ended done or failed and left a sound index.
std::string fuzz_apply_check(const uint8_t* data, size_t size) {
  fuzz_workdir();
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 40; ++i) pairs.push_back({"key" + std::to_string(i * 3), i});
  tb_options opt;
  opt.blksize = 256;
  opt.max_entries = 5;
  std::string error;
  fuzz_require(tb_build("apply.idx", pairs, opt, &error) >= 0, "tree builder failed");
  fuzz_write("lines.txt", data, size);
  const int fd = open("lines.txt", O_RDONLY);
  fuzz_require(fd >= 0 && dup2(fd, 0) == 0, "cannot put the lines on standard input");
  close(fd);
  const bool unique = size > 0 && (data[0] & 1);
  const int status = idx_changes("apply.idx", IDX_APPLY, unique);
  if (status != IDX_OK && status != IDX_FAILED)
    return "apply gave the status " + std::to_string(status);
  if (idx_check("apply.idx") != IDX_OK) return "apply left an unsound index";
  return "";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = fuzz_apply_check(data, size);
  fuzz_require(broken.empty(), broken.c_str());
  return 0;
}
