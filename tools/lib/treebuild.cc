// The tree builder for tests and tools: tb_pair lists and messages over the library's cbbuild and
// cbcreate, which lay down every byte (index/cbbuild.cc). Here the pairs are handed over, the
// image is collected or written to a path, and a refusal becomes a line of text.
#include "tools/lib/treebuild.h"

#include <fstream>

#include "index/cbtree.h"

namespace {

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

int fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return -1;
}

int16_t append_bytes(void* ctx, const uint8_t* bytes, int32_t n) {
  auto* file = static_cast<std::vector<uint8_t>*>(ctx);
  file->insert(file->end(), bytes, bytes + n);
  return 1;
}

}  // namespace

int tb_image(std::vector<tb_pair> pairs, const tb_options& opt, std::vector<uint8_t>* image,
             std::string* error) {
  if (pairs.size() > static_cast<size_t>(INT32_MAX)) return fail(error, "too many pairs");
  std::vector<cb_pair> list(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string& key = pairs[i].key;
    // A key too long for 16 bits is still refused as too long.
    const auto len = static_cast<int16_t>(key.size() > INT16_MAX ? INT16_MAX : key.size());
    list[i] = cb_pair{key.data(), len, pairs[i].item};
  }
  const cb_build_options o{opt.blksize, opt.fill_percent, opt.max_entries, opt.free_blocks,
                           opt.shuffle_seed};
  std::vector<uint8_t> file;
  cb_build_fault fault{};
  const int16_t depth =
      cbbuild(list.data(), static_cast<int32_t>(list.size()), &o, append_bytes, &file, &fault);
  if (depth < 0) {
    std::string text = fault.text ? fault.text : "cannot build the index";
    if (fault.twin >= 0) {
      const tb_pair& p = pairs[static_cast<size_t>(fault.pair)];
      text += " (key '" + p.key + "', item " + std::to_string(p.item) + ")";
    }
    return fail(error, text);
  }
  *image = std::move(file);
  return depth;
}

int tb_build(const std::string& path, std::vector<tb_pair> pairs, const tb_options& opt,
             std::string* error) {
  std::vector<uint8_t> file;
  int depth = tb_image(std::move(pairs), opt, &file, error);
  if (depth < 0 || !write_bytes(path, file, error)) return -1;
  return depth;
}

int tb_empty_image(int16_t blksize, std::vector<uint8_t>* image, std::string* error) {
  tb_options opt;
  opt.blksize = blksize;
  return tb_image({}, opt, image, error);
}

int tb_empty(const std::string& path, int16_t blksize, std::string* error) {
  std::vector<uint8_t> file;
  if (tb_empty_image(blksize, &file, error) < 0 || !write_bytes(path, file, error)) return -1;
  return 0;
}
