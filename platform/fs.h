// The platform layer's file-system calls for the tools: what a path names, making a directory,
// renaming and removing files, putting a directory on the disk, and joining a directory and a
// name into a path. Library code never uses these; they serve programs that work on whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// What a path names. exists 0 when nothing does (the other fields are then 0).
struct plat_fileinfo {
  int16_t exists;
  int16_t isdir;
  uint32_t mode;  // permission bits
  int64_t size;   // bytes
};
// 1 after filling info (also when nothing exists there), -1 when the path cannot be examined.
int16_t plat_stat(const char* path, plat_fileinfo* info);

// Makes a directory (permissions 0777 less the umask); 1, or -1 (also when it exists).
int16_t plat_mkdir(const char* path);
// Why the last plat_mkdir failed, as the system words it.
const char* plat_fs_error();
// Replaces `to` by `from` in one step (both in one directory); 1 or -1.
int16_t plat_rename(const char* from, const char* to);
int16_t plat_unlink(const char* path);
// Puts a directory's entries on the disk (fsync); 1 or -1.
int16_t plat_sync_dir(const char* path);

// The path of name inside the directory dir.
std::string plat_path_in(const std::string& dir, const char* name);
