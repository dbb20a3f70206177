// idxtool pack and recover, run in-process with each of their allocations failed in turn: the
// command either gets by without it (the same file as with memory) or fails with status 1 and
// a line naming the want of memory, the file as it was and no working file beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "platform/endian.h"
#include "tests/support/faults.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/testenv.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

// Collects what is written to descriptor 2 while alive.
class ErrCapture {
 public:
  explicit ErrCapture(const std::string& path) : path_(path) {
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~ErrCapture() { restore(); }
  ErrCapture(const ErrCapture&) = delete;
  ErrCapture& operator=(const ErrCapture&) = delete;
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_command(const TempDir& dir, const std::function<int()>& command) {
  OutputCapture out;
  ErrCapture err(dir.file(".stderr"));
  const int status = command();
  return {status, out.text(), err.text()};
}

// Pairs of a few keys each shared by many items, some long: a tree of two levels or more.
std::vector<tb_pair> shared_pairs() {
  std::vector<tb_pair> pairs;
  const std::string keys[] = {"apple", "Apple", std::string(120, 'q'), "", "zz"};
  for (int32_t i = 0; i < 300; ++i) pairs.push_back({keys[i % 5], i});
  return pairs;
}

std::string bytes_of(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

std::string image_of(const std::vector<tb_pair>& pairs, const tb_options& opt) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_GE(tb_image(pairs, opt, &image, &error), 0) << error;
  return bytes_of(image);
}

// The pairs of an index file as the library reads them back, each key as stored: a key that
// shares the text of an equal key before it in its node reads back as that text.
std::vector<tb_pair> stored_pairs(const TempDir& dir, const std::string& bytes) {
  const std::string f = dir.file("stored.idx");
  write_file(f, bytes);
  std::vector<tb_pair> pairs;
  EXPECT_EQ(cbinit(4, 512), 1);
  cb_handle* h = cbopen(f.c_str(), nullptr);
  EXPECT_NE(h, nullptr);
  char key[512];
  for (int32_t item = 0; h && cbnext(h, &item) == 1;) {
    int16_t len = 0;
    EXPECT_EQ(cbkeylen(h, &len), 1);
    EXPECT_EQ(cbkey(h, key, sizeof key), 1);
    pairs.push_back({std::string(key, static_cast<size_t>(len)), item});
  }
  if (h) {
    EXPECT_EQ(cbclose(h), 1);
  }
  EXPECT_EQ(cbexit(), 1);
  return pairs;
}

// Runs the command on the file with its k-th allocation failed, for every k it makes: each run
// gives the file result, or status 1, the file as it was and as the last line the want of
// memory. The first `opening` allocations are the open's, which has answers of its own.
void expect_each_allocation_failure(const TempDir& dir, const std::string& f,
                                    const std::string& before, const std::string& result,
                                    const std::function<int()>& command, int64_t opening,
                                    const char* what) {
  const std::string memory =
      "idxtool: not enough memory to rebuild " + f + "; " + f + " is unchanged\n";
  // The library reports the block file it could not make as a file it cannot open.
  const std::string no_block_file = "idxtool: cannot open the rebuilt index " + f +
                                    ".idxtool-tmp: cannot open a btree file (opening btree file "
                                    "for read/write)\nidxtool: " +
                                    f + " is unchanged\n";
  FaultInjector inj(FAULT_ALLOC);
  write_file(f, before);
  const int fds = open_descriptors();
  ASSERT_EQ(run_command(dir, command).status, 0) << what;
  ASSERT_TRUE(read_file(f) == result) << what;
  const int64_t n = inj.count();
  ASSERT_GT(n, opening + 10) << what;
  int64_t failed = 0, unopened = 0;
  for (int64_t k = 1; k <= n; ++k) {
    write_file(f, before);
    inj.arm(k, PLAT_FAIL);
    const Outcome o = run_command(dir, command);
    inj.disarm();
    const std::string at = std::string(what) + ", allocation " + std::to_string(k) + " of " +
                           std::to_string(n) + ": " + o.err;
    EXPECT_FALSE(file_exists(f + ".idxtool-tmp")) << at;
    EXPECT_EQ(open_descriptors(), fds) << at;
    // The library is stopped: it starts again.
    EXPECT_EQ(cbinit(4, 512), 1) << at;
    EXPECT_EQ(cbexit(), 1) << at;
    if (o.status == 0) {
      EXPECT_TRUE(read_file(f) == result) << at;
      continue;
    }
    ++failed;
    EXPECT_TRUE(read_file(f) == before) << at;
    EXPECT_EQ(o.out, "") << at;
    if (k <= opening) {
      // Memory that runs out is status 1; the library names one allocation of its open (the
      // block file's record) as a file it cannot open, which is status 2.
      const bool named_open = o.err.find("cannot open a btree file") != std::string::npos;
      EXPECT_EQ(o.status, named_open ? 2 : 1) << at;
      EXPECT_EQ(lines_of(o.err).size(), 1u) << at;
      continue;
    }
    EXPECT_EQ(o.status, 1) << at;
    if (o.err == no_block_file) {
      ++unopened;
      continue;
    }
    ASSERT_GE(o.err.size(), memory.size()) << at;
    EXPECT_EQ(o.err.substr(o.err.size() - memory.size()), memory) << at;
  }
  EXPECT_LE(unopened, 1) << what;
  EXPECT_GE(failed, n / 2) << what;
  std::printf("%s: %lld allocations failed one at a time, %lld runs failed cleanly\n", what,
              static_cast<long long>(n), static_cast<long long>(failed));
}

TEST(IdxtoolRebuild, RecoverFailsCleanlyAtEveryAllocation) {
  TempDir dir;
  const std::string f = dir.file("a.idx");
  {
    const std::string sound = image_of(shared_pairs(), tb_options{});
    // Damage that only recover gets past: a parity that does not hold, a branch lost.
    std::string damaged = sound;
    damaged[24] = static_cast<char>(damaged[24] ^ 1);
    const auto* b0 = reinterpret_cast<const uint8_t*>(damaged.data());
    ASSERT_GE(le_get16s(b0 + 22), 2);
    const size_t root = static_cast<size_t>(le_get32s(b0 + 2)) * 512;
    damaged.replace(root, 512, std::string(512, '\0'));
    const std::string rebuilt = image_of(stored_pairs(dir, sound), tb_options{});
    expect_each_allocation_failure(
        dir, f, damaged, rebuilt, [&f] { return idx_recover(f); }, 0, "recover");
  }
  // Leaves in a shuffled order that no chain leads through: as many runs as leaves, about.
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 400; ++i) pairs.push_back({"key" + std::to_string(i), i});
  tb_options shuffled;
  shuffled.blksize = 64;
  shuffled.shuffle_seed = 3;
  std::string scattered = image_of(pairs, shuffled);
  scattered[24] = static_cast<char>(scattered[24] ^ 1);
  const std::string rebuilt = image_of(pairs, tb_options{.blksize = 64});
  expect_each_allocation_failure(
      dir, f, scattered, rebuilt, [&f] { return idx_recover(f); }, 0, "recover, scattered leaves");
}

TEST(IdxtoolRebuild, PackFailsCleanlyAtEveryAllocation) {
  TempDir dir;
  // Half full leaves and free blocks, which pack takes away.
  tb_options loose;
  loose.fill_percent = 50;
  loose.free_blocks = 3;
  const std::string image = image_of(shared_pairs(), loose);
  const std::string packed = image_of(stored_pairs(dir, image), tb_options{});
  const std::string f = dir.file("a.idx");
  // The allocations of the open, which the command shares with the others.
  write_file(f, image);
  int64_t opening = 0;
  {
    FaultInjector inj(FAULT_ALLOC);
    idx_file file;
    ASSERT_EQ(idx_open(f, &file, IDX_REBUILD), IDX_OK);
    opening = inj.count();
    EXPECT_TRUE(idx_close(f, &file));
    EXPECT_EQ(idx_finish(f, &file, false), IDX_OK);
  }
  expect_each_allocation_failure(
      dir, f, image, packed, [&f] { return idx_pack(f); }, opening, "pack");
}

}  // namespace
