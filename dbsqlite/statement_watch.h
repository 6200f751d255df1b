// Not part of the public API: what may stop a statement of a SQLite connection while it
// runs, a cancel() from another thread or the option statement_timeout, both read by
// SQLite's progress handler between the statement's instructions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "dbsqlite/sqlite_native.h"

namespace dbframe {

// One per connection, for the connection's whole life (a cancel() may come while the
// connection is being closed or opened again). The thread running statements makes every
// step through step(); any thread may call cancel(). A cancel is
// aimed at the step running when it is asked, by that step's number, so that one arriving
// as the step ends never reaches the next step, of this statement or of another.
//
// sqlite3_interrupt is not used for this: its flag stays raised while any statement of
// the connection is open (a query left on a row), and then stops statements that start
// after it, even the compilation of the next one.
class TSQLiteStatementWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // SQLite's virtual-machine instructions between two calls of the progress handler: a
  // few microseconds of work, so that a stop is seen at once, and a call cheap beside it.
  static constexpr int kInstructionsPerCheck = 1000;

  // The limit of statement_timeout, in milliseconds; 0 for none. Set by the running
  // thread while no statement runs.
  void setTimeout(int32_t milliseconds);

  // sqlite3_step(statement), watched; first says that it is the first step of an
  // execution, whose steps together get the whole limit.
  int step(void* statement, bool first) {
    if (timeout_.count() != 0) return timedStep(statement, first);
    // Odd while the step runs. Only this thread writes the number.
    const uint64_t running = step_.load(std::memory_order_relaxed) + 1;
    step_.store(running, std::memory_order_release);
    const int rc = sqlite3_step(sqlite_native::stmt(statement));
    step_.store(running + 1, std::memory_order_release);
    return rc;
  }

  // From any thread: aims a stop at the step running now. 1 when one was running, 0 when
  // none was (nothing changes then).
  int32_t cancel();

  // SQLite's progress handler, given the watch: nonzero stops the statement with
  // SQLITE_INTERRUPT.
  static int onProgress(void* watch);

 private:
  int timedStep(void* statement, bool first);

  std::atomic<uint64_t> step_{0};       // the running step's number, odd while it runs
  std::atomic<uint64_t> cancelled_{0};  // the number of the step a cancel was aimed at
  Clock::duration timeout_{0};
  Clock::duration remaining_{0};  // what the execution has left of timeout_
  Clock::time_point deadline_;    // when the running step has used up remaining_
};

}  // namespace dbframe
