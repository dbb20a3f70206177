// pack: rebuilds an index densely and puts it in place of the old one.
//
// The file is locked and checked first: a damaged index is refused, since a walk of it could
// miss pairs. Every pair is read in order and laid down by the library's builder (cbbuild) into
// a working file beside the old one (nodes filled to the last byte, no free blocks), which is
// checked and replaces the old file as every changed index does: until the rename the old file
// is whole, after it the new one is, so a crash leaves one of them.
#include <vector>

#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

// Writes the whole image through the working file's handle; false after saying why.
bool idx_write_image(idx_file* f, const std::vector<uint8_t>& image) {
  const int16_t fd = plat_target_work_handle(&f->target);
  bool ok = fd >= 0;
  for (size_t at = 0; ok && at < image.size();) {
    const size_t left = image.size() - at;
    const auto n = static_cast<int32_t>(left < (1u << 20) ? left : (1u << 20));
    const int32_t put =
        plat_seek(fd, static_cast<int32_t>(at)) < 0 ? -1 : plat_write(fd, image.data() + at, n);
    ok = put > 0;
    if (ok) at += static_cast<size_t>(put);
  }
  if (fd >= 0 && plat_close(fd) != 1) ok = false;
  if (!ok) idx_complain(std::string("cannot write ") + f->target.work_path);
  return ok;
}

// The new file must be sound and hold every pair before it may replace the old one.
bool idx_verify(idx_file* f, int32_t pairs) {
  cb_handle* h = cbopenfd(f->target.work_name, plat_target_work_handle(&f->target), nullptr);
  bool ok = h != nullptr;
  if (ok) {
    cb_stats s;
    ok = cbcheck(
             h, [](void*, const char*) {}, nullptr) == 0 &&
         cbstats(h, &s) == 1 && s.pairs == pairs;
    if (cbclose(h) != 1) ok = false;
  }
  if (!ok) idx_complain(std::string("the rebuilt index ") + f->target.work_path + " is not sound");
  return ok;
}

}  // namespace

// Rebuilds into the working file the pairs read from the locked file; an exit status.
int idx_rebuild(const std::string& path, idx_file* f, std::vector<tb_pair> pairs,
                const std::string& what) {
  const auto count = static_cast<int32_t>(pairs.size());
  const int64_t before = f->target.stamp.size;
  if (plat_target_make_work(&f->target, IDX_SUFFIX, 0) != 1) {
    idx_complain("cannot make a new file beside " + path + " (" + plat_file_error() + ")");
    idx_finish(path, f, false);
    return IDX_FAILED;
  }
  tb_options opt;
  opt.blksize = f->blksize;
  opt.fill_percent = 100;
  std::string error;
  std::vector<uint8_t> image;
  bool ok = tb_image(std::move(pairs), opt, &image, &error) >= 0;
  if (!ok) idx_complain("cannot rebuild " + path + ": " + error);
  ok = ok && idx_write_image(f, image);
  ok = ok && cbinit(IDX_BUFFERS, f->blksize) == 1;
  if (ok) {
    ok = idx_verify(f, count);
    cbexit();
  }
  if (!ok) {
    idx_finish(path, f, false);
    idx_complain(path + " is unchanged");
    return IDX_FAILED;
  }
  const int status = idx_finish(path, f, true);
  if (status != IDX_OK) return status;
  idx_out(path + ": " + std::to_string(count) + " pairs" + what + ", " + std::to_string(before) +
          " bytes before, " + std::to_string(image.size()) + " after\n");
  return IDX_OK;
}

int idx_pack(const std::string& path) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_REBUILD); opened != IDX_OK) return opened;
  const int32_t problems = cbcheck(
      f.handle, [](void*, const char*) {}, nullptr);
  if (problems != 0) {
    idx_close(path, &f);
    idx_finish(path, &f, false);
    if (problems > 0) {
      idx_damaged(path, problems);
    } else {
      idx_complain("cannot check " + path + ": " + idx_failure());
    }
    return IDX_FAILED;
  }
  std::vector<tb_pair> pairs;
  const int walked = idx_walk(&f, [&pairs](std::string_view key, int32_t item) {
    pairs.push_back(tb_pair{std::string(key), item});
  });
  if (!idx_close(path, &f) || walked != 1) {
    idx_finish(path, &f, false);
    return IDX_FAILED;
  }
  return idx_rebuild(path, &f, std::move(pairs), "");
}
