// What every idxtool command shares: messages, opening and closing an index, making an empty one.
//
// An empty index is block 0 alone, the control record at its start:
//   0 blksize  2 root  6 lastblk  10 firstleaf  14 lastleaf  18 freelist  (32-bit, all 0)
//   22 depth (0)  24 parity: XOR of the twelve 16-bit words at 0 to 22
// and zeros to the end of the block.
#include <vector>

#include "platform/endian.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"

void idx_out(std::string_view text) {
  plat_write_out(text.data(), text.size());
}

void idx_complain(const std::string& text) {
  std::string line = "idxtool: " + text + "\n";
  plat_flush_out();
  plat_write_err(line.data(), line.size());
}

std::string idx_failure() {
  return std::string(cb_error_text(cb_error)) + " (" + cb_context_text(cb_context) + ")";
}

std::string idx_dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The block size in the first two bytes of the file; 0 when they cannot be read, -1 when the
// file cannot be opened at all.
static int16_t idx_peek_blksize(const std::string& path) {
  const int16_t fd = plat_open(path.c_str());
  if (fd < 0) return -1;
  uint8_t head[2];
  const int32_t n = plat_read(fd, head, 2);
  plat_close(fd);
  return n == 2 ? le_get16s(head) : 0;
}

bool idx_open(const std::string& path, idx_file* f) {
  const int16_t blksize = idx_peek_blksize(path);
  if (blksize < 0) {
    idx_complain("cannot open " + path);
    return false;
  }
  // A block size the pool cannot hold leaves the default, and cbopen refuses the file.
  if (cbinit(IDX_BUFFERS, blksize) != 1) {
    idx_complain("cannot start the index library: " + idx_failure());
    return false;
  }
  f->handle = cbopen(path.c_str(), nullptr);
  if (!f->handle) {
    idx_complain("cannot open " + path + ": " + idx_failure());
    cbexit();
    return false;
  }
  f->blksize = blksize;
  return true;
}

bool idx_close(const std::string& path, idx_file* f) {
  bool ok = true;
  if (cbclose(f->handle) != 1) {
    idx_complain("cannot close " + path + ": " + idx_failure());
    ok = false;
  }
  if (cbexit() != 1) {
    idx_complain("cannot stop the index library: " + idx_failure());
    ok = false;
  }
  f->handle = nullptr;
  plat_flush_out();
  return ok;
}

int idx_write_empty(const std::string& path, int16_t blksize) {
  std::vector<uint8_t> block(static_cast<size_t>(blksize), 0);
  le_put16(block.data(), static_cast<uint16_t>(blksize));
  uint16_t parity = 0;
  for (int i = 0; i < 12; ++i) parity ^= le_get16(block.data() + 2 * i);
  le_put16(block.data() + 24, parity);

  const int16_t fd = plat_create(path.c_str(), 1);
  if (fd < 0) {
    plat_fileinfo info;
    const bool exists = plat_stat(path.c_str(), &info) == 1 && info.exists;
    idx_complain(exists ? path + " exists" : "cannot create " + path);
    return IDX_USAGE;
  }
  const bool written = plat_write(fd, block.data(), blksize) == blksize && plat_commit(fd) == 1;
  const bool closed = plat_close(fd) == 1;
  if (!written || !closed) {
    idx_complain("cannot write " + path);
    plat_unlink(path.c_str());
    return IDX_FAILED;
  }
  plat_sync_dir(idx_dirname(path).c_str());
  return IDX_OK;
}

int idx_create(const std::string& path, int16_t blksize) {
  return idx_write_empty(path, blksize);
}
