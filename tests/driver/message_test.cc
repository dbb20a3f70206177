/*
 * Checks which records check_message counts as dead (1, with a two-line report) and which as alive
 * (0, with nothing printed). The tests build a message base in a temporary directory, open it as a
 * stream under a fixed clock and pass record offsets to a helper that returns the result together
 * with the captured output. After a table of field values come leftovers from an earlier record, a
 * body cut off by the end of the file, offsets that hold no whole record, and failing seeks and
 * reads.
 */
#include "driver/message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

namespace {

constexpr uint16_t kCutoff = 46288;  // 23 September 2026, 90 days before the fixed clock's date

// folder is the number as printed, one above the stored one: a record stored with folder 4 is
// expected as 5.
std::string report(int folder, int number, const std::string& subject, unsigned replies,
                   const std::string& updated) {
  return "Folder: " + std::to_string(folder) + ", Number: " + std::to_string(number) + " --- '" +
         subject + "' replies: " + std::to_string(replies) + "\nLast Updated: " + updated + "\n";
}

class CheckMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_time t{9, 15, 0, 0};
    plat_date d{2026, 12, 22, 2};
    plat_set_clock(&t, &d);
    cutoff_.daynum = kCutoff;
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the stream is closed while dir_ still
    // exists.
    if (stream_) plat_stream_close(stream_);
    plat_set_clock(nullptr, nullptr);
  }
  void open(const MsgBase& base) {
    base.write(dir_.file("msgbase.dat"));
    stream_ = plat_stream_open(dir_.file("msgbase.dat").c_str());
    ASSERT_NE(stream_, nullptr);
  }
  // check_message's result and what it printed.
  std::pair<int, std::string> check(int32_t item) {
    OutputCapture out;
    int r = check_message(stream_, &cutoff_, item);
    return {r, out.text()};
  }

  TempDir dir_;
  plat_stream* stream_ = nullptr;
  date_rec cutoff_{};
};

TEST_F(CheckMessage, RecordTable) {
  const uint16_t dead = kCutoff - 1;  // 22 September 2026
  // The minute takes the low seven bits and the hour the bits above: 10 * 128 + 30 = 1310 prints
  // as 10:30.
  const uint16_t at_1030 = 10 * 128 + 30;
  struct Case {
    const char* name;
    msg_fields f;
    int result;
    std::string out;
  } cases[] = {
      {"empty body reads day 0, which is now", {.length = 0}, 0, ""},
      {"day 0 is now", {.day = 0, .subject = "old?"}, 0, ""},
      {"day of the cutoff stays", {.day = kCutoff, .subject = "x"}, 0, ""},
      {"day after the cutoff stays", {.day = kCutoff + 1, .subject = "x"}, 0, ""},
      {"one day before the cutoff is dead",
       {.folder = 4, .number = 17, .day = dead, .time = at_1030, .subject = "Hello", .replies = 3},
       1,
       report(5, 17, "Hello", 3, "09/22/26 10:30")},
      {"folder 0 is printed as 1, negative number as stored",
       {.folder = 0, .number = -5, .day = dead, .subject = "f"},
       1,
       report(1, -5, "f", 0, "09/22/26 00:00")},
      {"replies are unsigned",
       {.day = dead, .replies = 65535},
       1,
       report(1, 0, "", 65535, "09/22/26 00:00")},
      {"largest body is examined",
       {.day = 1,
        .time = 23 * 128 + 59,
        .subject = "big",
        .replies = 2,
        .length = 4070,
        .fill = 'z'},
       1,
       report(1, 0, "big", 2, "01/01/00 23:59")},
      {"body one byte too long is skipped",
       {.day = 1, .subject = "big", .length = 4071, .fill = 'z'},
       0,
       ""},
      {"body shorter than the fields reads the rest as 0",
       {.day = dead, .length = 6},
       1,
       report(1, 0, "", 0, "09/22/26 00:00")},
      {"subject without a zero ends where the body's zeros begin",
       {.day = dead, .subject = std::string(92, 's'), .length = 100},
       1,
       report(1, 0, std::string(92, 's'), 0x7373, "09/22/26 00:00")},
      {"subject filling the whole buffer ends at its end",
       {.day = dead, .subject = std::string(4062, 'S'), .length = 4070},
       1,
       report(1, 0, std::string(4062, 'S'), 0x5353, "09/22/26 00:00")},
  };
  MsgBase base;
  std::vector<int32_t> items;
  // All records go into one file, and items[i] is the offset of the record for cases[i]. The
  // subject starts at byte 8 of the body, so 92 letters fill a body of 100 and 4062 fill one of
  // 4070. The replies field then holds subject letters, which is why 0x7373 ('ss') and 0x5353
  // ('SS') are expected.
  for (const auto& c : cases) items.push_back(base.add(c.f));
  open(base);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [r, out] = check(items[i]);
    EXPECT_EQ(r, cases[i].result) << cases[i].name;
    EXPECT_EQ(out, cases[i].out) << cases[i].name;
  }
}

TEST_F(CheckMessage, EachRecordStartsFromAZeroBuffer) {
  MsgBase base;
  int32_t full = base.add({.day = 1, .subject = std::string(4062, 'S'), .length = 4070});
  // Day 1 and a subject of one letter with no zero after it. Were the first record's bytes still
  // in the buffer, the subject would run on into its 'S' letters.
  int32_t short_one = base.add_raw(9, std::string("\0\0\0\0\x01\0\0\0a", 9));
  open(base);
  // The full record has to be checked first, as it is the one that fills the buffer.
  EXPECT_EQ(check(full).first, 1);
  EXPECT_EQ(check(short_one), std::make_pair(1, report(1, 0, "a", 0, "01/01/00 00:00")));
}

TEST_F(CheckMessage, BodyCutShortByTheEndOfTheFile) {
  MsgBase base;
  // The length says 200 but only 10 bytes follow: folder 2, number 3, day 1, time 0 and "hi". The
  // record is still judged by what is there, the rest counting as zeros.
  base.add_raw(200, std::string("\x02\0\x03\0\x01\0\0\0hi", 10));
  open(base);
  EXPECT_EQ(check(0), std::make_pair(1, report(3, 3, "hi", 0, "01/01/00 00:00")));
}

TEST_F(CheckMessage, UnreadableRecordsAreAlive) {
  MsgBase base;
  base.add({.day = 1, .subject = "dead"});
  // Taken before the extra byte is added: at end a single byte is left, too few for a length word,
  // and end + 1 is the real end of the file.
  int32_t end = static_cast<int32_t>(base.bytes().size());
  std::string one_byte_left = base.bytes() + "\x01";
  base.write(dir_.file("msgbase.dat"));
  write_file(dir_.file("msgbase.dat"), one_byte_left);
  stream_ = plat_stream_open(dir_.file("msgbase.dat").c_str());
  ASSERT_NE(stream_, nullptr);
  for (int32_t item : {-1, end, end + 1, end + 1000, INT32_MAX}) {
    EXPECT_EQ(check(item), std::make_pair(0, std::string())) << item;
  }
  // Shows that the zeros above come from the offsets and not from a file that cannot be read.
  EXPECT_EQ(check(0).first, 1);  // the record itself is readable
}

TEST_F(CheckMessage, FailedReadsCountAsAlive) {
  MsgBase base;
  // Day 1 makes the record dead when it can be read, so a 0 below can only come from the failure.
  base.add({.day = 1, .subject = "dead"});
  open(base);
  struct Hook {
    plat_op op;
    plat_verdict verdict;
  } hooks[] = {
      {PLAT_STREAM_SEEK, PLAT_FAIL}, {PLAT_STREAM_READ, PLAT_FAIL}, {PLAT_STREAM_READ, PLAT_SHORT}};
  for (auto& h : hooks) {
    // Set after the file is open, so only check's own calls meet it. The hook gets h by pointer
    // and lets every operation but h.op proceed.
    plat_set_hook(
        [](plat_op op, void* ctx) {
          auto* hk = static_cast<Hook*>(ctx);
          return op == hk->op ? hk->verdict : PLAT_PROCEED;
        },
        &h);
    auto result = check(0);
    plat_set_hook(nullptr, nullptr);
    EXPECT_EQ(result, std::make_pair(0, std::string())) << h.op << " " << h.verdict;
  }
}

}  // namespace
