// The purge's arguments: the options and the age argument, the usage line and --help.
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "platform/platform.h"

namespace {

// Whether a is the option name, with its value after "=" or in the next argument (null when
// there is none).
bool purge_option_value(const char* a, const char* name, int argc, char** argv, int* i,
                        const char** value) {
  size_t n = std::strlen(name);
  if (std::strncmp(a, name, n) != 0) return false;
  if (a[n] == '=') {
    *value = a + n + 1;
    return true;
  }
  if (a[n] != 0) return false;
  *value = *i + 1 < argc ? argv[++*i] : nullptr;
  return true;
}

// A whole decimal number from 0 to 2^31 - 1.
bool purge_number(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  int64_t v = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + (*text - '0');
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// An option without a value: sets its flag and says true, or says false for any other argument.
bool purge_take_flag(const char* a, purge_args* p) {
  purge_options& opt = p->opt;
  const struct {
    const char* name;
    bool* flag;
  } flags[] = {
      {"--dry-run", &opt.dry_run}, {"--quiet", &opt.quiet},    {"--summary", &opt.summary},
      {"--escape", &opt.escape},   {"--check", &opt.check},    {"--folders", &opt.folders},
      {"--no-prev", &opt.no_prev}, {"--undo", &opt.undo},      {"--why", &opt.why},
      {"--help", &p->help},        {"--version", &p->version},
  };
  for (const auto& f : flags) {
    if (std::strcmp(a, f.name) == 0) {
      *f.flag = true;
      return true;
    }
  }
  return false;
}

// An option with a value, from argv[*i] on: takes it (or the first refusal) and says true, or
// says false for any other argument.
bool purge_take_value(const char* a, int argc, char** argv, int* i, purge_args* p) {
  purge_options& opt = p->opt;
  const auto refuse = [p](const std::string& why) {
    if (p->refused.empty()) p->refused = why;
  };
  const auto shown = [](const char* v) { return std::string(v ? v : ""); };
  const char* value = nullptr;
  if (purge_option_value(a, "--wait", argc, argv, i, &value)) {
    if (!purge_number(value, &opt.wait_seconds))
      refuse("--wait needs a number of seconds, not '" + shown(value) + "'");
  } else if (purge_option_value(a, "--max", argc, argv, i, &value)) {
    if (!value || ret_number(value, &opt.max) != 1)
      refuse("--max needs a number of threads, not '" + shown(value) + "'");
    else if (opt.max == 0)
      refuse(
          "--max 0 would delete every thread of every folder; to empty a folder write "
          "days 0 in a policy");
  } else if (purge_option_value(a, "--min", argc, argv, i, &value)) {
    if (!value || ret_number(value, &opt.min) != 1)
      refuse("--min needs a number of threads, not '" + shown(value) + "'");
  } else if (purge_option_value(a, "--policy", argc, argv, i, &value)) {
    if (!value || !*value) refuse("--policy needs a file");
    opt.policy = value;
  } else if (purge_option_value(a, "--log", argc, argv, i, &value)) {
    if (!value || !*value) refuse("--log needs a file");
    opt.log = value;
  } else if (purge_option_value(a, "--charset", argc, argv, i, &value)) {
    opt.charset = value ? msg_charset_named(value) : int16_t{-1};
    if (opt.charset < 0)
      refuse("--charset takes cp437, latin1 or utf-8, not '" + shown(value) + "'");
  } else {
    return false;
  }
  return true;
}

}  // namespace

void purge_usage() {
  plat_print(
      "Usage: tollack [days]  (delete threads not updated for that many days; default 90)\n");
}

// --help: the usage line, then the options and the exit statuses, as tollack(1) lists them.
void purge_help() {
  purge_usage();
  plat_print(
      "       tollack --check    check the index and the records it names\n"
      "  --dry-run          do the whole run on a copy and change nothing\n"
      "  --policy FILE      rules per folder: days N, keep, max N, min N\n"
      "  --max N            at most the N newest threads of each folder stay\n"
      "  --min N            the N newest threads of each folder stay, however old\n"
      "  --quiet            print nothing when all goes well\n"
      "  --summary          a line of counts per folder instead of a line per thread\n"
      "  --log FILE         append one line per run to FILE\n"
      "  --escape           subjects' control bytes as \\xHH in a file or pipe too\n"
      "  --charset NAME     subjects stored as cp437 or latin1, shown as UTF-8\n"
      "  --why              a line naming the rule before each Deleted!\n"
      "  --folders          what each folder holds; with an age or rules, what would go\n"
      "  --no-prev          do not keep the replaced index as msgbase.idx.prev\n"
      "  --undo             put msgbase.idx.prev back, when nothing was added since\n"
      "  --wait SECONDS     wait that long for another run's lock (default 0)\n"
      "  --version          the banner alone\n"
      "Exit status: 0 done; 1 refused or failed, msgbase.idx left as it was; 3 purged,\n"
      "but a step after the replacement failed (the log line); 75 in use or changed\n"
      "meanwhile, nothing done: try again later.\n");
}

// Value of the argument's leading digits, held at 65536 once it no longer fits 16 bits.
uint32_t purge_leading_number(const char* arg) {
  uint32_t v = 0;
  for (; *arg >= '0' && *arg <= '9'; ++arg) {
    v = v * 10 + static_cast<uint32_t>(*arg - '0');
    if (v > 65535) return 65536;
  }
  return v;
}

purge_args purge_parse(int argc, char** argv) {
  // Arguments beginning with "--" are options; the others are read as the age. An option that
  // takes a value has it in the next argument or after "=". The first refusal is kept.
  purge_args p;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) {
      ++p.ages;
      p.age = a;
    } else if (!purge_take_flag(a, &p) && !purge_take_value(a, argc, argv, &i, &p) &&
               p.refused.empty()) {
      p.refused = "unknown option '" + std::string(a) + "'";
    }
  }
  const char* arg = p.age;
  p.asks_help = p.ages == 1 && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0);
  const bool bad_age = p.ages == 1 && !p.asks_help && (arg[0] < '0' || arg[0] > '9');
  if (bad_age && p.refused.empty())
    p.refused = "the age is a number of days, not '" + std::string(arg) + "'";
  return p;
}
