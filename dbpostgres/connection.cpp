// The PostgreSQL connection: the session's settings and pins, transactions, server
// failures as recorded errors, and the live result sets.
#include "dbpostgres/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/detail/live_list.h"
#include "database/detail/ports.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/options.h"
#include "database/textconv.h"
#include "dbpostgres/bulk.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/copy.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/pins.h"
#include "dbpostgres/placeholders.h"
#include "dbpostgres/resultset.h"
#include "dbpostgres/sqlstate.h"
#include "dbpostgres/startup.h"

namespace dbframe {
namespace {

constexpr int32_t kConnection = TDatabaseError::ERROR_CONNECTION;
constexpr int32_t kTransaction = TDatabaseError::ERROR_TRANSACTION;
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

std::string utf8(const Text& text) {
  std::string out;
  detail::encodeUtf8(text.data(), text.size(), out);
  return out;
}

// libpq's own text without its trailing newline and with every occurrence of the password
// blotted out, whatever libpq chose to quote back.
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

// Notices ("table does not exist, skipping") are the server's chatter, not failures.
void ignoreNotice(void*, const char*) {}

// Why a key in options cannot be passed to libpq, or empty text when it can. The port is
// the one setting of the five that an option may give, as a list, when the setting is 0.
std::string refusedOption(const std::string& key) {
  static const char* const kOwnSettings[] = {"dbname", "host", "user", "password"};
  for (const char* own : kOwnSettings) {
    if (key == own) return "option " + key + " is set by the connection's own setting";
  }
  if (key == "client_encoding") return "option client_encoding is fixed to UTF8";
  if (key == "expand_dbname") return "unknown option " + key;
  PQconninfoOption* known = PQconndefaults();
  bool found = false;
  for (PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o) {
    if (key == o->keyword) {
      found = true;
      break;
    }
  }
  PQconninfoFree(known);
  return found ? std::string() : "unknown option " + key;
}

// Whether key names a setting whose value is a secret: those libpq itself never shows.
bool secretKey(std::string_view key) {
  if (key == "password") return true;
  PQconninfoOption* known = PQconndefaults();
  bool secret = false;
  for (PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o) {
    if (key == o->keyword) {
      secret = o->dispchar != nullptr && o->dispchar[0] == '*';
      break;
    }
  }
  PQconninfoFree(known);
  return secret;
}

// s without the blanks at both ends, as the options setting reads its pieces.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A secret holding ';' is cut in two by the options setting, and its rest read as another
// option that is then refused by its text. Answers a reason naming only the secret's key
// when a piece right after a secret would be refused, or empty text.
std::string secretCutShort(std::string_view options) {
  std::string secret;  // the key of the piece before, when it carries a secret
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(';', start);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view piece = trimmed(options.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string key(eq == std::string_view::npos ? std::string_view()
                                                       : trimmed(piece.substr(0, eq)));
    if (!secret.empty() &&
        (key.empty() || (key != "fetch" && key != "pooler" && key != "statement_timeout" &&
                         key != "port" && !refusedOption(key).empty()))) {
      return "option " + secret + ": its value cannot hold ';' (the rest is read as options)";
    }
    secret = !key.empty() && secretKey(key) ? key : std::string();
  }
  return std::string();
}

// Takes the driver's own keys out of options: fetch=buffered|stream,
// pooler=none|transaction and statement_timeout=<ms>. Answers why a value is refused, or
// empty text.
std::string takeDriverOptions(std::vector<TDBOption>& options, bool& stream, bool& pooler,
                              int32_t& statementTimeout) {
  stream = false;
  pooler = false;
  statementTimeout = 0;
  for (auto it = options.begin(); it != options.end();) {
    if (it->key == "statement_timeout") {
      if (ParseOptionCount(it->value, statementTimeout) == 0) {
        return "option statement_timeout: \"" + it->value +
               "\" is not a number of milliseconds (0 to 2147483647)";
      }
    } else if (it->key == "fetch") {
      if (it->value != "buffered" && it->value != "stream") {
        return "option fetch: \"" + it->value + "\" is not buffered or stream";
      }
      stream = it->value == "stream";
    } else if (it->key == "pooler") {
      if (it->value != "none" && it->value != "transaction") {
        return "option pooler: \"" + it->value + "\" is not none or transaction";
      }
      pooler = it->value == "transaction";
    } else {
      ++it;
      continue;
    }
    it = options.erase(it);
  }
  return std::string();
}

// How long a ping waits for the server's answer when neither statement_timeout nor
// connect_timeout is set.
constexpr int32_t kPingLimit = 5000;

// The session's connect_timeout in milliseconds as libpq took it (from the option, the
// environment or a service file, 1 read as 2 seconds), 0 when none.
int32_t connectTimeout(PGconn* c) {
  int32_t seconds = 0;
  PQconninfoOption* info = PQconninfo(c);
  for (PQconninfoOption* o = info; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
      seconds = std::atoi(o->val);
    }
  }
  PQconninfoFree(info);
  if (seconds <= 0) return 0;
  return seconds < 2 ? 2000 : seconds > 2147483 ? 2147483000 : seconds * 1000;
}

// Whether everything the server sends for the query just sent arrives within limit
// milliseconds, so that PQgetResult no longer waits; a session lost meanwhile counts as
// arrived (PQgetResult then tells).
bool answersWithin(PGconn* c, int32_t limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
  while (PQisBusy(c) == 1) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return true;
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && PQconsumeInput(c) == 0) return true;
  }
  return true;
}

// The SQLSTATEs of failures that may pass when the same work is tried again: a
// serialization failure, a deadlock, a lock not granted at once (NOWAIT, lock_timeout).
bool retryableState(int32_t code) {
  static const int32_t kRetryable[] = {pg_sqlstate::pack("40001"), pg_sqlstate::pack("40P01"),
                                       pg_sqlstate::pack("55P03")};
  return std::find(std::begin(kRetryable), std::end(kRetryable), code) != std::end(kRetryable);
}

}  // namespace

TDBPostgreSQL::TDBPostgreSQL() : canceller_(std::make_unique<TPostgreSQLCanceller>()) {}

TDBPostgreSQL::~TDBPostgreSQL() {
  if (_isOpen == 1 || handle != nullptr) TDBPostgreSQL::close();
}

Ref<TDBPostgreSQL> TDBPostgreSQL::Create(const Text& dbname, const Text& host, int32_t port,
                                         const Text& user, const Text& password, const Text& server,
                                         const Text& options) {
  auto db = std::make_shared<TDBPostgreSQL>();
  db->Init(dbname, host, port, user, password, server, options);
  db->open(user, password);
  return db;
}

int32_t TDBPostgreSQL::open(const Text& user, const Text& pass) {
  // A session the server dropped is still held until now.
  if (_isOpen == 1 || handle != nullptr) close();
  _openError.clear();
  const std::string password = utf8(pass.empty() ? _password : pass);
  std::vector<TDBOption> extra;
  std::string refused;
  if (ParseOptions(_options, extra, &refused) == 1)
    refused = takeDriverOptions(extra, stream_, pooler_, statementTimeout_);
  for (std::size_t i = 0; refused.empty() && i < extra.size(); ++i) {
    const TDBOption& o = extra[i];
    if (o.key != "port") {
      refused = refusedOption(o.key);
    } else if (_port > 0) {
      refused = "option port is set by the connection's own setting";
    } else if (detail::portListEntries(o.value) == 0) {
      refused = "option port: \"" + o.value +
                "\" is not a port number (1 to 65535) or a list of them separated by ','";
    }
  }
  if (!refused.empty()) {
    const std::string cut = secretCutShort(utf8(_options));
    return refuseOption(u"Invalid connection option", cut.empty() ? refused : cut);
  }

  // Every setting travels as its own keyword: no value is pasted into a connection string.
  std::vector<std::pair<std::string, std::string>> params;
  const auto put = [&params](const char* key, std::string value) {
    if (!value.empty()) params.emplace_back(key, std::move(value));
  };
  put("dbname", utf8(_dbname));
  put("host", utf8(_host));
  put("port", _port > 0 ? std::to_string(_port) : std::string());
  put("user", utf8(user.empty() ? _user : user));
  put("password", password);
  put("client_encoding", "UTF8");
  put("fallback_application_name", "dbframe");
  // A transaction pooler refuses startup options: there the pins go by SET, as parameters
  // the pooler carries from server connection to server connection.
  std::string serverOptions = pooler_ ? "" : pg_pins::kStartupOptions;
  if (!pooler_ && statementTimeout_ > 0) {
    serverOptions += " -c statement_timeout=" + std::to_string(statementTimeout_);
  }
  for (const TDBOption& o : extra) {
    if (o.key == "options") {
      if (!serverOptions.empty()) serverOptions += ' ';
      serverOptions += o.value;
    } else {
      params.emplace_back(o.key, o.value);
    }
  }
  if (!serverOptions.empty()) params.emplace_back("options", serverOptions);
  for (const auto& p : params) {
    if (p.second.find('\0') != std::string::npos) {
      return refuseOption(u"Error connecting to database",
                          "the " + p.first + " holds a NUL character");
    }
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& p : params) {
    keys.push_back(p.first.c_str());
    values.push_back(p.second.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* c = pg_startup::connect(keys.data(), values.data());
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    std::string state;
    const Text reason = cleanMessage(pg_startup::failure(c, state), password);
    PQfinish(c);
    _openError = reason;
    // The server's own state where it refused the session (3D000, 28P01, ...).
    setError(u"Error connecting to database", reason, kConnection,
             pg_sqlstate::pack(state.empty() ? "08001" : state.c_str()));
    return 0;
  }
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  handle = c;
  _isOpen = 1;
  pendingRelease_.clear();
  streaming_ = nullptr;
  canceller_->attach(c, pooler_ ? statementTimeout_ : 0);
  const int32_t connectLimit = connectTimeout(c);
  pingLimit_ = statementTimeout_ > 0 ? statementTimeout_
               : connectLimit > 0    ? connectLimit
                                     : kPingLimit;
  travellingPins_ = pooler_ ? pg_pins::travelling(statementTimeout_) : std::string();
  if (!pinSession()) {
    canceller_->detach();
    PQfinish(c);
    handle = nullptr;
    _isOpen = 0;
    return 0;
  }
  // What went wrong before (a lost session, a statement on the closed connection) is over.
  resetError();
  return 1;
}

bool TDBPostgreSQL::pinSession() {
  PGconn* c = pg_native::conn(handle);
  const std::string set = pg_pins::toRestore(c);
  if (set.empty()) return true;
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
  PGresult* r = canceller_->last(c, PQsendQuery(c, set.c_str()));
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) {
    recordFailure(r, u"Error connecting to database");
    _lastError->errorType = kConnection;
    _openError = _lastError->error;
  }
  PQclear(r);
  return ok;
}

int32_t TDBPostgreSQL::refuseOption(const Text& message, const std::string& why) {
  _openError = fromUtf8(why);
  setError(message, _openError, kConnection, 0);
  return 0;
}

bool TDBPostgreSQL::refuseWhileStreaming(const TPostgreSQLResultSet* asker, const Text& message) {
  if (bulk_ != nullptr) {
    setError(message,
             u"a bulk insert on this connection is still under way (finish it or let it go "
             u"first)",
             kStatement, 0);
    return true;
  }
  if (streaming_ == nullptr || streaming_ == asker) return false;
  setError(message,
           u"another statement on this connection is still streaming its rows (read them to "
           u"the end, reset or free it first)",
           kStatement, 0);
  return true;
}

void TDBPostgreSQL::streamEnded() {
  streaming_ = nullptr;
  PGconn* c = pg_native::conn(handle);
  if (c != nullptr && PQtransactionStatus(c) != PQTRANS_INERROR) releasePending();
}

void* TDBPostgreSQL::exec(const char* sql, int count, const char* const* values) {
  PGconn* c = pg_native::conn(handle);
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
  const auto send = [=](PGconn* on) {
    return count == 0 ? PQsendQuery(on, sql)
                      : PQsendQueryParams(on, sql, count, nullptr, values, nullptr, nullptr, 0);
  };
  if (!pinsTravel()) return canceller_->last(c, send(c));
  // A pipeline carries only the extended protocol.
  const auto extended = [=](PGconn* on) {
    return PQsendQueryParams(on, sql, count, nullptr, values, nullptr, nullptr, 0);
  };
  const auto next = [this](PGconn* on) { return canceller_->next(on); };
  canceller_->limitOnServer();
  bool pipelined = false;
  PGresult* r = pg_pins::collect(
      c, pg_pins::sendPinned(c, travellingPins_, extended, false, pipelined, next), next);
  if (pipelined) {
    // The pipeline ends only after its statement: a COPY is ended here, as its caller
    // would end it, and what follows it answered.
    if (pg_copy::isCopy(PQresultStatus(r))) r = pg_copy::abandon(c, r);
    pg_pins::finish(c);
  }
  return r;
}

bool TDBPostgreSQL::pinsTravel() const {
  PGconn* c = pg_native::conn(handle);
  return pooler_ && c != nullptr && PQtransactionStatus(c) == PQTRANS_IDLE;
}

bool TDBPostgreSQL::noticeLoss() {
  PGconn* c = pg_native::conn(handle);
  // libpq reports a session the server dropped (a restart, a killed pooler) as sound until
  // it next reads the socket: reading what is there tells.
  if (c != nullptr && PQstatus(c) == CONNECTION_OK && PQconsumeInput(c) == 1) return false;
  // The handle stays until close() or open(): result sets still point into it, and their
  // rows already received stay readable.
  _isOpen = 0;
  return true;
}

int32_t TDBPostgreSQL::close() {
  sessionEnded();
  // Ending the session drops every prepared statement: none needs releasing one by one.
  closing_ = true;
  clearQueries();
  closing_ = false;
  canceller_->detach();
  if (handle != nullptr) PQfinish(pg_native::conn(handle));
  handle = nullptr;
  _isOpen = 0;
  streaming_ = nullptr;
  // Its session is gone: the insert finds it so, and touches nothing.
  if (bulk_ != nullptr) bulk_->sessionEnded();
  bulk_ = nullptr;
  pendingRelease_.clear();
  return 0;
}

int32_t TDBPostgreSQL::runTransactionStatement(const char* sql, const Text& message) {
  resetError();
  if (refuseWhileStreaming(nullptr, message)) return 0;
  PGconn* c = pg_native::conn(handle);
  const PGTransactionStatusType before = PQtransactionStatus(c);
  const bool begin = std::strncmp(sql, "BEGIN", 5) == 0;
  // The server only warns where SQLite refuses; the same program must fail the same way.
  if (begin && (before == PQTRANS_INTRANS || before == PQTRANS_INERROR)) {
    setError(message, u"there is already a transaction in progress", kTransaction,
             pg_sqlstate::pack("25001"));
    return 0;
  }
  if (!begin && before == PQTRANS_IDLE) {
    setError(message, u"there is no transaction in progress", kTransaction,
             pg_sqlstate::pack("25P01"));
    return 0;
  }
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
  // A COMMIT may wait long (for a synchronous standby): the time limit holds for it too.
  PGresult* r = pg_native::result(exec(sql, 0, nullptr));
  int32_t ok = 1;
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    recordFailure(r, message);
    // A failed BEGIN, COMMIT or ROLLBACK is a transaction failure, whatever its class
    // (except a lost session, which is told as such).
    if (_lastError && _lastError->errorType != kConnection) _lastError->errorType = kTransaction;
    ok = 0;
  } else if (rolledBackInstead(r, sql)) {
    ok = 0;
  }
  PQclear(r);
  if (!begin) releasePending();
  return ok;
}

bool TDBPostgreSQL::rolledBackInstead(void* result, std::string_view sql) {
  PGresult* r = pg_native::result(result);
  // The server ends a failed transaction at COMMIT, END, COMMIT AND CHAIN or PREPARE
  // TRANSACTION alike by rolling it back, and says so only in the command tag.
  if (PQresultStatus(r) != PGRES_COMMAND_OK || std::strcmp(PQcmdStatus(r), "ROLLBACK") != 0) {
    return false;
  }
  const std::string_view word = pg_placeholders::firstWord(sql);
  const auto is = [word](std::string_view keyword) {
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
           });
  };
  if (is("ROLLBACK") || is("ABORT")) return false;
  setError(u"Error committing transaction",
           u"the transaction was rolled back: a statement in it failed", kTransaction,
           pg_sqlstate::pack("25P02"));
  return true;
}

int32_t TDBPostgreSQL::startTransaction() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("BEGIN TRANSACTION", u"Error starting transaction");
}

int32_t TDBPostgreSQL::commit() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("COMMIT TRANSACTION", u"Error committing transaction");
}

int32_t TDBPostgreSQL::rollback() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement("ROLLBACK TRANSACTION", u"Error rolling back transaction");
}

std::unique_ptr<TBulkInsert> TDBPostgreSQL::beginBulkInsert(
    std::string_view table, const std::vector<std::string>& columns) {
  return TPostgreSQLBulkInsert::begin(*this, table, columns);
}

int32_t TDBPostgreSQL::ping() {
  if (_isOpen == 0) return 0;
  resetError();
  const Text message = u"Error checking the connection";
  if (refuseWhileStreaming(nullptr, message)) return 0;
  PGconn* c = pg_native::conn(handle);
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
  // The cheapest message the server answers: it parses nothing and touches no
  // transaction, an aborted one included.
  if (PQsendQuery(c, "") == 0) {
    recordFailure(nullptr, message);
    return 0;
  }
  if (!answersWithin(c, pingLimit_)) {
    // Whatever the server makes of the query when it wakes, this side can no longer tell
    // what the session holds: it is given up, as a lost one is.
    _isOpen = 0;
    setError(message,
             fromUtf8("the server did not answer within " + std::to_string(pingLimit_) + " ms"),
             kConnection, pg_sqlstate::pack("08006"));
    return 0;
  }
  PGresult* kept = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    PQclear(kept);
    kept = r;
    if (PQstatus(c) == CONNECTION_BAD) break;
  }
  const bool answered = PQresultStatus(kept) == PGRES_EMPTY_QUERY;
  if (!answered) recordFailure(kept, message);
  PQclear(kept);
  return answered ? 1 : 0;
}

Ref<TQueryResultSet> TDBPostgreSQL::createResultSet() {
  // Most statements are run once and let go: the next one takes the same result set.
  return TPostgreSQLResultSet::CreateRecycled(*this, shared_from_this());
}

void TDBPostgreSQL::IdleResultSetDelete::operator()(TPostgreSQLResultSet* rs) const {
  delete rs;
}

Text TDBPostgreSQL::nativeErrorMessage(int32_t err) const {
  return pg_sqlstate::describe(err);
}

int32_t TDBPostgreSQL::setError(const Text& error, const Text& append, int32_t eType,
                                int32_t errorValue) {
  const bool first = !_lastError;
  TDBConnection::setError(error, append, eType, errorValue);
  // A chained failure (code 0) keeps the state of the failure it chains.
  if (errorValue == 0) return 0;
  const std::string state = pg_sqlstate::unpack(errorValue);
  const Text stateText(state.begin(), state.end());
  _lastError->setSqlState(stateText);
  // The first failure's " (code) " suffix: the packed number means nothing to a reader,
  // its five characters do.
  if (first && !state.empty()) {
    const std::string packed = " (" + std::to_string(errorValue) + ") ";
    Text& message = _lastError->error;
    const Text suffix(packed.begin(), packed.end());
    if (message.size() >= suffix.size() &&
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
      message.replace(message.size() - suffix.size(), suffix.size(), u" (" + stateText + u") ");
    }
  }
  return 0;
}

int32_t TDBPostgreSQL::cancel() {
  return canceller_->cancel();
}

int32_t TDBPostgreSQL::isRetryableCode(int32_t nativeCode) const {
  return retryableState(nativeCode) ? 1 : 0;
}

int32_t TDBPostgreSQL::inTransaction() const {
  PGconn* c = pg_native::conn(handle);
  if (_isOpen == 0 || c == nullptr) return 0;
  switch (PQtransactionStatus(c)) {
    case PQTRANS_IDLE:
      return 0;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      return 1;
    default:
      // A lost session is for the operation that meets it to tell, not for a guard to
      // take for a transaction that ended.
      return -1;
  }
}

std::string TDBPostgreSQL::sqlState(int32_t code) {
  return pg_sqlstate::unpack(code);
}

void TDBPostgreSQL::recordFailure(const void* result, const Text& message) {
  const PGresult* r = static_cast<const PGresult*>(result);
  PGconn* c = pg_native::conn(handle);
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity =
      r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  // A FATAL ends the session on the server's side even while the socket still reads.
  const bool fatal = severity != nullptr &&
                     (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
  const bool lost = noticeLoss() || fatal;
  if (lost) _isOpen = 0;
  const Text text = primary != nullptr ? convertUTF8toISO8859(primary)
                                       : cleanMessage(c != nullptr ? PQerrorMessage(c) : "", "");
  // A lost session is told as one (class 08), whatever the server said on its way out
  // (57P01 for a shutdown); the server's words stay in the message.
  if (lost && (state == nullptr || std::strncmp(state, "08", 2) != 0)) state = "08006";
  const int32_t code = pg_sqlstate::pack(state);
  const int32_t kind = pg_sqlstate::kindOf(state, lost);
  if (message.empty()) {
    setError(text, Text(), kind, code);
  } else {
    setError(message, text, kind, code);
  }
}

int64_t TDBPostgreSQL::lastSequenceValue() {
  PGconn* c = pg_native::conn(handle);
  if (c == nullptr || pooler_) return 0;
  const PGTransactionStatusType status = PQtransactionStatus(c);
  if (status != PQTRANS_IDLE && status != PQTRANS_INTRANS) return 0;
  // lastval() fails while no sequence has been used in the session, and a failure would
  // abort an open transaction; the block catches it inside its own subtransaction.
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
  PGresult* r = canceller_->last(
      c, PQsendQuery(c,
                     "DO $dbframe$BEGIN PERFORM pg_catalog.set_config('dbframe.lastval', "
                     "pg_catalog.lastval()::text, false); EXCEPTION WHEN OTHERS THEN PERFORM "
                     "pg_catalog.set_config('dbframe.lastval', '0', false); END$dbframe$; "
                     "SELECT pg_catalog.current_setting('dbframe.lastval')"));
  int64_t value = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    value = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
  } else if (noticeLoss()) {
    // Nothing else failing here is worth telling, but a lost session is.
    recordFailure(r, Text());
  }
  PQclear(r);
  return value;
}

std::string TDBPostgreSQL::nextStatementName() {
  return "dbframe_" + std::to_string(++statementCount_);
}

void TDBPostgreSQL::releaseStatement(const std::string& name) {
  PGconn* c = pg_native::conn(handle);
  if (closing_ || _isOpen == 0 || c == nullptr) return;
  if (streaming_ != nullptr || PQtransactionStatus(c) == PQTRANS_INERROR) {
    pendingRelease_.push_back(name);
    return;
  }
  TPostgreSQLCanceller::Exchange exchange(*canceller_);
#ifdef LIBPQ_HAS_CLOSE_PREPARED
  // The protocol's Close, which a statement the server no longer has does not fail.
  PGresult* r = canceller_->last(c, PQsendClosePrepared(c, name.c_str()));
  const bool savepoint = false;
#else
  // A DEALLOCATE of a statement the server no longer has (DEALLOCATE ALL, DISCARD) fails,
  // and inside a transaction that would abort the caller's work: there it runs in a
  // savepoint of its own, which a failure rolls back alone. The savepoint costs nothing
  // more on the way: the three statements go as one.
  const bool savepoint = PQtransactionStatus(c) == PQTRANS_INTRANS;
  PGresult* r = canceller_->last(
      c, PQsendQuery(c, (savepoint ? "SAVEPOINT dbframe_release; DEALLOCATE " + name +
                                         "; RELEASE SAVEPOINT dbframe_release"
                                   : "DEALLOCATE " + name)
                            .c_str()));
#endif
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    // A statement already gone is no news, but a lost session is, to the first call that
    // meets it.
    if (noticeLoss()) {
      recordFailure(r, Text());
    } else if (savepoint) {
      PQclear(canceller_->last(
          c, PQsendQuery(
                 c, "ROLLBACK TO SAVEPOINT dbframe_release; RELEASE SAVEPOINT dbframe_release")));
    }
  }
  PQclear(r);
}

void TDBPostgreSQL::releasePending() {
  std::vector<std::string> names;
  names.swap(pendingRelease_);
  for (const std::string& name : names)
    releaseStatement(name);
}

int32_t TDBPostgreSQL::clearQueries() {
  detail::freeLive(queries);
  return 0;
}

int32_t TDBPostgreSQL::addQuery(const Ref<TPostgreSQLResultSet>& query) {
  detail::listLive(queries, query);
  return 0;
}

int32_t TDBPostgreSQL::removeQuery(const TPostgreSQLResultSet* query) {
  detail::unlistLive(queries, query);
  return 0;
}

}  // namespace dbframe
