// Writes the seed corpora of the fuzz targets: make_corpus DIR fills DIR/index (index files from
// the tree builder), DIR/purge (message data files from the test fixtures) and DIR/apply (change
// lines for idxtool apply).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/msgbase.h"
#include "tools/idxtool/idxtool.h"
#include "tools/lib/treebuild.h"

namespace {

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}


std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool index_seeds(const std::string& dir) {
  struct shape {
    int16_t blksize;
    int32_t pairs;
    int max_entries;
    int32_t free_blocks;
    uint32_t shuffle;
    size_t keylen;
  };
  const shape shapes[] = {
      {512, 0, 0, 0, 0, 0},   {512, 1, 0, 0, 0, 5},     {512, 40, 4, 0, 0, 8},
      {512, 120, 0, 3, 7, 12}, {256, 60, 3, 2, 0, 6},   {1024, 200, 0, 0, 3, 30},
      {512, 12, 0, 0, 0, 484}, {256, 25, 2, 1, 11, 1},  {2048, 40, 0, 0, 0, 40},
  };
  int n = 0;
  for (const shape& s : shapes) {
    std::vector<tb_pair> pairs;
    for (int32_t i = 0; i < s.pairs; ++i) {
      std::string key = std::to_string(i * 7919 % 1000);
      key.resize(s.keylen > 0 ? s.keylen : key.size(), static_cast<char>('A' + i % 26));
      if (s.keylen > 3) key[2] = static_cast<char>(i % 5 == 0 ? 'Q' : 'q');  // folded pairs
      pairs.push_back({key, i});
    }
    tb_options opt;
    opt.blksize = s.blksize;
    opt.max_entries = s.max_entries;
    opt.free_blocks = s.free_blocks;
    opt.shuffle_seed = s.shuffle;
    std::string error;
    const std::string path = dir + "/tree" + std::to_string(n++);
    if (tb_build(path, pairs, opt, &error) < 0) {
      std::fprintf(stderr, "make_corpus: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

// Records of 72 bytes each, as the purge target's index expects, around its fixed date
// (15 March 1994, day number 34408).
void purge_seeds(const std::string& dir) {
  for (int variant = 0; variant < 6; ++variant) {
    MsgBase base;
    for (int i = 0; i < 64; ++i) {
      msg_fields f;
      f.folder = static_cast<int16_t>(i % 4);
      f.number = static_cast<int16_t>(100 + i);
      f.day = static_cast<uint16_t>(variant == 5 ? 0 : 34408 - 60 + (i * (variant + 3)) % 120);
      f.time = static_cast<uint16_t>((i % 24) * 128 + i % 60);
      f.subject = "subject " + std::to_string(i);
      f.replies = static_cast<uint16_t>(i * variant);
      base.add(f);
    }
    base.write(dir + "/dat" + std::to_string(variant));
  }
  MsgBase odd;  // lengths that disagree with the body, and a body of the largest length
  odd.add_raw(4071, std::string(10, 'x'));
  odd.add_raw(0, "");
  odd.add_raw(4070, std::string(4070, 'y'));
  odd.write(dir + "/dat-odd");
}

void apply_seeds(const std::string& dir) {
  std::string a, b, c;
  for (int i = 0; i < 40; ++i) {
    a += "+\tnew" + std::to_string(i) + "\t" + std::to_string(i * 11) + "\n";
    b += "-\tkey" + std::to_string(i * 3) + "\t" + std::to_string(i) + "\n";
  }
  c = "+\t\\x00\\xffA\\\\b\t-2147483648\n-\tkey0\t0\n+\tkey0\t0\n+\tKEY3\t1\n"
      "-\tmissing\t5\n+\t" + std::string(300, 'z') + "\t1\n+\tbad\\x4\t1\r\n-\tkey6\t\n";
  put(dir + "/inserts", a);
  put(dir + "/deletes", b);
  put(dir + "/mixed", c);
  put(dir + "/both", a + b + c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  for (const char* sub : {"", "/index", "/purge", "/apply"}) mkdir((root + sub).c_str(), 0777);
  if (!index_seeds(root + "/index")) return 1;
  purge_seeds(root + "/purge");
  apply_seeds(root + "/apply");
  // A sample message base from idxtool: its index and its data file seed the first two.
  const std::string sample = root + "/sample";
  mkdir(sample.c_str(), 0777);
  if (idx_sample(sample, 40, 7) != IDX_OK) return 1;
  put(root + "/index/sample", slurp(sample + "/msgbase.idx"));
  put(root + "/purge/sample", slurp(sample + "/msgbase.dat"));
  return 0;
}
