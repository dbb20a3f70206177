// Paths split and joined the way the system takes them: '/' separates names, and on Windows
// '\' too, with a drive ("C:") belonging to the directory part. Internal to the platform layer.
#pragma once

#include <cstddef>

// Splits path into its directory part (into dir, "." for a bare name) and its last name; a
// trailing separator is dropped ("a/b/" names b). False when either part does not fit.
bool plat_split_path(const char* path, char* dir, size_t dir_room, char* name, size_t name_room);

// Joins a directory path and a name into out (room bytes; "" when it does not fit), with the
// system's separator between them unless the directory is "." or already ends in one.
void plat_join_path(const char* dir, const char* name, char* out, size_t room);
