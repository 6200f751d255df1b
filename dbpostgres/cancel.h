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
// other), and cancels asked one after another never hold up the end they wait for.
//
// The server also drops a request that comes while the backend is still reading the
// statement (under load, or through a pooler that has not passed the statement on yet),
// and the statement would then run to its end. So a request, once sent for an exchange,
// is sent again by the running thread while it waits for that exchange's results: at
// growing intervals, for as long as the exchange runs, and never past its end. However
// often cancel() is asked, it sends one request an exchange; the running thread keeps it.
class TPostgreSQLCanceller {
 public:
  TPostgreSQLCanceller();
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

  // The next result of the running exchange, as PQgetResult answers it, waited for here
  // rather than in libpq: past the time limit a cancel request is sent, and a request sent
  // for this exchange is sent again while the exchange still runs.
  PGresult* next(PGconn* c);
  // By the running thread, when the exchange's pipeline carries the time limit to the
  // server with the session pins: while the pipeline lasts, the server's own limit stops
  // the statement, in its own words, and this side sends no request at its limit.
  void limitOnServer() { limitOnServer_ = true; }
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

  // With lock_ held: a request for the exchange numbered state; whether it was sent.
  bool request(uint64_t state);
  // By the running thread, waiting for a result: sends what is due (at the time limit
  // when ownLimit, or again for a request that has not stopped the exchange yet) and
  // answers how long the wait may last before it must look again (milliseconds).
  int watch(bool ownLimit);

  std::mutex lock_;          // guards key_; held while a request is sent
  PGcancel* key_ = nullptr;  // while a session is open
  // The state_ of the exchange a request was last sent for, and when (Clock's count):
  // written under lock_, read by the running thread without it.
  std::atomic<uint64_t> sentFor_{0};
  std::atomic<Clock::rep> sentAt_{0};
  // Counts exchanges, twice each: odd while one runs. Written by the running thread only.
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> sending_{false};  // a request is on its way
  // Written by cancel() once it has sent a request, so that the running thread's wait,
  // which needs no timer otherwise, hears of it at once (an eventfd; -1 where none could
  // be made, and the wait then looks from time to time).
  const int wake_;
  // The running thread's own.
  int depth_ = 0;  // exchanges begun and not ended
  Clock::duration timeLimit_{0};
  Clock::time_point deadline_;  // of the outermost exchange
  bool limitPassed_ = false;
  bool limitOnServer_ = false;  // in the running exchange's pipeline
  // When this thread sends the running exchange a request (again); max() while none is due.
  Clock::time_point due_ = Clock::time_point::max();
  int sent_ = 0;  // requests this thread sent for the running exchange
};

}  // namespace dbframe
