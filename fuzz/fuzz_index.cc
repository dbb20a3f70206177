// Any bytes as msgbase.idx: open, walk every pair, verify, delete the walked pairs, insert some
// new ones, verify again and close. A damaged file must give library errors, never a crash, a
// hang, a leak or a read out of bounds; the library must stop cleanly afterwards.
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "index/cbtree.h"

namespace {

struct walked {
  std::string key;
  int32_t item;
};

void ignore_problem(void*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_workdir();
  fuzz_write("msgbase.idx", data, size);
  fuzz_require(cbinit(8, 2048) == 1, "cbinit refused: the previous run left the library started");
  cb_handle* h = cbopen("msgbase.idx", nullptr);
  if (!h) {
    fuzz_require(cbexit() == 1 || cb_error == 3, "cbexit failed after a refused open");
    return 0;
  }
  // Every pair takes at least 8 bytes of a block, so a longer walk is a cycle in the file.
  const size_t most = size / 8 + 1;
  std::vector<walked> pairs;
  std::vector<char> key(4096);
  int32_t item = 0;
  while (pairs.size() < most && cbnext(h, &item) == 1) {
    int16_t len = 0;
    if (cbkey(h, key.data(), static_cast<int16_t>(key.size())) == 1 && cbkeylen(h, &len) == 1 &&
        len >= 0 && static_cast<size_t>(len) <= key.size())
      pairs.push_back({std::string(key.data(), static_cast<size_t>(len)), item});
  }
  cbcheck(h, ignore_problem, nullptr);
  for (const walked& p : pairs)
    cbdelete(h, p.key.data(), static_cast<int16_t>(p.key.size()), p.item);
  // New pairs whose lengths and items come from the input's bytes.
  for (size_t i = 0; i < 24 && i < size; ++i) {
    const size_t len = data[size - 1 - i] % 120;
    std::string k(len, static_cast<char>('a' + i % 26));
    if (len > 0) k[len / 2] = static_cast<char>(data[i]);
    cbinsert(h, k.data(), static_cast<int16_t>(k.size()), static_cast<int32_t>(data[i]) * 7,
             static_cast<int16_t>(i % 2));
  }
  for (int i = 0; i < 3 && cbnext(h, &item) == 1; ++i) {
  }
  cbcheck(h, ignore_problem, nullptr);
  cbclose(h);
  fuzz_require(cbexit() == 1, "cbexit failed after cbclose");
  return 0;
}
