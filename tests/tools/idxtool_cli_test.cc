// idxtool end to end: every command of the built program, its line format and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "platform/endian.h"
#include "tests/support/idxtool_run.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/idxtool/lines.h"
#include "tools/lib/treebuild.h"

namespace {

using Result = idxtool_result;

Result idxtool(const TempDir& dir, const std::vector<std::string>& args,
               const std::string& input = "") {
  // A run leaves .stdin, .stdout and .stderr in dir. Exact directory listings further down have to
  // count them in, and one case uses .stdin itself as a file that is no index.
  return run_idxtool(IDXTOOL_BINARY, dir, args, input);
}

// A fresh index at dir/name holding the given lines.
std::string loaded(const TempDir& dir, const std::string& name, const std::string& input,
                   const std::string& blksize = "512") {
  const std::string f = dir.file(name);
  // These are EXPECTs because the helper returns a value, which an ASSERT does not allow. A failed
  // create or load is recorded and the caller still gets the path.
  EXPECT_EQ(idxtool(dir, {"create", f, blksize}).status, 0);
  const Result r = idxtool(dir, {"load", f}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return f;
}

TEST(IdxtoolCli, CreateWritesOneControlBlockAndRefusesAnExistingFile) {
  TempDir dir;
  const std::string f = dir.file("a.idx");
  Result r = idxtool(dir, {"create", f});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = read_file(f);
  ASSERT_EQ(bytes.size(), 512u);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(le_get16(b), 512);
  // Bytes 2 to 23 are the other eleven words of the control record. They are zero in an empty
  // index, which has no root and no leaves yet, and words of zero add nothing to an exclusive-or
  // parity.
  EXPECT_EQ(std::count(bytes.begin() + 2, bytes.begin() + 24, '\0'), 22);
  EXPECT_EQ(le_get16(b + 24), 512);  // the parity of the twelve words: blksize alone
  EXPECT_EQ(std::count(bytes.begin() + 26, bytes.end(), '\0'), 512 - 26);

  // The file in the way is not even an index: its being there is enough for a refusal, and its
  // four bytes must survive.
  write_file(f, "keep");
  r = idxtool(dir, {"create", f});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(f), "keep");

  r = idxtool(dir, {"create", dir.file("b.idx"), "64"});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes = read_file(dir.file("b.idx"));
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(le_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 24), 64);
  r = idxtool(dir, {"stats", dir.file("b.idx")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pairs:           0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth:           0\n"), std::string::npos) << r.out;

  // 25 lies below the smallest size, 32, and 32768 is one above the largest. The others are not
  // plain decimal numbers: 0x40 must not be taken as 64, nor 5l2, with a letter l in the middle,
  // as 5. A refused size must leave no file behind.
  for (const char* size : {"25", "32768", "0x40", "", "5l2"}) {
    r = idxtool(dir, {"create", dir.file("c.idx"), size});
    EXPECT_EQ(r.status, 2) << size;
    EXPECT_FALSE(file_exists(dir.file("c.idx"))) << size;
  }
  // Unlike sample, create does not make missing parent directories.
  EXPECT_EQ(idxtool(dir, {"create", dir.file("no/such/dir.idx")}).status, 2);
}

TEST(IdxtoolCli, DumpGivesPairsInKeyItemOrderWithKeysAsStored) {
  TempDir dir;
  // 'Apple' goes in beside 'apple' and shares its stored text.
  const std::string f =
      loaded(dir, "a.idx", "pear\t3\napple\t2\nApple\t1\nbanana\t-5\n\t7\napple\t9\n");
  const Result r = idxtool(dir, {"dump", f});
  EXPECT_EQ(r.status, 0) << r.err;
  // The empty key comes first, and its line begins with the tab. Under one key the items order the
  // pairs, so the one loaded as Apple, with item 1, leads the three apple lines.
  EXPECT_EQ(r.out, "\t7\napple\t1\napple\t2\napple\t9\nbanana\t-5\npear\t3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
}

TEST(IdxtoolCli, EveryByteValueRoundTripsThroughAnIndex) {
  TempDir dir;
  std::vector<std::pair<std::string, int32_t>> pairs;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    // Without this, AA and aa would be equal keys that share one stored text, and AA could not
    // read back as written. 256 values less 26 capitals leave 230 two-byte keys.
    if (b >= 'A' && b <= 'Z') continue;  // would fold onto the small letters
    pairs.emplace_back(std::string(2, static_cast<char>(b)), b);
  }
  // This 256-byte key does hold the capitals. No other key equals it when folded, so it must come
  // back exactly as it went in, and it fits the 512-byte block, whose longest key is 512 - 28 =
  // 484 bytes.
  pairs.emplace_back(all, 1000);
  std::string input;
  for (const auto& [key, item] : pairs) input += idx_format_pair(key, item);
  const std::string f = loaded(dir, "a.idx", input);
  const Result r = idxtool(dir, {"dump", f});
  ASSERT_EQ(r.status, 0) << r.err;
  // Raw tabs and newlines may appear only as separators. One left unescaped inside a key would
  // pass here but break the parsing of its line below.
  for (char c : r.out) EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c <= 0x7e));

  std::vector<std::pair<std::string, int32_t>> back;
  for (const std::string& line : lines_of(r.out)) {
    std::string key;
    int32_t item = 0;
    // The parser returns null for a good line and a message for a bad one.
    ASSERT_EQ(idx_parse_pair(line, &key, &item), nullptr) << line;
    back.emplace_back(key, item);
  }
  // The expected order comes from the index's own comparison, then the item, since folding makes
  // it differ from plain byte order. The lengths here, 2 and 256, fit the 16-bit casts.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const int16_t c = cb_compare(a.first.data(), static_cast<int16_t>(a.first.size()),
                                 b.first.data(), static_cast<int16_t>(b.first.size()));
    return c != 0 ? c < 0 : a.second < b.second;
  });
  EXPECT_EQ(back, pairs);
}

// Each stderr line of a run against the expected beginnings, in order.
void expect_reports(const Result& r, const std::vector<std::string>& starts) {
  const std::vector<std::string> got = lines_of(r.err);
  // A wrong count leaves this helper at once, so the loop never indexes past the lines that were
  // printed. The calling test goes on.
  ASSERT_EQ(got.size(), starts.size()) << r.err;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Only the beginning is compared, which lets a caller stop at an opening parenthesis and leave
    // the detail after it open.
    EXPECT_EQ(got[i].substr(0, starts[i].size()), starts[i]) << r.err;
  }
}

TEST(IdxtoolCli, RefusedAndMalformedLinesAreReportedAndTheRunGoesOn) {
  TempDir dir;
  const std::string f = dir.file("a.idx");
  ASSERT_EQ(idxtool(dir, {"create", f, "64"}).status, 0);
  const std::string longest(36, 'k');  // 64 - 28 bytes
  Result r = idxtool(dir, {"load", "--unique", f},
                     "ok\t1\nbad\nOK\t2\nx\\q\t3\n" + longest + "\t4\n" + longest +
                         "k\t5\nok\t1\nfine\t-0\r\nlast\t7");
  EXPECT_EQ(r.status, 1);
  expect_reports(r, {
                        "idxtool: line 2: malformed line: no tab",
                        "idxtool: line 3: duplicate key not allowed (",
                        "idxtool: line 4: malformed line: a backslash",
                        "idxtool: line 6: key longer than 36 bytes",
                        "idxtool: line 7: duplicate key",
                    });
  r = idxtool(dir, {"dump", f});
  EXPECT_EQ(r.out, "fine\t0\n" + longest + "\t4\nlast\t7\nok\t1\n");

  // Without --unique an equal key with another item goes in; the same pair again does not.
  r = idxtool(dir, {"load", f}, "OK\t2\nok\t1\n");
  EXPECT_EQ(r.status, 1);
  expect_reports(r, {"idxtool: line 2: duplicate key/item pair ("});
  // The four pairs from before and OK with item 2, which is a new pair under the key ok.
  EXPECT_EQ(lines_of(idxtool(dir, {"dump", f}).out).size(), 5u);
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);

  // A key of 65536 + 36 bytes is refused as too long, not cut to the 36-byte key in the index.
  r = idxtool(dir, {"delete", f}, std::string(65536 + 36, 'k') + "\t4\n");
  EXPECT_EQ(r.status, 1);
  expect_reports(r, {"idxtool: line 1: key longer than 36 bytes"});
  // The count would drop to 4 if the length were cut to 16 bits, because 65572 - 65536 = 36 and
  // that key is stored with item 4.
  EXPECT_EQ(lines_of(idxtool(dir, {"dump", f}).out).size(), 5u);
}

TEST(IdxtoolCli, DeleteRemovesListedPairsAndReportsMissingOnes) {
  TempDir dir;
  const std::string f = loaded(dir, "a.idx", "a\t1\nb\t2\nc\t3\nb\t4\n");
  Result r = idxtool(dir, {"delete", f}, "b\t2\nzz\t1\na\t9\nB\t4\n");
  EXPECT_EQ(r.status, 1);
  expect_reports(r, {"idxtool: line 2: key not found (", "idxtool: line 3: key not found ("});
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "a\t1\nc\t3\n");
  // Takes out the last two pairs, so the tree has to shrink to nothing and still pass check.
  r = idxtool(dir, {"delete", f}, "a\t1\nc\t3\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "");
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  r = idxtool(dir, {"delete", f}, "a\t1\n");  // from an empty tree
  EXPECT_EQ(r.status, 1);
  // Just the line number is pinned down here; the wording for an empty tree is left open.
  expect_reports(r, {"idxtool: line 1: "});
}

TEST(IdxtoolCli, ApplyRunsInsertionsAndDeletionsInOrder) {
  TempDir dir;
  const std::string f = loaded(dir, "a.idx", "");
  // The order matters: the third line can only delete a because the first put it in, and the fifth
  // puts it back. c comes and goes, which leaves a and b.
  Result r = idxtool(dir, {"apply", f}, "+\ta\t1\n+\tb\t2\n-\ta\t1\n+\tc\t3\n+\ta\t1\n-\tc\t3\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "a\t1\nb\t2\n");
  // With --unique, A meets the stored a and is refused even though its item differs. The last
  // line, after three failures, must still put q in.
  r = idxtool(dir, {"apply", "--unique", f}, "+\tA\t5\n-\tzz\t0\n*\tq\t1\n+\tq\t1\n");
  EXPECT_EQ(r.status, 1);
  expect_reports(
      r, {"idxtool: line 1: duplicate key not allowed (", "idxtool: line 2: key not found (",
          "idxtool: line 3: malformed line: a change line"});
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "a\t1\nb\t2\nq\t1\n");
}

// A built tree of depth 3 at dir/name (15 leaves of 4 pairs, 3 branches of 4 entries and a low
// path, a root of 2), and its control fields.
struct Fixture {
  std::string path;
  // Block numbers read from the control record. Times the block size of 128 they give the node's
  // offset in the file, since the control record takes block 0.
  int32_t root, firstleaf;
};

Fixture built(const TempDir& dir, const std::string& name) {
  std::vector<tb_pair> pairs;
  // 60 pairs at 4 to a leaf make 15 leaves. A branch reaches 5 children through its low path and 4
  // entries, so 3 branches cover them, and the root needs a low path and 2 entries.
  for (int32_t i = 0; i < 60; ++i) pairs.push_back({"key" + std::to_string(i), i});
  tb_options opt;
  opt.blksize = 128;
  opt.max_entries = 4;
  std::string error;
  Fixture fx{dir.file(name), 0, 0};
  // tb_build returns the depth of the tree it made, here the root, the branches and the leaves.
  EXPECT_EQ(tb_build(fx.path, pairs, opt, &error), 3) << error;
  const std::string bytes = read_file(fx.path);
  // The control record holds the root at byte 2, lastblk at byte 6 and the first leaf at byte 10,
  // each as four little-endian bytes.
  fx.root = le_get32s(reinterpret_cast<const uint8_t*>(bytes.data()) + 2);
  fx.firstleaf = le_get32s(reinterpret_cast<const uint8_t*>(bytes.data()) + 10);
  return fx;
}

TEST(IdxtoolCli, StatsDescribesTheTree) {
  TempDir dir;
  const Fixture fx = built(dir, "a.idx");
  const Result r = idxtool(dir, {"stats", fx.path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("block size:      128\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth:           3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pairs:           60\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nodes per level: 1 3 15 (root first)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("free blocks:     0\n"), std::string::npos) << r.out;
  // One control block and 1 + 3 + 15 nodes make 20 blocks, and 20 * 128 = 2560 bytes.
  EXPECT_NE(r.out.find("file size:       20 blocks, 2560 bytes\n"), std::string::npos) << r.out;
}

// Each case overwrites one field of one node and leaves the control record alone. Its parity still
// holds, so the file opens and the damage has to be found when the node itself is read.
TEST(IdxtoolCli, DamagedNodesFailCleanly) {
  struct Case {
    const char* what;
    bool leaf;  // patch the first leaf, else the root
    size_t offset;
    std::string bytes;
  };
  const Case cases[] = {
      {"count beyond the block", true, 12, le16(30000)},
      {"right link to itself", true, 8, ""},
      {"right link beyond the file", true, 8, le32(100000)},
      {"keystart beyond the block", true, 14, le16(5000)},
      {"root marked free", false, 0, le32(0)},
      {"root's low path to a negative block", false, 0, le32(-7)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Fixture fx = built(dir, "a.idx");
    const int32_t block = c.leaf ? fx.firstleaf : fx.root;
    // An empty bytes field stands for the node's own block number, which is known only once the
    // tree is built. That is how the leaf's right link comes to point at itself.
    patch(fx.path, static_cast<size_t>(block) * 128 + c.offset,
          c.bytes.empty() ? le32(block) : c.bytes);
    Result r = idxtool(dir, {"stats", fx.path});
    EXPECT_EQ(r.status, 1) << c.what << r.out;
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << c.what << r.err;
    r = idxtool(dir, {"check", fx.path});
    EXPECT_EQ(r.status, 1) << c.what;
    // Problems in the nodes are listed on standard output, while a control record that fails its
    // parity is reported on standard error.
    EXPECT_FALSE(r.out.empty()) << c.what;
    EXPECT_EQ(r.out.find("sound"), std::string::npos) << c.what;
    // Either 0 or 1 will do for dump, but not 2, the status for a file that cannot be opened.
    EXPECT_LE(idxtool(dir, {"dump", fx.path}).status, 1) << c.what;
  }
}

TEST(IdxtoolCli, CheckPassesASoundFileAndNamesABrokenControlRecordAsDamage) {
  TempDir dir;
  const Fixture fx = built(dir, "a.idx");
  Result r = idxtool(dir, {"check", fx.path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fx.path + ": sound\n");
  // The new lastblk changes the exclusive-or of the words while the stored parity stays as it was,
  // so the mismatch is found before any node is looked at.
  patch(fx.path, 6, le32(999));  // lastblk, parity not updated
  r = idxtool(dir, {"check", fx.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "idxtool: " + fx.path +
                       " is damaged: its control record fails its parity (idxtool recover " +
                       fx.path + " rebuilds it); nothing done.\n");
  // A missing file is status 2, kept apart from the 1 that stands for damage.
  EXPECT_EQ(idxtool(dir, {"check", dir.file("missing.idx")}).status, 2);
}

TEST(IdxtoolCli, UsageErrorsAndUnopenableFilesExitTwo) {
  TempDir dir;
  // A sound index, so that where a case names it the refusal comes from the command line and not
  // from the file.
  const std::string f = loaded(dir, "a.idx", "a\t1\n");
  // Each refusal names what was wrong in its first line (for a bad command line, before the
  // usage); "" where the file's own reason is the whole message.
  const struct {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{}, "idxtool: no command given"},
      {{"frob", f}, "idxtool: unknown command 'frob'"},
      {{"load"}, "idxtool: load takes one file, not 0"},
      {{"dump", f, f}, "idxtool: dump takes one file, not 2"},
      {{"load", "--uniq", f}, "idxtool: unknown option '--uniq' for load"},
      {{"dump", "--unique", f}, "idxtool: unknown option '--unique' for dump"},
      {{"dump", "--wait", "abc", f}, "idxtool: --wait needs a number of seconds, not 'abc'"},
      {{"create"}, "idxtool: create takes a file and, at most, a block size"},
      {{"create", dir.file("n.idx"), "20"},
       "idxtool: the block size is a number from 32 to 32767, not '20'"},
      {{"sample"}, "idxtool: sample takes one directory, not 0"},
      {{"sample", dir.file("s"), "--threads", "0"},
       "idxtool: --threads needs a number from 1 to 2147483647, not '0'"},
      {{"sample", dir.file("s"), "--threads", "2000000x"},
       "idxtool: --threads needs a number from 1 to 2147483647, not '2000000x'"},
      {{"sample", dir.file("s"), "--threads"}, "idxtool: --threads needs a number"},
      {{"sample", dir.file("s"), "--seed", "x"},
       "idxtool: --seed needs a number from 0 to 4294967295, not 'x'"},
      {{"sample", f + "/below"}, "idxtool: " + f + " is not a directory"},
      {{"sample", "/proc/none/below"},
       "idxtool: cannot make the directory /proc/none (No such file or directory)"},
      {{"dump", dir.file("missing.idx")}, ""},
      {{"load", dir.path()}, ""},
      {{"stats", dir.file(".stdin")}, ""},  // too short to hold a block size
      {{"pack", dir.file("missing.idx")}, ""},
      {{"sample", f}, "idxtool: " + f + " is not a directory"},
  };
  for (const auto& c : cases) {
    const Result r = idxtool(dir, c.args);
    // The arguments are joined to name the failing case, since the table has no other label.
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    if (!c.first.empty()) {
      // For a bad command line the usage follows on later lines, so only the text up to the first
      // newline is compared. Without a newline the whole message is.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first) << shown;
    }
  }
  const Result help = idxtool(dir, {"--help"});
  // Help that was asked for is no error: it goes to standard output with status 0.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: idxtool create", 0), 0u) << help.out;
  // Several refused commands named this file, and it must still hold its one pair.
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "a\t1\n");
}

TEST(IdxtoolCli, PackRewritesDenselyAndKeepsTheMode) {
  TempDir dir;
  std::string input, survivors, doomed;
  for (int32_t i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 3000, so the remainders run through 0 to 2999 once each in
    // scattered order: 3000 distinct keys, with i = 1 giving k1919. Every tenth line survives, 300
    // in all.
    const std::string line =
        "k" + std::to_string((i * 7919) % 3000) + "\t" + std::to_string(i) + "\n";
    input += line;
    (i % 10 == 0 ? survivors : doomed) += line;
  }
  const std::string f = loaded(dir, "a.idx", input, "256");
  ASSERT_EQ(idxtool(dir, {"delete", f}, doomed).status, 0);
  const std::string before = idxtool(dir, {"dump", f}).out;
  // Makes sure the deletions did leave free blocks; otherwise pack would have nothing to reclaim
  // and the checks after it would prove little.
  EXPECT_EQ(idxtool(dir, {"stats", f}).out.find("free blocks:     0\n"), std::string::npos);
  // Pack writes a new file and puts it in the old one's place, so the mode has to be carried over
  // on purpose.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const size_t oldsize = read_file(f).size();

  Result r = idxtool(dir, {"pack", f});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, before);
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  r = idxtool(dir, {"stats", f});
  EXPECT_NE(r.out.find("free blocks:     0\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // An index loaded afresh with the same 300 survivors, at the same block size, is the upper bound
  // for the packed size.
  const std::string fresh = loaded(dir, "b.idx", survivors, "256");
  EXPECT_LE(read_file(f).size(), read_file(fresh).size());
  EXPECT_LT(read_file(f).size(), oldsize);
  EXPECT_FALSE(file_exists(f + ".pack"));

  // An index without a single pair must pack as well, into one that is still sound and empty.
  const std::string empty = loaded(dir, "c.idx", "");
  EXPECT_EQ(idxtool(dir, {"pack", empty}).status, 0);
  EXPECT_EQ(idxtool(dir, {"dump", empty}).out, "");
  EXPECT_EQ(idxtool(dir, {"check", empty}).status, 0);
}

// sample makes the directories missing above its own; create says when tollack cannot read what
// it made.
TEST(IdxtoolCli, SampleMakesMissingDirectoriesAndCreateNotesABlockSizeTollackCannotRead) {
  TempDir dir;
  // None of x, y and z exists yet, so sample has to make three levels before it can write its
  // index.
  const Result made = idxtool(dir, {"sample", dir.file("x/y/z"), "--threads", "5"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(file_exists(dir.file("x/y/z/msgbase.idx")));
  EXPECT_EQ(idxtool(dir, {"check", dir.file("x/y/z/msgbase.idx")}).status, 0);
  for (const char* size : {"512", "1024"}) {
    const std::string f = dir.file(std::string("b") + size + ".idx");
    const Result r = idxtool(dir, {"create", f, size});
    EXPECT_EQ(r.status, 0) << r.err;
    // True only when the note is the whole of standard error. It must be so for 1024 and not for
    // 512, and the status is 0 both times, as the file is made either way.
    const bool noted = r.err == "idxtool: note: " + f + " has " + size +
                                    "-byte blocks; tollack reads only indexes of 512-byte blocks\n";
    EXPECT_EQ(noted, std::string(size) != "512") << r.err;
  }
}

// pack rebuilds at another block size when given one: the way to an index tollack can read.
TEST(IdxtoolCli, PackToAnotherBlockSizeKeepsEveryPair) {
  TempDir dir;
  const std::string f = dir.file("big.idx");
  ASSERT_EQ(idxtool(dir, {"create", f, "1024"}).status, 0);
  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += "key" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  ASSERT_EQ(idxtool(dir, {"load", f}, lines).status, 0);
  const std::string before = idxtool(dir, {"dump", f}).out;
  const Result r = idxtool(dir, {"pack", f, "512"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file begins with its block size as two little-endian bytes, so this shows that the index
  // was really rebuilt at 512.
  EXPECT_EQ(le16(512), read_file(f).substr(0, 2));
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, before);
  // The size given to pack has the same lower limit as create's, and 20 is below it.
  EXPECT_EQ(idxtool(dir, {"pack", f, "20"}).status, 2);
}

}  // namespace

// Every command takes the file's lock: a writer waits for nobody and finds a held lock busy
// (status 75), readers share; the writing commands work on a copy, so one killed part-way leaves
// the file whole, and its leftover is cleared by the next run.
TEST(IdxtoolCli, CommandsTakeTheLockAndChangeOnlyThroughACopy) {
  TempDir dir;
  std::string input;
  for (int i = 0; i < 300; ++i)
    input += "key" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  const std::string f = loaded(dir, "a.idx", input);
  const std::string before = read_file(f);
  const std::vector<std::vector<std::string>> writers = {
      {"load", f}, {"delete", f}, {"apply", f}, {"pack", f}};
  const std::vector<std::vector<std::string>> readers = {{"dump", f}, {"check", f}, {"stats", f}};
  {
    const int other = open(f.c_str(), O_RDONLY);
    // flock locks belong to the open file, so this one conflicts with the tool's own open of the
    // same index. While it is shared, the readers get in and the writers do not.
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    for (const auto& args : readers) EXPECT_EQ(idxtool(dir, args).status, 0) << args[0];
    for (const auto& args : writers) {
      // The input line is no valid change line for apply. The exact message expected below shows
      // that a busy lock is reported alone, with no word about the input.
      const Result r = idxtool(dir, args, "x\t1\n");
      EXPECT_EQ(r.status, 75) << args[0];
      EXPECT_EQ(r.err, "idxtool: " + f + " is in use by another run; nothing done.\n") << args[0];
    }
    // Turns the shared lock held through the same descriptor into an exclusive one, which now
    // keeps the readers out too. Closing the descriptor gives it up, and the runs further down
    // depend on that.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    for (const auto& args : readers) EXPECT_EQ(idxtool(dir, args).status, 75) << args[0];
    close(other);
  }
  EXPECT_TRUE(read_file(f) == before);

  // Killed by the file size limit while it writes its copy: the index is as it was.
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += "more" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  write_file(dir.file(".stdin"), many);
  // The limit is 40 blocks, far less than an index of 20000 more pairs takes. With exec the tool
  // replaces the shell, so it is the tool that runs into the limit while writing.
  const std::string cmd = "ulimit -f 40; exec " + shell_word(IDXTOOL_BINARY) + " load " +
                          shell_word(f) + " < " + shell_word(dir.file(".stdin")) + " 2>/dev/null";
  const int killed = std::system(("sh -c " + shell_word(cmd)).c_str());
  // Just a failure is asked for: the status passes through a shell, which may turn a death by
  // signal into an ordinary exit status.
  EXPECT_NE(killed, 0);
  EXPECT_TRUE(read_file(f) == before);
  EXPECT_EQ(idxtool(dir, {"check", f}).status, 0);
  // A leftover copy from the killed run must not stop this one, which clears it and adds one pair
  // to the 300.
  EXPECT_EQ(idxtool(dir, {"load", f}, "one\t1\n").status, 0);
  EXPECT_FALSE(file_exists(f + ".idxtool-tmp"));
  EXPECT_EQ(lines_of(idxtool(dir, {"dump", f}).out).size(), 301u);
}

// pack refuses a damaged index rather than rebuild it from a walk that may miss pairs.
TEST(IdxtoolCli, PackRefusesADamagedIndex) {
  TempDir dir;
  std::string input;
  for (int i = 0; i < 100; ++i)
    input += "key" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  const std::string f = loaded(dir, "a.idx", input);
  std::string bytes = read_file(f);
  // One block more than the tree and the free list account for.
  auto* b = reinterpret_cast<uint8_t*>(bytes.data());
  // Bytes 6 to 9 hold lastblk. Raised by one and matched by the 512 zero bytes appended below, it
  // agrees with the file's length, so the unaccounted block is the one problem to find.
  le_put32(b + 6, le_get32(b + 6) + 1);
  uint16_t parity = 0;
  // The parity is made anew over the twelve words before it. Left stale, it would get the index
  // refused for its control record, and the check of the blocks would never be reached.
  for (int i = 0; i < 12; ++i) parity ^= le_get16(b + 2 * i);
  le_put16(b + 24, parity);
  bytes += std::string(512, '\0');
  write_file(f, bytes);
  unlink((f + ".prev").c_str());  // kept by the load that made it
  const Result r = idxtool(dir, {"pack", f});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "idxtool: " + f + " is damaged: 1 problem (idxtool check " + f +
                       "; idxtool recover " + f + " rebuilds it); nothing done.\n");
  EXPECT_TRUE(read_file(f) == bytes);
  // The exact listing shows that the refusal left neither a half-made copy nor a .prev file.
  EXPECT_EQ(dir_names(dir.path()),
            (std::vector<std::string>{".stderr", ".stdin", ".stdout", "a.idx"}));
}

// load makes its changes in key order, yet the outcome and the messages are those of the lines
// in their order: of two lines with one key the earlier wins, and messages come by line.
TEST(IdxtoolCli, LoadInKeyOrderKeepsTheOutcomeOfLineOrder) {
  TempDir dir;
  const std::string f = dir.file("a.idx");
  ASSERT_EQ(idxtool(dir, {"create", f}).status, 0);
  const Result r =
      idxtool(dir, {"load", "--unique", f}, "zz\t5\nkey\t2\nbad line\nkey\t1\naa\t9\nkey\t2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "idxtool: line 3: malformed line: no tab between key and item\n"
            "idxtool: line 4: duplicate key not allowed (inserting key into node)\n"
            "idxtool: line 6: duplicate key/item pair (inserting key into node)\n");
  EXPECT_EQ(idxtool(dir, {"dump", f}).out, "aa\t9\nkey\t2\nzz\t5\n");
}
