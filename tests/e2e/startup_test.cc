// The tollack program from its start to its first look at the index: the cutoff from today's
// date, and the exact report for each way the index or the data file cannot be used. The age
// argument's every form is in tests/driver/purge_test.cc, in-process under a fixed clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

namespace {

// An age that reaches day 0 or earlier gives the fixed text 01/01/1900. The comparison is made in
// 64 bits and comes first, so a very large age is answered before the cast to int32_t could cut it
// short.
std::string cutoff_text(int32_t today, int64_t age) {
  return age >= today ? "01/01/1900" : daynum_mdy(static_cast<int32_t>(today - age));
}

// Runs tollack; when the date changed during the run, runs it again.
run_result run_today(const TempDir& dir, const std::vector<std::string>& args, int32_t* today) {
  // The day is read before and after the run; if both agree, the program saw that same day and the
  // caller's cutoff matches its output. Running again is harmless here because these tests expect
  // a run to leave the directory as it was.
  for (;;) {
    *today = today_daynum();
    run_result r = run_program(TOLLACK_BINARY, dir.path(), args);
    if (today_daynum() == *today) return r;
  }
}

TEST(Startup, MissingIndex) {
  TempDir dir;
  write_file(dir.file("msgbase.dat"), "");
  int32_t today;
  run_result r = run_today(dir, {}, &today);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, started(cutoff_text(today, 90)) +
                       "context: opening btree file for read/write, function: cbopen\n"
                       "cannot open a btree file\n"
                       "msgbase.idx: No such file or directory\n");
  // Opening for read and write must not create the index: an empty one left behind would change
  // what the next run reports.
  EXPECT_FALSE(file_exists(dir.file("msgbase.idx")));
}

TEST(Startup, UnusableIndexIsReportedAndLeftAlone) {
  std::string big = empty_index(1024);
  std::string flipped = empty_index(512);
  // The flipped bit lies past the block size in the first two bytes, so the size check still
  // passes and the parity check is the one that stops the run.
  flipped[11] ^= 0x10;  // firstleaf
  struct Case {
    const char* name;
    std::string index;
    std::string report;
  } cases[] = {
      {"block size above 512", big,
       "context: opening btree file for read/write, function: cbopen\nbtree block size error\n"
       "msgbase.idx: it has 1024-byte blocks; tollack reads only 512-byte blocks (idxtool pack "
       "msgbase.idx 512 rebuilds it so); nothing done.\n"},
      {"control record with a flipped bit", flipped,
       "context: reading control record, function: cbopen\ncontrol record parity error\n"
       "msgbase.idx is damaged: its control record fails its parity (idxtool recover msgbase.idx "
       "rebuilds it); nothing done.\n"},
      {"file shorter than a block size word", std::string(1, '\0'),
       "context: opening btree file for read/write, function: cbopen\ncannot open a btree file\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("msgbase.idx"), c.index);
    write_file(dir.file("msgbase.dat"), "");
    int32_t today;
    run_result r = run_today(dir, {"30"}, &today);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, started(cutoff_text(today, 30)) + c.report) << c.name;
    // The bytes are compared as well as the report, since the index is opened for writing before
    // the fault is found.
    EXPECT_EQ(read_file(dir.file("msgbase.idx")), c.index) << c.name;
  }
}

TEST(Startup, EmptyIndex) {
  TempDir dir;
  std::string idx = empty_index(512);
  write_file(dir.file("msgbase.idx"), idx);
  write_file(dir.file("msgbase.dat"), "");
  int32_t today;
  run_result r = run_today(dir, {}, &today);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, started(cutoff_text(today, 90)) + "Deleted 0 messages total...\n");
  // With nothing to delete, the run succeeds and the index keeps the same bytes.
  EXPECT_EQ(read_file(dir.file("msgbase.idx")), idx);
}

TEST(Startup, MissingDataFile) {
  TempDir dir;
  std::string idx = empty_index(512);
  write_file(dir.file("msgbase.idx"), idx);
  int32_t today;
  run_result r = run_today(dir, {}, &today);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, started(cutoff_text(today, 90)) +
                       "Cannot open msgbase.dat; the index is left unchanged.\n");
  EXPECT_EQ(read_file(dir.file("msgbase.idx")), idx);
  // The missing data file must not be created by the attempt to open it.
  EXPECT_FALSE(file_exists(dir.file("msgbase.dat")));
}

}  // namespace
