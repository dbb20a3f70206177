// Small things the programs need besides the index: a log opened for appending and the current
// directory's path.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the log at path for appending, walked as every path is (a link is followed only as far
// as its owner may lead), made with mode 0640 when missing. One that is there must be a regular
// file with no other name, belonging to the user the run works as. A handle; or -1 (cannot be
// opened or made, plat_append_error says why), PLAT_LOG_LINK, PLAT_LOG_NAMES, PLAT_LOG_OWNER.
constexpr int32_t PLAT_LOG_LINK = -2;   // a link into a directory of another owner
constexpr int32_t PLAT_LOG_NAMES = -3;  // a file with more than one name
constexpr int32_t PLAT_LOG_OWNER = -4;  // another user's file
int32_t plat_log_open(const char* path);
// Whether the open log is the file at path (or the file a link there names).
bool plat_log_is(int32_t log, const char* path);
// Appends the bytes in one write; 1 or -1.
int16_t plat_log_write(int32_t log, const char* text, size_t n);
// Closes the log; 1 or -1 (a failed close may mean a lost write).
int16_t plat_log_close(int32_t log);
// Why the last of these calls failed, as the system words it.
const char* plat_append_error();

// The current directory's path into out (room bytes); 1, or -1.
int16_t plat_current_dir(char* out, size_t room);
