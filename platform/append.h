// Small things the programs need besides the index: a log opened for appending and the current
// directory's path.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the log at path for appending, made with mode 0640 when missing, never through a link
// and only when it is a regular file. A handle, or -1 (plat_append_error says why).
int32_t plat_log_open(const char* path);
// Appends the bytes in one write; 1 or -1.
int16_t plat_log_write(int32_t log, const char* text, size_t n);
// Closes the log; 1 or -1 (a failed close may mean a lost write).
int16_t plat_log_close(int32_t log);
// Why the last of these calls failed, as the system words it.
const char* plat_append_error();

// The current directory's path into out (room bytes); 1, or -1.
int16_t plat_current_dir(char* out, size_t room);
