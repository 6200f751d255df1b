// The small platform layer the exercise programs pace and report with: a wrapping
// millisecond clock, a millisecond sleep and the debug log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "database/types.h"

namespace dbframe::programs {

// Milliseconds on a steady clock as a 32-bit count that wraps around.
uint32_t millisecondClock();

// Sleeps ms milliseconds; zero or a negative number does not sleep.
void sleepMilliseconds(int32_t ms);

// Writes "DebugLog:", the message (each character's low byte) and a line feed to out and
// flushes, when enabled; drops the message otherwise.
class DebugLog {
 public:
  explicit DebugLog(bool enabled, std::FILE* out = stdout) : enabled_(enabled), out_(out) {}
  void write(const Text& message) const;

 private:
  bool enabled_;
  std::FILE* out_;
};

// What a writer loop needs from the platform, replaceable in tests.
struct Platform {
  std::function<uint32_t()> clock;
  std::function<void(int32_t)> sleep;
  std::function<void(const Text&)> log;
};

}  // namespace dbframe::programs
