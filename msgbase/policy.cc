// Retention policies: the policy file's parser. The rules it knows, their numbers and their
// refusals come from the rule table (msgbase/rules.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/retention.h"
#include "msgbase/rules.h"
#include "platform/platform.h"

namespace {

// Turns policy text into an array of rule lines and a table that leads from a folder number to its
// line. ret_parse allocates both and hands each text line to ret_parse_line, which cuts the
// comment, reads the folder or *, and leaves the rest to ret_parse_rules and the rule table.
// Tokens point into the caller's text and carry a length, as no zero ends them. The first bad line
// ends the parse: ret_fail words the message with the line number held in ret_parser, -1 travels
// up, and ret_parse frees what was built.
constexpr size_t RET_TOKEN_SHOWN = 40;  // bytes of a bad token a message shows

struct ret_token {
  const char* p;
  size_t n;
};

bool ret_blank(char c) {
  return c == ' ' || c == '\t';
}

// Moves *at past the token it returns, so repeated calls walk the line; at the end it returns
// false and leaves t untouched.
bool ret_next_token(const char** at, const char* end, ret_token* t) {
  const char* p = *at;
  while (p < end && ret_blank(*p)) ++p;
  if (p == end) {
    *at = p;
    return false;
  }
  t->p = p;
  while (p < end && !ret_blank(*p)) ++p;
  t->n = static_cast<size_t>(p - t->p);
  *at = p;
  return true;
}

// Lengths must agree first, so a mere prefix of a rule name does not match; case counts.
bool ret_is(const ret_token& t, const char* word) {
  size_t n = std::strlen(word);
  return t.n == n && std::memcmp(t.p, word, n) == 0;
}

// Decimal digits only: 1 with the value, 0 when not a number, -1 when above limit.
int ret_digits(const char* p, size_t n, uint32_t limit, uint32_t* value) {
  if (n == 0) return 0;
  uint64_t v = 0;
  bool over = false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    // Once over the limit, v stops growing and cannot overflow, but the scan goes on: a long
    // number with a letter at its end is malformed (0), not too large (-1).
    if (!over) {
      v = v * 10 + static_cast<uint64_t>(p[i] - '0');
      over = v > limit;
    }
  }
  if (over) return -1;
  *value = static_cast<uint32_t>(v);
  return 1;
}

// A token for a message: printable ASCII as it is, other bytes and the backslash escaped, cut
// after RET_TOKEN_SHOWN bytes.
void ret_show(const ret_token& t, char* out, size_t room) {
  size_t w = 0;
  auto put = [&](const char* s) {
    size_t n = std::strlen(s);
    // A piece that does not fit whole is dropped, so an escape is never cut in half, and a byte
    // stays free for the zero.
    if (w + n < room) {
      std::memcpy(out + w, s, n);
      w += n;
    }
  };
  for (size_t i = 0; i < t.n && i < RET_TOKEN_SHOWN; ++i) {
    auto c = static_cast<unsigned char>(t.p[i]);
    char one[8];
    if (c == '\\') {
      std::snprintf(one, sizeof one, "\\\\");
    } else if (c >= 0x20 && c <= 0x7E) {
      one[0] = static_cast<char>(c);
      one[1] = 0;
    } else {
      std::snprintf(one, sizeof one, "\\x%02X", c);
    }
    put(one);
  }
  if (t.n > RET_TOKEN_SHOWN) put("...");
  if (room > 0) out[w < room ? w : room - 1] = 0;
}

struct ret_parser {
  char* why;
  size_t room;
  int32_t line;
};

void ret_fail(ret_parser* ps, const char* format, ...) __attribute__((format(printf, 2, 3)));

void ret_fail(ret_parser* ps, const char* format, ...) {
  if (!ps->why || ps->room == 0) return;
  int n = std::snprintf(ps->why, ps->room, "policy line %ld: ", static_cast<long>(ps->line));
  // snprintf returns the length it wanted, so a prefix that was cut short would put why + n beyond
  // the buffer.
  if (n < 0 || static_cast<size_t>(n) >= ps->room) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(ps->why + n, ps->room - static_cast<size_t>(n), format, args);
  va_end(args);
}

// The rules after the folder on one line, into l. 1, or -1 after ret_fail.
int ret_parse_rules(ret_parser* ps, const char* at, const char* end, ret_line* l) {
  // Forty bytes at four characters each are 160; the spare 8 hold the "..." and the zero.
  char shown[RET_TOKEN_SHOWN * 4 + 8];
  ret_token t;
  while (ret_next_token(&at, end, &t)) {
    const ret_rule* rule = nullptr;
    for (const ret_rule& r : ret_rules) {
      if (ret_is(t, r.name)) rule = &r;
    }
    if (!rule) {
      ret_show(t, shown, sizeof shown);
      ret_fail(ps, "unknown rule '%s'", shown);
      return -1;
    }
    if (l->set & rule->bit) {
      ret_fail(ps, "%s given twice", rule->name);
      return -1;
    }
    // A rule that stands alone, whether it comes first or after the others.
    const ret_rule* lone = rule->alone ? rule : nullptr;
    for (const ret_rule& r : ret_rules) lone = r.alone && (l->set & r.bit) ? &r : lone;
    // A lone rule passes while the set is empty. With a bit already set, lone is either this rule
    // or the earlier one, so both orders are refused and the message names the rule that stands
    // alone.
    if (lone && l->set != 0) {
      ret_fail(ps, "%s cannot be combined with other rules", lone->name);
      return -1;
    }
    l->set = static_cast<uint8_t>(l->set | rule->bit);
    // A limit of 0 marks a rule that takes no number, so the next token is read as another rule.
    if (rule->limit == 0) {
      rule->store(l, 0);
      continue;
    }
    ret_token num;
    if (!ret_next_token(&at, end, &num)) {
      ret_fail(ps, "missing number after %s", rule->name);
      return -1;
    }
    uint32_t v = 0;
    int got = ret_digits(num.p, num.n, rule->limit, &v);
    ret_show(num, shown, sizeof shown);
    if (got == 0) {
      ret_fail(ps, "malformed number '%s' after %s", shown, rule->name);
      return -1;
    }
    if (got < 0) {
      ret_fail(ps, "%s %s out of range (0 to %lu)", rule->name, shown,
               static_cast<unsigned long>(rule->limit));
      return -1;
    }
    if (const char* why = rule->refuse ? rule->refuse(v) : nullptr) {
      ret_fail(ps, "%s", why);
      return -1;
    }
    rule->store(l, v);
  }
  if (l->set == 0) {
    if (l->folder == 0) {
      ret_fail(ps, "no rule for *");
    } else {
      ret_fail(ps, "no rule for folder %ld", static_cast<long>(l->folder));
    }
    return -1;
  }
  return 1;
}

// One line without its end: nothing, or a rule line stored in p. 1, or -1 after ret_fail.
int ret_parse_line(ret_parser* ps, const char* at, const char* end, ret_policy* p) {
  // The # counts even inside a token: "5#x" reads as folder 5 with no rule after it, and is
  // refused for that.
  const void* hash = std::memchr(at, '#', static_cast<size_t>(end - at));
  if (hash) end = static_cast<const char*>(hash);
  ret_token t;
  if (!ret_next_token(&at, end, &t)) return 1;

  ret_line l{};
  l.line = ps->line;
  // l{} leaves folder at 0, which marks the * line; max and min need their own mark for "not
  // given".
  l.max = RET_UNSET;
  l.min = RET_UNSET;
  char shown[RET_TOKEN_SHOWN * 4 + 8];
  if (ret_is(t, "*")) {
    if (p->every >= 0) {
      ret_fail(ps, "* appears twice (line %ld)", static_cast<long>(p->lines[p->every].line));
      return -1;
    }
  } else {
    uint32_t v = 0;
    int got = ret_digits(t.p, t.n, RET_FOLDERS, &v);
    ret_show(t, shown, sizeof shown);
    if (got == 0) {
      ret_fail(ps, "malformed folder '%s' (a number from 1 to %ld, or *)", shown,
               static_cast<long>(RET_FOLDERS));
      return -1;
    }
    // Folder 0 is refused because 0 stands for * in a ret_line, and v - 1 below would index before
    // the table.
    if (got < 0 || v == 0) {
      ret_fail(ps, "folder %s out of range (1 to %ld)", shown, static_cast<long>(RET_FOLDERS));
      return -1;
    }
    l.folder = static_cast<int32_t>(v);
    // An entry of own is the line's index plus one, 0 meaning none: if folder 7 is the third line
    // stored, own[6] is 3 and its line is lines[2].
    uint16_t had = p->own[v - 1];
    if (had != 0) {
      ret_fail(ps, "folder %ld appears twice (line %ld)", static_cast<long>(v),
               static_cast<long>(p->lines[had - 1].line));
      return -1;
    }
  }
  // The line is entered in every or own only after its rules parse.
  if (ret_parse_rules(ps, at, end, &l) != 1) return -1;
  // Every stored line names a folder or * not seen before, so count never passes the room.
  if (l.folder == 0) {
    p->every = p->count;
  } else {
    p->own[l.folder - 1] = static_cast<uint16_t>(p->count + 1);
  }
  p->lines[p->count++] = l;
  return 1;
}

}  // namespace

int ret_parse(const char* text, size_t len, ret_policy* out, char* why, size_t why_room) {
  *out = ret_policy{nullptr, 0, -1, nullptr};
  if (why && why_room > 0) why[0] = 0;
  // Lines that hold a rule: at most one per folder and one for *, and never more than the text's.
  size_t lines = 1;
  for (size_t i = 0; i < len; ++i) lines += text[i] == '\n' ? 1 : 0;
  // A text with two newlines gets room for three lines, even if some turn out blank.
  size_t room = lines < static_cast<size_t>(RET_FOLDERS) + 1 ? lines : RET_FOLDERS + 1;
  out->lines = static_cast<ret_line*>(plat_alloc(sizeof(ret_line) * room));
  out->own = static_cast<uint16_t*>(plat_alloc(sizeof(uint16_t) * RET_FOLDERS));
  if (!out->lines || !out->own) {
    // One of the two allocations may have succeeded and must be given back; -2 tells this apart
    // from a bad policy.
    ret_policy_free(out);
    if (why && why_room > 0) std::snprintf(why, why_room, "not enough memory to read the policy");
    return -2;
  }
  std::memset(out->own, 0, sizeof(uint16_t) * RET_FOLDERS);

  ret_parser ps{why, why_room, 0};
  size_t start = 0;
  // An empty text still makes one pass, as a blank line, and gives a policy without lines. A
  // newline at the very end starts no further line.
  do {
    ++ps.line;
    size_t stop = start;
    while (stop < len && text[stop] != '\n') ++stop;
    // Drops the carriage return of a CRLF ending; the test on start keeps an empty first line from
    // reading before the text.
    size_t content = stop > start && text[stop - 1] == '\r' ? stop - 1 : stop;
    if (ret_parse_line(&ps, text + start, text + content, out) != 1) {
      ret_policy_free(out);
      return -1;
    }
    start = stop + 1;
  } while (start < len);
  return 1;
}

void ret_policy_free(ret_policy* p) {
  plat_free(p->lines);
  plat_free(p->own);
  *p = ret_policy{nullptr, 0, -1, nullptr};
}

// The whole string must be digits, from 0 to RET_COUNT_MAX; an empty string, a sign or a blank
// gives -1 and leaves *out as it was.
int ret_number(const char* text, int32_t* out) {
  uint32_t v = 0;
  if (ret_digits(text, std::strlen(text), RET_COUNT_MAX, &v) != 1) return -1;
  *out = static_cast<int32_t>(v);
  return 1;
}
