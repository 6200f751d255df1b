// Stopping a running SQLite statement: a cancel from another thread, or its time used up.
#include "dbsqlite/statement_watch.h"

namespace dbframe {

void TSQLiteStatementWatch::setTimeout(int32_t milliseconds) {
  timeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds));
  remaining_ = timeout_;
}

int TSQLiteStatementWatch::timedStep(void* statement, bool first) {
  if (first) remaining_ = timeout_;
  const uint64_t running = step_.load(std::memory_order_relaxed) + 1;
  const Clock::time_point began = Clock::now();
  deadline_ = began + remaining_;
  step_.store(running, std::memory_order_release);
  const int rc = sqlite3_step(sqlite_native::stmt(statement));
  step_.store(running + 1, std::memory_order_release);
  remaining_ -= Clock::now() - began;
  if (remaining_.count() < 0) remaining_ = Clock::duration::zero();
  return rc;
}

int32_t TSQLiteStatementWatch::cancel() {
  const uint64_t running = step_.load(std::memory_order_acquire);
  if ((running & 1) == 0) return 0;
  cancelled_.store(running, std::memory_order_release);
  return 1;
}

int TSQLiteStatementWatch::onProgress(void* watch) {
  auto* w = static_cast<TSQLiteStatementWatch*>(watch);
  // Called on the thread that runs statements, which alone writes step_. SQLite also runs
  // statements of its own outside any step (reading the schema while compiling one):
  // neither a cancel nor the deadline of an earlier step concerns them.
  const uint64_t step = w->step_.load(std::memory_order_relaxed);
  if ((step & 1) == 0) return 0;
  if (w->cancelled_.load(std::memory_order_acquire) == step) return 1;
  return w->timeout_.count() != 0 && Clock::now() >= w->deadline_ ? 1 : 0;
}

}  // namespace dbframe
