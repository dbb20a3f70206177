// Message records of msgbase.dat: their layout, reading, reporting and writing one. Whether a
// thread is dead is the retention rules' to say (msgbase/retention.h).
//
// A record at byte offset p: uint16 L, the body length, then L body bytes. The body
// (little-endian, offsets from its first byte):
//    0 int16   folder (from 0)
//    2 int16   message number
//    4 uint16  last-update day (1 = 1 January 1900; 0 = no date)
//    6 uint16  last-update time (hour * 128 + minute)
//    8 text    subject, zero-terminated
//   68 uint16  replies
//   70 ...     the rest, never read (idxtool sample puts author and text lines here)
// Fields that lie beyond a short body read as 0; bodies longer than MSG_BODY_MAX are not
// examined.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/calendar.h"
#include "msgbase/textshow.h"
#include "platform/platform.h"

constexpr int32_t MSG_BODY_MAX = 4070;
// The length word before the body, and the offsets of the body's fields.
constexpr int32_t MSG_LENGTH_SIZE = 2;
constexpr size_t MSG_FOLDER_AT = 0;
constexpr size_t MSG_NUMBER_AT = 2;
constexpr size_t MSG_DAY_AT = 4;
constexpr size_t MSG_TIME_AT = 6;
constexpr size_t MSG_SUBJECT_AT = 8;
constexpr size_t MSG_REPLIES_AT = 68;
constexpr size_t MSG_TEXT_AT = 70;
// The longest subject a record is written with: its zero then still lies before the replies.
constexpr size_t MSG_SUBJECT_MAX = MSG_REPLIES_AT - MSG_SUBJECT_AT - 1;

// One record as read: the fields that judge and report a thread, and the body they come from.
struct msg_record {
  int16_t folder;  // as stored, from 0
  int16_t number;
  uint16_t day, time, replies;
  size_t subject_len;  // the subject is body + MSG_SUBJECT_AT
  uint8_t body[MSG_BODY_MAX];
};

// A record to write: its fields, the subject, and the bytes that follow the fixed fields.
struct msg_draft {
  int16_t folder;
  int16_t number;
  uint16_t day, time, replies;
  const char* subject;  // subject_len bytes, no zero among them
  size_t subject_len;
  const char* text;  // text_len bytes from body offset MSG_TEXT_AT
  size_t text_len;
};

// Writes the record, length word and body, into out: the number of bytes, or 0 when the subject
// is longer than MSG_SUBJECT_MAX, the body would pass MSG_BODY_MAX or out has less room.
size_t msg_encode(const msg_draft* d, uint8_t* out, size_t room);

// Reads the record at byte offset item into r: 1, or 0 when it cannot be read or its length
// exceeds MSG_BODY_MAX. A body shorter than the fields reads as zeros past its end.
int16_t msg_read(plat_stream* data, int32_t item, msg_record* r);

// Fetches the record at byte offset item ahead into the processor's cache where the file is
// mapped, so that its page and first bytes are at hand when msg_read comes to it: no read, no
// seek, nothing asked of the seam. A walk touches the records of the leaf after its own ahead; a
// record that cannot be read is left to msg_read to find.
void msg_touch(plat_stream* data, int32_t item);

// What the bytes of subjects are, for the report (msgbase/textshow.h has the rules).
enum msg_charset : int16_t {
  MSG_CHARSET_AS_STORED = 0,  // shown as they are; escaped by the output's rule when asked
  MSG_CHARSET_UTF8 = 1,       // UTF-8, escaped by the UTF-8 rule whatever the output's locale
  MSG_CHARSET_CP437 = 2,      // code page 437, shown in UTF-8 and escaped
  MSG_CHARSET_LATIN1 = 3,     // ISO 8859-1, shown in UTF-8 and escaped
};

// The charset a name stands for, case aside: "cp437" (or "ibm437"), "latin1" (or "latin-1",
// "iso-8859-1"), "utf-8" (or "utf8"); -1 for any other name.
int16_t msg_charset_named(const char* name);

// The most bytes the report lines of one record take: the fixed words, three numbers, the date
// and a subject at its widest.
constexpr size_t MSG_REPORT_ROOM =
    160 + sizeof(date_rec::text) + TEXT_SHOWN_MOST * (MSG_BODY_MAX - MSG_SUBJECT_AT);

// Prints the thread's two report lines. The subject stands byte for byte, unless escape is set
// or the charset is another than MSG_CHARSET_AS_STORED: then what a terminal could take as a
// control is shown as \xHH, by the UTF-8 rule where standard output takes UTF-8
// (plat_out_is_utf8) or the charset says the subject is UTF-8, byte by byte where neither holds
// (0x00-0x1F, 0x7F, 0x80-0x9F), and a CP437 or Latin-1 subject is shown in UTF-8.
void msg_report(const msg_record* r, bool escape, int16_t charset = MSG_CHARSET_AS_STORED);
// The same two lines put into out, which has MSG_REPORT_ROOM bytes; returns their length. For a
// caller that writes them in one piece with what follows them.
size_t msg_report_text(const msg_record* r, bool escape, int16_t charset, char* out);

// Reads the record at byte offset item; when its thread is old by the cutoff's day (ret_older),
// prints the thread's two report lines and returns 1, otherwise 0 (also when the record cannot be
// read or its length exceeds MSG_BODY_MAX). The record check of a purge by an age alone, as the
// bench's peers make it; the purge itself judges through its plan (msgbase/retention.h).
int16_t check_message(plat_stream* data, const date_rec* cutoff, int32_t item);

// Whether a whole record stands at byte offset item: item >= 0, its length word and its body
// both inside the file (every byte of them there to be read), the length at most MSG_BODY_MAX.
// 1 when one does, else 0 (a failed read counts as none).
int16_t msg_record_at(plat_stream* data, int32_t item);
