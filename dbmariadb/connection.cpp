// The MariaDB connection: the session's settings and pins, transactions, server failures as
// recorded errors, and the live result sets.
#include "dbmariadb/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "database/detail/live_list.h"
#include "database/error.h"
#include "database/options.h"
#include "database/textconv.h"
#include "dbmariadb/bulk.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/errors.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/options.h"
#include "dbmariadb/resultset.h"

namespace dbframe {
namespace {

constexpr int32_t kConnection = TDatabaseError::ERROR_CONNECTION;
constexpr int32_t kTransaction = TDatabaseError::ERROR_TRANSACTION;
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// TIMESTAMP values are stored in UTC and shown in the session's zone: pinned, they read as
// the UTC they hold, whatever the server's or the machine's zone. statement_timeout is the
// server's own limit, in seconds.
std::string sessionPins(int32_t statementTimeout) {
  std::string pins = "SET time_zone = '+00:00'";
  if (statementTimeout >= 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%d.%03d", statementTimeout / 1000,
                  statementTimeout % 1000);
    pins += ", max_statement_time = ";
    pins += seconds;
  }
  return pins;
}

// The library's text with every occurrence of the password blotted out, whatever it chose
// to quote back.
Text cleanMessage(std::string message, const std::string& password) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  if (!password.empty()) {
    for (std::size_t at = message.find(password); at != std::string::npos;
         at = message.find(password, at)) {
      message.replace(at, password.size(), "***");
    }
  }
  return convertUTF8toISO8859(message.c_str());
}

// The state a session the client lost reports: the client library says HY000, which no
// program can tell from any other failure.
const char* lostState(uint32_t code, const char* state) {
  return my_errors::sessionLost(code, state) && code >= 2000 ? "08S01" : state;
}

// How long a ping waits for the server's answer when neither statement_timeout nor
// connect_timeout is set.
constexpr int32_t kPingLimit = 5000;

// CR_SERVER_LOST, as the client library reports a read that timed out.
constexpr int32_t kServerLost = 2013;

// mysql_ping, waiting no longer than limit milliseconds for the server (mysql_ping alone
// would wait as long as the socket stays open): its answer, or -1 when the time passed.
// The handle must have its non-blocking context (MYSQL_OPT_NONBLOCK).
int pingWithin(MYSQL* m, int32_t limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
  int answer = 0;
  int status = mysql_ping_start(&answer, m);
  while (status != 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{mysql_get_socket(m), 0, 0};
    if ((status & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
    if ((status & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
    if ((status & MYSQL_WAIT_EXCEPT) != 0) p.events |= POLLPRI;
    int wait = static_cast<int>(left.count());
    const bool ownTimeout = (status & MYSQL_WAIT_TIMEOUT) != 0 &&
                            static_cast<int64_t>(mysql_get_timeout_value_ms(m)) < wait;
    if (ownTimeout) wait = static_cast<int>(mysql_get_timeout_value_ms(m));
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    int happened = 0;
    if (ready > 0) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_READ;
      if ((p.revents & POLLOUT) != 0) happened |= MYSQL_WAIT_WRITE;
      if ((p.revents & POLLPRI) != 0) happened |= MYSQL_WAIT_EXCEPT;
    } else if (ready == 0 && ownTimeout) {
      happened = MYSQL_WAIT_TIMEOUT;
    } else if (ready == 0) {
      continue;
    } else {
      // poll itself failed: the library is told all it waits for, and finds the socket's
      // fault itself.
      happened = status & ~MYSQL_WAIT_TIMEOUT;
    }
    status = mysql_ping_cont(&answer, m, happened);
  }
  return answer;
}

// The client library's global set-up is not safe to run on two threads at once, and the
// first mysql_init() of a process runs it: it runs here, once, under the guard of a
// function-local static, before any connection of the process is made.
void initialiseLibrary() {
  static const bool initialised = mysql_library_init(0, nullptr, nullptr) == 0;
  (void)initialised;
}

}  // namespace

TDBMariaDB::TDBMariaDB() : canceller_(std::make_unique<TMariaDBCanceller>()) {}

TDBMariaDB::~TDBMariaDB() {
  if (_isOpen == 1 || handle != nullptr) TDBMariaDB::close();
}

Ref<TDBMariaDB> TDBMariaDB::Create(const Text& dbname, const Text& host, int32_t port,
                                   const Text& user, const Text& password, const Text& server,
                                   const Text& options) {
  auto db = std::make_shared<TDBMariaDB>();
  db->Init(dbname, host, port, user, password, server, options);
  db->open(user, password);
  return db;
}

int32_t TDBMariaDB::open(const Text& user, const Text& pass) {
  // A session the server dropped is still held until now.
  if (_isOpen == 1 || handle != nullptr) close();
  _openError.clear();
  std::vector<TDBOption> options;
  std::string refused;
  ParseOptions(_options, options, &refused);
  initialiseLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return refuseOption(u"Error connecting to database", "out of memory");
  my_options::DriverOptions driver;
  if (refused.empty()) refused = my_options::apply(m, options, driver);
  if (!refused.empty()) {
    mysql_close(m);
    const std::string cut = my_options::secretCutShort(toUtf8(_options));
    return refuseOption(u"Invalid connection option", cut.empty() ? refused : cut);
  }
  stream_ = driver.stream;

  const std::string password = toUtf8(pass.empty() ? _password : pass);
  const std::string host = toUtf8(_host);
  const std::string name = toUtf8(user.empty() ? _user : user);
  const std::string database = toUtf8(_dbname);
  for (const auto& [what, value] :
       {std::pair<const char*, const std::string*>{"database name", &database},
        {"host", &host},
        {"user", &name},
        {"password", &password},
        {"socket", &driver.socket}}) {
    if (value->find('\0') != std::string::npos) {
      mysql_close(m);
      return refuseOption(u"Error connecting to database",
                          std::string("the ") + what + " holds a NUL character");
    }
  }
  // What every session is pinned to, whatever the server, its configuration files or the
  // program's environment say.
  const my_bool off = 0;
  const unsigned int noLocalFiles = 0;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_optionsv(m, MYSQL_INIT_COMMAND, sessionPins(driver.statementTimeout).c_str());
  mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "dbframe");
  const auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (mysql_real_connect(m, orNull(host), orNull(name), password.c_str(), orNull(database),
                         _port > 0 ? static_cast<unsigned int>(_port) : 0, orNull(driver.socket),
                         CLIENT_FOUND_ROWS) == nullptr) {
    const uint32_t code = mysql_errno(m);
    const std::string state = lostState(code, mysql_sqlstate(m));
    const Text reason = cleanMessage(mysql_error(m), password);
    mysql_close(m);
    _openError = reason;
    setError(u"Error connecting to database", reason, kConnection, static_cast<int32_t>(code));
    _lastError->setSqlState(Text(state.begin(), state.end()));
    return 0;
  }
  handle = m;
  _isOpen = 1;
  nonblocking_ = false;
  TMariaDBCanceller::Settings reach;
  reach.host = host;
  reach.user = name;
  reach.password = password;
  reach.socket = driver.socket;
  reach.port = _port > 0 ? static_cast<unsigned int>(_port) : 0;
  reach.options = std::move(options);
  canceller_->attach(std::move(reach), mysql_thread_id(m));
  unsigned int connectSeconds = 0;
  mysql_get_optionv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
  pingLimit_ = driver.statementTimeout > 0 ? driver.statementTimeout
               : connectSeconds > 0
                   ? static_cast<int32_t>(std::min(connectSeconds, 2147483u) * 1000)
                   : kPingLimit;
  streaming_ = nullptr;
  transactionBegun_ = false;
  implicitlyCommitted_ = false;
  rolledBack_ = false;
  lastInsertId_ = 0;
  return 1;
}

int32_t TDBMariaDB::refuseOption(const Text& message, const std::string& why) {
  _openError = fromUtf8(why);
  setError(message, _openError, kConnection, 0);
  return 0;
}

bool TDBMariaDB::refuseWhileStreaming(const TMariaDBResultSet* asker, const char16_t* message) {
  if (streaming_ == nullptr || streaming_ == asker) return false;
  setError(message,
           u"another statement on this connection is still streaming its rows (read them to "
           u"the end, reset or free it first)",
           kStatement, 0);
  return true;
}

bool TDBMariaDB::noticeLoss(uint32_t code, const char* state) {
  if (!my_errors::sessionLost(code, state)) return false;
  // The handle stays until close() or open(): result sets still point into it, and rows
  // already received stay readable.
  _isOpen = 0;
  return true;
}

std::unique_ptr<TBulkInsert> TDBMariaDB::beginBulkInsert(std::string_view table,
                                                         const std::vector<std::string>& columns) {
  return TMariaDBBulkInsert::begin(*this, table, columns);
}

void TDBMariaDB::bulkInsertEnded(const TMariaDBBulkInsert* insert) {
  bulks_.erase(std::remove(bulks_.begin(), bulks_.end(), insert), bulks_.end());
}

void TDBMariaDB::closeStatement(void* stmt, const TMariaDBResultSet* owner) {
  if (streaming_ != nullptr && streaming_ != owner) {
    pendingClose_.push_back(stmt);
    return;
  }
  mysql_stmt_close(my_native::stmt(stmt));
}

void TDBMariaDB::streamEnded() {
  streaming_ = nullptr;
  std::vector<void*> pending;
  pending.swap(pendingClose_);
  for (void* stmt : pending)
    mysql_stmt_close(my_native::stmt(stmt));
}

int32_t TDBMariaDB::close() {
  sessionEnded();
  // Their statements go while the session can still close them.
  for (TMariaDBBulkInsert* insert : bulks_)
    insert->sessionEnded();
  bulks_.clear();
  clearQueries();
  // Freeing the result sets ended any stream, and with it closed what waited for it.
  streamEnded();
  canceller_->detach();
  if (handle != nullptr) mysql_close(my_native::conn(handle));
  handle = nullptr;
  _isOpen = 0;
  streaming_ = nullptr;
  transactionBegun_ = false;
  implicitlyCommitted_ = false;
  rolledBack_ = false;
  return 0;
}

bool TDBMariaDB::backslashEscapes() const {
  const MYSQL* m = my_native::conn(handle);
  return m == nullptr || (m->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
}

int32_t TDBMariaDB::inTransaction() const {
  const MYSQL* m = my_native::conn(handle);
  return m != nullptr && (m->server_status & SERVER_STATUS_IN_TRANS) != 0 ? 1 : 0;
}

bool TDBMariaDB::refuseImplicitCommit(bool commits, const char16_t* message) {
  if (!commits || !inTransaction()) return false;
  setError(message,
           u"the statement would commit the open transaction implicitly (commit or roll back "
           u"first)",
           kTransaction, 0);
  return true;
}

bool TDBMariaDB::transactionHeld(bool wasInTransaction, bool failed) {
  if (!wasInTransaction || !transactionBegun_ || _isOpen == 0) return true;
  MYSQL* m = my_native::conn(handle);
  if (failed) {
    // An error carries no server status: a statement that does nothing brings it up to
    // date (MySQL has no variable to ask).
    if (mysql_real_query(m, "DO 0", 4) != 0) {
      noticeLoss(mysql_errno(m), mysql_sqlstate(m));
      return true;
    }
  }
  if (inTransaction()) return true;
  // The transaction ended under the statement: the server rolled it back when the statement
  // failed (a deadlock), or committed it when the statement ran (an implicit commit). Either
  // way what follows must not be committed statement by statement behind the program's
  // back: a new transaction begins, and the next commit fails.
  if (failed) {
    rolledBack_ = true;
    rolledBackRetryable_ = _lastError && _lastError->retryable() == 1;
  } else {
    implicitlyCommitted_ = true;
  }
  if (mysql_real_query(m, "START TRANSACTION", 17) != 0) {
    // A failed statement's own error says more than this one.
    if (!failed) recordFailure(nullptr, u"Error starting transaction");
    return false;
  }
  if (!failed) {
    setError(u"The statement ended the open transaction",
             u"the server committed it implicitly; the next commit fails and rolls back the "
             u"work after this statement",
             kTransaction, 0);
  }
  return false;
}

void TDBMariaDB::transactionEndedBySql() {
  transactionBegun_ = false;
  implicitlyCommitted_ = false;
  rolledBack_ = false;
}

int32_t TDBMariaDB::ping() {
  if (_isOpen == 0) return 0;
  resetError();
  const char16_t* message = u"Error checking the connection";
  if (refuseWhileStreaming(nullptr, message)) return 0;
  MYSQL* m = my_native::conn(handle);
  canceller_->begin();
  // The context the non-blocking calls need, made at the first ping: a connection never
  // checked does without it, and the blocking calls go on as before.
  if (!nonblocking_) nonblocking_ = mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0) == 0;
  // Reconnecting is off: a session the server ended fails here rather than coming back.
  const int answer = nonblocking_ ? pingWithin(m, pingLimit_) : mysql_ping(m);
  canceller_->end();
  if (answer == 0) return 1;
  if (answer < 0) {
    // The ping is left half done: this side can no longer tell what the session holds,
    // and gives it up as a lost one.
    _isOpen = 0;
    setError(message,
             fromUtf8("the server did not answer within " + std::to_string(pingLimit_) + " ms"),
             kConnection, kServerLost);
    _lastError->setSqlState(u"08S01");
    return 0;
  }
  recordFailure(nullptr, message);
  return 0;
}

int32_t TDBMariaDB::cancel() {
  return canceller_->cancel();
}

void TDBMariaDB::noteInsertId(uint64_t id) {
  if (id != 0) lastInsertId_ = static_cast<int64_t>(id);
}

int32_t TDBMariaDB::runTransactionStatement(const char* sql, const char16_t* message, bool begin) {
  resetError();
  if (refuseWhileStreaming(nullptr, message)) return 0;
  MYSQL* m = my_native::conn(handle);
  const bool open = inTransaction();
  // The server commits an open transaction when asked to begin another, and takes a
  // COMMIT or ROLLBACK outside one as nothing: the same program must fail the same way
  // as on the other engines.
  if (begin && open) {
    setError(message, u"there is already a transaction in progress", kTransaction, 0);
    _lastError->setSqlState(u"25001");
    return 0;
  }
  if (!begin && !open) {
    setError(message, u"there is no transaction in progress", kTransaction, 0);
    _lastError->setSqlState(u"25000");
    return 0;
  }
  const bool implicit = implicitlyCommitted_;
  const bool rolledBack = rolledBack_;
  const bool committing = std::strcmp(sql, "COMMIT") == 0;
  if (!begin) {
    implicitlyCommitted_ = false;
    rolledBack_ = false;
    transactionBegun_ = false;
    // What came after the transaction's end goes, whichever way the program ends it.
    if (implicit || rolledBack) sql = "ROLLBACK";
  }
  if (mysql_real_query(m, sql, std::strlen(sql)) != 0) {
    recordFailure(nullptr, message);
    // A failed begin, commit or roll-back is a transaction failure, whatever its number
    // (except a lost session, which is told as such).
    if (_lastError->errorType != kConnection) _lastError->errorType = kTransaction;
    return 0;
  }
  if (begin) transactionBegun_ = true;
  if (implicit && committing) {
    setError(message,
             u"a statement inside the transaction committed it implicitly; the work after it "
             u"was rolled back",
             kTransaction, 0);
    return 0;
  }
  if (rolledBack && committing) {
    // Worth trying again from the start when what rolled it back was (a deadlock).
    setError(message,
             u"the server rolled the transaction back when a statement in it failed; the work "
             u"after that statement was rolled back too",
             kTransaction, 0);
    _lastError->setSqlState(u"40000", rolledBackRetryable_ ? 1 : 0);
    return 0;
  }
  return 1;
}

int32_t TDBMariaDB::startTransaction() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("START TRANSACTION", u"Error starting transaction", true);
}

int32_t TDBMariaDB::commit() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("COMMIT", u"Error committing transaction", false);
}

int32_t TDBMariaDB::rollback() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("ROLLBACK", u"Error rolling back transaction", false);
}

Ref<TQueryResultSet> TDBMariaDB::createResultSet() {
  return TMariaDBResultSet::Create(shared_from_this(), Text());
}

Text TDBMariaDB::nativeErrorMessage(int32_t err) const {
  return my_errors::describe(err);
}

int32_t TDBMariaDB::isRetryableCode(int32_t nativeCode) const {
  return my_errors::retryable(static_cast<uint32_t>(nativeCode), nullptr);
}

void TDBMariaDB::recordFailure(void* stmt, const Text& message, bool compileFailurePrefix) {
  MYSQL* m = my_native::conn(handle);
  MYSQL_STMT* s = my_native::stmt(stmt);
  // A streamed statement's failure after its first rows is told on the session only.
  if (s != nullptr && mysql_stmt_errno(s) == 0 && m != nullptr && mysql_errno(m) != 0) s = nullptr;
  const uint32_t code = s != nullptr ? mysql_stmt_errno(s) : m != nullptr ? mysql_errno(m) : 0;
  const char* rawState = s != nullptr   ? mysql_stmt_sqlstate(s)
                         : m != nullptr ? mysql_sqlstate(m)
                                        : "HY000";
  const char* text = s != nullptr ? mysql_stmt_error(s) : m != nullptr ? mysql_error(m) : "";
  const std::string state = lostState(code, rawState);
  const bool lost = noticeLoss(code, state.c_str());
  const Text detail = cleanMessage(text, std::string());
  const int32_t kind = lost ? kConnection : my_errors::kindOf(code, state.c_str());
  const bool compile = compileFailurePrefix && my_errors::compileFailure(state.c_str());
  const Text& prefix = compile ? Text(u"Error preparing statement") : message;
  if (prefix.empty()) {
    setError(detail, Text(), kind, static_cast<int32_t>(code));
  } else {
    setError(prefix, detail, kind, static_cast<int32_t>(code));
  }
  // "00000" would say nothing went wrong: a failure without a state has none.
  const Text stateText = state == "00000" ? Text() : Text(state.begin(), state.end());
  _lastError->setSqlState(stateText, my_errors::retryable(code, state.c_str()));
}

int32_t TDBMariaDB::clearQueries() {
  detail::freeLive(queries);
  return 0;
}

int32_t TDBMariaDB::addQuery(const Ref<TMariaDBResultSet>& query) {
  detail::listLive(queries, query);
  return 0;
}

int32_t TDBMariaDB::removeQuery(const TMariaDBResultSet* query) {
  detail::unlistLive(queries, query);
  return 0;
}

std::string TDBMariaDB::quoteIdentifier(std::string_view name) const {
  std::string q = "`";
  for (const char c : name) {
    q += c;
    if (c == '`') q += '`';
  }
  q += '`';
  return q;
}

}  // namespace dbframe
