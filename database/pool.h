// A pool of open connections to one database, shared by the threads of a program: each
// acquire() lends a Session, whose connection comes back when the session's last copy goes.
//
//   PoolOptions options;
//   options.size = 8;
//   Pool pool("postgresql://app@db/shop", options);
//   Session s = pool.acquire();   // back to the pool when s (and what was made from it) goes
//   s.exec("UPDATE stock SET n = n - 1 WHERE id = ?", id);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "database/session.h"

namespace dbframe {

namespace detail {
class PoolCore;
}

// How a Pool sizes, checks and renews its connections. A duration of 0 turns maxLifetime,
// idleTimeout and leakAfter off, and makes acquireTimeout not wait and validateAfter check
// every connection handed out from the idle ones.
struct PoolOptions {
  // The most connections open at once.
  int32_t size = 10;
  // How long acquire() waits for a connection to free up.
  std::chrono::milliseconds acquireTimeout{std::chrono::seconds(30)};
  // A connection older than this (less up to 2.5%, drawn for each, so that a pool does not
  // renew all at once) is closed when it comes back or would be handed out.
  std::chrono::milliseconds maxLifetime{std::chrono::minutes(30)};
  // A connection idle longer than this is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
  // A connection idle longer than this is checked (ping(), which waits for a server no
  // longer than its limit) before it is handed out.
  std::chrono::milliseconds validateAfter{std::chrono::seconds(1)};
  // A lease held longer than this is reported, once.
  std::chrono::milliseconds leakAfter{0};
};

// What a pool holds at one moment.
struct PoolStats {
  int32_t open = 0;     // connections: idle, leased, or being opened or checked for an acquire
  int32_t idle = 0;     // waiting in the pool to be handed out
  int32_t leased = 0;   // handed out and not yet back
  int32_t waiting = 0;  // acquire() calls waiting for a connection to free up
};

// A lease held past leakAfter, as the pool's leak handler is told of it.
struct PoolLeak {
  std::chrono::system_clock::time_point taken;  // when acquire() handed it out
  std::chrono::milliseconds held;               // how long it had been out when noticed
};

// Connections to one database, opened as they are needed (up to size) through the URL,
// handed out by acquire() and taken back when the session lent goes. Safe to use from any
// number of threads at once; each Session it lends is for one thread at a time, as any is.
// The pool starts no thread: old and idle connections are closed, and leaks reported, by
// the acquire() and returns that notice them.
class Pool {
 public:
  // A pool for the database url names (see Connect); opens nothing yet. Throws Error: a
  // URL that does not parse (kind ERROR_CONNECTION), a size below 1 or a negative
  // duration (kind ERROR_STATEMENT). The password is never in a message.
  explicit Pool(std::string url, PoolOptions options = {});
  // close(). Sessions lent stay valid; each connection closes when it comes back.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A session on a healthy connection: the longest-idle one (checked with ping() first
  // when idle longer than validateAfter, and replaced when dead or too old), else a new
  // one while fewer than size are open, else the first to come back, waiting in
  // first-come-first-served order (a thread may take back the connection it has just
  // given back while the first in line has waited under 2 ms; nobody else passes it).
  // Its connection comes back when the session's last copy and every Statement and Rows
  // made from it have gone: with any transaction rolled back and no error left recorded;
  // a connection that was lost or closed is not put back.
  // Throws Error: kind ERROR_CONNECTION and retryable() when none frees up within
  // acquireTimeout; the open's failure as Session::open throws it; kind ERROR_CONNECTION,
  // not retryable, once the pool is closed.
  Session acquire();

  // What the pool holds now.
  PoolStats stats() const;

  // Called once for each lease held past leakAfter, on the thread of the acquire() or
  // return that noticed it, with no lock of the pool held; what it throws is dropped. The
  // default writes one line to standard error with the time the lease was taken; an
  // empty function reports nothing.
  void setLeakHandler(std::function<void(const PoolLeak&)> handler);

  // Closes every idle connection and wakes every waiting acquire() (which throws), at
  // once; later calls to acquire() throw. Sessions lent stay valid, and each connection
  // closes when it comes back. Safe to call more than once.
  void close();

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace dbframe
