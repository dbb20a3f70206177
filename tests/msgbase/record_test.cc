/*
 * Checks the path from a record's offset to its printed report: msg_read fills a msg_record, a
 * retention plan or a bare cutoff judges it by its day, and msg_report prints a dead one. The
 * CheckMessage tests write bases made in memory to a file and run both ways of judging on a
 * record, also with seeks and reads made to fail. The later tests need no file: they check how
 * text is escaped or converted for a terminal and how the report applies those rules. The clock
 * and the platform hook are shared state, so both are cleared after use.
 */
#include "msgbase/record.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>

#include "msgbase/retention.h"
#include "msgbase/textshow.h"
#include "platform/platform.h"
#include "tests/support/msgbase.h"
#include "tests/support/testenv.h"

namespace {

constexpr uint16_t kCutoff = 46288;  // 23 September 2026, 90 days before the fixed clock's date

// The folder is given as printed, one more than stored: a record with folder 4 is expected as
// "Folder: 5".
std::string report(int folder, int number, const std::string& subject, unsigned replies,
                   const std::string& updated) {
  return "Folder: " + std::to_string(folder) + ", Number: " + std::to_string(number) + " --- '" +
         subject + "' replies: " + std::to_string(replies) + "\nLast Updated: " + updated + "\n";
}

class CheckMessage : public ::testing::Test {
 protected:
  // The clock is fixed because a record of day 0 is taken as of now. 22 December 2026 is day
  // 46378, and 90 days less is kCutoff.
  void SetUp() override {
    plat_time t{9, 15, 0, 0};
    plat_date d{2026, 12, 22, 2};
    plat_set_clock(&t, &d);
    cutoff_.daynum = kCutoff;
  }
  void TearDown() override {
    if (stream_) plat_stream_close(stream_);
    plat_set_clock(nullptr, nullptr);
  }
  void open(const MsgBase& base) {
    base.write(dir_.file("msgbase.dat"));
    stream_ = plat_stream_open(dir_.file("msgbase.dat").c_str());
    ASSERT_NE(stream_, nullptr);
  }
  // Whether the record at item is read and its thread judged dead by a plan of 90 days (which
  // puts the cutoff at kCutoff), and what the report of a dead one printed.
  std::pair<int, std::string> check(int32_t item) {
    OutputCapture out;
    ret_plan plan;
    // The present goes in as a day number, kCutoff + 90 = 46378, so a plan of 90 days must arrive
    // at the cutoff the fixture holds.
    EXPECT_EQ(ret_plan_init(&plan, nullptr, 90, RET_UNSET, RET_UNSET, kCutoff + 90), 1);
    EXPECT_EQ(ret_run_cutoff(&plan), cutoff_.daynum);
    msg_record rec;
    // The order in the condition matters: the fields of rec are used only after msg_read has given
    // 1, since a failed read may leave them unset.
    int r =
        msg_read(stream_, item, &rec) == 1 && ret_dies(&plan, rec.folder, rec.day, rec.time, item)
            ? 1
            : 0;
    if (r == 1) msg_report(&rec, false);
    ret_plan_end(&plan);
    std::string judged = out.text();
    // check_message, by the cutoff alone, says and prints the same.
    EXPECT_EQ(check_message(stream_, &cutoff_, item), r);
    // The capture keeps growing and still holds the first report, so an equal second one doubles
    // it. For a live record both are empty.
    EXPECT_EQ(out.text(), judged + judged);
    return {r, judged};
  }

  TempDir dir_;
  plat_stream* stream_ = nullptr;
  date_rec cutoff_{};
};

// The day is compared strictly: 46288 stays and 46287 is dead. Four 16-bit fields come before the
// subject, so 4062 bytes of subject fill the largest body of 4070; with one byte more the record
// is skipped, not cut.
TEST_F(CheckMessage, RecordTable) {
  const uint16_t dead = kCutoff - 1;  // 22 September 2026
  const uint16_t at_1030 = 10 * 128 + 30;
  // A long subject runs over the place of the reply count, which is then read from its letters:
  // two bytes of 's', 0x73 each, give 0x7373. A body of 6 bytes holds only folder, number and day,
  // so the time and the replies come out as 0 and the subject as empty.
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
      {"numbers of every width",
       {.folder = 8, .number = 99, .day = dead, .subject = "w", .replies = 100},
       1,
       report(9, 99, "w", 100, "09/22/26 00:00")},
      {"numbers of every width, wider",
       {.folder = 98, .number = 1000, .day = dead, .subject = "w", .replies = 10000},
       1,
       report(99, 1000, "w", 10000, "09/22/26 00:00")},
      {"the widest numbers",
       {.folder = 32767, .number = -32768, .day = dead, .subject = "w", .replies = 10},
       1,
       report(32768, -32768, "w", 10, "09/22/26 00:00")},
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
  // What add returns is the record's offset, the item that check takes. All the records share one
  // file and are read in turn from one stream.
  for (const auto& c : cases) items.push_back(base.add(c.f));
  open(base);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [r, out] = check(items[i]);
    EXPECT_EQ(r, cases[i].result) << cases[i].name;
    EXPECT_EQ(out, cases[i].out) << cases[i].name;
  }
}

// A full body is read first, then one of 9 bytes whose subject has no closing zero. Bytes left
// from the first would make the subject run on as "aSSS"; with a zeroed buffer it ends after the
// "a".
TEST_F(CheckMessage, EachRecordStartsFromAZeroBuffer) {
  MsgBase base;
  int32_t full = base.add({.day = 1, .subject = std::string(4062, 'S'), .length = 4070});
  // The length is passed because the text holds zero bytes: two each for folder, number, day 1 and
  // time, then the subject.
  int32_t short_one = base.add_raw(9, std::string("\0\0\0\0\x01\0\0\0a", 9));
  open(base);
  EXPECT_EQ(check(full).first, 1);
  EXPECT_EQ(check(short_one), std::make_pair(1, report(1, 0, "a", 0, "01/01/00 00:00")));
}

TEST_F(CheckMessage, BodyCutShortByTheEndOfTheFile) {
  MsgBase base;
  // The record claims 200 bytes but the file ends after 10. Those still count and the rest reads
  // as 0, so folder 2, number 3 and day 1 are reported.
  base.add_raw(200, std::string("\x02\0\x03\0\x01\0\0\0hi", 10));
  open(base);
  EXPECT_EQ(check(0), std::make_pair(1, report(3, 3, "hi", 0, "01/01/00 00:00")));
}

TEST_F(CheckMessage, UnreadableRecordsAreAlive) {
  MsgBase base;
  base.add({.day = 1, .subject = "dead"});
  int32_t end = static_cast<int32_t>(base.bytes().size());
  std::string one_byte_left = base.bytes() + "\x01";
  base.write(dir_.file("msgbase.dat"));
  // Replaces the file just written with the same bytes and one more, so at offset end there is
  // something to read, but too little for a record.
  write_file(dir_.file("msgbase.dat"), one_byte_left);
  stream_ = plat_stream_open(dir_.file("msgbase.dat").c_str());
  ASSERT_NE(stream_, nullptr);
  for (int32_t item : {-1, end, end + 1, end + 1000, INT32_MAX}) {
    EXPECT_EQ(check(item), std::make_pair(0, std::string())) << item;
  }
  EXPECT_EQ(check(0).first, 1);  // the record itself is readable
}

// A body whose read fails reads as zeros, whichever of its reads fails: a long subject's body is
// read in two pieces.
TEST_F(CheckMessage, AFailedPieceOfTheBodyFailsTheWholeBody) {
  MsgBase base;
  const int32_t item =
      base.add({.folder = 3, .day = 1, .subject = std::string(90, 's'), .length = 100});
  open(base);
  struct Count {
    int reads = 0;
    int fail_at = 0;
  } count;
  // The lambda captures nothing and gets its state through ctx. Testing the operation first lets
  // seeks pass without being counted.
  auto hook = [](plat_op op, void* ctx) {
    auto* c = static_cast<Count*>(ctx);
    return op == PLAT_STREAM_READ && ++c->reads == c->fail_at ? PLAT_FAIL : PLAT_PROCEED;
  };
  msg_record rec;
  // A read without the hook fills rec first, so the zeros expected below cannot be left over from
  // an unused record.
  ASSERT_EQ(msg_read(stream_, item, &rec), 1);
  ASSERT_EQ(rec.subject_len, 90u);
  // Read 1 comes before the body; 2 and 3 are its pieces. When only the second piece fails, the
  // folder must still be 0 and not the stored 3: a half-read body is not used.
  for (int fail_at : {2, 3}) {
    count = {0, fail_at};
    plat_set_hook(hook, &count);
    const int16_t r = msg_read(stream_, item, &rec);
    plat_set_hook(nullptr, nullptr);
    // Equal counts show that no read follows the failed one.
    EXPECT_EQ(count.reads, fail_at) << fail_at;
    EXPECT_EQ(r, 1) << fail_at;
    EXPECT_EQ(rec.folder, 0) << fail_at;
    EXPECT_EQ(rec.day, 0) << fail_at;
    EXPECT_EQ(rec.subject_len, 0u) << fail_at;
  }
}

// A touch ahead, of a record or of an offset where none stands, failed or not, changes neither
// what the next read gives nor whether the stream counts as intact.
TEST_F(CheckMessage, TouchesAheadChangeNoRead) {
  MsgBase base;
  const int32_t dead = base.add({.day = 1, .subject = "dead"});
  const int32_t alive = base.add({.day = 50000, .subject = "alive"});
  const auto end = static_cast<int32_t>(base.bytes().size());
  open(base);
  const auto first = check(dead);
  ASSERT_EQ(first.first, 1);
  plat_verdict verdict = PLAT_PROCEED;
  for (plat_verdict v : {PLAT_PROCEED, PLAT_FAIL, PLAT_SHORT}) {
    for (int32_t item : {alive, dead, -1, end - 1, end, end + 1000, INT32_MAX}) {
      verdict = v;
      // Each operation of the touch gets this verdict. The hook is gone again before check runs,
      // so a changed result could only come from what the touch left behind.
      plat_set_hook([](plat_op, void* ctx) { return *static_cast<plat_verdict*>(ctx); }, &verdict);
      msg_touch(stream_, item);
      plat_set_hook(nullptr, nullptr);
      EXPECT_EQ(check(dead), first) << item << " " << v;
      EXPECT_EQ(check(alive).first, 0) << item << " " << v;
    }
  }
  EXPECT_TRUE(plat_stream_intact(stream_));
}

TEST_F(CheckMessage, FailedReadsCountAsAlive) {
  MsgBase base;
  base.add({.day = 1, .subject = "dead"});
  open(base);
  // Both ways of judging in check run under the hook. The record of day 1 is dead when it can be
  // read, so a result of 0 comes from the failure alone.
  struct Hook {
    plat_op op;
    plat_verdict verdict;
  } hooks[] = {
      {PLAT_STREAM_SEEK, PLAT_FAIL}, {PLAT_STREAM_READ, PLAT_FAIL}, {PLAT_STREAM_READ, PLAT_SHORT}};
  for (auto& h : hooks) {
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

// ---- Subjects on a terminal: the escaping rules, the code pages, the report's charsets.

std::string show(const std::string& text, int16_t rule) {
  // Makes room for the worst case, TEXT_SHOWN_MOST bytes for each byte of text, then cuts the
  // string to the count text_show returns.
  std::string out(TEXT_SHOWN_MOST * text.size(), '\0');
  out.resize(text_show(text.data(), text.size(), rule, out.data()));
  return out;
}

// Some literals are split because a hex escape takes in every hex digit after it: \x80 followed by
// b would be read as \x80b. In the expected text a doubled backslash begins four printed
// characters, a single one stands for one raw byte.
TEST(TextShow, Utf8RuleKeepsCharactersWholeAndEscapesTheRest) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ASCII and the space stand", "a Z~ ", "a Z~ "},
      {"two, three and four bytes stand", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a German line with an ellipsis and the euro",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\xA6 \xE2\x82\xAC",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\xA6 \xE2\x82\xAC"},
      {"the smallest and largest of each length",
       "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"C1 controls as their two bytes",
       "a\xC2\x80"
       "b\xC2\x9B"
       "c\xC2\x9F",
       "a\\xC2\\x80b\\xC2\\x9Bc\\xC2\\x9F"},
      {"C0 controls and DEL", std::string("\0\t\n\r\x1B[2J\x7F", 9),
       "\\x00\\x09\\x0A\\x0D\\x1B[2J\\x7F"},
      {"overlong forms, a byte at a time", "\xC0\xAF\xC1\xBF\xE0\x9F\xBF\xF0\x8F\xBF\xBF",
       "\\xC0\\xAF\\xC1\\xBF\\xE0\\x9F\\xBF\\xF0\\x8F\\xBF\\xBF"},
      {"surrogates, and their neighbours", "\xED\xA0\x80\xED\xBF\xBF\xED\x9F\xBF\xEE\x80\x80",
       "\\xED\\xA0\\x80\\xED\\xBF\\xBF\xED\x9F\xBF\xEE\x80\x80"},
      {"past U+10FFFF, and leads that never begin a character", "\xF4\x90\x80\x80\xF5\x80\xFE\xFF",
       "\\xF4\\x90\\x80\\x80\\xF5\\x80\\xFE\\xFF"},
      {"truncated at the end: two of three bytes", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"truncated at the end: three of four bytes", "\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
      {"truncated at the end: a lone lead", "x\xC3", "x\\xC3"},
      {"a lead cut short by ASCII, which stands", "\xE2\x82x\xC3(", "\\xE2\\x82x\\xC3("},
      {"a bad third byte; the next character is read afresh", "\xE2\x82(\xC3\xBC",
       "\\xE2\\x82(\xC3\xBC"},
      {"a lead before a whole character", "\xC3\xC3\xBC", "\\xC3\xC3\xBC"},
      {"lone continuation bytes",
       "a\x80"
       "b\x9B"
       "6n\xBF",
       "a\\x80b\\x9B6n\\xBF"},
      {"the backslash stands", "a\\x41", "a\\x41"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.in, TEXT_UTF8), c.out) << c.name;
}

// A sequence whose continuation bytes lie past the text's end is not whole, whatever follows.
TEST(TextShow, TheTextsEndCutsASequence) {
  const std::string s = "\xF0\x9F\x98\x80";
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  // All four bytes are in memory and n alone says how many belong to the text, so a length read
  // from the first byte without regard to n would give 4 here.
  for (size_t n = 1; n < 4; ++n) EXPECT_EQ(text_utf8_length(b, n), 0u) << n;
  EXPECT_EQ(text_utf8_length(b, 4), 4u);
  EXPECT_EQ(text_utf8_length(b, 0), 0u);
  char out[16];
  EXPECT_EQ(std::string(out, text_show(s.data(), 2, TEXT_UTF8, out)), "\\xF0\\x9F");
}

// The rule of a locale that is not UTF-8: byte by byte, which splits UTF-8 letters.
TEST(TextShow, BytesRuleEscapesTheControlRangesByteByByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool control = b < 0x20 || (b >= 0x7F && b <= 0x9F);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
    EXPECT_EQ(show(one, TEXT_BYTES), control ? std::string(escaped) : one) << b;
  }
  // C3 BC has no byte in the control ranges and stands; C3 9F has its second byte escaped and E2
  // 82 AC its middle one.
  EXPECT_EQ(show("Gr\xC3\xBC\xC3\x9F"
                 "e \xE2\x82\xAC",
                 TEXT_BYTES),
            "Gr\xC3\xBC\xC3\\x9Fe \xE2\\x82\xAC");
}

// Random bytes under the UTF-8 rule: what is shown is well-formed UTF-8 without a control, at
// most four bytes for one, and putting the escapes back gives the text again.
TEST(TextShow, Utf8RuleShowsEveryTextSafelyAndLosesNothing) {
  std::mt19937 rng(437);
  // The pieces are fragments, so joining them gives whole characters, cut ones, surrogates (ED A0)
  // and C1 controls (C2 85). None holds a backslash: it would stand as itself, while the loop
  // below takes each backslash for the start of an escape.
  const std::string pieces[] = {"a",
                                "\xC3",
                                "\xBC",
                                "\xE2\x82",
                                "\xAC",
                                "\xF0\x9F",
                                "\x98\x80",
                                "\xED",
                                "\xA0",
                                "\xC2",
                                "\x85",
                                "\x1B",
                                "\x7F",
                                "\xF4",
                                "\x90",
                                "\xE0",
                                "\xFF",
                                " ",
                                std::string(1, '\0')};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    const std::string out = show(in, TEXT_UTF8);
    ASSERT_LE(out.size(), TEXT_SHOWN_MOST * in.size()) << round;
    std::string back;
    const auto* o = reinterpret_cast<const uint8_t*>(out.data());
    // Reads the output back: an escape is four characters and gives one byte, anything else must
    // be a whole UTF-8 character and is copied.
    for (size_t i = 0; i < out.size();) {
      if (out[i] == '\\') {
        ASSERT_LE(i + 4, out.size()) << round;
        ASSERT_EQ(out[i + 1], 'x') << round;
        back += static_cast<char>(std::stoi(out.substr(i + 2, 2), nullptr, 16));
        i += 4;
        continue;
      }
      const size_t len = text_utf8_length(o + i, out.size() - i);
      ASSERT_GT(len, 0u) << "not UTF-8 at " << i << " in round " << round;
      // U+0080 to U+009F are well-formed UTF-8 and pass the length check, so they need a test of
      // their own.
      const bool c1 = len == 2 && o[i] == 0xC2 && o[i + 1] <= 0x9F;
      ASSERT_FALSE(c1 || o[i] < 0x20 || o[i] == 0x7F) << "a control at " << i << " in " << round;
      back.append(out, i, len);
      i += len;
    }
    ASSERT_EQ(back, in) << round;
  }
}

// The table against the system's own converter, where it has one; a few known characters
// whether or not.
TEST(TextShow, Cp437IsTheCodePagesMapping) {
  EXPECT_EQ(text_cp437_char(0x41), 0x41);
  // The mapping leaves ASCII controls as they are; escaping them is the work of text_show.
  EXPECT_EQ(text_cp437_char(0x1B), 0x1B);
  EXPECT_EQ(text_cp437_char(0x80), 0xC7);    // C cedilla
  EXPECT_EQ(text_cp437_char(0x9E), 0x20A7);  // peseta sign
  EXPECT_EQ(text_cp437_char(0xC9), 0x2554);  // box drawing double down and right
  EXPECT_EQ(text_cp437_char(0xE1), 0xDF);    // sharp s
  EXPECT_EQ(text_cp437_char(0xFF), 0xA0);    // no-break space
  // No upper byte maps below 0xA0, so none turns into a control, and no two share a character, so
  // different bytes stay different when shown.
  for (int a = 0x80; a < 256; ++a) {
    EXPECT_GE(text_cp437_char(static_cast<uint8_t>(a)), 0xA0) << a;
    for (int b = a + 1; b < 256; ++b)
      EXPECT_NE(text_cp437_char(static_cast<uint8_t>(a)), text_cp437_char(static_cast<uint8_t>(b)))
          << a << " " << b;
  }
  // UTF-32LE gives four bytes for each character and, as its name fixes the byte order, no byte
  // order mark that would need more room.
  iconv_t cd = iconv_open("UTF-32LE", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP437 converter on this system";
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[4] = {};
    // iconv moves the pointers and counts the sizes down, so they are set anew for each byte.
    char* ip = &in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = 4;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
    const uint32_t want = out[0] | out[1] << 8 | out[2] << 16 | uint32_t{out[3]} << 24;
    EXPECT_EQ(text_cp437_char(static_cast<uint8_t>(b)), want) << b;
  }
  iconv_close(cd);
}

// Whether a byte is escaped depends on its character: 0x81 is a letter in CP437 and is converted,
// while 0x80 to 0x9F are controls in Latin-1. The escape shows the stored byte, so Latin-1 0x85
// gives \x85 and not the two bytes it would have in UTF-8.
TEST(TextShow, CodePagesAreShownInUtf8WithTheirControlsEscaped) {
  const struct {
    int16_t rule;
    std::string in, out;
  } cases[] = {
      {TEXT_CP437,
       "\x81"
       "ber \xC9\xCD\xBB \x9E \xE1",
       "\xC3\xBC"
       "ber \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xE2\x82\xA7 \xC3\x9F"},
      {TEXT_CP437, std::string("\x1B[2J\x7F\0\xFF", 7), "\\x1B[2J\\x7F\\x00\xC2\xA0"},
      {TEXT_LATIN1,
       "Gr\xFC\xDF"
       "e \xA0\xFF",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC2\xA0\xC3\xBF"},
      {TEXT_LATIN1, "\x1B\x7F\x80\x85\x9F", "\\x1B\\x7F\\x80\\x85\\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.in, c.rule), c.out) << c.rule << " " << c.in;
}

// Case does not matter, and a name must match as a whole: cp43 and cp4377 give -1. A carriage
// return is 0x0D and a hyphen 0x2D, so folding case by setting bit 0x20 would take one for the
// other; the last row covers that.
TEST(MessageReport, CharsetNames) {
  const struct {
    const char* name;
    int16_t charset;
  } cases[] = {
      {"cp437", MSG_CHARSET_CP437},
      {"CP437", MSG_CHARSET_CP437},
      {"IBM437", MSG_CHARSET_CP437},
      {"latin1", MSG_CHARSET_LATIN1},
      {"Latin-1", MSG_CHARSET_LATIN1},
      {"ISO-8859-1", MSG_CHARSET_LATIN1},
      {"utf-8", MSG_CHARSET_UTF8},
      {"UTF8", MSG_CHARSET_UTF8},
      {"", -1},
      {"cp43", -1},
      {"cp4377", -1},
      {"latin", -1},
      {"utf-16", -1},
      {"ascii", -1},
      {"latin\r1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(msg_charset_named(c.name), c.charset) << c.name;
}

// The report with each charset; the output here is captured, so it counts as not UTF-8 and a
// subject taken as stored is escaped byte by byte.
TEST(MessageReport, SubjectsAreShownByTheirCharset) {
  const std::string euro = "\xE2\x82\xAC", box = "\xE2\x95\x94";
  // The escape flag decides only for a subject taken as stored; with a charset named, controls are
  // escaped even when it is false.
  const struct {
    const char* name;
    std::string subject;
    bool escape;
    int16_t charset;
    std::string shown;
  } cases[] = {
      {"as stored, byte for byte", "\x1B]0;x\x07 \xC3\x9F\x9B", false, MSG_CHARSET_AS_STORED,
       "\x1B]0;x\x07 \xC3\x9F\x9B"},
      {"as stored, escaped byte by byte", "\x1B]0;x\x07 \xC3\x9F\x9B", true, MSG_CHARSET_AS_STORED,
       "\\x1B]0;x\\x07 \xC3\\x9F\\x9B"},
      {"UTF-8 escapes without being asked", "\x1B \xC3\x9F\x9B \xC2\x85" + euro, false,
       MSG_CHARSET_UTF8, "\\x1B \xC3\x9F\\x9B \\xC2\\x85" + euro},
      {"CP437 in UTF-8", "\x1B\xC9\x81", false, MSG_CHARSET_CP437, "\\x1B" + box + "\xC3\xBC"},
      {"Latin-1 in UTF-8", "\x85\xFC", true, MSG_CHARSET_LATIN1, "\\x85\xC3\xBC"},
      {"the longest subject, every byte escaped", std::string(4062, '\x9B'), false,
       MSG_CHARSET_UTF8,
       [] {
         std::string s;
         // Four characters for each byte, 16248 in all, is the most that a subject can grow to.
         for (int i = 0; i < 4062; ++i) s += "\\x9B";
         return s;
       }()},
      {"the longest subject, every byte three in UTF-8", std::string(4062, '\xC9'), false,
       MSG_CHARSET_CP437,
       [&] {
         std::string s;
         for (int i = 0; i < 4062; ++i) s += box;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    // Built in memory instead of read, with the body zeroed. The day is not 0, so the printed date
    // does not depend on the clock, which is not fixed here.
    msg_record r{};
    r.folder = 2;
    r.number = 7;
    r.day = kCutoff - 1;
    r.replies = 1;
    std::memcpy(r.body + MSG_SUBJECT_AT, c.subject.data(), c.subject.size());
    // The length is set by hand, as no msg_read fills it in here.
    r.subject_len = c.subject.size();
    OutputCapture out;
    msg_report(&r, c.escape, c.charset);
    EXPECT_EQ(out.text(), report(3, 7, c.shown, 1, "09/22/26 00:00")) << c.name;
  }
}

}  // namespace
