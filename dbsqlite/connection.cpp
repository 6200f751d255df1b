// The SQLite connection: open and close, transactions, the live result sets, and the
// fixed texts of SQLite's result codes.
#include "dbsqlite/connection.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/query.h"
#include "database/textconv.h"
#include "dbsqlite/resultset.h"
#include "dbsqlite/sqlite_native.h"
#include "dbsqlite/statement_cache.h"
#include "dbsqlite/statement_watch.h"

namespace dbframe {
namespace {

// The name as SQLite must be given it to open the file of that name. SQLite may be built
// to read a name beginning with "file:" as a URI (Debian's is), which could keep the
// database in memory or switch its locking off; "./" in front makes it a plain relative
// path to the same file. The option uri=on opens a URI on purpose.
std::string plainFileName(const Text& dbname, bool uri) {
  std::string name;
  detail::encodeUtf8(dbname.data(), dbname.size(), name);
  if (!uri && name.compare(0, 5, "file:") == 0) name.insert(0, "./");
  return name;
}

}  // namespace

// Out of line: the statement cache is complete only here.
TDBSQLite::TDBSQLite(Key) : _watch(std::make_unique<TSQLiteStatementWatch>()) {}

TDBSQLite::~TDBSQLite() {
  // Every live result set holds its connection, so none is left once this runs; what
  // remains is the file (and any lock on it), which must not outlive its last holder.
  if (_isOpen == 1) TDBSQLite::close();
}

Ref<TDBSQLite> TDBSQLite::Create(const Text& dbname, const Text& host, int32_t port,
                                 const Text& user, const Text& password, const Text& server,
                                 const Text& options) {
  auto db = std::make_shared<TDBSQLite>(Key());
  db->Init(dbname, host, port, user, password, server, options);
  if (!db->_dbname.empty()) db->open(user, password);
  return db;
}

namespace {

int openFlags(const TSQLiteOptions& o) {
  int flags = 0;
  switch (o.mode) {
    case TSQLiteOptions::Mode::ReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
    case TSQLiteOptions::Mode::ReadWrite:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case TSQLiteOptions::Mode::ReadWriteCreate:
      // What sqlite3_open does: the designed default.
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  if (o.uri == 1) flags |= SQLITE_OPEN_URI;
  // A connection and what is made from it are used by one thread at a time (the rules
  // callers are given): SQLite's own lock around each call on it would guard nothing.
  flags |= SQLITE_OPEN_NOMUTEX;
  return flags;
}

// Owners of a handle and a statement on their way: closed or finalised on every way out,
// running out of memory included.
struct CloseHandle {
  void operator()(sqlite3* h) const { sqlite3_close(h); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// SQLite's message for the failure on h, with the system's reason when SQLite kept one
// (a missing folder, a permission).
std::string openFailure(sqlite3* h) {
  std::string reason = sqlite3_errmsg(h);
  const int sys = sqlite3_system_errno(h);
  if (sys != 0) reason += std::string(": ") + std::strerror(sys);
  return reason;
}

// Runs one PRAGMA and answers its first column (empty when it gives no row), or sets why.
bool pragma(sqlite3* h, const std::string& sql, std::string& answer, std::string& why) {
  sqlite3_stmt* compiled = nullptr;
  int rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &compiled, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt(compiled);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
      if (text != nullptr) answer = reinterpret_cast<const char*>(text);
      rc = SQLITE_DONE;
    }
  }
  if (rc != SQLITE_DONE) why = sqlite3_errmsg(h);
  return rc == SQLITE_DONE;
}

// Applies the options that SQLite takes once opened: 1, or 0 with why naming the key.
// The busy timeout comes first, so that the PRAGMAs after it wait for a lock too.
bool applyOptions(sqlite3* h, const TSQLiteOptions& o, std::string& why) {
  if (o.busyTimeout > 0) sqlite3_busy_timeout(h, o.busyTimeout);
  std::string answer;
  std::string reason;
  if (o.foreignKeys >= 0 &&
      !pragma(h, o.foreignKeys == 1 ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF",
              answer, reason)) {
    why = "option foreign_keys: " + reason;
    return false;
  }
  if (!o.synchronous.empty() &&
      !pragma(h, "PRAGMA synchronous = " + o.synchronous, answer, reason)) {
    why = "option synchronous: " + reason;
    return false;
  }
  if (!o.journalMode.empty()) {
    // Changing the mode takes the file exclusively. Two connections changing it at once
    // (a pool's first opens on a new file) meet where SQLite does not call the busy
    // handler, as waiting there could deadlock: the one refused tries again, within its
    // busy timeout, and by then usually finds the mode set.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.busyTimeout);
    while (!pragma(h, "PRAGMA journal_mode = " + o.journalMode, answer, reason)) {
      if ((sqlite3_errcode(h) & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= giveUp) {
        why = "option journal_mode: " + reason;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // SQLite answers the mode it kept, which is not the one asked for where that mode
    // cannot apply (wal on an in-memory database, say): better not open than run in
    // another mode than the caller chose.
    if (answer != o.journalMode) {
      why = "option journal_mode: SQLite kept \"" + answer + "\" for this database";
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t TDBSQLite::open(const Text&, const Text&) {
  if (_isOpen == 1) close();
  _openError.clear();
  TSQLiteOptions settings;
  std::string why;
  if (TSQLiteOptions::Parse(_options, settings, &why) == 0) {
    return refuseOption(u"Invalid connection option", why);
  }
  // A NUL inside the name would make SQLite open the file named by the text before it.
  if (_dbname.find(u'\0') != Text::npos) {
    _openError = u"the database name contains a NUL character";
    return 0;
  }
  const std::string name = plainFileName(_dbname, settings.uri == 1);
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &opened, openFlags(settings), nullptr);
  // SQLite hands back a handle even when the open fails; it must still be released.
  std::unique_ptr<sqlite3, CloseHandle> h(opened);
  if (rc != SQLITE_OK) {
    _openError = fromUtf8(openFailure(h.get()));
    return 0;
  }
  if (!applyOptions(h.get(), settings, why)) {
    h.reset();
    return refuseOption(u"Error applying connection option", why);
  }
  // Installed whatever the options: a cancel() may come at any time, and SQLite may not be
  // given a handler from another thread.
  _watch->setTimeout(settings.statementTimeout);
  sqlite3_progress_handler(h.get(), TSQLiteStatementWatch::kInstructionsPerCheck,
                           &TSQLiteStatementWatch::onProgress, _watch.get());
  handle = h.release();
  _isOpen = 1;
  _applied = settings;
  _statements =
      std::make_unique<TSQLiteStatementCache>(static_cast<std::size_t>(settings.statementCache));
  _caching = _statements->capacity() > 0;
  // What went wrong before (a lost file, a statement on the closed connection) is over.
  resetError();
  return 1;
}

int32_t TDBSQLite::refuseOption(const Text& message, const std::string& why) {
  _openError = fromUtf8(why);
  setError(message, _openError, TDatabaseError::ERROR_CONNECTION, 0);
  return 0;
}

int32_t TDBSQLite::close() {
  sessionEnded();
  clearQueries();
  // The freed result sets have given their statements back; SQLite closes the file only
  // once none is left.
  _statements.reset();
  _caching = false;
  _idleResultSet.reset();
  if (_isOpen == 1) {
    if (sqlite3_close(sqlite_native::db(handle)) != SQLITE_OK) {
      setError(u"Error closing database", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    }
    handle = nullptr;
    _isOpen = 0;
  }
  return 0;
}

int32_t TDBSQLite::runTransactionStatement(const Text& sql, const Text& message) {
  Ref<TDatabaseQuery> q = executeQuery(sql);
  if (hasError() == 1) {
    const Text detail = error()->error;
    setError(message, detail, TDatabaseError::ERROR_TRANSACTION, 0);
    return 0;
  }
  q->free();
  return 1;
}

int32_t TDBSQLite::startTransaction() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement(u"BEGIN TRANSACTION", u"Error starting transaction");
}

int32_t TDBSQLite::startImmediateTransaction() {
  if (_isOpen == 0) return 0;
  return runTransactionStatement(u"BEGIN IMMEDIATE TRANSACTION", u"Error starting transaction");
}

int32_t TDBSQLite::commit() {
  if (_isOpen == 0) return 0;
  endWalks();
  return runTransactionStatement(u"COMMIT TRANSACTION", u"Error committing transaction");
}

int32_t TDBSQLite::rollback() {
  if (_isOpen == 0) return 0;
  endWalks();
  return runTransactionStatement(u"ROLLBACK TRANSACTION", u"Error rolling back transaction");
}

Ref<TQueryResultSet> TDBSQLite::createResultSet() {
  return TSQLiteResultSet::CreateRecycled(*this, shared_from_this());
}

Text TDBSQLite::nativeErrorMessage(int32_t err) const {
  switch (err) {
    case 0:
      return u"Successful result";
    case 1:
      return u"SQL error Or missing database";
    case 2:
      return u"An internal logic error in SQLite";
    case 3:
      return u"Access permission denied";
    case 4:
      return u"Callback routine requested an abort";
    case 5:
      return u"The database file is locked";
    case 6:
      return u"A table in the database is locked";
    case 7:
      return u"A malloc() failed";
    case 8:
      return u"Attempt To write a readonly database";
    case 9:
      return u"Operation terminated by sqlite_interrupt()";
    case 10:
      return u"Some kind of disk I/O error occurred";
    case 11:
      return u"The database disk image is malformed";
    case 12:
      return u"(Internal Only) Table Or record Not found";
    case 13:
      return u"Insertion failed because database is full";
    case 14:
      return u"Unable To open the database file";
    case 15:
      return u"Database lock protocol error";
    case 16:
      return u"(Internal Only) Database table is empty";
    case 17:
      return u"The database schema changed";
    case 18:
      return u"Too much data For one row of a table";
    case 19:
      return u"Abort due To constraint violation";
    case 20:
      return u"Data Type mismatch";
    case 21:
      return u"Library used incorrectly";
    case 22:
      return u"Uses OS features Not supported on host";
    case 23:
      return u"Authorization denied";
    case 100:
      return u"sqlite_step() has another row ready";
    case 101:
      return u"sqlite_step() has finished executing";
    default:
      return Text();
  }
}

int32_t TDBSQLite::cancel() {
  return _watch->cancel();
}

int32_t TDBSQLite::isRetryableCode(int32_t nativeCode) const {
  // The low byte is the primary code of an extended one (SQLITE_BUSY_SNAPSHOT is busy).
  const int32_t primary = nativeCode & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? 1 : 0;
}

int32_t TDBSQLite::inTransaction() const {
  if (_isOpen == 0) return 0;
  return sqlite3_get_autocommit(sqlite_native::db(handle)) == 0 ? 1 : 0;
}

int32_t TDBSQLite::cachedStatements() const {
  return _statements ? static_cast<int32_t>(_statements->size()) : 0;
}

void* TDBSQLite::takeStatement(std::string_view text, std::size_t hash, std::string& key,
                               bool& outdates) {
  return _statements ? _statements->take(text, hash, _schemaGeneration, key, outdates) : nullptr;
}

void TDBSQLite::keepStatement(void* s, std::string&& key, std::size_t hash, uint64_t generation,
                              bool outdates) {
  if (_statements && sqlite3_db_handle(sqlite_native::stmt(s)) == handle) {
    _statements->put(sqlite_native::stmt(s), std::move(key), hash, generation, outdates);
  } else {
    sqlite3_finalize(sqlite_native::stmt(s));
  }
}

int32_t TDBSQLite::clearQueries() {
  // Each free() takes its result set off the list, so walk the result sets held apart.
  for (const Ref<TSQLiteResultSet>& q : queries.live())
    q->free();
  queries.clear();
  return 0;
}

int32_t TDBSQLite::resetQueries() {
  for (const Ref<TSQLiteResultSet>& q : queries.live())
    q->reset();
  return 0;
}

void TDBSQLite::endWalks() {
  for (const Ref<TSQLiteResultSet>& q : queries.live())
    q->transactionEnds();
}

int32_t TDBSQLite::addQuery(const Ref<TSQLiteResultSet>& query) {
  // The list does not own its entries: only a result set that leaves this very list
  // when it goes may enter it.
  if (query && query->conn.get() == this) queries.add(query.get());
  return 0;
}

int32_t TDBSQLite::removeQuery(const Ref<TSQLiteResultSet>& query) {
  return removeQuery(query.get());
}

int32_t TDBSQLite::removeQuery(const TSQLiteResultSet* query) {
  queries.remove(query);
  return 0;
}

}  // namespace dbframe
