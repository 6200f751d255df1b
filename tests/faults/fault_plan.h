// When an injected fault fires: the Nth call of its kind, alone or with every call after
// it. Shared by the allocator and the file-system fault layers of the fault sweep.
#pragma once

#include <cstdint>

namespace dbframe::faults {

// Counts the calls of one kind and says which of them must fail. Disarmed, it only
// counts. Not thread-safe: the sweep's children run one thread.
class FaultPlan {
 public:
  // Fails call number n (1-based) from now on, and with persistent every call after it.
  void arm(int64_t n, bool persistent) {
    calls_ = 0;
    failures_ = 0;
    target_ = n;
    persistent_ = persistent;
  }
  // Fails nothing more; the counts stay readable.
  void disarm() { target_ = 0; }

  // Counts one call: true when it must fail.
  bool failNow() {
    ++calls_;
    if (target_ <= 0) return false;
    const bool fail = calls_ == target_ || (persistent_ && calls_ > target_);
    if (fail) ++failures_;
    return fail;
  }

  // Calls counted since arm().
  int64_t calls() const { return calls_; }
  // Calls failed since arm(): 0 when the armed call never came.
  int64_t failures() const { return failures_; }

 private:
  int64_t calls_ = 0;
  int64_t failures_ = 0;
  int64_t target_ = 0;
  bool persistent_ = false;
};

}  // namespace dbframe::faults
