// Windows side of the console: the standard handles, and the command line in UTF-8.
//
// Standard output and error go through the C runtime in text mode, so that every line ends in
// CR LF as in every Windows console program; standard input is read as bytes (the tools' line
// reader drops a CR before a line's end itself).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_sys.h"

// <shellapi.h> needs <windows.h>, which win.h brings, before it.
// clang-format off
#include "platform/windows/win.h"
#include <shellapi.h>
// clang-format on

bool plat_out_is_terminal() {
  if (plat_seam_output_captured()) return false;
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

// Whether standard output is a console, asked once.
bool out_is_console() {
  static const bool console = [] {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }();
  return console;
}

}  // namespace

// A console is written through the wide-character call (plat_console_write), which shows UTF-8
// whole whatever its code page; a file or a pipe takes bytes, read in the console's code page.
bool plat_out_is_utf8() {
  if (plat_seam_output_captured()) return false;
  return out_is_console() || ::GetConsoleOutputCP() == CP_UTF8;
}

// Text with bytes above 0x7F reaches a console as characters, so that paths and subjects show
// right on a cp437 or cp850 console: UTF-8 is taken as UTF-8, anything else in the console's own
// code page, as the console would have shown those bytes.
bool plat_console_write(const char* text, size_t n) {
  if (!out_is_console() || n > 0x7FFFFFFF) return false;
  const int len = static_cast<int>(n);
  UINT cp = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int wide = ::MultiByteToWideChar(cp, flags, text, len, nullptr, 0);
  if (wide <= 0 && len > 0) {
    cp = ::GetConsoleOutputCP();
    flags = 0;
    wide = ::MultiByteToWideChar(cp, flags, text, len, nullptr, 0);
  }
  if (wide <= 0) return len == 0;
  std::wstring w(static_cast<size_t>(wide), L'\0');
  ::MultiByteToWideChar(cp, flags, text, len, w.data(), wide);
  std::fflush(stdout);
  DWORD put = 0;
  return ::WriteConsoleW(::GetStdHandle(STD_OUTPUT_HANDLE), w.data(), static_cast<DWORD>(wide),
                         &put, nullptr) != 0;
}

// Handles are not small numbers that the next open reuses, so no file can take a standard
// stream's place; but a program started without one would fail every write to it. A missing
// stream is opened on NUL, as a closed descriptor is opened on /dev/null elsewhere.
void plat_guard_std_streams() {
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  FILE* streams[3] = {stdin, stdout, stderr};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(which[i]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    if (std::freopen("NUL", i == 0 ? "rb" : "w", streams[i])) {
      HANDLE nul = ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, PLAT_WIN_SHARE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
      if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(which[i], nul);
    }
  }
}

void plat_main_args(int* argc, char*** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide || n < 1) return;  // keep what the C runtime made
  char** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  for (int i = 0; out && i < n; ++i) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    out[i] = len > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(len))) : nullptr;
    if (!out[i]) return;  // kept for the life of the process, like the C runtime's own
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, out[i], len, nullptr, nullptr);
  }
  ::LocalFree(wide);
  if (!out) return;
  *argc = n;
  *argv = out;
}

int32_t plat_read_in(void* buf, int32_t n) {
  if (n < 0) return -1;
  DWORD got = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(n), &got, nullptr))
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // a pipe whose writer is done
  return static_cast<int32_t>(got);
}

void plat_write_err(const char* text, size_t n) {
  std::fwrite(text, 1, n, stderr);
  std::fflush(stderr);
}
