// Retention policies: which threads a purge removes, folder by folder.
//
// A policy file has one line per folder, `FOLDER RULE...`: FOLDER is the number the report prints
// after "Folder: " (the stored folder plus 1, 1 to 32768) or `*` for every folder without a line
// of its own (negative stored folders included); a folder's own line replaces the `*` line
// wholly. The rules: `days N` (0 to 65535; the folder's age), `keep` (nothing of the folder goes;
// alone on its line), `max N` (0 to 2147483647; only the N newest stay, however young), `min N`
// (the N newest stay, however old). A rule that a folder's line does not set comes from the run:
// the command line's age (or 90), --max, --min. Separators are spaces and tabs, `#` starts a
// comment anywhere, lines may end in CR LF, rule names are lower case, numbers decimal digits.
//
// A thread goes when it lies beyond its folder's max newest, or when its day is before its
// folder's cutoff (today - days, held at day 1) and it is not among its folder's min newest;
// never in a keep folder, never with day 0. Newer means the larger (day, time), then the larger
// item (signed); day 0 counts as newer than any date. Of two entries for one record (equal day,
// time and item) the earlier in index order is the newer.
//
// The purge walks the index twice when ret_needs_count says so (ret_observe for every readable
// record, ret_settle, then ret_judge for the same records in the same order), else once
// (ret_judge alone). The command line's age, max and min are the plan's rules for every folder
// without a line of its own, so a run without a policy is judged by the same call. The ranks are
// exact; one walk ahead of the deleting walk cannot rank exactly with much less than a key per
// place it must rank (any later record may move the boundary), so walk 1 keeps, per folder with a
// max or min, the newest keys that can still decide a rank: with max, at most min(max, the folder's
// threads); with min alone, at most min(min, the folder's old threads), fewer as threads that are
// not old arrive. A key takes 8 bytes (arrays that double up to 512 keys, then pages of 4 KB); each
// such folder seen takes 32 bytes more (in blocks of 256 neighbouring folder numbers). The policy
// takes 64 KB for its folder table and 24 bytes a line, and the plan 64 bytes more a line (the
// line's rules in force). ret_settle frees the keys; walk 2 allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t RET_FOLDERS = 32768;         // policy folders 1..RET_FOLDERS
constexpr int32_t RET_COUNT_MAX = 2147483647;  // largest max or min
constexpr uint16_t RET_DAYS_MAX = 65535;       // largest days
constexpr int32_t RET_UNSET = -1;              // a max or min that is not given
constexpr int32_t RET_RULES = 4;               // rules a line may set (msgbase/rules.h)

// The rules a policy line sets.
enum ret_rule_bits : uint8_t {
  RET_DAYS = 1,
  RET_KEEP = 2,
  RET_MAX = 4,
  RET_MIN = 8,
};

// One policy line as written.
struct ret_line {
  int32_t folder;    // as the report prints it, 1..RET_FOLDERS; 0 for `*`
  int32_t line;      // its line number in the file, from 1
  uint8_t set;       // ret_rule_bits
  uint32_t days;     // when RET_DAYS (at most RET_DAYS_MAX on a policy line)
  int32_t max, min;  // RET_UNSET unless set
};

struct ret_policy {
  ret_line* lines;  // in file order
  int32_t count;
  int32_t every;  // index of the `*` line, or -1
  uint16_t* own;  // RET_FOLDERS entries: 1 + index of the line of stored folder f, or 0
};

// The age rule's test: a dated thread last updated before the cutoff day is old. The days rule
// judges by it, and so does check_message (msgbase/record.h).
inline bool ret_older(uint16_t day, uint16_t cutoff) {
  return day != 0 && day < cutoff;
}

// Reads the policy file's bytes into out. 1; -1 with why "policy line N: ..." for the first bad
// line; -2 with why saying that memory ran out. out holds nothing to free unless the result is 1.
int ret_parse(const char* text, size_t len, ret_policy* out, char* why, size_t why_room);
void ret_policy_free(ret_policy* p);

// A count for --max or --min: decimal digits only, 0 to RET_COUNT_MAX. 1, or -1.
int ret_number(const char* text, int32_t* out);

struct ret_count;
struct ret_effective;
struct ret_plan;
// What one rule says of a dated thread (folder as stored): nothing (the next rule judges), that
// it stays, or that it goes. The first rule in judging order that says more decides.
constexpr int8_t RET_SAYS_NOTHING = 0, RET_SAYS_KEEP = 1, RET_SAYS_SEND = 2;
typedef int8_t (*ret_rule_fn)(const ret_effective* r, ret_plan* plan, int16_t folder, uint16_t day,
                              uint16_t time, int32_t item);
// A folder's rules with the run's defaults filled in, and what follows from them.
struct ret_effective {
  uint16_t cutoff;  // threads dated before this day are old
  bool keep;
  int32_t max, min;  // RET_UNSET when none
  // What the counting walk ranks for the folder: the n newest of every thread (rank_all) and the
  // n newest where only old threads' places matter (rank_old); 0 when no rule asks.
  int32_t rank_all, rank_old;
  uint8_t judged;                // rules in force
  uint8_t judges[RET_RULES];     // their places in the rule table, in the order they judge
  ret_rule_fn judge[RET_RULES];  // and their judges
};

constexpr int32_t RET_BLOCK = 256;  // folders in a block of counts
constexpr int32_t RET_BLOCKS = 65536 / RET_BLOCK;

// The plan of one run. Its fields are the retention code's own.
struct ret_plan {
  ret_policy policy;     // count 0 and no tables when the run has none
  ret_line run;          // the command line's rules: its age (days), max and min
  ret_effective* rules;  // one per policy line; null without a policy
  ret_effective others;  // the rules of every folder without a line: `*`, else the run's
  uint16_t run_cutoff;   // the cutoff of the command line's age
  bool counting;
  bool failed;  // an observation ran out of memory
  bool settled;
  ret_count* blocks[RET_BLOCKS];
};

// The plan for one run: the policy (taken over, freed with the plan or here on failure; null for
// none), the command line's age in days (any size: a cutoff before day 1 is held there), its max
// and min (RET_UNSET when not given) and today's day number. Null when memory ran out.
// ret_plan_init makes it in place, with no memory of its own unless there is a policy: 1, or -1
// when memory ran out (the policy is freed); ret_plan_end frees what it holds. ret_plan_make and
// ret_free do the same with the plan itself allocated.
int ret_plan_init(ret_plan* plan, ret_policy* policy, uint32_t age, int32_t max, int32_t min,
                  uint16_t today);
void ret_plan_end(ret_plan* plan);
ret_plan* ret_plan_make(ret_policy* policy, uint32_t age, int32_t max, int32_t min, uint16_t today);
void ret_free(ret_plan* plan);
// The cutoff day of the command line's age (today - age, held at day 1): what the run announces.
uint16_t ret_run_cutoff(const ret_plan* plan);

// The policy lines as understood, in file order, one each, without a newline:
// "Policy: folder 3: days 30, max 100, min 10", "Policy: every other folder: keep"; a value taken
// from the command line (or the 90 days without an age) is marked " (default)". ret_describe
// writes line i (0 <= i < ret_lines) cut to the room and returns its whole length.
int32_t ret_lines(const ret_plan* plan);
size_t ret_describe(const ret_plan* plan, int32_t i, char* out, size_t room);
// Prints every line of ret_describe, each followed by a newline.
void ret_report(const ret_plan* plan);

// Whether some folder has a max or min, so that the first walk is needed.
bool ret_needs_count(const ret_plan* plan);
// Walk 1: one readable record (folder as stored). 1; -1 when memory ran out (the plan is then
// unusable; ret_settle fails too) or after ret_settle.
int ret_observe(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item);
// Between the walks: the counts become thresholds and walk 1's keys are freed. 1, or -1 when an
// observation failed.
int ret_settle(ret_plan* plan);
// Walk 2: the rule that sends this record's thread away, or RET_STAYS. With counting, after
// ret_settle, and the records as in walk 1, each once (a folder never observed loses nothing to
// its max or min).
constexpr int16_t RET_STAYS = -1;
// The rules of a stored folder.
inline const ret_effective* ret_rule_of(const ret_plan* plan, int16_t folder) {
  const uint16_t* own = plan->policy.own;
  return folder >= 0 && own && own[folder] != 0 ? &plan->rules[own[folder] - 1] : &plan->others;
}
// The verdict of a folder's rules when more than one judges.
int16_t ret_judge_all(const ret_effective* r, ret_plan* plan, int16_t folder, uint16_t day,
                      uint16_t time, int32_t item);
// Inline, as it runs once for every thread of a purge.
inline int16_t ret_judge(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time,
                         int32_t item) {
  if (day == 0) return RET_STAYS;  // an undated thread counts as updated now
  const ret_effective* r = ret_rule_of(plan, folder);
  if (r->judged != 1) return ret_judge_all(r, plan, folder, day, time, item);
  // The common folder: one rule judges alone.
  return r->judge[0](r, plan, folder, day, time, item) == RET_SAYS_SEND ? r->judges[0] : RET_STAYS;
}
// Whether the thread goes: ret_judge's verdict as a yes or no.
inline bool ret_dies(ret_plan* plan, int16_t folder, uint16_t day, uint16_t time, int32_t item) {
  return ret_judge(plan, folder, day, time, item) != RET_STAYS;
}
// The line that names the rule of a verdict that sends a thread away (folder as stored), cut to
// the room; its whole length: "Rule: folder 8, max 100" (beyond its folder's max, folder as the
// report prints it) or "Rule: older than 09/27/2026".
size_t ret_why(const ret_plan* plan, int16_t folder, int16_t verdict, char* out, size_t room);
// The rule that applies to a folder (as stored), as text: "keep", or "older than 09/27/2026"
// with ", max N" and ", min N" where they apply. Its length.
size_t ret_rule_text(const ret_plan* plan, int16_t folder, char* out, size_t room);
