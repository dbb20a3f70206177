// The index tool's line format for key/item pairs: KEY<TAB>ITEM, one pair a line.
//
// In KEY, the bytes 0x20 to 0x7E stand for themselves, except the backslash, written "\\";
// every other byte is written "\xHH" (two hex digits, upper case on output, either case on
// input). ITEM is a signed 32-bit decimal. apply's lines carry "+" or "-" and a tab in front.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The key's bytes as they stand in a line.
std::string idx_escape(std::string_view key);

// One dump line, newline included.
std::string idx_format_pair(std::string_view key, int32_t item);

// Parsers: null on success, otherwise why the text is malformed.
const char* idx_unescape(std::string_view text, std::string* key);
const char* idx_parse_item(std::string_view text, int32_t* item);
const char* idx_parse_pair(std::string_view line, std::string* key, int32_t* item);
// A change line of apply; *insert becomes 1 for "+", 0 for "-".
const char* idx_parse_change(std::string_view line, int16_t* insert, std::string* key,
                             int32_t* item);

// Reads standard input a line at a time, without the newline (and a carriage return before
// it). Returns 1 with a line, 0 at the end, -1 when the input cannot be read.
class idx_linereader {
 public:
  int16_t next(std::string* line);

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};
