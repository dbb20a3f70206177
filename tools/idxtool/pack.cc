// pack: rebuilds an index densely and puts it in place of the old one.
//
// Every pair is read in order and laid down by the tree builder into a new file beside the old
// (nodes filled to the last byte, no free blocks). The new file is checked, put on the disk,
// given the old file's mode and renamed over the old one, then the directory is put on the disk:
// until the rename the old file is whole, after it the new one is, so a crash leaves one of them.
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

// Claims a fresh name beside path by making an empty file there; "" when none can be made.
std::string idx_claim_temp(const std::string& path) {
  for (int k = 0; k < 100; ++k) {
    std::string name = path + ".pack" + (k ? std::to_string(k) : "");
    const int16_t fd = plat_create(name.c_str(), 1);
    if (fd >= 0) {
      plat_close(fd);
      return name;
    }
  }
  return "";
}

// The new file must be sound and hold every pair before it may replace the old one.
bool idx_verify(const std::string& path, int32_t pairs) {
  idx_file f;
  if (!idx_open(path, &f)) return false;
  int32_t problems = cbcheck(
      f.handle, [](void*, const char*) {}, nullptr);
  cb_stats s;
  const bool counted = cbstats(f.handle, &s) == 1 && s.pairs == pairs;
  const bool closed = idx_close(path, &f);
  if (problems != 0 || !counted) idx_complain("the rebuilt index " + path + " is not sound");
  return problems == 0 && counted && closed;
}

}  // namespace

int idx_pack(const std::string& path) {
  plat_fileinfo before;
  if (plat_stat(path.c_str(), &before) != 1 || !before.exists) {
    idx_complain("cannot open " + path);
    return IDX_USAGE;
  }
  idx_file f;
  if (!idx_open(path, &f)) return IDX_USAGE;
  const int16_t blksize = f.blksize;
  std::vector<tb_pair> pairs;
  const int walked = idx_walk(&f, [&pairs](std::string_view key, int32_t item) {
    pairs.push_back(tb_pair{std::string(key), item});
  });
  if (!idx_close(path, &f) || walked != 1) return IDX_FAILED;
  const auto count = static_cast<int32_t>(pairs.size());

  const std::string temp = idx_claim_temp(path);
  if (temp.empty()) {
    idx_complain("cannot make a new file beside " + path);
    return IDX_FAILED;
  }
  tb_options opt;
  opt.blksize = blksize;
  opt.fill_percent = 100;
  std::string error;
  bool ok = tb_build(temp, std::move(pairs), opt, &error) >= 0;
  if (!ok) idx_complain("cannot rebuild " + path + ": " + error);
  ok = ok && idx_verify(temp, count);
  if (ok && (plat_sync_path(temp.c_str()) != 1 || plat_chmod(temp.c_str(), before.mode) != 1)) {
    idx_complain("cannot write " + temp);
    ok = false;
  }
  if (ok && plat_rename(temp.c_str(), path.c_str()) != 1) {
    idx_complain("cannot rename " + temp + " to " + path);
    ok = false;
  }
  if (!ok) {
    plat_unlink(temp.c_str());
    idx_complain(path + " is unchanged");
    return IDX_FAILED;
  }
  if (plat_sync_dir(idx_dirname(path).c_str()) != 1) {
    idx_complain("cannot put the directory of " + path + " on the disk");
    return IDX_FAILED;
  }
  plat_fileinfo after;
  plat_stat(path.c_str(), &after);
  idx_out(path + ": " + std::to_string(count) + " pairs, " + std::to_string(before.size) +
          " bytes before, " + std::to_string(after.size) + " after\n");
  plat_flush_out();
  return IDX_OK;
}
