// POSIX implementation of the tools' file-system calls.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int16_t plat_stat(const char* path, plat_fileinfo* info) {
  *info = plat_fileinfo{0, 0, 0, 0};
  struct stat st;
  if (::stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  info->exists = 1;
  info->isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->size = static_cast<int64_t>(st.st_size);
  return 1;
}

int16_t plat_mkdir(const char* path) {
  return ::mkdir(path, 0777) == 0 ? 1 : -1;
}

int16_t plat_rename(const char* from, const char* to) {
  return ::rename(from, to) == 0 ? 1 : -1;
}

int16_t plat_unlink(const char* path) {
  return ::unlink(path) == 0 ? 1 : -1;
}

int16_t plat_sync_dir(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int c = ::close(fd);
  return r == 0 && c == 0 ? 1 : -1;
}

std::string plat_path_in(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}
