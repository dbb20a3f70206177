// Windows text: paths between UTF-8 and UTF-16, and the system's wording of its errors.
#include <cstdio>
#include <cstring>

#include "platform/windows/win.h"

std::wstring plat_win_wide(const char* path) {
  int len = static_cast<int>(std::strlen(path));
  if (len == 0) return std::wstring();
  UINT page = CP_UTF8;
  // The strict flag turns bytes that are not UTF-8 into a count of 0 instead of substitute
  // characters, and that 0 is what moves the conversion to the ANSI page.
  int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, path, len, nullptr, 0);
  if (n <= 0) {
    page = CP_ACP;
    n = ::MultiByteToWideChar(page, 0, path, len, nullptr, 0);
  }
  if (n <= 0) return std::wstring();
  // len leaves out the terminator, so n does too; the string keeps its own.
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(page, page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, path, len, wide.data(),
                        n);
  return wide;
}

bool plat_win_utf8(const wchar_t* text, char* out, size_t room) {
  if (room == 0) return false;
  out[0] = 0;
  // The -1 has the terminating zero converted as well, so it needs room too: three ASCII letters
  // take four bytes.
  int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(room), nullptr, nullptr);
  // A text that does not fit may leave part of itself in out, so out is emptied again.
  if (n <= 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

const char* plat_win_error_text(DWORD err) {
  // One buffer serves every call: the next call overwrites the text returned before.
  static char text[512];
  wchar_t wide[256];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             err, 0, wide, sizeof wide / sizeof wide[0], nullptr);
  if (n == 0 || !plat_win_utf8(wide, text, sizeof text)) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(err));
    return text;
  }
  // Trims from the end only: "Access is denied." and its line end become "Access is denied".
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == ' ' ||
                     text[len - 1] == '.'))
    --len;
  text[len] = 0;
  return text;
}
