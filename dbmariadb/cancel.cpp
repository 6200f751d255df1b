// KILL QUERY for a MariaDB session, from another thread, through a connection of its own.
#include "dbmariadb/cancel.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "dbmariadb/errors.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/options.h"

namespace dbframe {
namespace {

// How many times a cancel looks for the statement to reach the server, a millisecond apart.
constexpr int kLooks = 50;
// How long after a KILL QUERY the exchange it was sent for is looked at again, and sent it
// once more if it still runs, each wait twice the one before; then cancel() returns.
constexpr int kAgainFirstMs = 50;
constexpr int kAgainTimes = 5;

}  // namespace

TMariaDBCanceller::~TMariaDBCanceller() {
  closeKiller();
}

void TMariaDBCanceller::attach(Settings settings, unsigned long threadId) {
  std::lock_guard<std::mutex> hold(lock_);
  // A connection made for the session before may reach another server now.
  closeKiller();
  settings_ = std::move(settings);
  threadId_ = threadId;
  attached_ = true;
}

void TMariaDBCanceller::detach() {
  end();
  std::lock_guard<std::mutex> hold(lock_);
  attached_ = false;
  closeKiller();
  // Kept no longer than the session it reaches.
  settings_ = Settings();
}

int32_t TMariaDBCanceller::cancel() {
  uint64_t target = 0;  // the exchange running when asked: only it is stopped
  bool sentNow = false;
  for (int look = 0;; ++look) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      sending_.store(true);
      const uint64_t state = state_.load();
      if (look == 0) target = state;
      int32_t answer = -1;
      if ((state & 1) == 0 || state != target || !attached_) {
        answer = 0;
      } else if (sentFor_ == state) {
        answer = 1;
      } else {
        // A KILL QUERY that reaches the session before its statement does stops nothing:
        // it is sent once the server runs the statement.
        const Doing doing = sessionDoing();
        if (doing == Doing::Running) {
          answer = ask("KILL QUERY " + std::to_string(threadId_), nullptr) ? 1 : 0;
          if (answer == 1) sentFor_ = state;
          sentNow = answer == 1;
        } else if (doing == Doing::Unknown) {
          answer = 0;
        }
      }
      sending_.store(false);
      if (sentNow) break;
      if (answer >= 0) return answer;
    }
    // Idle on the server: the statement is on its way there, or its answer on the way
    // back. Looked at again, without the lock, so that its end is never held up.
    if (look >= kLooks) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The server shows a statement running before it has cleared the session's kill flag
  // for it: a KILL QUERY that comes in between is lost, and the statement runs to its end.
  // So while the same exchange still runs, the request is sent again, under the lock as
  // the first was, so that it never reaches the session's next statement.
  int waitMs = kAgainFirstMs;
  for (int again = 0; again < kAgainTimes; ++again, waitMs *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    std::lock_guard<std::mutex> hold(lock_);
    if (state_.load() != target || !attached_) break;
    sending_.store(true);
    if (sessionDoing() == Doing::Running) ask("KILL QUERY " + std::to_string(threadId_), nullptr);
    sending_.store(false);
  }
  return 1;
}

void TMariaDBCanceller::begin() {
  if (open_) return;
  open_ = true;
  state_.store(state_.load(std::memory_order_relaxed) + 1);
}

void TMariaDBCanceller::end() {
  if (!open_) return;
  open_ = false;
  state_.store(state_.load(std::memory_order_relaxed) + 1);
  // A request on its way was aimed at this exchange: it reaches the server before the
  // session sends anything else.
  if (sending_.load()) {
    std::lock_guard<std::mutex> wait(lock_);
  }
}

TMariaDBCanceller::Doing TMariaDBCanceller::sessionDoing() {
  std::string command;
  if (!ask("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " +
               std::to_string(threadId_),
           &command)) {
    return Doing::Unknown;
  }
  // "Sleep" between commands; "Query", "Execute" or "Fetch" while one runs.
  if (command.empty()) return Doing::Unknown;
  return command == "Sleep" ? Doing::Idle : Doing::Running;
}

bool TMariaDBCanceller::ask(const std::string& sql, std::string* firstValue) {
  // A connection idle for long may have been ended by the server: connected again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (killer_ == nullptr && !connectKiller()) return false;
    MYSQL* m = my_native::conn(killer_);
    if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
      MYSQL_RES* rows = mysql_store_result(m);
      if (firstValue != nullptr) {
        firstValue->clear();
        MYSQL_ROW row = rows != nullptr ? mysql_fetch_row(rows) : nullptr;
        if (row != nullptr && row[0] != nullptr) firstValue->assign(row[0]);
      }
      if (rows != nullptr) mysql_free_result(rows);
      if (mysql_errno(m) == 0) return true;
    }
    const bool lost = my_errors::sessionLost(mysql_errno(m), mysql_sqlstate(m));
    // Anything else (1094, the session's thread unknown) is the answer.
    if (!lost) return false;
    closeKiller();
  }
  return false;
}

bool TMariaDBCanceller::connectKiller() {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return false;
  my_options::DriverOptions driver;
  const my_bool off = 0;
  const unsigned int noLocalFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  const Settings& s = settings_;
  const auto orNull = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
  if (!my_options::apply(m, s.options, driver).empty() ||
      mysql_real_connect(m, orNull(s.host), orNull(s.user), s.password.c_str(), nullptr, s.port,
                         orNull(s.socket), 0) == nullptr) {
    mysql_close(m);
    return false;
  }
  killer_ = m;
  return true;
}

void TMariaDBCanceller::closeKiller() {
  if (killer_ != nullptr) mysql_close(my_native::conn(killer_));
  killer_ = nullptr;
}

}  // namespace dbframe
