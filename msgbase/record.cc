// Message records: reading one, reporting its thread, and writing one.
#include "msgbase/record.h"

#include <algorithm>
#include <cstring>

#include "msgbase/retention.h"
#include "msgbase/textshow.h"
#include "platform/endian.h"

int16_t msg_read(plat_stream* data, int32_t item, msg_record* r) {
  uint8_t word[MSG_LENGTH_SIZE];
  if (plat_stream_seek(data, item) != 1) return 0;
  if (plat_stream_read(data, word, MSG_LENGTH_SIZE) != MSG_LENGTH_SIZE) return 0;
  uint16_t length = le_get16(word);
  if (length > MSG_BODY_MAX) return 0;
  uint8_t* body = r->body;
  // The fields, and a subject that ends before the reply count, lie in the first bytes: the rest
  // of the body is read only for a subject that runs on past them.
  const auto head = static_cast<int32_t>(std::min<size_t>(length, MSG_TEXT_AT));
  int32_t got = head > 0 ? plat_stream_read(data, body, head) : 0;
  if (got == head && head < length &&
      !std::memchr(body + MSG_SUBJECT_AT, 0, MSG_TEXT_AT - MSG_SUBJECT_AT)) {
    const int32_t more = plat_stream_read(data, body + head, length - head);
    got = more < 0 ? -1 : got + more;
  }
  // Everything after the bytes read counts as 0: the fields up to the reply count, and the byte
  // that ends a subject which runs to the end of the body. Nothing further is ever read.
  size_t filled = got > 0 ? static_cast<size_t>(got) : 0;
  size_t zero_to = std::min(sizeof r->body, std::max(filled, MSG_REPLIES_AT + 2) + 1);
  if (filled < zero_to) std::memset(body + filled, 0, zero_to - filled);
  r->folder = le_get16s(body + MSG_FOLDER_AT);
  r->number = le_get16s(body + MSG_NUMBER_AT);
  r->day = le_get16(body + MSG_DAY_AT);
  r->time = le_get16(body + MSG_TIME_AT);
  r->replies = le_get16(body + MSG_REPLIES_AT);
  const size_t room = sizeof r->body - MSG_SUBJECT_AT;
  const void* end = std::memchr(body + MSG_SUBJECT_AT, 0, room);
  r->subject_len =
      end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - (body + MSG_SUBJECT_AT)) : room;
  return 1;
}

void msg_touch(plat_stream* data, int32_t item) {
  // A fetch ahead, not a read: no seek, no copy, and no verdict of the seam to ask.
  plat_stream_prefetch(data, item);
}

namespace {

// Appends the decimal form of v at p; returns the end. Two digits a step: this runs three times
// for every thread the report shows.
char* msg_put_number(char* p, int32_t v) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[12];
  char* d = digits + sizeof digits;
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  while (u >= 100) {
    const uint32_t two = (u % 100) * 2;
    u /= 100;
    *--d = pairs[two + 1];
    *--d = pairs[two];
  }
  if (u >= 10) {
    *--d = pairs[u * 2 + 1];
    *--d = pairs[u * 2];
  } else {
    *--d = static_cast<char>('0' + u);
  }
  if (v < 0) *p++ = '-';
  const auto n = static_cast<size_t>(digits + sizeof digits - d);
  std::memcpy(p, d, n);
  return p + n;
}

char* msg_put_text(char* p, const char* text, size_t n) {
  std::memcpy(p, text, n);
  return p + n;
}

// How an escaped subject of the charset is shown; the output's locale decides for one taken as
// it is stored.
int16_t msg_text_rule(int16_t charset) {
  switch (charset) {
    case MSG_CHARSET_UTF8:
      return TEXT_UTF8;
    case MSG_CHARSET_CP437:
      return TEXT_CP437;
    case MSG_CHARSET_LATIN1:
      return TEXT_LATIN1;
    default:
      return plat_out_is_utf8() ? TEXT_UTF8 : TEXT_BYTES;
  }
}

}  // namespace

int16_t msg_charset_named(const char* name) {
  static const struct {
    const char* name;
    int16_t charset;
  } names[] = {
      {"cp437", MSG_CHARSET_CP437},       {"ibm437", MSG_CHARSET_CP437},
      {"latin1", MSG_CHARSET_LATIN1},     {"latin-1", MSG_CHARSET_LATIN1},
      {"iso-8859-1", MSG_CHARSET_LATIN1}, {"utf-8", MSG_CHARSET_UTF8},
      {"utf8", MSG_CHARSET_UTF8},
  };
  for (const auto& n : names) {
    size_t i = 0;
    while (n.name[i] && (name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]) == n.name[i])
      ++i;
    if (!n.name[i] && !name[i]) return n.charset;
  }
  return -1;
}

// The two lines are put together by hand: this runs for every deleted thread, and a formatted
// print costs more than the rest of the report.
size_t msg_report_text(const msg_record* r, bool escape, int16_t charset, char* out) {
  date_rec updated{};
  updated.daynum = r->day;
  updated.packtime = r->time;
  date_unpack(&updated);
  const char* subject = reinterpret_cast<const char*>(r->body + MSG_SUBJECT_AT);
  const size_t subject_len = r->subject_len;
  char* p = msg_put_text(out, "Folder: ", 8);
  p = msg_put_number(p, int32_t{r->folder} + 1);
  p = msg_put_text(p, ", Number: ", 10);
  p = msg_put_number(p, r->number);
  p = msg_put_text(p, " --- '", 6);
  if (!escape && charset == MSG_CHARSET_AS_STORED) {
    p = msg_put_text(p, subject, subject_len);
  } else {
    p += text_show(subject, subject_len, msg_text_rule(charset), p);
  }
  p = msg_put_text(p, "' replies: ", 11);
  p = msg_put_number(p, r->replies);
  p = msg_put_text(p, "\nLast Updated: ", 15);
  p = msg_put_text(p, updated.text, std::strlen(updated.text));
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

void msg_report(const msg_record* r, bool escape, int16_t charset) {
  char line[MSG_REPORT_ROOM];
  plat_write_out(line, msg_report_text(r, escape, charset, line));
}

int16_t check_message(plat_stream* data, const date_rec* cutoff, int32_t item) {
  msg_record r;
  if (msg_read(data, item, &r) != 1 || !ret_older(r.day, cutoff->daynum)) return 0;
  msg_report(&r, false);
  return 1;
}

int16_t msg_record_at(plat_stream* data, int32_t item) {
  uint8_t body[MSG_BODY_MAX];
  uint8_t word[2];
  if (item < 0 || plat_stream_seek(data, item) != 1) return 0;
  if (plat_stream_read(data, word, 2) != 2) return 0;
  const uint16_t length = le_get16(word);
  if (length > MSG_BODY_MAX) return 0;
  if (length == 0) return 1;
  return plat_stream_read(data, body, length) == length ? 1 : 0;
}

size_t msg_encode(const msg_draft* d, uint8_t* out, size_t room) {
  const size_t length = MSG_TEXT_AT + d->text_len;
  if (d->subject_len > MSG_SUBJECT_MAX || length > static_cast<size_t>(MSG_BODY_MAX) ||
      MSG_LENGTH_SIZE + length > room) {
    return 0;
  }
  le_put16(out, static_cast<uint16_t>(length));
  uint8_t* body = out + MSG_LENGTH_SIZE;
  std::memset(body, 0, MSG_TEXT_AT);
  le_put16(body + MSG_FOLDER_AT, static_cast<uint16_t>(d->folder));
  le_put16(body + MSG_NUMBER_AT, static_cast<uint16_t>(d->number));
  le_put16(body + MSG_DAY_AT, d->day);
  le_put16(body + MSG_TIME_AT, d->time);
  if (d->subject_len > 0) std::memcpy(body + MSG_SUBJECT_AT, d->subject, d->subject_len);
  le_put16(body + MSG_REPLIES_AT, d->replies);
  if (d->text_len > 0) std::memcpy(body + MSG_TEXT_AT, d->text, d->text_len);
  return MSG_LENGTH_SIZE + length;
}
