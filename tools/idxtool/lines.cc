// Escaping, parsing and reading of the index tool's pair lines.
#include "tools/idxtool/lines.h"

#include "msgbase/keytext.h"
#include "platform/fs.h"

namespace {

// Gives 0 to 15, or -1 for any other character, so idx_unescape can test both digits before it
// combines them.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string idx_escape(std::string_view key) {
  // The string is first made as large as key_text_room allows for this key, then cut to the length
  // key_text reports.
  std::string out(key_text_room(key.size()), '\0');
  out.resize(key_text(key.data(), key.size(), out.data()));
  return out;
}

std::string idx_format_pair(std::string_view key, int32_t item) {
  std::string line = idx_escape(key);
  line += '\t';
  line += std::to_string(item);
  line += '\n';
  return line;
}

const char* idx_unescape(std::string_view text, std::string* key) {
  key->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b > 0x7e) return "a byte outside 0x20 to 0x7e in the key";
    if (b != '\\') {
      *key += text[i];
      continue;
    }
    // Each length test comes before the characters it guards, so an escape cut off at the end of
    // the text is refused and not read past. For \x41 the digits give 4 * 16 + 1 = 65, the letter
    // A; i moves on by 3 and the loop's own step passes the last digit.
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      *key += '\\';
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hexval(text[i + 2]) >= 0 &&
               hexval(text[i + 3]) >= 0) {
      *key += static_cast<char>(hexval(text[i + 2]) * 16 + hexval(text[i + 3]));
      i += 3;
    } else {
      return "a backslash not followed by \\ or xHH";
    }
  }
  return nullptr;
}

const char* idx_parse_item(std::string_view text, int32_t* item) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return "no item";
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return "an item that is not a decimal number";
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v small enough that the next multiplication by 10 cannot
    // overflow 64 bits. The limit is one above INT32_MAX because the sign is applied later:
    // -2147483648 has to get through here, while 2147483648 without a minus is refused below.
    if (v > int64_t{INT32_MAX} + 1) return "an item outside the signed 32-bit range";
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return "an item outside the signed 32-bit range";
  *item = static_cast<int32_t>(v);
  return nullptr;
}

const char* idx_parse_pair(std::string_view line, std::string* key, int32_t* item) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return "no tab between key and item";
  // A tab that belongs to the key is written \x09, so a second raw tab can only be a malformed
  // line.
  if (line.find('\t', tab + 1) != std::string_view::npos) return "more than one tab";
  if (const char* why = idx_unescape(line.substr(0, tab), key)) return why;
  return idx_parse_item(line.substr(tab + 1), item);
}

const char* idx_parse_change(std::string_view line, int16_t* insert, std::string* key,
                             int32_t* item) {
  if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != '\t') {
    return "a change line must begin with + or - and a tab";
  }
  *insert = line[0] == '+' ? 1 : 0;
  return idx_parse_pair(line.substr(2), key, item);
}

int16_t idx_linereader::next(std::string* line) {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    // After the end of input, leftover bytes without a newline still count as a last line.
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      const size_t end = nl != std::string::npos ? nl : buf_.size();
      size_t len = end - pos_;
      if (len > 0 && buf_[pos_ + len - 1] == '\r') len -= 1;
      line->assign(buf_, pos_, len);
      pos_ = nl != std::string::npos ? nl + 1 : buf_.size();
      return 1;
    }
    if (eof_) return 0;
    // Only the unfinished line is kept, so the buffer does not grow with the whole input.
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[65536];
    const int32_t n = plat_read_in(chunk, sizeof chunk);
    if (n < 0) return -1;
    if (n == 0) {
      // The loop goes round once more, to hand out an unterminated last line before 0 is returned.
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
}
