// The real clock, sleep and debug log behind the exercise programs.
#include "programs/platform.h"

#include <chrono>
#include <string>
#include <thread>

namespace dbframe::programs {

// Three independent functions over the standard library: steady time cut to 32 bits, a pause of
// the calling thread, and a log line built whole before it is written and flushed.
uint32_t millisecondClock() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the count modulo 2^32: 4294967297 ms reads as 1.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

void sleepMilliseconds(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DebugLog::write(const Text& message) const {
  if (!enabled_) return;
  std::string line = "DebugLog:";
  line.reserve(line.size() + message.size() + 1);
  for (char16_t c : message)
    line += static_cast<char>(c & 0xFF);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace dbframe::programs
