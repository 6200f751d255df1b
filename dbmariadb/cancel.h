// Not part of the public API: stopping the statement a MariaDB session runs, from any
// thread, by KILL QUERY sent through a second connection of the driver's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "database/options.h"

namespace dbframe {

// One per connection, for the connection's whole life. It keeps what it needs to reach the
// server (the session's settings and thread id, copied at open) and its own connection
// for the KILL QUERY, apart from the session, so that a thread calling cancel() never
// touches what the running thread uses. The running thread brackets every exchange with
// the server (a statement sent until its last row is read) with begin() and end();
// cancel() sends KILL QUERY only while one runs, and one exchange gets one however often
// it is asked.
//
// KILL QUERY stops whatever the session runs when the server takes it in; one that finds
// the session idle stops nothing, not even the statement after. So it is sent only once
// the server shows the session running (the statement may still be on its way there: the
// server is asked again, a millisecond apart, for a while), and it must reach the server
// before the session's next statement is sent: it is sent under the lock, with sending_
// raised, and an exchange that ends while one is on its way waits for the lock before it
// returns. Otherwise an exchange begins and ends without the lock (the state and sending_
// are each written before the other is read, so one side always sees the other).
//
// The server shows the session running a moment before it clears the kill flag for the new
// statement, and a KILL QUERY taken in then is lost. So cancel(), having sent one, looks
// again at growing intervals (50 ms to 800 ms, about 1.5 s in all) and sends it again while
// the same exchange still runs; it returns once that exchange has ended or the looks are
// spent.
class TMariaDBCanceller {
 public:
  // Where the second connection goes: the session's own settings.
  struct Settings {
    std::string host;
    std::string user;
    std::string password;
    std::string socket;
    unsigned int port = 0;
    std::vector<TDBOption> options;  // the client library's options, as the session's
  };

  TMariaDBCanceller() = default;
  ~TMariaDBCanceller();
  TMariaDBCanceller(const TMariaDBCanceller&) = delete;
  TMariaDBCanceller& operator=(const TMariaDBCanceller&) = delete;

  // By the running thread, once the session is connected: how to reach the server, and the
  // session's thread id there.
  void attach(Settings settings, unsigned long threadId);
  // By the running thread before the session ends: cancel() finds nothing from then on,
  // and the second connection is closed.
  void detach();

  // From any thread: KILL QUERY for the exchange running now, sent again while it still
  // runs, for up to about 1.5 s. 1 when the server took it in (or had, for this exchange),
  // 0 when none runs there or the request could not be sent.
  int32_t cancel();

  // The running thread's bracket around one exchange; end() without an open exchange does
  // nothing, so every path out of a statement may call it.
  void begin();
  void end();

 private:
  enum class Doing { Running, Idle, Unknown };
  // What the server says the session does (Unknown: it could not be asked, or the session
  // is gone). Under the lock, as is every use of the second connection.
  Doing sessionDoing();
  // Runs sql on the second connection, connecting first when need be; firstValue, when not
  // null, receives the first value of its first row. Whether it ran.
  bool ask(const std::string& sql, std::string* firstValue);
  bool connectKiller();
  void closeKiller();

  std::mutex lock_;  // guards what follows up to sentFor_; held while a request is sent
  Settings settings_;
  unsigned long threadId_ = 0;
  bool attached_ = false;
  void* killer_ = nullptr;  // MYSQL* of the second connection, once made
  uint64_t sentFor_ = 0;    // the state_ of the exchange a request was sent for
  // Counts exchanges, twice each: odd while one runs. Written by the running thread only.
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> sending_{false};  // a request is on its way
  bool open_ = false;                 // the running thread's own: an exchange runs
};

}  // namespace dbframe
