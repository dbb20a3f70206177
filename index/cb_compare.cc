// The default key order: byte by byte as unsigned values with the ASCII capitals folded to
// small letters, a key before every longer key that begins with it.
#include "index/cb_internal.h"

namespace {

uint8_t fold(char c) {
  uint8_t b = static_cast<uint8_t>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

}  // namespace

int16_t cb_compare(const char* a, int16_t lena, const char* b, int16_t lenb) {
  if (lena == 0) return lenb == 0 ? 0 : -1;
  if (lenb == 0) return 1;
  int16_t n = lena < lenb ? lena : lenb;
  for (int16_t i = 0; i < n; ++i) {
    uint8_t fa = fold(a[i]);
    uint8_t fb = fold(b[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  if (lena == lenb) return 0;
  return lena < lenb ? -1 : 1;
}
