// Retention policies: the policy file's parser and its messages, the rules as reported, and the
// threads each policy removes, against a model that ranks every folder's threads by sorting them.
#include "msgbase/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/faults.h"
#include "tests/support/testenv.h"

namespace {

// Day numbers grow by one per day, so `kToday - 10` is printed as 12/12/2026 and `kToday - 90` as
// 09/23/2026. Every cutoff date in the expected texts follows from this value; changing it means
// changing them too.
constexpr uint16_t kToday = 46378;  // 22 December 2026

// After a result of 1 the policy owns memory: the caller either frees it with `ret_policy_free` or
// hands it to `ret_plan_make`, which takes it over.
struct Parsed {
  int result;
  std::string why;
  ret_policy policy;
};

Parsed parse(const std::string& text) {
  Parsed p{};
  char why[256];
  // Filled with junk so that a success has to write the empty message itself; a buffer left
  // untouched would not compare equal to "" in GoodPolicies.
  std::memset(why, 'x', sizeof why);
  p.result = ret_parse(text.data(), text.size(), &p.policy, why, sizeof why);
  p.why = why;
  return p;
}

// The lines of a policy as "folder:line:set:days:max:min".
std::vector<std::string> lines_of(const ret_policy& p) {
  std::vector<std::string> out;
  // Lines come out in the order of the policy text, and the `*` line shows folder 0, a number no
  // real folder can have.
  for (int32_t i = 0; i < p.count; ++i) {
    const ret_line& l = p.lines[i];
    out.push_back(std::to_string(l.folder) + ":" + std::to_string(l.line) + ":" +
                  std::to_string(l.set) + ":" + std::to_string(l.days) + ":" +
                  std::to_string(l.max) + ":" + std::to_string(l.min));
  }
  return out;
}

TEST(RetentionParse, GoodPolicies) {
  const int D = RET_DAYS, K = RET_KEEP, X = RET_MAX, N = RET_MIN;
  // Builds the same string as `lines_of`. The expected rows also fix what an absent rule leaves
  // behind: days 0, max -1 and min -1. So `days 0` and no days at all differ only in the set bits.
  auto row = [](int folder, int line, int set, int days, int max, int min) {
    return std::to_string(folder) + ":" + std::to_string(line) + ":" + std::to_string(set) + ":" +
           std::to_string(days) + ":" + std::to_string(max) + ":" + std::to_string(min);
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    // Index of the `*` line within the policy's lines, counted from 0, or -1 without one. In "7
    // keep, then * days 45 max 3" it is 1.
    int every;
  } cases[] = {
      {"empty file", "", {}, -1},
      {"comments and blank lines only", "# nothing\n\n   \t\n#\n", {}, -1},
      {"one rule of each kind",
       "1 days 30\n2 keep\n3 max 5\n4 min 7\n",
       {row(1, 1, D, 30, -1, -1), row(2, 2, K, 0, -1, -1), row(3, 3, X, 0, 5, -1),
        row(4, 4, N, 0, -1, 7)},
       -1},
      {"several rules on a line, any order",
       "3 min 10 days 30 max 100",
       {row(3, 1, D | X | N, 30, 100, 10)},
       -1},
      {"star line, its position kept",
       "7 keep\n* days 45 max 3\n",
       {row(7, 1, K, 0, -1, -1), row(0, 2, D | X, 45, 3, -1)},
       1},
      {"tabs, CR LF, comments glued to a rule, no final newline",
       "\t5\tdays\t0 # old\r\n\r\n  6 max 1#x\r\n# 8 keep\n32768 min 2147483647",
       {row(5, 1, D, 0, -1, -1), row(6, 3, X, 0, 1, -1), row(32768, 5, N, 0, -1, 2147483647)},
       -1},
      {"leading zeros, largest days", "0009 days 065535", {row(9, 1, D, 65535, -1, -1)}, -1},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    ASSERT_EQ(p.result, 1) << c.name << ": " << p.why;
    EXPECT_EQ(p.why, "") << c.name;
    EXPECT_EQ(lines_of(p.policy), c.lines) << c.name;
    EXPECT_EQ(p.policy.every, c.every) << c.name;
    for (int32_t i = 0; i < p.policy.count; ++i) {
      int32_t f = p.policy.lines[i].folder;
      // `own` is indexed by folder number less one and holds the line's position counted from 1,
      // so that 0 can mean "no line". The `*` line has folder 0 and no slot there, and would index
      // before the array.
      if (f > 0) {
        EXPECT_EQ(p.policy.own[f - 1], i + 1) << c.name;
      }
    }
    // The loop above checks only the slots that should be filled; this count finds any stray one.
    // With "7 keep" and a `*` line there are two lines but one owned slot.
    int32_t owned = 0;
    for (int32_t f = 0; f < RET_FOLDERS; ++f) owned += p.policy.own[f] != 0;
    EXPECT_EQ(owned, p.policy.count - (c.every >= 0 ? 1 : 0)) << c.name;
    ret_policy_free(&p.policy);
  }
}

TEST(RetentionParse, EveryErrorNamesItsLine) {
  // Blank and comment lines count towards the line number, and the first error in the text wins:
  // `4 bogus` is reported before the second folder 2 below it. Folders are compared by value, so
  // `03` repeats `3`. A CR is dropped only directly before the LF; elsewhere it is part of the
  // word. Quoted words are cut after 40 characters, with unprintable bytes shown as \xNN and a
  // backslash doubled.
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"x days 3", "policy line 1: malformed folder 'x' (a number from 1 to 32768, or *)"},
      {"-3 keep", "policy line 1: malformed folder '-3' (a number from 1 to 32768, or *)"},
      {"+3 keep", "policy line 1: malformed folder '+3' (a number from 1 to 32768, or *)"},
      {"** keep", "policy line 1: malformed folder '**' (a number from 1 to 32768, or *)"},
      {"3,keep", "policy line 1: malformed folder '3,keep' (a number from 1 to 32768, or *)"},
      {"0 keep", "policy line 1: folder 0 out of range (1 to 32768)"},
      {"32769 keep", "policy line 1: folder 32769 out of range (1 to 32768)"},
      {"99999999999999999999 keep",
       "policy line 1: folder 99999999999999999999 out of range (1 to 32768)"},
      {"# c\n3 keep\n\n03 days 1", "policy line 4: folder 3 appears twice (line 2)"},
      {"* keep\n2 keep\n*\tdays 4", "policy line 3: * appears twice (line 1)"},
      {"3", "policy line 1: no rule for folder 3"},
      {"1 keep\r\n  *  # all", "policy line 2: no rule for *"},
      {"3 xyz", "policy line 1: unknown rule 'xyz'"},
      {"3 Days 30", "policy line 1: unknown rule 'Days'"},
      {"3 days 30 max", "policy line 1: missing number after max"},
      {"3 min # 5", "policy line 1: missing number after min"},
      {"3 days x1", "policy line 1: malformed number 'x1' after days"},
      {"3 days 30\n4 max 0",
       "policy line 2: max 0 would delete every thread of the folder; to empty a folder write "
       "days 0"},
      {"3 days 30days", "policy line 1: malformed number '30days' after days"},
      {"3 max -1", "policy line 1: malformed number '-1' after max"},
      {"3 days 65536", "policy line 1: days 65536 out of range (0 to 65535)"},
      {"3 max 2147483648", "policy line 1: max 2147483648 out of range (0 to 2147483647)"},
      {"3 min 99999999999999999999999",
       "policy line 1: min 99999999999999999999999 out of range (0 to 2147483647)"},
      {"3 days 1 days 2", "policy line 1: days given twice"},
      {"3 keep keep", "policy line 1: keep given twice"},
      {"3 keep days 2", "policy line 1: keep cannot be combined with other rules"},
      {"3 max 2 keep", "policy line 1: keep cannot be combined with other rules"},
      {"3 days 1\r\r\n", "policy line 1: malformed number '1\\x0D' after days"},
      {"3 ke\x01p\\", "policy line 1: unknown rule 'ke\\x01p\\\\'"},
      {std::string("3 k\0p", 5), "policy line 1: unknown rule 'k\\x00p'"},
      {"3 " + std::string(50, 'a'),
       "policy line 1: unknown rule '" + std::string(40, 'a') + "...'"},
      {"3 days 1\rmax 2", "policy line 1: malformed number '1\\x0Dmax' after days"},
      {"1 keep\n2 keep\n\n4 bogus\n2 keep", "policy line 4: unknown rule 'bogus'"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.result, -1) << c.text;
    EXPECT_EQ(p.why, c.why) << c.text;
    // A refused policy leaves no arrays behind, even when earlier lines were good, so the failing
    // cases have nothing to free.
    EXPECT_EQ(p.policy.lines, nullptr);
    EXPECT_EQ(p.policy.own, nullptr);
  }
}

TEST(RetentionParse, LongMessageIsCutToTheRoom) {
  ret_policy p{};
  char why[20];
  std::string text = "3 bogus";
  ASSERT_EQ(ret_parse(text.data(), text.size(), &p, why, sizeof why), -1);
  EXPECT_EQ(std::string(why), "policy line 1: unkn");
}

TEST(RetentionParse, EveryFolderOnceAndStarFit) {
  std::string text = "* keep\n";
  for (int f = RET_FOLDERS; f >= 1; --f)
    text += std::to_string(f) + " max " + std::to_string(f) + "\n";
  Parsed p = parse(text);
  ASSERT_EQ(p.result, 1) << p.why;
  ASSERT_EQ(p.policy.count, RET_FOLDERS + 1);
  EXPECT_EQ(p.policy.lines[p.policy.own[0] - 1].max, 1);
  EXPECT_EQ(p.policy.lines[p.policy.own[RET_FOLDERS - 1] - 1].max, RET_FOLDERS);
  ret_policy_free(&p.policy);
  Parsed again = parse(text + "17 keep\n");
  EXPECT_EQ(again.result, -1);
  EXPECT_EQ(again.why, "policy line 32770: folder 17 appears twice (line 32753)");
}

TEST(RetentionParse, CommandLineCounts) {
  struct Case {
    const char* text;
    int result;
    int32_t value;
  } cases[] = {
      {"0", 1, 0},           {"17", 1, 17}, {"2147483647", 1, 2147483647},
      {"2147483648", -1, 0}, {"", -1, 0},   {"1x", -1, 0},
      {"-1", -1, 0},         {" 1", -1, 0},
  };
  for (const Case& c : cases) {
    // No row expects -7, so a success that stored nothing would show. After a failure the value is
    // not compared, and the zeros in those rows are only fillers.
    int32_t v = -7;
    EXPECT_EQ(ret_number(c.text, &v), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

ret_plan* plan_for(const std::string& text, uint32_t age, int32_t max, int32_t min) {
  Parsed p = parse(text);
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // plan. After a failed parse the test is marked as failed and goes on.
  EXPECT_EQ(p.result, 1) << p.why;
  // The plan takes over the policy's memory, so nothing is freed here; the caller releases both
  // with `ret_free`.
  return ret_plan_make(&p.policy, age, max, min, kToday);
}

// Each rule of the table from a policy line to the run: read, judged (with the counting walk
// where it ranks), and described as the policy's line, the folder's rule text and the line of
// --why. Without a policy the command line's age is the rule of every folder.
TEST(RetentionRules, EachRuleIsReadJudgedAndDescribed) {
  struct Case {
    std::string text;       // the policy; empty for none
    std::vector<int> ages;  // records of stored folder 0, by days before today (-1: undated)
    // One character per record in the order of `ages`, X for a record that goes. For "1 min 2 days
    // 10" with ages 20, 40 and 30 all three are too old, but the two newest, 20 and 30, are
    // protected, which gives ".X.".
    std::string dies;
    std::vector<std::string> why;  // for each record that goes
    std::string line, rule;
  } cases[] = {
      {"1 keep", {500, 1}, "..", {}, "Policy: folder 1: keep", "keep"},
      {"1 days 10",
       {11, 10, -1},
       "X..",
       {"Rule: older than 12/12/2026"},
       "Policy: folder 1: days 10",
       "older than 12/12/2026"},
      {"1 max 2",
       {1, 3, 2},
       ".X.",
       {"Rule: folder 1, max 2"},
       "Policy: folder 1: days 90 (default), max 2",
       "older than 09/23/2026, max 2"},
      {"1 min 2 days 10",
       {20, 40, 30},
       ".X.",
       {"Rule: older than 12/12/2026"},
       "Policy: folder 1: days 10, min 2",
       "older than 12/12/2026, min 2"},
      {"", {91, 90}, "X.", {"Rule: older than 09/23/2026"}, "", "older than 09/23/2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ret_plan* plan = plan_for(c.text, 90, RET_UNSET, RET_UNSET);
    ASSERT_NE(plan, nullptr);
    auto day = [](int age) { return static_cast<uint16_t>(age < 0 ? 0 : kToday - age); };
    // The index serves as the item number, so each record is distinct and the judging loop can
    // pass exactly the same values again. A plan that does not rank skips this walk.
    for (size_t i = 0; ret_needs_count(plan) && i < c.ages.size(); ++i) {
      EXPECT_EQ(ret_observe(plan, 0, day(c.ages[i]), 0, static_cast<int32_t>(i)), 1);
    }
    // Settling closes the counting walk: it comes after the last `ret_observe` and before the
    // first `ret_judge`.
    if (ret_needs_count(plan)) {
      EXPECT_EQ(ret_settle(plan), 1);
    }
    std::string dies;
    std::vector<std::string> why;
    for (size_t i = 0; i < c.ages.size(); ++i) {
      // The verdict says more than stay or go: any value but `RET_STAYS` is handed to `ret_why`,
      // which turns it into the rule that removed the record.
      const int16_t v = ret_judge(plan, 0, day(c.ages[i]), 0, static_cast<int32_t>(i));
      dies += v == RET_STAYS ? '.' : 'X';
      if (v == RET_STAYS) continue;
      char text[80];
      const size_t n = ret_why(plan, 0, v, text, sizeof text);
      EXPECT_EQ(n, std::strlen(text));
      why.push_back(text);
    }
    EXPECT_EQ(dies, c.dies);
    EXPECT_EQ(why, c.why);
    char text[160];
    // Only lines of the policy are described. Without a policy there are none, yet `ret_rule_text`
    // below still gives the run's own rule for the folder.
    EXPECT_EQ(ret_lines(plan), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      ret_describe(plan, 0, text, sizeof text);
      EXPECT_EQ(text, c.line);
    }
    EXPECT_EQ(ret_rule_text(plan, 0, text, sizeof text), c.rule.size());
    EXPECT_EQ(text, c.rule);
    ret_free(plan);
  }
}

// The plan of a run without a policy is made in place and takes no memory until it counts, and
// it announces the cutoff of the age, held at day 1.
TEST(RetentionPlan, WithoutAPolicyItTakesNoMemory) {
  FaultInjector inj(FAULT_ALLOC);
  // A plan held by the caller is paired as `ret_plan_init` with `ret_plan_end`; `ret_plan_make`
  // and `ret_free` are the pair for one on the heap.
  ret_plan plan;
  // The min of 3 makes this plan need the counting walk, which shows that asking for counting
  // takes no memory before the first record is observed.
  ASSERT_EQ(ret_plan_init(&plan, nullptr, 90, RET_UNSET, 3, kToday), 1);
  EXPECT_EQ(inj.count(), 0);
  EXPECT_EQ(ret_run_cutoff(&plan), kToday - 90);
  EXPECT_TRUE(ret_needs_count(&plan));
  ret_plan_end(&plan);
  // An age of 70000 days reaches back past day 0, since today is only 46378. The cutoff is held at
  // 1 instead of going negative or wrapping round.
  ASSERT_EQ(ret_plan_init(&plan, nullptr, 70000, RET_UNSET, RET_UNSET, kToday), 1);
  EXPECT_EQ(ret_run_cutoff(&plan), 1);
  EXPECT_FALSE(ret_needs_count(&plan));
  ret_plan_end(&plan);
  EXPECT_EQ(inj.count(), 0);
}

TEST(RetentionPlan, RulesAsUnderstood) {
  struct Case {
    std::string text;
    // The values of the run, which fill the rules a line leaves open and are then marked
    // "(default)". A `keep` line takes none of them, as the row with max 1 shows.
    int32_t max, min;
    std::vector<std::string> lines;
  } cases[] = {
      {"3 days 30 min 10 max 100\n* keep\n4 max 5",
       RET_UNSET,
       RET_UNSET,
       {"Policy: folder 3: days 30, max 100, min 10", "Policy: every other folder: keep",
        "Policy: folder 4: days 90 (default), max 5"}},
      {"* min 2\n9 days 7",
       50,
       RET_UNSET,
       {"Policy: every other folder: days 90 (default), max 50 (default), min 2",
        "Policy: folder 9: days 7, max 50 (default)"}},
      {"32768 max 1\n1 keep",
       1,
       2147483647,
       {"Policy: folder 32768: days 90 (default), max 1, min 2147483647 (default)",
        "Policy: folder 1: keep"}},
      {"# nothing", 4, 4, {}},
  };
  for (const Case& c : cases) {
    ret_plan* plan = plan_for(c.text, 90, c.max, c.min);
    ASSERT_NE(plan, nullptr);
    std::vector<std::string> got;
    std::string printed;
    for (int32_t i = 0; i < ret_lines(plan); ++i) {
      char text[160];
      size_t n = ret_describe(plan, i, text, sizeof text);
      EXPECT_EQ(n, std::strlen(text));
      got.push_back(text);
      // `ret_report` must print the same texts as `ret_describe`, in the same order, each ended by
      // a newline.
      printed += got.back() + "\n";
    }
    EXPECT_EQ(got, c.lines) << c.text;
    OutputCapture out;
    ret_report(plan);
    EXPECT_EQ(out.text(), printed);
    ret_free(plan);
  }
  ret_plan* plan = plan_for("3 days 30 min 10", 90, RET_UNSET, RET_UNSET);
  char small[12];
  // The return value is the length of the whole text, 33, even though the buffer has room for only
  // 11 characters and the terminator. A caller can tell from it that the text was cut.
  EXPECT_EQ(ret_describe(plan, 0, small, sizeof small), 33u);
  EXPECT_EQ(std::string(small), "Policy: fol");
  ret_free(plan);
}

// ---- Selection against the model.

struct Rec {
  // Stored folder numbers are signed and one below the printed ones: stored 0 is folder 1 of the
  // policy. Negative ones cannot be named there and fall to `*` or to the run.
  int16_t folder;
  uint16_t day, time;
  int32_t item;
};

struct Rules {
  bool keep = false;
  uint32_t days = 90;
  int32_t max = RET_UNSET, min = RET_UNSET;
};

// The rules of a stored folder, read off the parsed lines: its own line, else `*`, else the run.
Rules model_rules(const ret_policy& p, int16_t folder, uint32_t age, int32_t max, int32_t min) {
  const ret_line* own = nullptr;
  for (int32_t i = 0; i < p.count; ++i) {
    const ret_line& l = p.lines[i];
    // The sum is taken as int, so stored 32767 becomes 32768 without overflow. Stored -1 becomes 0
    // and so finds the `*` line here already, the same line the fallback below would give it.
    if (l.folder == folder + 1) own = &l;
  }
  if (!own) {
    for (int32_t i = 0; i < p.count; ++i) {
      if (p.lines[i].folder == 0) own = &p.lines[i];
    }
  }
  Rules r;
  r.keep = own && (own->set & RET_KEEP);
  // A rule missing from the chosen line comes from the run, never from `*`: a folder's own line
  // replaces the star line as a whole.
  r.days = own && (own->set & RET_DAYS) ? own->days : age;
  r.max = own && (own->set & RET_MAX) ? own->max : max;
  r.min = own && (own->set & RET_MIN) ? own->min : min;
  return r;
}

// Sorts each folder's threads newest first (day 0 newest, then day, time, signed item; an earlier
// entry of the same record first) and applies the rules by rank.
std::vector<bool> model(const std::string& text, uint32_t age, int32_t max, int32_t min,
                        const std::vector<Rec>& recs) {
  // The model parses the text afresh because the plan under test has taken over its own copy; this
  // one is freed at the end.
  Parsed p = parse(text);
  EXPECT_EQ(p.result, 1) << p.why;
  std::map<int16_t, std::vector<size_t>> folders;
  for (size_t i = 0; i < recs.size(); ++i) folders[recs[i].folder].push_back(i);
  std::vector<bool> dies(recs.size(), false);
  for (auto& [folder, idx] : folders) {
    auto newer = [&](size_t a, size_t b) {
      const Rec &x = recs[a], &y = recs[b];
      // 65536 lies above every 16-bit day, so undated records rank as the newest, ahead even of
      // day 65535.
      long dx = x.day == 0 ? 65536 : x.day, dy = y.day == 0 ? 65536 : y.day;
      if (dx != dy) return dx > dy;
      if (x.time != y.time) return x.time > y.time;
      if (x.item != y.item) return x.item > y.item;
      // Equal records are told apart by their place in the input, which makes the order total, so
      // `std::sort` need not be stable. For "1 min 5" in the fixed records, the first entry of
      // (old, 5, 30) has rank 5 and stays, while its twin has rank 6 and goes.
      return a < b;
    };
    std::sort(idx.begin(), idx.end(), newer);
    Rules r = model_rules(p.policy, folder, age, max, min);
    // Computed in signed arithmetic, because more days than today's number would wrap round in an
    // unsigned type and pass the test for 1 below.
    long cutoff = static_cast<long>(kToday) - static_cast<long>(r.days);
    if (cutoff < 1) cutoff = 1;
    for (size_t rank = 1; rank <= idx.size(); ++rank) {
      const Rec& x = recs[idx[rank - 1]];
      bool beyond_max = r.max != RET_UNSET && static_cast<long>(rank) > r.max;
      // The comparison is strict: a record exactly at the cutoff stays. With an age of 90, one 90
      // days old stays and one 91 days old goes.
      bool old = x.day != 0 && x.day < cutoff;
      bool in_min = r.min != RET_UNSET && static_cast<long>(rank) <= r.min;
      // Min protects only against age, so max prevails where both apply: under "1 min 100 max 2"
      // even a thread 10 days old goes at rank 3. An undated record never goes, but it still takes
      // up a rank and so pushes dated ones down.
      dies[idx[rank - 1]] = !r.keep && x.day != 0 && (beyond_max || (old && !in_min));
    }
  }
  ret_policy_free(&p.policy);
  return dies;
}

// What the plan removes: walk 1 only when it asks for it, then walk 2.
std::vector<bool> planned(const std::string& text, uint32_t age, int32_t max, int32_t min,
                          const std::vector<Rec>& recs, bool* counted = nullptr) {
  ret_plan* plan = plan_for(text, age, max, min);
  EXPECT_NE(plan, nullptr);
  if (!plan) return {};
  bool count = ret_needs_count(plan);
  if (counted) *counted = count;
  if (count) {
    for (const Rec& r : recs) EXPECT_EQ(ret_observe(plan, r.folder, r.day, r.time, r.item), 1);
    EXPECT_EQ(ret_settle(plan), 1);
  }
  std::vector<bool> dies;
  // Twins are passed with identical arguments and yet may get different answers, so the answer
  // depends on earlier calls. Call `ret_dies` once per record, in the order of the counting walk,
  // and do not repeat a call to check it.
  for (const Rec& r : recs) dies.push_back(ret_dies(plan, r.folder, r.day, r.time, r.item));
  ret_free(plan);
  return dies;
}

// Strings of X and dots show at once which record differs when a comparison fails.
std::string bits(const std::vector<bool>& v) {
  std::string s;
  for (bool b : v) s += b ? 'X' : '.';
  return s;
}

TEST(RetentionSelect, RulesOnFixedRecords) {
  const uint16_t T = kToday;
  // Against the usual age of 90 the first two are too old and `young` is not; "days 150" separates
  // `old` from `older`.
  const uint16_t old = T - 100, older = T - 200, young = T - 10;
  // Folder 0 (printed 1): ties on day and time broken by item, negative items, a day-0 record,
  // one record entered twice. Folder 4 (printed 5): a few plain threads. Folder -1: no own line.
  const std::vector<Rec> recs = {
      {0, old, 5, 10},   {0, old, 5, -20}, {0, old, 5, 30},  {0, older, 9, 1},
      {0, young, 1, 2},  {0, 0, 0, -5},    {0, old, 6, -99}, {0, old, 5, 30},
      {4, older, 0, 0},  {4, young, 0, 1}, {4, old, 0, 2},   {-1, older, 0, 3},
      {-1, young, 0, 4}, {0, T, 0, 7},     {4, 1, 0, 9},     {-1, 0, 0, 8},
  };
  struct Case {
    std::string text;
    uint32_t age;
    int32_t max, min;
    std::string expect;  // X: goes, in record order
    // Whether the plan should ask for the counting walk. It need not when no folder has to be
    // ranked: "min 0" protects nothing, and a max of 0 from the command line removes every dated
    // thread whatever its rank.
    bool counts;
  } cases[] = {
      {"", 90, RET_UNSET, RET_UNSET, "XXXX..XXX.XX..X.", false},
      {"1 keep", 90, RET_UNSET, RET_UNSET, "........X.XX..X.", false},
      {"1 days 150", 90, RET_UNSET, RET_UNSET, "...X....X.XX..X.", false},
      {"1 days 0\n5 days 0\n* days 0", 90, RET_UNSET, RET_UNSET, "XXXXX.XXXXXXX.X.", false},
      // max 4 keeps day 0, today, young, (old,6,-99); every (old,5,*) goes, and older
      {"1 max 4 days 1000", 90, RET_UNSET, RET_UNSET, "XXXX...XX.XX..X.", true},
      // max 6: adds (old,5,30) twice; the earlier entry of that record is the newer
      {"1 max 6 days 1000", 90, RET_UNSET, RET_UNSET, "XX.X....X.XX..X.", true},
      // a negative item is older than a positive one
      {"1 max 7 days 1000", 90, RET_UNSET, RET_UNSET, ".X.X....X.XX..X.", true},
      {"1 max 8 days 1000", 90, RET_UNSET, RET_UNSET, "...X....X.XX..X.", true},
      {"1 min 5", 900, RET_UNSET, RET_UNSET, "..............X.", true},
      {"1 min 5", 90, RET_UNSET, RET_UNSET, "XX.X...XX.XX..X.", true},
      {"1 min 6", 90, RET_UNSET, RET_UNSET, "XX.X....X.XX..X.", true},
      {"1 min 3", 90, RET_UNSET, RET_UNSET, "XXXX..XXX.XX..X.", true},
      {"1 min 0", 90, RET_UNSET, RET_UNSET, "XXXX..XXX.XX..X.", false},
      {"1 min 100\n5 min 1", 90, RET_UNSET, RET_UNSET, "........X.XX..X.", true},
      {"1 min 100 max 2", 90, RET_UNSET, RET_UNSET, "XXXXX.XXX.XX..X.", true},
      // the star line covers folder -1; folder 5's own line replaces it wholly
      {"* max 1\n5 days 300", 90, RET_UNSET, RET_UNSET, "XXXXX.XX...XXXX.", true},
      // --max applies to folder 5, whose line sets no max, and to folder 1 through *
      {"* min 9\n5 days 300", 90, 2, RET_UNSET, "XXXXX.XXX..X..X.", true},
      {"", 90, RET_UNSET, 1, "XXXX..XXX.XX..X.", true},
      {"", 90, RET_UNSET, 3, "XXXX..XX......X.", true},
      {"1 keep", 90, 0, RET_UNSET, "........XXXXX.X.", false},
      {"", 65535, RET_UNSET, RET_UNSET, "................", false},
      {"", 0, RET_UNSET, RET_UNSET, "XXXXX.XXXXXXX.X.", false},
  };
  for (const Case& c : cases) {
    std::string what = "'" + c.text + "' age " + std::to_string(c.age) + " max " +
                       std::to_string(c.max) + " min " + std::to_string(c.min);
    bool counted = false;
    EXPECT_EQ(bits(planned(c.text, c.age, c.max, c.min, recs, &counted)), c.expect) << what;
    // The model is held to the same fixed strings, so a mistake shared by plan and model cannot
    // pass here, as it could in the random test.
    EXPECT_EQ(bits(model(c.text, c.age, c.max, c.min, recs)), c.expect) << what;
    EXPECT_EQ(counted, c.counts) << what;
  }
}

TEST(RetentionSelect, UnobservedRecordsTakeNoPlace) {
  // A record that cannot be read is never passed: the other two are the two newest of folder 1.
  ret_plan* plan = plan_for("1 max 2 days 1000", 90, RET_UNSET, RET_UNSET);
  ASSERT_NE(plan, nullptr);
  // Days 1000 puts the cutoff well before both records, so only max could remove one. If the
  // unread item 2 had taken one of the two places, the record of 600 days would go.
  ASSERT_EQ(ret_observe(plan, 0, kToday - 500, 0, 1), 1);
  ASSERT_EQ(ret_observe(plan, 0, kToday - 600, 0, 3), 1);
  ASSERT_EQ(ret_settle(plan), 1);
  EXPECT_FALSE(ret_dies(plan, 0, kToday - 500, 0, 1));
  EXPECT_FALSE(ret_dies(plan, 0, kToday - 600, 0, 3));
  ret_free(plan);
}

// Random records over a few folders with many ties and records entered twice, random policies.
TEST(RetentionSelect, RandomPoliciesMatchTheModel) {
  std::mt19937 rng(20261222);
  // The seed is fixed and the generator's output is set by the standard. Reducing it by remainder
  // avoids the library's distributions, whose results may differ between implementations. `n` must
  // not be 0.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const int rounds = long_tests() ? 4000 : 400;
  // Stored 32767 is the highest folder a policy can name, while -1 and -32768 can be reached only
  // through `*` or the run.
  const int16_t folders[] = {0, 1, 2, 5, -1, -32768, 32767};
  for (int round = 0; round < rounds; ++round) {
    size_t n = 1 + pick(round % 10 == 0 ? 5000 : 300);
    std::vector<Rec> recs;
    for (size_t i = 0; i < n; ++i) {
      // About one record in twenty repeats an earlier one whole, which tests the order among
      // twins.
      if (!recs.empty() && pick(20) == 0) {
        recs.push_back(recs[pick(static_cast<uint32_t>(recs.size()))]);
        continue;
      }
      Rec r{};
      // Every third round uses only the first two folders, so that their rankings grow deep enough
      // for larger counts to matter.
      r.folder = folders[pick(round % 3 == 0 ? 2 : 7)];
      // Apart from undated, the oldest and the largest day, records are 86 to 95 days old. The
      // ages and days rules drawn below run from 85 to 94, so the cutoffs fall among them.
      uint32_t d = pick(12);
      r.day = d == 0   ? 0
              : d == 1 ? 1
              : d == 2 ? 65535
                       : static_cast<uint16_t>(kToday - 95 + pick(10));
      r.time = static_cast<uint16_t>(pick(3) == 0 ? 65535 - pick(2) : pick(3));
      // Few values make many ties, and the extremes of the type below catch an item comparison
      // that overflows or ignores the sign.
      r.item = static_cast<int32_t>(pick(5)) - 2;
      if (pick(4) == 0)
        r.item = pick(2) ? INT32_MIN + static_cast<int32_t>(pick(2))
                         : INT32_MAX - static_cast<int32_t>(pick(2));
      recs.push_back(r);
    }
    // Counts are drawn where mistakes at an edge would show: zero, anywhere up to just past the
    // number of records, within two of that number, at the largest count allowed, or small.
    auto count = [&]() -> int32_t {
      uint32_t k = pick(6);
      if (k == 0) return 0;
      if (k == 1) return static_cast<int32_t>(pick(static_cast<uint32_t>(n) + 2));
      // With a single record the difference can reach -1, which is no valid count, hence the floor
      // at 0.
      if (k == 2) return std::max(0, static_cast<int32_t>(n) - static_cast<int32_t>(pick(3)));
      if (k == 3) return RET_COUNT_MAX - static_cast<int32_t>(pick(2));
      return static_cast<int32_t>(pick(12));
    };
    auto rules = [&]() {
      std::string s;
      // `keep` stands alone because the parser refuses it together with other rules; for the same
      // reason an empty choice becomes "days 90", since a folder without a rule is refused too.
      if (pick(8) == 0) return std::string(" keep");
      if (pick(2)) s += " days " + std::to_string(90 - 5 + pick(10));
      if (pick(2)) s += " max " + std::to_string(std::max<int32_t>(1, count()));  // 0 refused
      if (pick(2)) s += " min " + std::to_string(count());
      return s.empty() ? std::string(" days 90") : s;
    };
    std::string text;
    for (int16_t f : {0, 1, 2, 5, 32767}) {
      if (pick(3) == 0) text += std::to_string(f + 1) + rules() + "\n";
    }
    if (pick(2)) text += "*" + rules() + "\n";
    uint32_t age = 85 + pick(10);
    int32_t max = pick(3) == 0 ? count() : RET_UNSET;
    int32_t min = pick(3) == 0 ? count() : RET_UNSET;
    std::string what = "round " + std::to_string(round) + " policy '" + text + "' age " +
                       std::to_string(age) + " max " + std::to_string(max) + " min " +
                       std::to_string(min);
    ASSERT_EQ(bits(planned(text, age, max, min, recs)), bits(model(text, age, max, min, recs)))
        << what;
  }
}

TEST(RetentionSelect, LargeCountsSpanManyPages) {
  std::mt19937 rng(7);
  std::vector<Rec> recs;
  // Two folders share 20000 records, about 10000 each, so the counts below lie well inside a
  // folder's ranking or, with 9999, close to its end. Few times and items give many ties.
  for (int32_t i = 0; i < 20000; ++i) {
    recs.push_back(Rec{static_cast<int16_t>(rng() % 2), static_cast<uint16_t>(kToday - rng() % 200),
                       static_cast<uint16_t>(rng() % 4), static_cast<int32_t>(rng() % 3000)});
  }
  for (const char* text : {"1 max 6001 min 4000\n2 min 5000", "* max 3333 min 9000",
                           "* min 7000 days 60", "1 max 9999\n* min 513"}) {
    EXPECT_EQ(bits(planned(text, 90, RET_UNSET, RET_UNSET, recs)),
              bits(model(text, 90, RET_UNSET, RET_UNSET, recs)))
        << text;
  }
}

// ---- Memory.

// Allocations made for a run over records of two folders, all old.
int64_t allocations(const char* text, int32_t records) {
  // Created before the policy is parsed, so the count covers parser, plan and counting walk
  // together. It is not armed and only counts.
  FaultInjector inj(FAULT_ALLOC);
  ret_plan* plan = plan_for(text, 90, RET_UNSET, RET_UNSET);
  EXPECT_NE(plan, nullptr);
  if (!plan) return -1;
  // Each item number is new, so no record repeats another. The walk is made even for policies that
  // do not rank, where observing and settling must still succeed.
  for (int32_t i = 0; i < records; ++i) {
    EXPECT_EQ(
        ret_observe(plan, static_cast<int16_t>(i % 2),
                    static_cast<uint16_t>(kToday - 100 - i % 300), static_cast<uint16_t>(i % 7), i),
        1);
  }
  EXPECT_EQ(ret_settle(plan), 1);
  ret_free(plan);
  return inj.count();
}

TEST(RetentionMemory, CountsHoldWhatTheRulesNeedNotTheRecords) {
  for (const char* text : {"1 max 10", "1 min 10", "1 max 1000 min 3\n2 min 1000", "* max 600",
                           "1 days 30", "* keep"}) {
    // Even 5000 records give each of the two folders 2500, more than the largest count of 1000, so
    // the ranking is already full. Forty times as many records must then take no further
    // allocation.
    int64_t few = allocations(text, 5000);
    EXPECT_EQ(allocations(text, 200000), few) << text;
  }
}

TEST(RetentionMemory, AllocationFailuresAreReported) {
  std::vector<Rec> recs;
  // Each of the three folders gets 1000 records: fewer than the max of 1500 for stored folder 0,
  // more than the min of 800 for the two under `*`. Rankings that fill up and one that does not
  // are both covered.
  for (int32_t i = 0; i < 3000; ++i) {
    recs.push_back(
        Rec{static_cast<int16_t>(i % 3 - 1), static_cast<uint16_t>(kToday - i % 200), 0, i});
  }
  const std::string text = "1 max 1500\n* min 800";
  // Makes the first allocation fail, then the second, and so on, until a run finishes without
  // reaching the armed one. That run must succeed throughout and ends the loop.
  for (int64_t k = 1;; ++k) {
    FaultInjector inj(FAULT_ALLOC);
    inj.arm(k, PLAT_FAIL);
    Parsed p{};
    char why[100] = "";
    p.result = ret_parse(text.data(), text.size(), &p.policy, why, sizeof why);
    if (p.result != 1) {
      // Lack of memory is -2, apart from the -1 of a bad policy, and its message names no line.
      EXPECT_EQ(p.result, -2);
      EXPECT_EQ(std::string(why), "not enough memory to read the policy");
      EXPECT_EQ(p.policy.lines, nullptr);
      continue;
    }
    ret_plan* plan = ret_plan_make(&p.policy, 90, RET_UNSET, RET_UNSET, kToday);
    EXPECT_EQ(p.policy.lines, nullptr);  // taken over either way
    // Nothing is freed here: the policy was taken over even though no plan came back.
    if (!plan) continue;
    int observed = 1;
    for (const Rec& r : recs) {
      observed = ret_observe(plan, r.folder, r.day, r.time, r.item);
      if (observed != 1) break;
    }
    // Called even after a failed `ret_observe`: the plan has to remember the failure and report it
    // again, so that an incomplete ranking is never used for judging.
    int settled = ret_settle(plan);
    ret_free(plan);
    if (inj.failed() == 0) {
      EXPECT_EQ(observed, 1);
      EXPECT_EQ(settled, 1);
      break;
    }
    // Parser and plan got through, so the failure came in the counting walk. It must show in
    // `ret_observe` already, which means settling may not be the first step to run out of memory.
    EXPECT_EQ(observed, -1) << k;
    EXPECT_EQ(settled, -1) << k;
  }
}

}  // namespace
