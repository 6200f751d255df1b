// Not part of the public API: stopping what a PostgreSQL session runs on the server, by a
// cancel request from any thread, or at a time limit the driver keeps itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "dbpostgres/pg_native.h"

namespace dbframe {

// One per connection, for the connection's whole life. It holds the session's cancel key
// (PQgetCancel, taken at open) apart from the session itself, so that a thread calling
// cancel() never touches what the running thread uses. The running thread brackets every
// exchange with the server (a statement sent until its last result is read) with
// Exchange; cancel() sends a request only while one runs.
//
// A request is sent under the lock, with sending_ raised, and PQcancel returns once the
// server has taken it in. An exchange that begins while a request is on its way waits for
// the lock, so it starts only after the request has reached the server: one that finds
// the session idle there is dropped, and cannot stop the next statement instead of the
// one it was aimed at. Otherwise an exchange begins and ends without the lock (the state
// and sending_ are each written before the other is read, so one side always sees the
// other), and cancels asked one after another never hold up the end they wait for. One
// exchange gets one request however often it is asked.
class TPostgreSQLCanceller {
 public:
  TPostgreSQLCanceller() = default;
  ~TPostgreSQLCanceller();
  TPostgreSQLCanceller(const TPostgreSQLCanceller&) = delete;
  TPostgreSQLCanceller& operator=(const TPostgreSQLCanceller&) = delete;

  // By the running thread, once the session is connected: its key, and the limit on each
  // exchange that this side must keep (milliseconds; 0 when the server keeps it, or none).
  void attach(PGconn* c, int32_t timeLimit);
  // By the running thread before the session ends: cancel() finds nothing from then on.
  void detach();

  // From any thread: a cancel request for the exchange running now. 1 when one was sent,
  // 0 when none runs or the request could not be sent.
  int32_t cancel();

  // Whether this side keeps a time limit, so that results must be awaited through next().
  bool keepsTimeLimit() const { return timeLimit_.count() != 0; }
  // The next result of the running exchange, as PQgetResult answers it; past the time
  // limit a cancel request is sent (once) and the wait goes on for the server's answer.
  PGresult* next(PGconn* c);
  // What PQexec would answer for what was just sent (sent: the PQsend... call's answer):
  // the last result, or the first COPY one; null when nothing was sent.
  PGresult* last(PGconn* c, int sent);

  // One exchange with the server, from before its statement is sent until its last result
  // has been read. Exchanges may nest (a COPY ended inside a statement).
  void begin();
  void end();
  class Exchange {
   public:
    explicit Exchange(TPostgreSQLCanceller& c) : c_(c) { c_.begin(); }
    ~Exchange() { c_.end(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

   private:
    TPostgreSQLCanceller& c_;
  };

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex lock_;          // guards key_ and sentFor_; held while a request is sent
  PGcancel* key_ = nullptr;  // while a session is open
  uint64_t sentFor_ = 0;     // the state_ of the exchange a request was sent for
  // Counts exchanges, twice each: odd while one runs. Written by the running thread only.
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> sending_{false};  // a request is on its way
  // The running thread's own.
  int depth_ = 0;  // exchanges begun and not ended
  Clock::duration timeLimit_{0};
  Clock::time_point deadline_;  // of the outermost exchange
  bool sentAtDeadline_ = false;
};

}  // namespace dbframe
