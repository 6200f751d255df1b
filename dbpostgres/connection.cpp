// The PostgreSQL connection: the session's settings and pins, transactions, server
// failures as recorded errors, and the live result sets.
#include "dbpostgres/connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/options.h"
#include "database/textconv.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/resultset.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

constexpr int32_t kConnection = TDatabaseError::ERROR_CONNECTION;
constexpr int32_t kTransaction = TDatabaseError::ERROR_TRANSACTION;
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// Fixed so that a value reads the same whatever the server's or the database's defaults:
// dates as ISO text, timestamptz in UTC, floats with every digit they need.
constexpr const char* kSessionPins =
    "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c TimeZone=UTC -c extra_float_digits=3 "
    "-c standard_conforming_strings=on";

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

// The pins above as the server reports them, and the SET that restores each one. A pooler
// does not pass startup options on, and PGTZ or PGDATESTYLE in the environment override
// them; both show in what the server reports.
struct Pin {
  const char* parameter;
  const char* value;
  const char* set;
};
constexpr Pin kReportedPins[] = {
    {"DateStyle", "ISO, YMD", "SET DateStyle = ISO, YMD"},
    {"TimeZone", "UTC", "SET TimeZone = 'UTC'"},
    {"IntervalStyle", "postgres", "SET IntervalStyle = postgres"},
    {"standard_conforming_strings", "on", "SET standard_conforming_strings = on"},
    {"client_encoding", "UTF8", "SET client_encoding = 'UTF8'"},
};

// Notices ("table does not exist, skipping") are the server's chatter, not failures.
void ignoreNotice(void*, const char*) {}

// Why a key in options cannot be passed to libpq, or empty text when it can.
std::string refusedOption(const std::string& key) {
  static const char* const kOwnSettings[] = {"dbname", "host", "port", "user", "password"};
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
        (key.empty() || (key != "fetch" && key != "pooler" && !refusedOption(key).empty()))) {
      return "option " + secret + ": its value cannot hold ';' (the rest is read as options)";
    }
    secret = !key.empty() && secretKey(key) ? key : std::string();
  }
  return std::string();
}

// Takes the driver's own keys out of options: fetch=buffered|stream and
// pooler=none|transaction. Answers why a value is refused, or empty text.
std::string takeDriverOptions(std::vector<TDBOption>& options, bool& stream, bool& pooler) {
  stream = false;
  pooler = false;
  for (auto it = options.begin(); it != options.end();) {
    if (it->key == "fetch") {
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

// The SQLSTATEs of failures that may pass when the same work is tried again: a
// serialization failure, a deadlock, a lock not granted at once (NOWAIT, lock_timeout).
bool retryableState(int32_t code) {
  static const int32_t kRetryable[] = {pg_sqlstate::pack("40001"), pg_sqlstate::pack("40P01"),
                                       pg_sqlstate::pack("55P03")};
  return std::find(std::begin(kRetryable), std::end(kRetryable), code) != std::end(kRetryable);
}

}  // namespace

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
    refused = takeDriverOptions(extra, stream_, pooler_);
  for (std::size_t i = 0; refused.empty() && i < extra.size(); ++i) {
    refused = refusedOption(extra[i].key);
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
  std::string serverOptions = pooler_ ? "" : kSessionPins;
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

  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    const Text reason = cleanMessage(c != nullptr ? PQerrorMessage(c) : "out of memory", password);
    PQfinish(c);
    _openError = reason;
    setError(u"Error connecting to database", reason, kConnection, pg_sqlstate::pack("08001"));
    return 0;
  }
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  handle = c;
  _isOpen = 1;
  pendingRelease_.clear();
  streaming_ = nullptr;
  if (!pinSession()) {
    PQfinish(c);
    handle = nullptr;
    _isOpen = 0;
    return 0;
  }
  return 1;
}

bool TDBPostgreSQL::pinSession() {
  PGconn* c = pg_native::conn(handle);
  std::string set;
  for (const Pin& pin : kReportedPins) {
    const char* now = PQparameterStatus(c, pin.parameter);
    if (now != nullptr && std::strcmp(now, pin.value) == 0) continue;
    set += pin.set;
    set += "; ";
  }
  if (set.empty()) return true;
  PGresult* r = PQexec(c, set.c_str());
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

bool TDBPostgreSQL::noticeLoss() {
  PGconn* c = pg_native::conn(handle);
  if (c != nullptr && PQstatus(c) != CONNECTION_BAD) return false;
  return loseSession();
}

bool TDBPostgreSQL::loseSession() {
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
  if (handle != nullptr) PQfinish(pg_native::conn(handle));
  handle = nullptr;
  _isOpen = 0;
  streaming_ = nullptr;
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
  PGresult* r = PQexec(c, sql);
  int32_t ok = 1;
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    recordFailure(r, message);
    // A failed BEGIN, COMMIT or ROLLBACK is a transaction failure, whatever its class
    // (except a lost session, which is told as such).
    if (_lastError && _lastError->errorType != kConnection) _lastError->errorType = kTransaction;
    ok = 0;
  } else if (std::strncmp(sql, "COMMIT", 6) == 0 && std::strcmp(PQcmdStatus(r), "ROLLBACK") == 0) {
    setError(message, u"the transaction was rolled back: a statement in it failed", kTransaction,
             pg_sqlstate::pack("25P02"));
    ok = 0;
  }
  PQclear(r);
  if (!begin) releasePending();
  return ok;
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

int32_t TDBPostgreSQL::ping() {
  if (_isOpen == 0) return 0;
  resetError();
  const Text message = u"Error checking the connection";
  if (refuseWhileStreaming(nullptr, message)) return 0;
  // The cheapest message the server answers: it parses nothing and touches no
  // transaction, an aborted one included.
  PGresult* r = PQexec(pg_native::conn(handle), "");
  const bool answered = PQresultStatus(r) == PGRES_EMPTY_QUERY;
  if (!answered) recordFailure(r, message);
  PQclear(r);
  return answered ? 1 : 0;
}

Ref<TQueryResultSet> TDBPostgreSQL::createResultSet() {
  return TPostgreSQLResultSet::Create(shared_from_this(), Text());
}

Text TDBPostgreSQL::nativeErrorMessage(int32_t err) const {
  return pg_sqlstate::describe(err);
}

int32_t TDBPostgreSQL::setError(const Text& error, const Text& append, int32_t eType,
                                int32_t errorValue) {
  TDBConnection::setError(error, append, eType, errorValue);
  // A chained failure (code 0) keeps the state of the failure it chains.
  if (errorValue != 0) {
    const std::string state = pg_sqlstate::unpack(errorValue);
    _lastError->setSqlState(Text(state.begin(), state.end()));
  }
  return 0;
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
  // A server that stops under a statement (a shutdown, a failover) answers it with a FATAL
  // error, or leaves libpq's send or read to fail, and libpq may hand the failure over
  // before it has read the connection's end. A FATAL error always ends the session; a
  // failure of libpq's own (no SQLSTATE) reads what the server left, to learn whether it
  // did.
  const bool ended = severity != nullptr &&
                     (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
  if (state == nullptr && c != nullptr && PQstatus(c) == CONNECTION_OK) PQconsumeInput(c);
  const bool lost = noticeLoss() || (ended && loseSession());
  const Text text = primary != nullptr ? convertUTF8toISO8859(primary)
                                       : cleanMessage(c != nullptr ? PQerrorMessage(c) : "", "");
  const int32_t code = pg_sqlstate::pack(state != nullptr ? state : (lost ? "08006" : nullptr));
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
  PGresult* r = PQexec(c,
                       "DO $dbframe$BEGIN PERFORM pg_catalog.set_config('dbframe.lastval', "
                       "pg_catalog.lastval()::text, false); EXCEPTION WHEN OTHERS THEN PERFORM "
                       "pg_catalog.set_config('dbframe.lastval', '0', false); END$dbframe$; "
                       "SELECT pg_catalog.current_setting('dbframe.lastval')");
  int64_t value = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    value = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
  } else if (PQstatus(c) == CONNECTION_BAD) {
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
#ifdef LIBPQ_HAS_CLOSE_PREPARED
  PQclear(PQclosePrepared(c, name.c_str()));
#else
  PQclear(PQexec(c, ("DEALLOCATE " + name).c_str()));
#endif
}

void TDBPostgreSQL::releasePending() {
  std::vector<std::string> names;
  names.swap(pendingRelease_);
  for (const std::string& name : names)
    releaseStatement(name);
}

int32_t TDBPostgreSQL::clearQueries() {
  // Each free() takes its result set off the list, so the walk holds them apart; one whose
  // last holder is already destroying it leaves the list by itself.
  std::vector<Ref<TPostgreSQLResultSet>> live;
  live.reserve(queries.size());
  for (TPostgreSQLResultSet* q : queries) {
    if (Ref<TPostgreSQLResultSet> held =
            std::static_pointer_cast<TPostgreSQLResultSet>(q->weak_from_this().lock())) {
      live.push_back(std::move(held));
    }
  }
  for (const Ref<TPostgreSQLResultSet>& q : live)
    q->free();
  queries.clear();
  return 0;
}

int32_t TDBPostgreSQL::addQuery(const Ref<TPostgreSQLResultSet>& query) {
  if (query && std::find(queries.begin(), queries.end(), query.get()) == queries.end()) {
    queries.push_back(query.get());
  }
  return 0;
}

int32_t TDBPostgreSQL::removeQuery(const TPostgreSQLResultSet* query) {
  auto it = std::find(queries.begin(), queries.end(), query);
  if (it != queries.end()) queries.erase(it);
  return 0;
}

}  // namespace dbframe
