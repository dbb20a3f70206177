// What the Windows implementation's files share. Internal to platform/windows/.
//
// The portable interface hands out small numbers for files (int16_t handles, and the int32_t
// descriptors of replace.h and append.h); here they are slots of one table of HANDLEs kept by
// files.cc. Paths cross the interface as UTF-8 and reach the system as UTF-16.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/seam.h"

// Room for a path as the system hands one back, in UTF-16 units.
constexpr DWORD PLAT_WIN_PATH_ROOM = 4096;

// Every file is opened sharing read, write and delete, so that a rename can replace it while
// another handle (another run, a board, a reader) has it open.
constexpr DWORD PLAT_WIN_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Puts a handle in the table; writable says whether plat_writable answers yes for it. The slot,
// or -1 (the handle is then closed) when it is invalid or the table is full.
int16_t plat_win_adopt(HANDLE h, bool writable);
// The handle in a slot, or INVALID_HANDLE_VALUE.
HANDLE plat_win_handle(int32_t slot);
// Closes the handle in a slot and frees the slot; 1 or -1.
int16_t plat_win_release(int32_t slot);

// A path from the interface as the system takes it: UTF-8, or where the bytes are not UTF-8 (an
// argument as the C runtime hands it over) the ANSI code page. Empty for an empty path.
std::wstring plat_win_wide(const char* path);
// UTF-16 text as UTF-8, into out (room bytes, always terminated); false when it does not fit.
bool plat_win_utf8(const wchar_t* text, char* out, size_t room);
// The system's wording of an error, without its closing period and line end.
const char* plat_win_error_text(DWORD err);

// Whether an open handle is a file on a disk that is not a directory: 1; 0 not; -1 cannot tell.
// err gets ERROR_DIRECTORY for a directory, ERROR_BAD_FILE_TYPE for a device, pipe or link.
int16_t plat_win_regular(HANDLE h, DWORD* err);
