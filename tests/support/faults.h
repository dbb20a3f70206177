// Fault injection through the platform seam: counts the file operations and allocations the
// code under test makes, and fails the k-th one of the chosen kinds, outright or short, once or
// from then on. One injector at a time; it installs its hook while alive.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Sets of operation kinds.
constexpr uint32_t fault_kind(plat_op op) {
  return 1u << op;
}
constexpr uint32_t FAULT_INDEX_IO = fault_kind(PLAT_OPEN) | fault_kind(PLAT_SEEK) |
                                    fault_kind(PLAT_READ) | fault_kind(PLAT_WRITE) |
                                    fault_kind(PLAT_COMMIT) | fault_kind(PLAT_CLOSE);
constexpr uint32_t FAULT_READ_WRITE = fault_kind(PLAT_READ) | fault_kind(PLAT_WRITE);
constexpr uint32_t FAULT_STREAM =
    fault_kind(PLAT_STREAM_OPEN) | fault_kind(PLAT_STREAM_SEEK) | fault_kind(PLAT_STREAM_READ);
constexpr uint32_t FAULT_ALLOC = fault_kind(PLAT_ALLOC);

class FaultInjector {
 public:
  explicit FaultInjector(uint32_t kinds);  // counts operations of these kinds; fails none yet
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Fails the k-th operation of the kinds counted from now on (k from 1) with the verdict
  // (PLAT_FAIL, or PLAT_SHORT, which the layer applies to reads and writes only); with sticky,
  // every later one of those kinds as well. Restarts the count.
  void arm(int64_t k, plat_verdict how, bool sticky = false);
  // Lets everything through again and restarts the count.
  void disarm();

  int64_t count() const { return count_; }  // operations of the kinds since the last arm/disarm
  int64_t count(plat_op op) const { return per_op_[op]; }
  int64_t failed() const { return failed_; }  // operations that were failed or shortened
  plat_op first_failed() const { return first_op_; }

 private:
  static plat_verdict hook(plat_op op, void* ctx);
  plat_verdict decide(plat_op op);

  uint32_t kinds_;
  int64_t target_ = 0;
  plat_verdict how_ = PLAT_PROCEED;
  bool sticky_ = false;
  int64_t count_ = 0;
  int64_t per_op_[PLAT_ALLOC + 1] = {};
  int64_t failed_ = 0;
  plat_op first_op_ = PLAT_OPEN;
};

// How a fault is planted: one operation failed outright, one cut short (reads and writes only),
// or every operation failed from the k-th on.
enum fault_mode { FAIL_ONCE, SHORT_ONCE, FAIL_ON };
inline const char* mode_name(fault_mode m) {
  return m == FAIL_ONCE ? "outright" : m == SHORT_ONCE ? "short" : "persistent";
}
// The operations a mode counts: a short one only means something for reads and writes.
inline uint32_t mode_kinds(fault_mode m) {
  return m == SHORT_ONCE ? FAULT_READ_WRITE : FAULT_INDEX_IO;
}
// Arms inj for the k-th operation (from 1) in mode m.
inline void arm(FaultInjector* inj, int64_t k, fault_mode m) {
  inj->arm(k, m == SHORT_ONCE ? PLAT_SHORT : PLAT_FAIL, m == FAIL_ON);
}

// Open file descriptors of this process: equal before and after a run means it closed what it
// opened.
int open_descriptors();
