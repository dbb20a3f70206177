// The default key order: byte by byte as unsigned values with the ASCII capitals folded to
// small letters, a key before every longer key that begins with it.
#include <cstring>

#include "index/cb_internal.h"

namespace {

// The folded value of every byte.
struct fold_table {
  uint8_t to[256];
  constexpr fold_table() : to() {
    for (int b = 0; b < 256; ++b) to[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
};
constexpr fold_table cb_fold{};

}  // namespace

int16_t cb_compare(const char* a, int16_t lena, const char* b, int16_t lenb) {
  if (lena == 0) return lenb == 0 ? 0 : -1;
  if (lenb == 0) return 1;
  const int32_t n = lena < lenb ? lena : lenb;
  const auto* pa = reinterpret_cast<const uint8_t*>(a);
  const auto* pb = reinterpret_cast<const uint8_t*>(b);
  int32_t i = 0;
  // Bytes that are equal as they stand are equal folded: skip them eight at a time.
  while (i + 8 <= n && std::memcmp(pa + i, pb + i, 8) == 0) i += 8;
  for (; i < n; ++i) {
    const uint8_t fa = cb_fold.to[pa[i]];
    const uint8_t fb = cb_fold.to[pb[i]];
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  if (lena == lenb) return 0;
  return lena < lenb ? -1 : 1;
}
