// Text from posters (subjects) made fit for a terminal: what could act as a control is written
// \xHH, upper case, as every escape the programs write; everything else stands.
//
// The rules:
//   TEXT_BYTES   byte by byte: 0x00-0x1F, 0x7F and 0x80-0x9F are escaped, other bytes stand.
//   TEXT_UTF8    the text read as UTF-8: each well-formed sequence stands whole, except the C1
//                controls U+0080-U+009F (written as their two bytes, \xC2\xHH); controls 0x00-0x1F
//                and 0x7F are escaped, and so is each byte that does not begin a well-formed
//                sequence (overlong forms, surrogates, code points past U+10FFFF, a lead byte
//                without all its continuation bytes, a lone continuation byte), one at a time.
//   TEXT_CP437   each byte a character of code page 437, written in UTF-8;
//   TEXT_LATIN1  each byte a character of ISO 8859-1 (the byte is the code point), in UTF-8.
//                In both, a byte that stands for a control (C0, DEL and, in Latin-1, C1) is
//                escaped as the byte it is.
// An escape always shows the stored bytes, so the text can be found in the file.
#pragma once

#include <cstddef>
#include <cstdint>

enum text_rule : int16_t {
  TEXT_BYTES = 0,
  TEXT_UTF8 = 1,
  TEXT_CP437 = 2,
  TEXT_LATIN1 = 3,
};

// The most bytes text_show writes for one byte of text, under every rule.
constexpr size_t TEXT_SHOWN_MOST = 4;

// Writes the n bytes of text into out as the rule shows them (room for TEXT_SHOWN_MOST * n
// bytes); returns the count written. An unknown rule is TEXT_BYTES.
size_t text_show(const char* text, size_t n, int16_t rule, char* out);

// The length of the well-formed UTF-8 sequence that begins at s (n bytes there): 1 to 4, or 0
// when none does.
size_t text_utf8_length(const uint8_t* s, size_t n);

// The Unicode code point of a byte of code page 437.
uint16_t text_cp437_char(uint8_t b);
