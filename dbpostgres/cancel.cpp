// Cancel requests for a PostgreSQL session: from another thread, or at the time limit.
#include "dbpostgres/cancel.h"

#include <poll.h>

namespace dbframe {
namespace {

// Waits until the session's socket has something to read, or timeout (in milliseconds,
// -1 for none) passes: false when it passed.
bool readable(PGconn* c, int timeout) {
  pollfd p{};
  p.fd = PQsocket(c);
  p.events = POLLIN;
  // No socket (the session is lost): PQconsumeInput then says so.
  if (p.fd < 0) return true;
  // Interrupted or failed, the caller asks libpq, and waits again.
  return poll(&p, 1, timeout) != 0;
}

}  // namespace

TPostgreSQLCanceller::~TPostgreSQLCanceller() {
  PQfreeCancel(key_);
}

void TPostgreSQLCanceller::attach(PGconn* c, int32_t timeLimit) {
  PGcancel* key = PQgetCancel(c);
  std::lock_guard<std::mutex> hold(lock_);
  PQfreeCancel(key_);
  key_ = key;
  timeLimit_ = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeLimit));
}

void TPostgreSQLCanceller::detach() {
  std::lock_guard<std::mutex> hold(lock_);
  PQfreeCancel(key_);
  key_ = nullptr;
}

int32_t TPostgreSQLCanceller::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  sending_.store(true);
  const uint64_t state = state_.load();
  int32_t answer = 0;
  if ((state & 1) == 1 && key_ != nullptr) {
    char why[256];
    if (sentFor_ == state) {
      answer = 1;
    } else if (PQcancel(key_, why, sizeof why) == 1) {
      sentFor_ = state;
      answer = 1;
    }
  }
  sending_.store(false);
  return answer;
}

void TPostgreSQLCanceller::begin() {
  if (depth_++ > 0) return;
  state_.store(state_.load(std::memory_order_relaxed) + 1);
  // A request on its way may be aimed at the exchange before: this one waits until it is
  // at the server.
  if (sending_.load()) {
    std::lock_guard<std::mutex> wait(lock_);
  }
  if (keepsTimeLimit()) {
    deadline_ = Clock::now() + timeLimit_;
    sentAtDeadline_ = false;
  }
}

void TPostgreSQLCanceller::end() {
  if (--depth_ > 0) return;
  state_.store(state_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

PGresult* TPostgreSQLCanceller::next(PGconn* c) {
  if (!keepsTimeLimit()) return PQgetResult(c);
  // PQgetResult would wait as long as the server takes: the wait is done here instead,
  // with the deadline, and PQgetResult called once it has a whole result to hand out.
  while (PQisBusy(c) == 1) {
    int timeout = -1;
    if (!sentAtDeadline_) {
      const Clock::duration left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        sentAtDeadline_ = true;
        cancel();
        continue;
      }
      // Rounded up, so that the wait does not wake just before its time, again and again.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (!readable(c, timeout)) continue;
    if (PQconsumeInput(c) == 0) break;
  }
  return PQgetResult(c);
}

PGresult* TPostgreSQLCanceller::last(PGconn* c, int sent) {
  if (sent == 0) return nullptr;
  // As PQexec: the last result, but a COPY's at once (the caller ends it), and nothing
  // more from a session that is lost.
  PGresult* kept = nullptr;
  while (PGresult* r = next(c)) {
    PQclear(kept);
    kept = r;
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(c) == CONNECTION_BAD) {
      break;
    }
  }
  return kept;
}

}  // namespace dbframe
