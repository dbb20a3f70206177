// Retention policies: the rule table, each folder's rules with the run's defaults, the judge of a
// thread, and the rules described (the policy's lines, a folder's rule, the rule of a verdict).
#include "msgbase/retention.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/calendar.h"
#include "msgbase/rules.h"
#include "platform/platform.h"

size_t ret_add(char* out, size_t room, size_t w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(w < room ? out + w : nullptr, w < room ? room - w : 0, format, args);
  va_end(args);
  return n > 0 ? w + static_cast<size_t>(n) : w;
}

namespace {

// "mm/dd/yyyy" of a day number.
void ret_day_text(uint16_t daynum, char* out, size_t room) {
  date_rec d{};
  d.daynum = daynum;
  date_ymd(&d);
  std::snprintf(out, room, "%02d/%02d/%04d", d.month, d.day, d.year);
}

bool ret_always(const ret_effective*) {
  return true;
}

bool ret_never(const ret_effective*) {
  return false;
}

// ---- keep: nothing of the folder goes.

void ret_keep_store(ret_line*, uint32_t) {}

void ret_keep_take(const ret_line*, uint16_t, ret_effective* r) {
  r->keep = true;
}

bool ret_keep_in_force(const ret_effective* r) {
  return r->keep;
}

int8_t ret_keep_judge(const ret_effective*, ret_plan*, int16_t, uint16_t, uint16_t, int32_t) {
  return RET_KEEPS;
}

size_t ret_keep_text(const ret_effective*, char* out, size_t room, size_t w) {
  return ret_add(out, room, w, "keep");
}

// ---- days N: threads dated before today - N are old, and go.

void ret_days_store(ret_line* l, uint32_t v) {
  l->days = v;
}

void ret_days_take(const ret_line* l, uint16_t today, ret_effective* r) {
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  r->cutoff = l->days >= today ? 1 : static_cast<uint16_t>(today - l->days);
}

int8_t ret_days_judge(const ret_effective* r, ret_plan*, int16_t, uint16_t day, uint16_t, int32_t) {
  return ret_older(day, r->cutoff) ? RET_SENDS : RET_NO_SAY;
}

uint32_t ret_days_value(const ret_line* l) {
  return l->days;
}

size_t ret_days_text(const ret_effective* r, char* out, size_t room, size_t w) {
  char when[32];
  ret_day_text(r->cutoff, when, sizeof when);
  return ret_add(out, room, w, "older than %s", when);
}

size_t ret_days_why(const ret_effective* r, int16_t, char* out, size_t room) {
  return ret_days_text(r, out, room, ret_add(out, room, 0, "Rule: "));
}

// ---- max N: only the N newest of the folder stay, however young.

const char* ret_max_refuse(uint32_t v) {
  // Many tools read 0 as "no limit": here it would empty the folder, so it must be said so.
  return v == 0 ? "max 0 would delete every thread of the folder; to empty a folder write days 0"
                : nullptr;
}

void ret_max_store(ret_line* l, uint32_t v) {
  l->max = static_cast<int32_t>(v);
}

void ret_max_take(const ret_line* l, uint16_t, ret_effective* r) {
  r->max = l->max;
}

bool ret_max_in_force(const ret_effective* r) {
  return r->max >= 0;
}

bool ret_max_decides_all(const ret_effective* r) {
  return r->max == 0;
}

void ret_max_rank(ret_effective* r) {
  r->rank_all = r->max;
}

int8_t ret_max_judge(const ret_effective* r, ret_plan* plan, int16_t folder, uint16_t day,
                     uint16_t time, int32_t item) {
  if (r->max == 0) return RET_SENDS;
  ret_count* c = ret_counted(plan, folder);
  return c && !ret_inside(&c->bound.all, ret_key(day, time, item)) ? RET_SENDS : RET_NO_SAY;
}

uint32_t ret_max_value(const ret_line* l) {
  return static_cast<uint32_t>(l->max);
}

size_t ret_max_text(const ret_effective* r, char* out, size_t room, size_t w) {
  return r->max == RET_UNSET ? w : ret_add(out, room, w, "max %ld", static_cast<long>(r->max));
}

size_t ret_max_why(const ret_effective* r, int16_t folder, char* out, size_t room) {
  return ret_add(out, room, 0, "Rule: folder %ld, max %ld", static_cast<long>(folder) + 1,
                 static_cast<long>(r->max));
}

// ---- min N: the N newest of the folder stay, however old.

void ret_min_store(ret_line* l, uint32_t v) {
  l->min = static_cast<int32_t>(v);
}

void ret_min_take(const ret_line* l, uint16_t, ret_effective* r) {
  r->min = l->min;
}

bool ret_min_in_force(const ret_effective* r) {
  return r->min > 0;
}

void ret_min_rank(ret_effective* r) {
  r->rank_old = r->min;
}

int8_t ret_min_judge(const ret_effective* r, ret_plan* plan, int16_t folder, uint16_t day,
                     uint16_t time, int32_t item) {
  // Only an old thread needs keeping; entries tie only on one key, so one day, and skipping a
  // whole day leaves every count right.
  if (!ret_older(day, r->cutoff)) return RET_NO_SAY;
  ret_count* c = ret_counted(plan, folder);
  return c && ret_inside(&c->bound.old, ret_key(day, time, item)) ? RET_KEEPS : RET_NO_SAY;
}

uint32_t ret_min_value(const ret_line* l) {
  return static_cast<uint32_t>(l->min);
}

size_t ret_min_text(const ret_effective* r, char* out, size_t room, size_t w) {
  return r->min == RET_UNSET ? w : ret_add(out, room, w, "min %ld", static_cast<long>(r->min));
}

}  // namespace

// In the order a policy line and a folder's rule text show them; each judges at its order.
const ret_rule ret_rules[] = {
    {"keep", RET_KEEP, 0, 0, true, nullptr, ret_keep_store, ret_keep_take, ret_keep_in_force,
     ret_keep_in_force, nullptr, ret_keep_judge, nullptr, ret_keep_text, nullptr},
    {"days", RET_DAYS, 3, RET_DAYS_MAX, false, nullptr, ret_days_store, ret_days_take, ret_always,
     ret_never, nullptr, ret_days_judge, ret_days_value, ret_days_text, ret_days_why},
    {"max", RET_MAX, 1, RET_COUNT_MAX, false, ret_max_refuse, ret_max_store, ret_max_take,
     ret_max_in_force, ret_max_decides_all, ret_max_rank, ret_max_judge, ret_max_value,
     ret_max_text, ret_max_why},
    {"min", RET_MIN, 2, RET_COUNT_MAX, false, nullptr, ret_min_store, ret_min_take,
     ret_min_in_force, ret_never, ret_min_rank, ret_min_judge, ret_min_value, ret_min_text,
     nullptr},
};

namespace {

// A folder's rules: each rule from its own line (the folder's or `*`) where that sets it, else
// from the run's; then the rules in force in judging order, up to one that decides all.
ret_effective ret_effective_of(const ret_line* own, const ret_line* run, uint16_t today) {
  ret_effective r{};
  r.max = RET_UNSET;
  r.min = RET_UNSET;
  for (const ret_rule& rule : ret_rules) {
    const ret_line* from = own && (own->set & rule.bit) ? own : run;
    if (from->set & rule.bit) rule.take(from, today, &r);
  }
  for (uint8_t order = 0; order < RET_RULES; ++order) {
    for (uint8_t i = 0; i < RET_RULES; ++i) {
      const ret_rule& rule = ret_rules[i];
      if (rule.order != order || !rule.in_force(&r)) continue;
      r.judge[r.judged] = rule.judge;
      r.judges[r.judged++] = i;
      if (rule.decides_all(&r)) return r;
      if (rule.rank) rule.rank(&r);
    }
  }
  return r;
}

}  // namespace

int ret_plan_init(ret_plan* plan, ret_policy* policy, uint32_t age, int32_t max, int32_t min,
                  uint16_t today) {
  std::memset(plan, 0, sizeof *plan);
  plan->policy = ret_policy{nullptr, 0, -1, nullptr};
  if (policy) {
    plan->policy = *policy;
    *policy = ret_policy{nullptr, 0, -1, nullptr};
  }
  plan->run = ret_line{0, 0, RET_DAYS, age, max, min};
  if (max != RET_UNSET) plan->run.set = static_cast<uint8_t>(plan->run.set | RET_MAX);
  if (min != RET_UNSET) plan->run.set = static_cast<uint8_t>(plan->run.set | RET_MIN);
  const ret_effective run = ret_effective_of(nullptr, &plan->run, today);
  plan->run_cutoff = run.cutoff;
  const ret_policy& p = plan->policy;
  if (p.count > 0) {
    plan->rules = static_cast<ret_effective*>(
        plat_alloc(sizeof(ret_effective) * static_cast<size_t>(p.count)));
    if (!plan->rules) {
      ret_plan_end(plan);
      return -1;
    }
  }
  for (int32_t i = 0; i < p.count; ++i) {
    plan->rules[i] = ret_effective_of(&p.lines[i], &plan->run, today);
    plan->counting = plan->counting || plan->rules[i].rank_all > 0 || plan->rules[i].rank_old > 0;
  }
  plan->others = p.every >= 0 ? plan->rules[p.every] : run;
  plan->counting = plan->counting || plan->others.rank_all > 0 || plan->others.rank_old > 0;
  return 1;
}

void ret_plan_end(ret_plan* plan) {
  for (ret_count*& block : plan->blocks) {
    if (!block) continue;
    if (!plan->settled) {
      for (int32_t i = 0; i < RET_BLOCK; ++i) ret_release(&block[i].heap);
    }
    plat_free(block);
    block = nullptr;
  }
  plat_free(plan->rules);
  plan->rules = nullptr;
  ret_policy_free(&plan->policy);
}

ret_plan* ret_plan_make(ret_policy* policy, uint32_t age, int32_t max, int32_t min,
                        uint16_t today) {
  auto* plan = static_cast<ret_plan*>(plat_alloc(sizeof(ret_plan)));
  if (!plan) {
    if (policy) ret_policy_free(policy);
    return nullptr;
  }
  if (ret_plan_init(plan, policy, age, max, min, today) != 1) {
    plat_free(plan);
    return nullptr;
  }
  return plan;
}

void ret_free(ret_plan* plan) {
  if (!plan) return;
  ret_plan_end(plan);
  plat_free(plan);
}

uint16_t ret_run_cutoff(const ret_plan* plan) {
  return plan->run_cutoff;
}

int16_t ret_judge_all(const ret_effective* r, ret_plan* plan, int16_t folder, uint16_t day,
                      uint16_t time, int32_t item) {
  for (uint8_t i = 0; i < r->judged; ++i) {
    const int8_t say = r->judge[i](r, plan, folder, day, time, item);
    if (say != RET_NO_SAY) return say == RET_SENDS ? r->judges[i] : RET_STAYS;
  }
  return RET_STAYS;
}

size_t ret_why(const ret_plan* plan, int16_t folder, int16_t verdict, char* out, size_t room) {
  if (verdict < 0 || verdict >= RET_RULES || !ret_rules[verdict].why) {
    if (room > 0) out[0] = 0;
    return 0;
  }
  return ret_rules[verdict].why(ret_rule_of(plan, folder), folder, out, room);
}

size_t ret_rule_text(const ret_plan* plan, int16_t folder, char* out, size_t room) {
  const ret_effective* r = ret_rule_of(plan, folder);
  if (room > 0) out[0] = 0;
  for (const ret_rule& rule : ret_rules) {
    if (rule.alone && rule.in_force(r)) return rule.text(r, out, room, 0);
  }
  size_t w = 0;
  for (const ret_rule& rule : ret_rules) {
    if (rule.alone) continue;
    const size_t at = w == 0 ? 0 : ret_add(out, room, w, ", ");
    const size_t end = rule.text(r, out, room, at);
    if (end != at) {
      w = end;
    } else if (w < room) {
      out[w] = 0;  // the rule does not apply: its separator goes again
    }
  }
  return w;
}

int32_t ret_lines(const ret_plan* plan) {
  return plan->policy.count;
}

size_t ret_describe(const ret_plan* plan, int32_t i, char* out, size_t room) {
  const ret_line& l = plan->policy.lines[i];
  size_t w = l.folder == 0
                 ? ret_add(out, room, 0, "Policy: every other folder: ")
                 : ret_add(out, room, 0, "Policy: folder %ld: ", static_cast<long>(l.folder));
  for (const ret_rule& rule : ret_rules) {
    if (rule.alone && (l.set & rule.bit)) return ret_add(out, room, w, "%s", rule.name);
  }
  bool first = true;
  for (const ret_rule& rule : ret_rules) {
    if (rule.alone || !rule.value) continue;
    const ret_line* from = (l.set & rule.bit) ? &l : &plan->run;
    if (!(from->set & rule.bit)) continue;
    // A value taken from the command line (or the 90 days without an age) is marked.
    w = ret_add(out, room, w, "%s%s %lu%s", first ? "" : ", ", rule.name,
                static_cast<unsigned long>(rule.value(from)),
                from == &plan->run ? " (default)" : "");
    first = false;
  }
  return w;
}

void ret_report(const ret_plan* plan) {
  char text[160];
  for (int32_t i = 0; i < ret_lines(plan); ++i) {
    ret_describe(plan, i, text, sizeof text);
    plat_print("%s\n", text);
  }
}
