/*
 * Gives each watched platform operation a verdict: the layer calls the static hook, which finds
 * its injector through the context pointer and lets decide count the operation.
 */
#include "tests/support/faults.h"

#include <dirent.h>

FaultInjector::FaultInjector(uint32_t kinds) : kinds_(kinds) {
  plat_set_hook(hook, this);
}

FaultInjector::~FaultInjector() {
  plat_set_hook(nullptr, nullptr);
}

void FaultInjector::arm(int64_t k, plat_verdict how, bool sticky) {
  disarm();
  target_ = k;
  how_ = how;
  sticky_ = sticky;
}

void FaultInjector::disarm() {
  target_ = 0;
  how_ = PLAT_PROCEED;
  sticky_ = false;
  count_ = 0;
  failed_ = 0;
  for (int64_t& n : per_op_) n = 0;
}

plat_verdict FaultInjector::hook(plat_op op, void* ctx) {
  return static_cast<FaultInjector*>(ctx)->decide(op);
}

plat_verdict FaultInjector::decide(plat_op op) {
  if (!(kinds_ & fault_kind(op))) return PLAT_PROCEED;
  ++count_;
  ++per_op_[op];
  // With k = 3, operations 1 and 2 pass, the third gets the verdict, and later ones pass unless
  // sticky.
  if (target_ <= 0 || count_ < target_ || (count_ > target_ && !sticky_)) return PLAT_PROCEED;
  if (failed_++ == 0) first_op_ = op;
  return how_;
}

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  // The count includes ".", ".." and the descriptor opendir itself holds, an excess of 3 that
  // cancels when two counts are compared.
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}
