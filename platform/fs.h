// The platform layer's file-system calls for the tools: making, renaming and removing files,
// putting a file or a directory on the disk, file modes, and the standard input and error
// streams. Library code never uses these; they serve programs that rewrite whole files.
#pragma once

#include <cstddef>
#include <cstdint>

// What a path names. exists 0 when nothing does (the other fields are then 0).
struct plat_fileinfo {
  int16_t exists;
  int16_t isdir;
  uint32_t mode;  // permission bits
  int64_t size;   // bytes
};
// 1 after filling info (also when nothing exists there), -1 when the path cannot be examined.
int16_t plat_stat(const char* path, plat_fileinfo* info);

// Makes a new file, open for reading and writing; returns its handle (for plat_write and the
// others of platform.h), or -1. exclusive 1: fails when the path exists; 0: empties a file there.
int16_t plat_create(const char* path, int16_t exclusive);
// Makes a directory (permissions 0777 less the umask); 1, or -1 (also when it exists).
int16_t plat_mkdir(const char* path);
// Replaces `to` by `from` in one step (both in one directory); 1 or -1.
int16_t plat_rename(const char* from, const char* to);
int16_t plat_unlink(const char* path);
int16_t plat_chmod(const char* path, uint32_t mode);
// Puts a file's data, or a directory's entries, on the disk (fsync); 1 or -1.
int16_t plat_sync_path(const char* path);
int16_t plat_sync_dir(const char* path);

// Standard input and standard error. plat_read_in returns the bytes read, 0 at the end, -1.
int32_t plat_read_in(void* buf, int32_t n);
void plat_write_err(const char* text, size_t n);
