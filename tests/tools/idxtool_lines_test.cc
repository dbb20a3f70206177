// The index tool's line format, in-process.
#include <gtest/gtest.h>

#include <string>

#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/lines.h"

namespace {

// Each byte value makes the round trip alone, then all 256 as one string, where an escape must
// also end correctly with other text right behind it.
TEST(IdxtoolLines, EveryByteRoundTripsThroughTheEscape) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string key(1, static_cast<char>(b));
    const std::string text = idx_escape(key);
    for (char c : text) {
      // Where char is signed, bytes from 0x80 up are negative here and fail the lower bound, so
      // the check holds for either signedness.
      EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << b;
    }
    std::string back;
    EXPECT_EQ(idx_unescape(text, &back), nullptr) << "byte " << b;
    EXPECT_EQ(back, key) << "byte " << b;
    all += key;
  }
  std::string back;
  EXPECT_EQ(idx_unescape(idx_escape(all), &back), nullptr);
  EXPECT_EQ(back, all);
}

TEST(IdxtoolLines, EscapesAreExact) {
  EXPECT_EQ(idx_escape("a b~"), "a b~");
  EXPECT_EQ(idx_escape("\\"), "\\\\");
  // Upper case, as in every escape the programs write.
  EXPECT_EQ(idx_escape(std::string("\0\t\n\x1f\x7f\x80\xff", 7)),
            "\\x00\\x09\\x0A\\x1F\\x7F\\x80\\xFF");
  // The lowest int32_t is written as a subtraction because 2147483648 does not fit an int before
  // the minus applies.
  EXPECT_EQ(idx_format_pair("k\\x", -2147483647 - 1), "k\\\\x\t-2147483648\n");
}

TEST(IdxtoolLines, WellFormedLines) {
  struct Case {
    std::string line, key;
    int32_t item;
  };
  const Case cases[] = {
      {"abc\t5", "abc", 5},
      {"\t0", "", 0},
      {"a\t-2147483648", "a", INT32_MIN},
      {"a\t2147483647", "a", INT32_MAX},
      {"a\t007", "a", 7},
      {"\\x41\\\\\\xFf\t1", "A\\\xff", 1},
      {"x\\x5cx\t2", "x\\x", 2},
      {"\\x0a\\x1f\\xab\t3", "\n\x1f\xab", 3},  // lower case, as dumps of earlier versions have it
  };
  for (const Case& c : cases) {
    std::string key;
    // No case expects 99, so a parse that reports success without setting the item fails below.
    int32_t item = 99;
    EXPECT_EQ(idx_parse_pair(c.line, &key, &item), nullptr) << c.line;
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(item, c.item) << c.line;
  }
}

// The numbers just past either end of int32_t are refused, not clamped, and bytes outside 0x20 to
// 0x7e must come escaped. Hex digits may be in either case, but the x itself may not be a capital.
TEST(IdxtoolLines, MalformedLinesAreRefused) {
  const std::string cases[] = {
      "",
      "abc",
      "a\t",
      "a\t\t1",
      "a\t1\t",
      "a\tx1",
      "a\t1x",
      "a\t+1",
      "a\t-",
      "a\t 1",
      "a\t1 ",
      "a\t2147483648",
      "a\t-2147483649",
      "a\t99999999999999999999",
      "a\\q\t1",
      "a\\\t1",
      "a\\x4\t1",
      "a\\xg1\t1",
      "a\\X41\t1",
      "\x80\t1",
      "a\x1f\t1",
      "a\x7f\t1",
  };
  for (const std::string& line : cases) {
    std::string key;
    int32_t item = 0;
    EXPECT_NE(idx_parse_pair(line, &key, &item), nullptr) << "accepted: " << line;
  }
}

TEST(IdxtoolLines, ChangeLines) {
  std::string key;
  int32_t item = 0;
  int16_t insert = -1;
  EXPECT_EQ(idx_parse_change("+\tab\t3", &insert, &key, &item), nullptr);
  EXPECT_EQ(insert, 1);
  EXPECT_EQ(key, "ab");
  EXPECT_EQ(item, 3);
  // The outputs still hold 1, "ab" and 3, so this call must overwrite them all, the key with an
  // empty one.
  EXPECT_EQ(idx_parse_change("-\t\t-1", &insert, &key, &item), nullptr);
  EXPECT_EQ(insert, 0);
  EXPECT_EQ(key, "");
  EXPECT_EQ(item, -1);
  // "ab\t1" would pass as a pair line but has no sign; "-\tab" has the sign but no item after its
  // key.
  for (const char* bad : {"", "+", "+\t", "*\ta\t1", "+a\t1", "+ \ta\t1", "ab\t1", "-\tab"}) {
    EXPECT_NE(idx_parse_change(bad, &insert, &key, &item), nullptr) << "accepted: " << bad;
  }
}

}  // namespace
