// Paths split and joined, the same code for every system but for its separators.
#include "platform/path.h"

#include <cstring>

namespace {

#ifdef _WIN32
constexpr char PLAT_SEPARATOR = '\\';
bool separator(char c) {
  return c == '/' || c == '\\';
}
// Bytes of a drive prefix ("C:") at the start of the path.
size_t drive(const char* p, size_t len) {
  bool letter =
      len >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  return letter ? 2 : 0;
}
#else
constexpr char PLAT_SEPARATOR = '/';
bool separator(char c) {
  return c == '/';
}
size_t drive(const char*, size_t) {
  return 0;
}
#endif

}  // namespace

// Works backwards from the end. For "a/b/", len drops to 3, slash stops at 2, the name is "b", and
// trimming dir_len to 1 leaves "a".
bool plat_split_path(const char* path, char* dir, size_t dir_room, char* name, size_t name_room) {
  size_t len = std::strlen(path);
  const size_t start = drive(path, len);
  while (len > start + 1 && separator(path[len - 1])) --len;
  size_t slash = len;
  while (slash > start && !separator(path[slash - 1])) --slash;
  size_t name_len = len - slash;
  // A path that is only a root, such as "/", has no last name and is refused; >= keeps a byte for
  // the terminating zero.
  if (name_len == 0 || name_len >= name_room) return false;
  std::memcpy(name, path + slash, name_len);
  name[name_len] = 0;
  size_t dir_len = slash;
  while (dir_len > start + 1 && separator(path[dir_len - 1])) --dir_len;  // keeps "/" and "C:\"
  if (dir_len == 0) {
    std::strcpy(dir, ".");
  } else {
    if (dir_len >= dir_room) return false;
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = 0;
  }
  return true;
}

void plat_join_path(const char* dir, const char* name, char* out, size_t room) {
  size_t d = std::strlen(dir), n = std::strlen(name);
  const bool bare = d == 1 && dir[0] == '.';
  // A bare drive counts as ended: "C:" and "x" give "C:x", since a separator would turn it into a
  // path from the drive's root.
  const bool ends = d > 0 && (separator(dir[d - 1]) || drive(dir, d) == d);
  if (bare) d = 0;
  const size_t need = d + (bare || ends ? 0 : 1) + n;
  // need leaves out the terminating zero, so "a" and "b" need 3 and a room of 3 is refused.
  if (need >= room) {
    out[0] = 0;
    return;
  }
  std::memcpy(out, dir, d);
  size_t at = d;
  if (!bare && !ends) out[at++] = PLAT_SEPARATOR;
  std::memcpy(out + at, name, n + 1);
}
