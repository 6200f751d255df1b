// Cancel requests for a PostgreSQL session: from another thread, or at the time limit.
#include "dbpostgres/cancel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#if __has_include(<sys/eventfd.h>)
#include <sys/eventfd.h>
#define DBFRAME_HAVE_EVENTFD 1
#endif

namespace dbframe {
namespace {

using std::chrono::milliseconds;

// A request sent for an exchange that still runs is sent again this long after it, then
// after twice as long each time, up to the most: each request costs the server a
// connection, and one that came too early is usually followed closely by the statement.
constexpr milliseconds kAgainFirst(50);
constexpr milliseconds kAgainMost(1000);
// Without a wake, how long a wait goes before it looks whether another thread has sent a
// request.
constexpr milliseconds kLook = kAgainFirst;

// What another thread writes to wake the running thread's wait; -1 where none can be made.
int makeWake() {
#ifdef DBFRAME_HAVE_EVENTFD
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  return -1;
#endif
}

// Waits until the session's socket has something to read, or wake (when not -1) was
// written to, or timeout (in milliseconds, -1 for none) passes: true when the socket may
// be read. A wake is taken in.
bool readable(PGconn* c, int wake, int timeout) {
  pollfd p[2]{};
  p[0].fd = PQsocket(c);
  p[0].events = POLLIN;
  p[1].fd = wake;
  p[1].events = POLLIN;
  // No socket (the session is lost): PQconsumeInput then says so.
  if (p[0].fd < 0) return true;
  const int ready = poll(p, wake >= 0 ? 2 : 1, timeout);
  // Interrupted or failed, the caller asks libpq, and waits again.
  if (ready < 0) return true;
  if ((p[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    if (read(wake, &count, sizeof count) < 0) count = 0;
  }
  return (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

TPostgreSQLCanceller::TPostgreSQLCanceller() : wake_(makeWake()) {}

TPostgreSQLCanceller::~TPostgreSQLCanceller() {
  PQfreeCancel(key_);
  if (wake_ >= 0) ::close(wake_);
}

void TPostgreSQLCanceller::attach(PGconn* c, int32_t timeLimit) {
  PGcancel* key = PQgetCancel(c);
  std::lock_guard<std::mutex> hold(lock_);
  PQfreeCancel(key_);
  key_ = key;
  timeLimit_ = std::chrono::duration_cast<Clock::duration>(milliseconds(timeLimit));
}

void TPostgreSQLCanceller::detach() {
  std::lock_guard<std::mutex> hold(lock_);
  PQfreeCancel(key_);
  key_ = nullptr;
}

bool TPostgreSQLCanceller::request(uint64_t state) {
  char why[256];
  if (key_ == nullptr || PQcancel(key_, why, sizeof why) != 1) return false;
  sentAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  sentFor_.store(state, std::memory_order_release);
  return true;
}

int32_t TPostgreSQLCanceller::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  sending_.store(true);
  const uint64_t state = state_.load();
  int32_t answer = 0;
  // A request sent already is the running thread's to keep effective.
  if ((state & 1) == 1) {
    if (sentFor_.load(std::memory_order_relaxed) == state) {
      answer = 1;
    } else if (request(state)) {
      answer = 1;
      // The running thread's wait, told of the request, sends it again if need be.
      if (wake_ >= 0) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
          // The count is full: a wake is waiting already.
        }
      }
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
  if (timeLimit_.count() != 0) deadline_ = Clock::now() + timeLimit_;
  limitPassed_ = false;
  limitOnServer_ = false;
  due_ = Clock::time_point::max();
  sent_ = 0;
}

void TPostgreSQLCanceller::end() {
  if (--depth_ > 0) return;
  state_.store(state_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int TPostgreSQLCanceller::watch(bool ownLimit) {
  constexpr Clock::time_point kNone = Clock::time_point::max();
  const uint64_t state = state_.load(std::memory_order_relaxed);
  bool watchLimit = ownLimit && timeLimit_.count() != 0 && !limitPassed_;
  if (due_ == kNone && sentFor_.load(std::memory_order_acquire) == state) {
    due_ =
        Clock::time_point(Clock::duration(sentAt_.load(std::memory_order_relaxed))) + kAgainFirst;
  }
  // Nothing is due and no limit runs: only a request from another thread can change that.
  if (!watchLimit && due_ == kNone) return wake_ >= 0 ? -1 : static_cast<int>(kLook.count());
  Clock::time_point now = Clock::now();
  if (watchLimit && now >= deadline_) {
    limitPassed_ = true;
    watchLimit = false;
    // A request out already stands for the limit too: its schedule goes on.
    if (due_ == kNone) due_ = now;
  }
  if (now >= due_) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      request(state);
    }
    ++sent_;
    now = Clock::now();
    due_ = now + std::min<Clock::duration>(kAgainFirst * (1 << std::min(sent_, 5)), kAgainMost);
  }
  Clock::time_point wake = due_;
  if (watchLimit) wake = std::min(wake, deadline_);
  // Rounded up, so that the wait does not wake just before its time, again and again.
  return static_cast<int>(std::chrono::ceil<milliseconds>(wake - now).count());
}

PGresult* TPostgreSQLCanceller::next(PGconn* c) {
  // PQgetResult would wait as long as the server takes, deaf to what is due meanwhile:
  // the wait is done here instead, and PQgetResult called once a whole result is in.
  while (PQisBusy(c) == 1) {
    const bool ownLimit = !limitOnServer_ || PQpipelineStatus(c) == PQ_PIPELINE_OFF;
    if (!readable(c, wake_, watch(ownLimit))) continue;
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
