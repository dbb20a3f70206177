// The quick start end to end: idxtool sample writes a message base, tollack purges it, and the
// index checks clean with exactly the live threads left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/calendar.h"
#include "platform/endian.h"
#include "tests/support/testenv.h"
#include "tools/idxtool/lines.h"

namespace {

// What one shell command left behind: its exit code, or -1 when the shell did not exit normally,
// and its standard output and error mixed in one string.
struct Result {
  int status;
  std::string out;
};

// Runs a shell command line in dirpath, capturing its output in dir; a sanitizer's report exits 99.
Result shell(const TempDir& dir, const std::string& dirpath, const std::string& cmd) {
  // The sanitizer settings go after whatever the caller already exported, so existing options are
  // kept. Each call overwrites the same stdout file, which is why the output is read back before
  // returning. Input comes from /dev/null, so a command that reads gets end of file instead of
  // waiting.
  const std::string line = "cd '" + dirpath +
                           "' && export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99 " +
                           "UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=99 && " + cmd +
                           " > '" + dir.file("stdout") + "' 2>&1 < /dev/null";
  const int r = std::system(line.c_str());
  return {WIFEXITED(r) ? WEXITSTATUS(r) : -1, read_file(dir.file("stdout"))};
}

std::string idxtool() {
  return std::string("'") + IDXTOOL_BINARY + "'";
}

struct Thread {
  std::string key;
  int32_t offset;
};

// Turns the dump's output into one entry per line, in dump order. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<Thread> dumped(const TempDir& dir, const std::string& base) {
  const Result r = shell(dir, base, idxtool() + " dump msgbase.idx");
  EXPECT_EQ(r.status, 0);
  std::vector<Thread> threads;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    Thread t;
    EXPECT_EQ(idx_parse_pair(line, &t.key, &t.offset), nullptr) << line;
    threads.push_back(t);
  }
  return threads;
}

uint16_t today() {
  date_rec now{};
  date_now(&now);
  return now.daynum;
}

TEST(DemoPurge, SampleRecordsAreWellFormedAndTheSameForOneSeed) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  ASSERT_EQ(shell(dir, dir.path(), idxtool() + " sample a --threads 300 --seed 7").status, 0);
  ASSERT_EQ(shell(dir, dir.path(), idxtool() + " sample b --threads 300 --seed 7").status, 0);
  ASSERT_EQ(shell(dir, dir.path(), idxtool() + " sample c --threads 300 --seed 8").status, 0);
  EXPECT_EQ(read_file(a + "/msgbase.dat"), read_file(b + "/msgbase.dat"));
  EXPECT_EQ(read_file(a + "/msgbase.idx"), read_file(b + "/msgbase.idx"));
  EXPECT_NE(read_file(a + "/msgbase.dat"), read_file(c + "/msgbase.dat"));

  const std::string data = read_file(a + "/msgbase.dat");
  const std::vector<Thread> threads = dumped(dir, a);
  ASSERT_EQ(threads.size(), 300u);
  // Taken after the samples were written, so a midnight in between cannot make a record's day
  // later than this one.
  const uint16_t now = today();
  int32_t old = 0;
  for (const Thread& t : threads) {
    EXPECT_GE(t.key.size(), 8u);
    EXPECT_LE(t.key.size(), 30u);
    ASSERT_GE(t.offset, 0);
    // The length word and the first 70 bytes after it must lie inside the file before anything is
    // read through the pointer. The word counts only the bytes that follow it, hence the second
    // bound below.
    ASSERT_LE(static_cast<size_t>(t.offset) + 2 + 70, data.size());
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + t.offset;
    const uint16_t len = le_get16(p);
    ASSERT_LE(len, 4070);
    ASSERT_LE(static_cast<size_t>(t.offset) + 2 + len, data.size());
    const uint8_t* body = p + 2;
    EXPECT_GE(le_get16s(body), 0);
    EXPECT_LT(le_get16s(body), 8);
    const uint16_t day = le_get16(body + 4);
    EXPECT_LE(day, now);
    EXPECT_GE(day, now - 731);
    if (day < now - 90) ++old;
    // The time word holds the minute in its low 7 bits and the hour above them: 14:05 is 14 * 128
    // + 5 = 1797, and 1797 % 128 gives 5, 1797 / 128 gives 14.
    EXPECT_LT(le_get16(body + 6) % 128, 60);
    EXPECT_LT(le_get16(body + 6) / 128, 24);
    const std::string subject(reinterpret_cast<const char*>(body + 8));
    EXPECT_LT(subject.size(), 60u);
    EXPECT_GT(subject.size(), 3u);
  }
  // Of 300 threads, 76 to 224 must be older than 90 days, so a sample always has both dead and
  // live ones in number.
  EXPECT_GT(old, 300 / 4);
  EXPECT_LT(old, 300 * 3 / 4);
}

TEST(DemoPurge, TollackRemovesTheDeadThreadsAndTheIndexChecksClean) {
  TempDir dir;
  const std::string base = dir.file("demo");
  ASSERT_EQ(shell(dir, dir.path(), idxtool() + " sample demo").status, 0);
  const std::vector<Thread> before = dumped(dir, base);
  ASSERT_EQ(before.size(), 2000u);

  // No age is passed, so the 90 days checked at the end rest on the program's default.
  const Result purge = shell(dir, base, std::string("'") + TOLLACK_BINARY + "'");
  ASSERT_EQ(purge.status, 0) << purge.out;
  // The count of these lines is held against two independent figures: the report's own total and
  // the drop in the number of dumped pairs.
  size_t deleted = 0;
  for (size_t at = purge.out.find("Deleted!\n"); at != std::string::npos;
       at = purge.out.find("Deleted!\n", at + 1)) {
    ++deleted;
  }
  EXPECT_GT(deleted, 400u);
  EXPECT_LT(deleted, 1600u);
  EXPECT_NE(purge.out.find("Deleted " + std::to_string(deleted) + " messages total...\n"),
            std::string::npos);

  const Result check = shell(dir, base, idxtool() + " check msgbase.idx");
  EXPECT_EQ(check.status, 0) << check.out;
  const std::vector<Thread> after = dumped(dir, base);
  EXPECT_EQ(after.size(), before.size() - deleted);
  // Every thread left was updated within the 90 days.
  const std::string data = read_file(base + "/msgbase.dat");
  // A thread exactly 90 days old counts as live: with today at 34400 the cutoff is 34310, and day
  // 34310 passes.
  const uint16_t cutoff = static_cast<uint16_t>(today() - 90);
  for (const Thread& t : after) {
    const auto* body = reinterpret_cast<const uint8_t*>(data.data()) + t.offset + 2;
    EXPECT_GE(le_get16(body + 4), cutoff) << t.key;
  }
}

}  // namespace
