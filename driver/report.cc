// The purge's words: its lines and complaints, the outcome of a run and its line on standard
// error, the counts per folder, and the log line.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "msgbase/calendar.h"
#include "platform/append.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

// The words of the log line for each purge_why.
const char* const PURGE_WHY_WORDS[] = {"", "busy", "changed", "damaged", "refused", "failed"};

// Appends text to line (at *n of room bytes) with every byte that is not printable ASCII, and
// the backslash, written \xHH: a name made of any bytes stays on the one line of its run.
void purge_log_escaped(char* line, size_t room, size_t* n, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const bool plain = *p >= 0x20 && *p < 0x7F && *p != '\\';
    if (*n + (plain ? 1 : 4) >= room) break;
    if (plain) {
      line[(*n)++] = static_cast<char>(*p);
      continue;
    }
    line[(*n)++] = '\\';
    line[(*n)++] = 'x';
    line[(*n)++] = hex[*p >> 4];
    line[(*n)++] = hex[*p & 15];
  }
  line[*n] = 0;
}

}  // namespace

// Lines of a run that goes as it should; --quiet keeps them back. Failures always show.
void purge_say(const purge_options& opt, const char* text) {
  if (!opt.quiet) plat_write_out(text, std::strlen(text));
}

// Standard error, for what must be seen even when standard output cannot be written.
void purge_complain(const char* text) {
  plat_flush_out();
  plat_write_err(text, std::strlen(text));
}

// "tollack: " and the text as one line on standard error.
void purge_complain_line(const std::string& text) {
  purge_complain(("tollack: " + text + "\n").c_str());
}

int purge_end(purge_outcome* out, int status, purge_why why, const char* file,
              const std::string& reason) {
  out->status = status;
  out->why = status == 0 ? PURGE_DONE : why;
  if (file) {
    out->file = file;
    out->reason = reason;
  }
  return status;
}

// The line a failed run adds on standard error, whatever it printed on standard output: the
// file, the base's directory, the reason and the rights the run worked with.
void purge_fail_line(const purge_outcome& out) {
  if (out.status == 0 || out.status == PURGE_AFTER || !out.file) return;
  char dir[PLAT_PATH_ROOM];
  if (plat_current_dir(dir, sizeof dir) != 1) std::strcpy(dir, "?");
  purge_complain_line(
      std::string(out.file) + " in " + dir + ": " + out.reason + plat_rights_note() +
      (out.status == PURGE_BUSY ? "; nothing done, try again later" : "; nothing done"));
}

// "1 problem", "2 problems".
std::string purge_problems_text(long n) {
  return std::to_string(n) + (n == 1 ? " problem" : " problems");
}

// "mm/dd/yyyy" of a day number.
std::string purge_day_text(uint16_t daynum) {
  date_rec d{};
  d.daynum = daynum;
  date_ymd(&d);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", d.month, d.day, d.year);
  return text;
}

// One line per folder that had a thread, in folder order.
void purge_summary(const purge_counts* c) {
  for (int32_t folder = -32768; folder <= 32767; ++folder) {
    const auto at = static_cast<uint16_t>(folder);
    if (c->folder_examined[at] == 0) continue;
    plat_print("Folder %ld: %lu examined, %lu deleted\n", static_cast<long>(folder) + 1,
               static_cast<unsigned long>(c->folder_examined[at]),
               static_cast<unsigned long>(c->folder_deleted[at]));
  }
}

// Seconds since day 1 by the local clock, for how long a run took.
int64_t purge_clock_seconds() {
  plat_date d;
  plat_time t;
  plat_clock_time(&t);
  plat_clock_date(&d);
  return int64_t{date_daynum(d.year, d.month, d.day)} * 86400 + t.hour * 3600 + t.minute * 60 +
         t.second;
}

// Appends the run's line to the log (its format is in tollack(1)): local date and time, the
// base's directory, threads examined, entries removed from msgbase.idx, the exit status and a
// word of why, the kind of run, the age or the policy, and the seconds it took.
int16_t purge_log(int32_t log, const purge_options& opt, uint32_t examined,
                  const purge_outcome& out, int64_t started) {
  char dir[PLAT_PATH_ROOM];
  if (plat_current_dir(dir, sizeof dir) != 1) std::strcpy(dir, "?");
  plat_date d;
  plat_time t;
  plat_clock_time(&t);
  plat_clock_date(&d);
  char line[4 * PLAT_PATH_ROOM + 4 * PLAT_PATH_ROOM + 256];
  size_t n = static_cast<size_t>(std::snprintf(line, 32, "%04d-%02d-%02dT%02d:%02d:%02d ", d.year,
                                               d.month, d.day, t.hour, t.minute, t.second));
  purge_log_escaped(line, sizeof line, &n, dir);
  char tail[160];
  int k = std::snprintf(tail, sizeof tail, " examined %lu deleted %lu status %d%s%s",
                        static_cast<unsigned long>(examined),
                        static_cast<unsigned long>(out.replaced ? out.deleted : 0), out.status,
                        out.status != 0 ? " " : "", PURGE_WHY_WORDS[out.why]);
  if (opt.dry_run && !opt.check)
    k += std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " dry-run would-delete %lu",
                       static_cast<unsigned long>(out.deleted));
  if (opt.check || opt.folders || opt.undo) {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), "%s",
                  opt.check     ? " check"
                  : opt.folders ? " folders"
                                : " undo");
  } else if (opt.policy) {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " policy ");
  } else {
    std::snprintf(tail + k, sizeof tail - static_cast<size_t>(k), " age %lu",
                  static_cast<unsigned long>(opt.age));
  }
  purge_log_escaped(line, sizeof line, &n, tail);
  if (!opt.check && !opt.folders && !opt.undo && opt.policy)
    purge_log_escaped(line, sizeof line, &n, opt.policy);
  std::snprintf(tail, sizeof tail, " seconds %lld\n",
                static_cast<long long>(purge_clock_seconds() - started));
  if (n + std::strlen(tail) < sizeof line) {
    std::strcpy(line + n, tail);
    n += std::strlen(tail);
  }
  int16_t written = plat_log_write(log, line, n);
  int16_t closed = plat_log_close(log);
  return written == 1 && closed == 1 ? 1 : -1;
}

// Opens the log for the run; a message and -1 when it cannot be, or when it is one of the files
// of the base (a dry run would append to the live index).
int32_t purge_open_log(const char* path) {
  int32_t log = plat_log_open(path);
  const char* why = log >= 0                ? nullptr
                    : log == PLAT_LOG_LINK  ? "a link into a directory of another owner"
                    : log == PLAT_LOG_NAMES ? "it has more than one name"
                    : log == PLAT_LOG_OWNER ? "it belongs to another user"
                                            : plat_append_error();
  for (const char* base : {PURGE_INDEX, "msgbase.dat", "msgbase.idx.tollack-tmp"}) {
    if (log >= 0 && plat_log_is(log, base)) {
      plat_log_close(log);
      log = -1;
      why = "it is one of the base's files";
    }
  }
  if (log < 0) {
    char text[PLAT_PATH_ROOM + 160];
    std::snprintf(text, sizeof text, "tollack: cannot open the log %s (%s); nothing done.\n", path,
                  why);
    purge_complain(text);
  }
  return log;
}
