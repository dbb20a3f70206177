// Reads one message record and reports it when its thread is dead.
#include "driver/message.h"

#include <algorithm>
#include <cstring>

#include "platform/endian.h"

namespace {

constexpr size_t MSG_SUBJECT = 8;
constexpr size_t MSG_REPLIES = 68;

}  // namespace

int16_t check_message(plat_stream* data, const date_rec* cutoff, int32_t item) {
  uint8_t body[MSG_BODY_MAX];
  uint8_t word[2];
  if (plat_stream_seek(data, item) != 1) return 0;
  if (plat_stream_read(data, word, 2) != 2) return 0;
  uint16_t length = le_get16(word);
  if (length > MSG_BODY_MAX) return 0;
  int32_t got = length > 0 ? plat_stream_read(data, body, length) : 0;
  // Everything after the bytes read counts as 0: the fields up to the reply count, and the byte
  // that ends a subject which runs to the end of the body. Nothing further is ever read.
  size_t filled = got > 0 ? static_cast<size_t>(got) : 0;
  size_t zero_to = std::min(sizeof body, std::max(filled, MSG_REPLIES + 2) + 1);
  if (filled < zero_to) std::memset(body + filled, 0, zero_to - filled);

  date_rec updated{};
  updated.daynum = le_get16(body + 4);
  updated.packtime = le_get16(body + 6);
  // A dated thread is judged by its day alone; its date is worked out only for the report.
  if (updated.daynum != 0 && cutoff->daynum <= updated.daynum) return 0;
  date_unpack(&updated);
  if (cutoff->daynum <= updated.daynum) return 0;

  const char* subject = reinterpret_cast<const char*>(body + MSG_SUBJECT);
  const size_t room = sizeof body - MSG_SUBJECT;
  const void* end = std::memchr(subject, 0, room);
  size_t subject_len = end ? static_cast<size_t>(static_cast<const char*>(end) - subject) : room;
  plat_print("Folder: %d, Number: %d --- '%.*s' replies: %u\nLast Updated: %s\n",
             le_get16s(body) + 1, le_get16s(body + 2), static_cast<int>(subject_len), subject,
             static_cast<unsigned>(le_get16(body + MSG_REPLIES)), updated.text);
  return 1;
}
