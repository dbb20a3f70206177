// The purge run: banner, options, cutoff from the age argument, then every index entry whose
// message thread the run's rules find dead is deleted. The deletions are made on a copy of
// msgbase.idx that replaces it in one rename once whole, so a crash leaves the old index or the
// new one. msgbase.dat is only read. The steps are in the files driver/purge_parts.h names.
#include "driver/purge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/purge_parts.h"
#include "platform/append.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

// Reads and parses the policy file; 1, or -1 after saying why on standard error.
int purge_read_policy(const char* path, ret_policy* out) {
  constexpr int32_t POLICY_MOST = 1 << 20;  // a policy is a few lines; this is plenty
  char text[PLAT_PATH_ROOM + 160];
  plat_stream* in = plat_stream_open(path);
  if (!in) {
    std::snprintf(text, sizeof text, "tollack: cannot open the policy %s (%s); nothing done.\n",
                  path, plat_stream_error());
    purge_complain(text);
    return -1;
  }
  char* bytes = static_cast<char*>(plat_alloc(POLICY_MOST + 1));
  int32_t got = bytes ? plat_stream_read(in, bytes, POLICY_MOST + 1) : -1;
  plat_stream_close(in);
  if (got < 0 || got > POLICY_MOST) {
    plat_free(bytes);
    std::snprintf(text, sizeof text, "tollack: cannot read the policy %s%s; nothing done.\n", path,
                  got > POLICY_MOST ? " (larger than 1 MB)" : "");
    purge_complain(text);
    return -1;
  }
  char why[200] = "";
  int parsed = bytes ? ret_parse(bytes, static_cast<size_t>(got), out, why, sizeof why) : -2;
  plat_free(bytes);
  if (parsed != 1) {
    std::snprintf(text, sizeof text, "%s\n", parsed == -2 && !why[0] ? "not enough memory" : why);
    purge_complain(text);
    return -1;
  }
  return 1;
}

// The banner, then what the arguments ask before any file is touched: a refusal and the usage
// (1), --help (0), --version (0); -1 when the run goes on, with the age taken.
int purge_start(purge_args* p) {
  purge_options& opt = p->opt;
  const bool unknown = !p->refused.empty();
  // The banner opens every run, but a quiet one that goes as it should prints nothing at all.
  opt.quiet = opt.quiet && !(unknown || p->help || p->version || p->asks_help);
  // Both lines stay byte for byte: the build checks the version in the first, the tests read both.
  purge_say(opt, "Tollack Ostrel Message Base V1.1\n");
  purge_say(opt, "Removes message threads not updated for a number of days from msgbase.idx.\n");
  if (unknown) {
    purge_complain_line(p->refused);
    purge_usage();
    return 1;
  }
  if (p->help || p->asks_help) {
    purge_help();
    return 0;
  }
  if (p->version) return 0;  // the banner names the version
  if (p->ages == 1) opt.age = purge_leading_number(p->age);
  opt.aged = p->ages == 1;
  // Two or more ages have always meant the default one: a scheduler's typo must not pass unseen.
  if (p->ages >= 2)
    purge_complain_line(std::to_string(p->ages) + " arguments given; using the default age of " +
                        std::to_string(opt.age) + " days");
  if (plat_out_is_terminal()) opt.escape = true;
  return -1;
}

// The run the options ask for, its outcome in out.
void purge_dispatch(const purge_options& opt, purge_counts* counts, purge_outcome* out) {
  ret_policy rules{nullptr, 0, -1, nullptr};
  if (opt.undo) {
    purge_undo(opt, out);
  } else if (opt.check) {
    purge_check(opt, counts, out);
  } else if (opt.policy && purge_read_policy(opt.policy, &rules) != 1) {
    purge_end(out, 1, PURGE_REFUSED);
  } else if (opt.summary && !(counts->folder_examined = static_cast<uint32_t*>(
                                  plat_alloc(2 * 65536 * sizeof(uint32_t))))) {
    ret_policy_free(&rules);
    plat_print("Not enough memory for the counts of every folder; nothing done.\n");
    purge_end(out, 1, PURGE_FAILED);
  } else {
    if (counts->folder_examined) {
      std::memset(counts->folder_examined, 0, 2 * 65536 * sizeof(uint32_t));
      counts->folder_deleted = counts->folder_examined + 65536;
    }
    purge_run(opt, opt.policy ? &rules : nullptr, counts, out);  // the plan takes the rules
    plat_free(counts->folder_examined);
    counts->folder_examined = counts->folder_deleted = nullptr;
    if (opt.dry_run) purge_say(opt, "Dry run: nothing was changed.\n");
  }
}

}  // namespace

int purge_main(int argc, char** argv) {
  purge_args args = purge_parse(argc, argv);
  if (int status = purge_start(&args); status >= 0) return status;
  const purge_options& opt = args.opt;
  // The log is opened first, with the caller's rights, so that every run from here on leaves its
  // line; then the policy, before anything of the base.
  const int64_t started = purge_clock_seconds();
  int32_t log = opt.log ? purge_open_log(opt.log) : -1;
  if (opt.log && log < 0) return 1;
  purge_counts counts;
  purge_outcome out;
  purge_dispatch(opt, &counts, &out);
  if (log >= 0 && purge_log(log, opt, counts.examined, out, started) != 1) {
    char text[PLAT_PATH_ROOM + 160];
    if (out.replaced) {
      std::snprintf(text, sizeof text,
                    "tollack: %s was purged, but the log line could not be written: %s\n",
                    PURGE_INDEX, plat_append_error());
      purge_complain(text);
      return PURGE_AFTER;
    }
    std::snprintf(text, sizeof text, "tollack: cannot write the log %s (%s).\n", opt.log,
                  plat_append_error());
    purge_complain(text);
    if (out.status == 0) return 1;
  }
  purge_fail_line(out);
  return out.status;
}
