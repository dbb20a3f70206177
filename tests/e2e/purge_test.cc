// Whole purge runs of the tollack program over generated message bases: the exact report, the
// exit status, the pairs left in the index (read back through a fresh handle) and a sound tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/cbtree.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

const std::string kHead =
    "Tollack Ostrel Message Base V1.1\n"
    "Removes message threads not updated for a number of days from msgbase.idx.\n";
constexpr int32_t kAge = 30;

// One index entry and its message record. age: days since the last update (-1: no date).
struct Thread {
  std::string key;
  int32_t age = 0;
  msg_fields f{};
  bool examined = true;       // false: the record's length keeps it from being looked at
  std::string subject_shown;  // when set: the subject as the report prints it
  int32_t item = 0;
};

struct Pair {
  std::string key;
  int32_t item;
  bool operator==(const Pair&) const = default;
};

bool pair_less(const Pair& a, const Pair& b) {
  int16_t c = cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                         static_cast<int16_t>(b.key.size()));
  return c != 0 ? c < 0 : a.item < b.item;
}

std::string updated_text(int32_t day, uint16_t packtime) {
  std::string mdy = daynum_mdy(day);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", (packtime >> 7) & 0x1f, packtime & 0x3f);
  return mdy.substr(0, 6) + mdy.substr(8, 2) + " " + hm;
}

// Every pair of the index in cursor order, and the verifier's findings.
std::vector<Pair> read_back(const std::string& path, std::vector<std::string>* problems) {
  std::vector<Pair> pairs;
  EXPECT_EQ(cbinit(5, 512), 1);
  cb_handle* h = cbopen(path.c_str(), nullptr);
  EXPECT_NE(h, nullptr);
  if (!h) {
    cbexit();
    return pairs;
  }
  int32_t item;
  while (cbnext(h, &item) == 1) {
    char key[512];
    int16_t len = -1;
    EXPECT_EQ(cbkeylen(h, &len), 1);
    EXPECT_EQ(cbkey(h, key, sizeof key), 1);
    pairs.push_back({std::string(key, static_cast<size_t>(std::max<int16_t>(len, 0))), item});
  }
  cbcheck(
      h,
      [](void* ctx, const char* text) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(text);
      },
      problems);
  EXPECT_EQ(cbclose(h), 1);
  EXPECT_EQ(cbexit(), 1);
  return pairs;
}

// Lays down the message base, runs tollack with the age kAge, and checks the report, the status,
// the pairs left and the tree. Dead threads are those older than kAge days.
void purge_and_check(std::vector<Thread> threads, const tb_options& opt) {
  TempDir dir;
  int32_t today;
  run_result r;
  MsgBase base;
  for (;;) {  // once more when the date changes during the run
    today = today_daynum();
    base = MsgBase();
    std::vector<tb_pair> pairs;
    for (auto& t : threads) {
      msg_fields f = t.f;
      f.day = t.age < 0 ? 0 : static_cast<uint16_t>(today - t.age);
      t.item = base.add(f);
      pairs.push_back({t.key, t.item});
    }
    base.write(dir.file("msgbase.dat"));
    std::string error;
    ASSERT_GE(tb_build(dir.file("msgbase.idx"), pairs, opt, &error), 0) << error;
    r = run_program(TOLLACK_BINARY, dir.path(), {std::to_string(kAge)});
    if (today_daynum() == today) break;
  }

  std::sort(threads.begin(), threads.end(), [](const Thread& a, const Thread& b) {
    return pair_less({a.key, a.item}, {b.key, b.item});
  });
  std::string want = kHead + "Deleting unused since since " + daynum_mdy(today - kAge) +
                     "...\nScanning local message bases for dead threads...\n\n";
  std::vector<Pair> left;
  int deleted = 0;
  for (const auto& t : threads) {
    if (!t.examined || t.age <= kAge) {
      left.push_back({t.key, t.item});
      continue;
    }
    std::string subject = t.subject_shown.empty() ? t.f.subject : t.subject_shown;
    want += "Folder: " + std::to_string(t.f.folder + 1) +
            ", Number: " + std::to_string(t.f.number) + " --- '" + subject +
            "' replies: " + std::to_string(t.f.replies) +
            "\nLast Updated: " + updated_text(today - t.age, t.f.time) + "\nDeleted!\n";
    ++deleted;
  }
  want += "Deleted " + std::to_string(deleted) + " messages total...\n";

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(read_file(dir.file("msgbase.dat")), base.bytes());
  std::vector<std::string> problems;
  std::vector<Pair> got = read_back(dir.file("msgbase.idx"), &problems);
  EXPECT_EQ(got, left);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems[0];
}

// Threads named k000, k001, ... whose ages follow the pattern ('d' dead, 'a' alive).
std::vector<Thread> by_pattern(const std::string& pattern) {
  std::vector<Thread> threads;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "k%03zu", i);
    Thread t;
    t.key = key;
    t.age =
        pattern[i] == 'd' ? kAge + 1 + static_cast<int32_t>(i) : kAge - static_cast<int32_t>(i % 3);
    t.f.folder = static_cast<int16_t>(i % 7);
    t.f.number = static_cast<int16_t>(100 + i);
    t.f.time = static_cast<uint16_t>((i % 24) * 128 + i % 60);
    t.f.subject = "Subject " + std::to_string(i);
    t.f.replies = static_cast<uint16_t>(i * 3);
    threads.push_back(t);
  }
  return threads;
}

TEST(Purge, DeadThreadPatterns) {
  const char* patterns[] = {
      "aaaaa",           // none dead
      "adda",            // two dead in a row
      "aaad",            // dead at the last entry
      "dddddd",          // every thread dead
      "d",               // the only thread
      "dada",            //
      "ddaaddddaaaddd",  //
  };
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    purge_and_check(by_pattern(p), {});
  }
}

TEST(Purge, DeadThreadsAcrossManyLeaves) {
  struct Case {
    const char* name;
    size_t n;
    tb_options opt;
    int dead_percent;
  } cases[] = {
      {"every thread dead, depth 3", 120, {.max_entries = 5}, 100},
      {"runs of dead leaves", 150, {.max_entries = 4}, 70},
      {"few dead, shuffled blocks", 150, {.max_entries = 6, .shuffle_seed = 7}, 20},
      {"full blocks", 400, {}, 50},
      {"half-full blocks with free blocks", 300, {.fill_percent = 50, .free_blocks = 3}, 60},
  };
  std::mt19937 rng(12345);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pattern;
    for (size_t i = 0; i < c.n; ++i)
      pattern += static_cast<int>(rng() % 100) < c.dead_percent ? 'd' : 'a';
    purge_and_check(by_pattern(pattern), c.opt);
  }
}

// Small blocks make deep trees, so the deletions of one run join and shift many nodes under the
// scan's cursor. Keys are random (small letters only, so no two spellings share a text).
TEST(Purge, RandomBasesInSmallBlocks) {
  struct Case {
    int16_t blksize;
    size_t n;
    int dead_percent;
    uint32_t seed;
  };
  std::vector<Case> cases = {
      {64, 300, 50, 1}, {64, 300, 90, 2}, {128, 400, 35, 3}, {256, 400, 65, 4}, {512, 600, 50, 5},
  };
  if (long_tests()) {
    const int16_t sizes[] = {64, 96, 128, 256, 512};
    for (uint32_t seed = 6; seed < 206; ++seed)
      cases.push_back(
          {sizes[seed % 5], 100 + seed * 7 % 900, static_cast<int>(seed * 37 % 101), seed});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("blksize " + std::to_string(c.blksize) + ", seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    std::vector<Thread> threads = by_pattern(std::string(c.n, 'a'));
    for (auto& t : threads) {
      size_t len = rng() % static_cast<size_t>(c.blksize - 28 + 1);
      t.key.clear();
      for (size_t i = 0; i < len; ++i) t.key += static_cast<char>('a' + rng() % (i < 2 ? 3 : 26));
      if (static_cast<int>(rng() % 100) < c.dead_percent)
        t.age = kAge + 1 + static_cast<int32_t>(rng() % 5000);
    }
    tb_options opt;
    opt.blksize = c.blksize;
    opt.fill_percent = 50 + static_cast<int>(c.seed * 10 % 51);
    opt.shuffle_seed = c.seed;
    purge_and_check(threads, opt);
  }
}

TEST(Purge, RecordsAtTheEdges) {
  std::vector<Thread> threads;
  auto add = [&](std::string key, int32_t age, msg_fields f, bool examined = true,
                 std::string shown = "") {
    Thread t;
    t.key = std::move(key);
    t.age = age;
    t.f = f;
    t.examined = examined;
    t.subject_shown = std::move(shown);
    threads.push_back(t);
  };
  add("empty body", 0, {.length = 0});
  add("largest body", 400,
      {.number = 1, .subject = "big", .replies = 9, .length = 4070, .fill = 'z'});
  add("too long a body", 400, {.number = 2, .subject = "huge", .length = 4071}, false);
  add("no date", -1, {.number = 3, .subject = "undated"});
  add("on the cutoff", kAge, {.number = 4, .subject = "kept"});
  add("a day past the cutoff", kAge + 1,
      {.folder = -1, .number = -4, .subject = "gone", .replies = 65535});
  add("subject without end", 400,
      {.number = 5, .subject = std::string(4062, 'S'), .replies = 0x5353, .length = 4070});
  add(std::string(33, 'L'), 400, {.number = 6, .subject = "33-byte key"});
  add(std::string(33, 'l') + "x", 1, {.number = 7, .subject = "longer key, alive"});
  add(std::string(200, 'M'), 400, {.number = 8, .subject = "200-byte key"});
  add(std::string(484, 'N'), 400, {.number = 9, .subject = "longest key"});
  add(std::string(484, 'n'), 1, {.number = 10, .subject = "longest key, alive"});
  add(std::string("bin\0ary", 7), 400, {.number = 11, .subject = "key with a zero byte"});
  add("", 400, {.number = 12, .subject = "empty key"});
  add("Dup", 400, {.number = 13, .subject = "duplicate key, dead"});
  add("Dup", 2, {.number = 14, .subject = "duplicate key, alive"});
  add("Dup", 500, {.number = 15, .subject = "duplicate key, dead too"});
  purge_and_check(threads, {});
  purge_and_check(threads, {.max_entries = 2});
}

}  // namespace
