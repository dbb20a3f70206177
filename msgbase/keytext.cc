// Keys as text.
#include "msgbase/keytext.h"

// Turns key bytes into printable text in one pass, reading each as unsigned so that 0xE9 indexes
// digits[14] and digits[9], giving \xE9, and never a negative place.
size_t key_text(const char* key, size_t len, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b == '\\') {
      out[n++] = '\\';
      out[n++] = '\\';
    } else if (b >= 0x20 && b <= 0x7e) {
      out[n++] = static_cast<char>(b);
    } else {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = digits[b >> 4];
      out[n++] = digits[b & 15];
    }
  }
  out[n] = 0;
  return n;
}
