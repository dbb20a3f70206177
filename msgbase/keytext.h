// Keys as text, the same in every program's output: the bytes 0x20 to 0x7E stand for
// themselves, except the backslash, written "\\"; every other byte is written "\xHH" (two hex
// digits, upper case, as in every escape the programs write). The text can be read back
// (idxtool's lines, which take either case).
#pragma once

#include <cstddef>

// Room the text of a key of len bytes needs at most, its terminating zero included.
constexpr size_t key_text_room(size_t len) {
  return 4 * len + 1;
}

// Writes the key's text and a terminating zero into out (key_text_room(len) bytes); returns the
// text's length.
size_t key_text(const char* key, size_t len, char* out);
