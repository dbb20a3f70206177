// The platform layer's test seam: fixed clock, output capture, and the hook that fails or
// shortens operations.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

// Records every operation; makes the k-th call (from 1) of one operation get a verdict.
struct Recorder {
  std::vector<plat_op> ops;
  plat_op target = PLAT_OPEN;
  // Zero matches no call, because seen is at least 1 when the two are compared, so a fresh
  // Recorder only records.
  int k = 0;
  plat_verdict verdict = PLAT_PROCEED;
  int seen = 0;
};

plat_verdict record(plat_op op, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->ops.push_back(op);
  // The operation is tested first, so calls of other operations do not advance the count. Equality
  // makes the verdict fire once: with k = 2, the first and third calls proceed.
  if (op == r->target && ++r->seen == r->k) return r->verdict;
  return PLAT_PROCEED;
}

class Seam : public ::testing::Test {
 protected:
  // The hook keeps a pointer to rec_, so TearDown has to clear it before the fixture is destroyed.
  void SetUp() override { plat_set_hook(record, &rec_); }
  void TearDown() override {
    plat_set_hook(nullptr, nullptr);
    plat_set_clock(nullptr, nullptr);
  }
  // Arms the recorder again in the middle of a test. Setting seen back to zero makes k count from
  // here and not from the start of the test; the operations already recorded stay.
  void fail(plat_op op, int k, plat_verdict v) {
    rec_.target = op;
    rec_.k = k;
    rec_.verdict = v;
    rec_.seen = 0;
  }
  // The name is the same at each call, so a second call in one test would overwrite the first
  // file.
  std::string path(const std::string& bytes) {
    write_file(dir_.file("f"), bytes);
    return dir_.file("f");
  }

  TempDir dir_;
  Recorder rec_;
};

TEST_F(Seam, FixedClockAndBack) {
  plat_time t{23, 59, 58, 99};
  plat_date d{2026, 12, 22, 2};
  plat_set_clock(&t, &d);
  plat_time t2{};
  plat_date d2{};
  plat_clock_time(&t2);
  plat_clock_date(&d2);
  EXPECT_EQ(t2.hour, 23);
  EXPECT_EQ(t2.minute, 59);
  EXPECT_EQ(t2.second, 58);
  EXPECT_EQ(d2.year, 2026);
  EXPECT_EQ(d2.month, 12);
  EXPECT_EQ(d2.day, 22);

  // A fixed clock outside every range, then the system clock again: what that reads is a real
  // time and date whatever the moment, its weekday that of the date.
  const plat_time bad_t{-1, -1, -1, -1};
  const plat_date bad_d{-1, -1, -1, -1};
  // Had the fixed clock stayed in force after the reset, the reads below would give -1 and fail
  // the range checks.
  plat_set_clock(&bad_t, &bad_d);
  plat_set_clock(nullptr, nullptr);
  plat_clock_time(&t2);
  plat_clock_date(&d2);
  EXPECT_TRUE(t2.hour >= 0 && t2.hour <= 23) << t2.hour;
  EXPECT_TRUE(t2.minute >= 0 && t2.minute <= 59) << t2.minute;
  EXPECT_TRUE(t2.second >= 0 && t2.second <= 60) << t2.second;  // 60: a leap second
  EXPECT_TRUE(t2.hundredths >= 0 && t2.hundredths <= 99) << t2.hundredths;
  const std::chrono::year_month_day ymd{std::chrono::year{d2.year},
                                        std::chrono::month{static_cast<unsigned>(d2.month)},
                                        std::chrono::day{static_cast<unsigned>(d2.day)}};
  // Stops the test here, because an invalid date has no dependable conversion to sys_days and so
  // no weekday to compare.
  ASSERT_TRUE(d2.year >= 1970 && ymd.ok()) << d2.year << "-" << d2.month << "-" << d2.day;
  const std::chrono::weekday weekday{std::chrono::sys_days{ymd}};
  // c_encoding counts from 0 for Sunday, which fits the fixed date above: 22 December 2026 is a
  // Tuesday, given as 2.
  EXPECT_EQ(d2.weekday, static_cast<int16_t>(weekday.c_encoding()));
}

TEST_F(Seam, OutputCaptureTakesEveryByte) {
  OutputCapture out;
  std::string big(3000, 'b');
  plat_print("%d-%s|", 42, big.c_str());  // longer than the formatter's first buffer
  // The length is passed because the bytes contain a null, which would end a C string after "a".
  plat_write_out("a\0b", 3);
  EXPECT_EQ(out.text(), "42-" + big + "|" + std::string("a\0b", 3));
}

TEST_F(Seam, FileOperationsPassThroughTheHookInOrder) {
  std::string p = path("0123456789");
  int16_t fd = plat_open(p.c_str());
  ASSERT_GE(fd, 0);
  char buf[4];
  EXPECT_EQ(plat_seek(fd, 6), 6);
  EXPECT_EQ(plat_read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(plat_seek(fd, 0), 0);
  // Overwrites the first two bytes in place; the other eight must survive.
  EXPECT_EQ(plat_write(fd, "AB", 2), 2);
  EXPECT_EQ(plat_commit(fd), 1);
  EXPECT_EQ(plat_close(fd), 1);
  EXPECT_EQ(read_file(p), "AB23456789");
  std::vector<plat_op> want = {PLAT_OPEN,  PLAT_SEEK,   PLAT_READ, PLAT_SEEK,
                               PLAT_WRITE, PLAT_COMMIT, PLAT_CLOSE};
  // Compares the whole list, so an extra operation would fail too. The helpers that create and
  // read the file do not show up in it.
  EXPECT_EQ(rec_.ops, want);
}

TEST_F(Seam, OpenNeverCreates) {
  EXPECT_EQ(plat_open(dir_.file("missing").c_str()), -1);
  EXPECT_FALSE(file_exists(dir_.file("missing")));
  EXPECT_EQ(plat_stream_open(dir_.file("missing").c_str()), nullptr);
  EXPECT_FALSE(file_exists(dir_.file("missing")));
}

TEST_F(Seam, ChosenCallFails) {
  std::string p = path("0123456789");
  // Armed before the open, which does not count towards k because it is a different operation.
  fail(PLAT_READ, 2, PLAT_FAIL);
  int16_t fd = plat_open(p.c_str());
  ASSERT_GE(fd, 0);
  char buf[4];
  EXPECT_EQ(plat_read(fd, buf, 2), 2);
  EXPECT_EQ(plat_read(fd, buf, 2), -1);
  EXPECT_EQ(plat_read(fd, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "23");  // the failed read moved nothing
  fail(PLAT_SEEK, 1, PLAT_FAIL);
  EXPECT_EQ(plat_seek(fd, 1), -1);
  // The armed failure was used up by the seek before, so this -1 comes from the negative offset
  // itself.
  EXPECT_EQ(plat_seek(fd, -1), -1);
  fail(PLAT_WRITE, 1, PLAT_FAIL);
  EXPECT_EQ(plat_write(fd, "x", 1), -1);
  fail(PLAT_COMMIT, 1, PLAT_FAIL);
  EXPECT_EQ(plat_commit(fd), -1);
  fail(PLAT_CLOSE, 1, PLAT_FAIL);
  EXPECT_EQ(plat_close(fd), -1);
  EXPECT_EQ(plat_read(fd, buf, 1), -1);  // a failed close still gives the handle up
  // Neither the refused write nor the failed commit and close changed the file.
  EXPECT_EQ(read_file(p), "0123456789");
  fail(PLAT_OPEN, 1, PLAT_FAIL);
  EXPECT_EQ(plat_open(p.c_str()), -1);
  fail(PLAT_ALLOC, 1, PLAT_FAIL);
  EXPECT_EQ(plat_alloc(16), nullptr);
  // This is the second allocation since arming, so it goes through.
  void* m = plat_alloc(16);
  EXPECT_NE(m, nullptr);
  plat_free(m);
}

TEST_F(Seam, ShortenedReadsAndWritesMoveHalf) {
  std::string p = path("0123456789");
  int16_t fd = plat_open(p.c_str());
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  fail(PLAT_READ, 1, PLAT_SHORT);
  // Half of 7 rounds down to 3.
  EXPECT_EQ(plat_read(fd, buf, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  // The shortened read left the position at 3, and the write has to start at 0.
  ASSERT_EQ(plat_seek(fd, 0), 0);
  fail(PLAT_WRITE, 1, PLAT_SHORT);
  EXPECT_EQ(plat_write(fd, "ABCD", 4), 2);
  plat_close(fd);
  EXPECT_EQ(read_file(p), "AB23456789");
}

TEST_F(Seam, Stream) {
  std::string p = path("0123456789");
  plat_stream* s = plat_stream_open(p.c_str());
  ASSERT_NE(s, nullptr);
  char buf[16] = {};
  // A stream seek answers 1 for success, where plat_seek answers the new position.
  EXPECT_EQ(plat_stream_seek(s, 7), 1);
  // Asks for 16 bytes but only 10 - 7 = 3 are left; the next read gives 0, the end, and not an
  // error.
  EXPECT_EQ(plat_stream_read(s, buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(plat_stream_read(s, buf, 16), 0);
  EXPECT_EQ(plat_stream_seek(s, -1), -1);
  EXPECT_EQ(plat_stream_seek(s, 100), 1);  // beyond the end: reads give 0
  EXPECT_EQ(plat_stream_read(s, buf, 1), 0);
  fail(PLAT_STREAM_SEEK, 1, PLAT_FAIL);
  EXPECT_EQ(plat_stream_seek(s, 0), -1);
  fail(PLAT_STREAM_READ, 1, PLAT_SHORT);
  ASSERT_EQ(plat_stream_seek(s, 0), 1);
  // Half of 5 rounds down to 2, so the position is now 2 and the next full read starts at '2'.
  EXPECT_EQ(plat_stream_read(s, buf, 5), 2);
  fail(PLAT_STREAM_READ, 2, PLAT_FAIL);
  EXPECT_EQ(plat_stream_read(s, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "23456");
  // The failed read leaves the position at 7, so the read after it still gets the last three
  // bytes.
  EXPECT_EQ(plat_stream_read(s, buf, 5), -1);
  EXPECT_EQ(plat_stream_read(s, buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  plat_stream_close(s);
  fail(PLAT_STREAM_OPEN, 1, PLAT_FAIL);
  EXPECT_EQ(plat_stream_open(p.c_str()), nullptr);
}

// A fetch ahead at any offset, inside the file, past its end or below it, asks nothing of the
// seam, moves no position and changes no read; nor does one after the file shrank.
TEST_F(Seam, StreamPrefetchChangesNoRead) {
  std::string p = path("0123456789");
  plat_stream* s = plat_stream_open(p.c_str());
  ASSERT_NE(s, nullptr);
  char buf[4] = {};
  ASSERT_EQ(plat_stream_seek(s, 3), 1);
  // The file has 10 bytes: 9 is its last byte, 10 its end and 11 just past it. The largest and
  // smallest values test the limits of the offset type.
  for (int32_t at : {0, 5, 9, 10, 11, 4096, 1 << 20, INT32_MAX, -1, INT32_MIN}) {
    // Taken anew each round, because the read and the seek below add entries of their own.
    const size_t asked = rec_.ops.size();
    plat_stream_prefetch(s, at);
    EXPECT_EQ(rec_.ops.size(), asked) << at;
    // Must start at 3, where the last seek put it, whatever offset was just fetched ahead.
    ASSERT_EQ(plat_stream_read(s, buf, 2), 2) << at;
    EXPECT_EQ(std::string(buf, 2), "34") << at;
    // The read moved the position to 5; this puts it back for the next round.
    ASSERT_EQ(plat_stream_seek(s, 3), 1);
  }
  EXPECT_TRUE(plat_stream_intact(s));
  // Empties the file while the stream is open, so offsets that were inside it now lie past its
  // end. The stream must get through the fetches and then report that it is no longer intact.
  write_file(p, "");
  for (int32_t at : {0, 5, 9}) plat_stream_prefetch(s, at);
  EXPECT_FALSE(plat_stream_intact(s));
  plat_stream_close(s);
}

}  // namespace
