// Writes the seed corpora of the fuzz targets: make_corpus DIR fills DIR/index (index files from
// the tree builder), DIR/purge (message data files from the test fixtures) and DIR/apply (change
// lines for idxtool apply). make_corpus --kept DIR writes the small seeds kept in
// fuzz/regressions/, a few for every target, named TARGET-WHAT; DIR's corpora get them too.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "index/cbformat.h"
#include "msgbase/record.h"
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
      {512, 0, 0, 0, 0, 0},    {512, 1, 0, 0, 0, 5},   {512, 40, 4, 0, 0, 8},
      {512, 120, 0, 3, 7, 12}, {256, 60, 3, 2, 0, 6},  {1024, 200, 0, 0, 3, 30},
      {512, 12, 0, 0, 0, 484}, {256, 25, 2, 1, 11, 1}, {2048, 40, 0, 0, 0, 40},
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
      "-\tmissing\t5\n+\t" +
      std::string(300, 'z') + "\t1\n+\tbad\\x4\t1\r\n-\tkey6\t\n";
  put(dir + "/inserts", a);
  put(dir + "/deletes", b);
  put(dir + "/mixed", c);
  put(dir + "/both", a + b + c);
}

// ---- The kept seeds: small inputs that each reach one part of a target, sound or damaged.

struct kept_seed {
  const char* target;  // fuzz_index, fuzz_purge or fuzz_apply
  std::string what;
  std::string bytes;
};

std::string image_of(std::vector<tb_pair> pairs, const tb_options& opt) {
  std::vector<uint8_t> image;
  std::string error;
  if (tb_image(std::move(pairs), opt, &image, &error) < 0) {
    std::fprintf(stderr, "make_corpus: %s\n", error.c_str());
    return "";
  }
  return std::string(image.begin(), image.end());
}

uint8_t* byte_at(std::string* file, size_t offset) {
  return reinterpret_cast<uint8_t*>(file->data()) + offset;
}

int32_t control32(const std::string& file, int16_t field) {
  return le_get32s(reinterpret_cast<const uint8_t*>(file.data()) + field);
}

// Block b's header field, 32 bits wide.
void put_node32(std::string* file, int32_t b, int16_t field, int32_t v) {
  const size_t blksize = le_get16(reinterpret_cast<const uint8_t*>(file->data()));
  le_put32(byte_at(file, static_cast<size_t>(b) * blksize + static_cast<size_t>(field)),
           static_cast<uint32_t>(v));
}

std::vector<tb_pair> numbered(int32_t n, const std::string& prefix) {
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < n; ++i) pairs.push_back({prefix + std::to_string(i * 37 % 100), i});
  return pairs;
}

// Index files of a few blocks: sound trees of every shape the library meets, and the damage
// its guards must refuse (a control record that disagrees, a cycle, a file cut short).
void kept_index(std::vector<kept_seed>* out) {
  tb_options one;
  one.blksize = 256;
  const std::string leaf = image_of(numbered(8, "k"), one);
  tb_options deep;
  deep.blksize = 64;
  deep.max_entries = 2;
  const std::string tree = image_of(numbered(20, "k"), deep);
  tb_options loose;
  loose.blksize = 128;
  loose.max_entries = 4;
  loose.free_blocks = 3;
  loose.shuffle_seed = 7;
  const std::string freed = image_of(numbered(30, "t"), loose);
  tb_options longest;
  longest.blksize = 256;
  std::vector<tb_pair> big;
  for (int32_t i = 0; i < 4; ++i)
    big.push_back({std::string(256 - CB_KEY_OVERHEAD, static_cast<char>('a' + i)), i});
  tb_options folded_opt;
  folded_opt.blksize = 128;
  folded_opt.max_entries = 3;
  const std::vector<tb_pair> folded = {{"", 1},    {"", 2},    {"abc", 1}, {"ABC", 2},
                                       {"Abc", 3}, {"abd", 1}, {"x", -1},  {"X", 2147483647}};
  std::vector<uint8_t> empty;
  std::string error;
  if (tb_empty_image(256, &empty, &error) < 0)
    std::fprintf(stderr, "make_corpus: %s\n", error.c_str());

  out->push_back({"fuzz_index", "empty-input", ""});
  out->push_back({"fuzz_index", "empty-tree", std::string(empty.begin(), empty.end())});
  out->push_back({"fuzz_index", "one-leaf", leaf});
  out->push_back({"fuzz_index", "deep-tree", tree});
  out->push_back({"fuzz_index", "free-blocks-shuffled", freed});
  out->push_back({"fuzz_index", "longest-keys", image_of(big, longest)});
  out->push_back({"fuzz_index", "folded-duplicates", image_of(folded, folded_opt)});

  std::string bad = leaf;  // a bit of lastblk flipped, the parity left as it was
  *byte_at(&bad, CB_CTL_LASTBLK) ^= 0x04;
  out->push_back({"fuzz_index", "bad-parity", bad});
  out->push_back({"fuzz_index", "cut-short", tree.substr(0, tree.size() - 40)});
  std::string chain = tree;  // the last leaf's right sibling is the first leaf
  put_node32(&chain, control32(tree, CB_CTL_LASTLEAF), CB_NODE_RIGHT,
             control32(tree, CB_CTL_FIRSTLEAF));
  out->push_back({"fuzz_index", "leaf-chain-cycle", chain});
  std::string child = tree;  // the root is its own low-path child
  put_node32(&child, control32(tree, CB_CTL_ROOT), CB_NODE_LOWPATH, control32(tree, CB_CTL_ROOT));
  out->push_back({"fuzz_index", "root-own-child", child});
  std::string loop = freed;  // the first free block names itself next
  put_node32(&loop, control32(freed, CB_CTL_FREELIST), CB_NODE_LEFT,
             control32(freed, CB_CTL_FREELIST));
  out->push_back({"fuzz_index", "free-list-cycle", loop});
}

// Message data files for the purge target's index, whose pairs thread1000 to thread1063 name the
// records at 72-byte steps; its clock says 15 March 1994 (day 34408) and the age is 30, so the
// cutoff is day 34378.
void kept_purge(std::vector<kept_seed>* out) {
  constexpr uint16_t today = 34408, cutoff = today - 30;
  const auto records = [](int n, auto fields) {
    MsgBase base;
    for (int i = 0; i < n; ++i) base.add(fields(i));
    return base.bytes();
  };
  const auto plain = [](int i, uint16_t day) {
    msg_fields f;
    f.folder = static_cast<int16_t>(i % 3);
    f.number = static_cast<int16_t>(100 + i);
    f.day = day;
    f.time = static_cast<uint16_t>((i % 24) * 128 + i);
    f.subject = "thread " + std::to_string(i);
    f.replies = static_cast<uint16_t>(i);
    return f;
  };
  out->push_back({"fuzz_purge", "empty-input", ""});
  out->push_back({"fuzz_purge", "half-dead",
                  records(16, [&](int i) { return plain(i, i % 2 ? today - 5 : today - 100); })});
  out->push_back({"fuzz_purge", "all-dead",
                  records(64, [&](int i) { return plain(i, static_cast<uint16_t>(1 + i)); })});
  out->push_back({"fuzz_purge", "cutoff-edges", records(10, [&](int i) {
                    return plain(i, static_cast<uint16_t>(cutoff - 2 + i % 5));
                  })});
  // No date (read as now), the first and the last day of the calendar.
  const uint16_t odd_days[] = {0, 1, 65535, 0, today, 1};
  out->push_back(
      {"fuzz_purge", "calendar-ends", records(6, [&](int i) { return plain(i, odd_days[i]); })});
  // Subjects of control bytes, format directives, high bytes and no terminating zero.
  const std::string subjects[] = {std::string("\x1b[2J\r\n\t\x7f", 8),
                                  "%s%s%n%x%%",
                                  "\xff\xfe\x80 high",
                                  std::string(60, 'S'),
                                  std::string(61, 'L'),
                                  ""};
  out->push_back({"fuzz_purge", "hostile-subjects", records(6, [&](int i) {
                    msg_fields f = plain(i, today - 50);
                    f.subject = subjects[i];
                    return f;
                  })});
  // Records 72 bytes apart whose length words disagree with them, the last one a length beyond
  // the longest body with that many bytes behind it.
  MsgBase lengths;
  const uint16_t words[] = {0, 1, 4, 69, 71, 4070, 65535};
  for (int i = 0; i < 7; ++i) lengths.add_raw(words[i], msg_body(plain(i, today - 60)));
  msg_fields longest = plain(7, today - 60);
  longest.length = MSG_BODY_MAX + 1;
  lengths.add_raw(MSG_BODY_MAX + 1, msg_body(longest));
  out->push_back({"fuzz_purge", "wrong-lengths", lengths.bytes()});
  const std::string cut = records(8, [&](int i) { return plain(i, today - 70); });
  out->push_back({"fuzz_purge", "cut-short", cut.substr(0, cut.size() - 30)});
}

// Change lines for the apply target's index, whose pairs are key0, key3, ..., key117 with items
// 0 to 39. A first byte with its low bit set ('+', '-') asks for unique keys.
void kept_apply(std::vector<kept_seed>* out) {
  std::string inserts, deletes, all;
  for (int i = 0; i < 20; ++i)
    inserts += "+\tnew" + std::to_string(i * 7) + "\t" + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i)
    deletes += "-\tkey" + std::to_string(i * 6) + "\t" + std::to_string(i * 2) + "\n";
  for (int i = 0; i < 40; ++i)
    all += "-\tkey" + std::to_string(i * 3) + "\t" + std::to_string(i) + "\n";
  out->push_back({"fuzz_apply", "empty-input", ""});
  out->push_back({"fuzz_apply", "inserts", inserts});
  out->push_back({"fuzz_apply", "deletes", deletes});
  out->push_back({"fuzz_apply", "delete-all-then-insert",
                  all + "-\tkey0\t0\n+\tkey0\t0\n+\tback\t1\n+\t\t2\n"});
  // An empty first line (malformed) leaves duplicate keys allowed.
  out->push_back({"fuzz_apply", "duplicate-keys-allowed",
                  "\n+\tkey3\t99\n+\tKEY3\t100\n+\tkey3\t1\n-\tKey3\t99\n+\tkey3\t-5\n"});
  // Refused: another item under a key, a pair again (in another case), a missing pair; a key
  // deleted is taken again.
  out->push_back({"fuzz_apply", "duplicate-keys-refused",
                  "+\tkey3\t99\n+\tKEY6\t2\n-\tkey9\t3\n+\tkey9\t4\n+\tKey9\t5\n-\tmissing\t1\n"});
  out->push_back({"fuzz_apply", "malformed",
                  "+key\t1\n+\tno-tab\n+\ttwo\ttabs\t1\n*\tkey\t1\n+\tbad\\x4\t1\n"
                  "+\tbad\\q\t1\n+\ttrail\\\t1\n+\tbig\t2147483648\n+\tsmall\t-2147483649\n"
                  "+\tempty\t\n+\tletters\t12a\n+\n-\t\r\n+\tcrlf\t7\r\n+\tlast\t8"});
  out->push_back(
      {"fuzz_apply", "escapes-and-longest-keys",
       "+\t\\x00\\xffA\\\\b\t-2147483648\n+\t" + std::string(256 - CB_KEY_OVERHEAD, 'z') +
           "\t1\n+\t" + std::string(256 - CB_KEY_OVERHEAD + 1, 'y') + "\t2\n-\t" +
           std::string(256 - CB_KEY_OVERHEAD, 'z') + "\t1\n+\t\\x7f\\x0A\t2147483647\n"});
}

std::vector<kept_seed> kept_seeds() {
  std::vector<kept_seed> seeds;
  kept_index(&seeds);
  kept_purge(&seeds);
  kept_apply(&seeds);
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--kept") {
    mkdir(argv[2], 0777);
    for (const kept_seed& s : kept_seeds())
      put(std::string(argv[2]) + "/" + s.target + "-" + s.what, s.bytes);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR | make_corpus --kept DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  for (const char* sub : {"", "/index", "/purge", "/apply"}) mkdir((root + sub).c_str(), 0777);
  if (!index_seeds(root + "/index")) return 1;
  purge_seeds(root + "/purge");
  apply_seeds(root + "/apply");
  for (const kept_seed& s : kept_seeds()) {
    const std::string sub = std::string(s.target).substr(5);  // fuzz_index: index
    if (!s.bytes.empty()) put(root + "/" + sub + "/kept-" + s.what, s.bytes);
  }
  // A sample message base from idxtool: its index and its data file seed the first two.
  const std::string sample = root + "/sample";
  mkdir(sample.c_str(), 0777);
  if (idx_sample(sample, 40, 7) != IDX_OK) return 1;
  put(root + "/index/sample", slurp(sample + "/msgbase.idx"));
  put(root + "/purge/sample", slurp(sample + "/msgbase.dat"));
  return 0;
}
