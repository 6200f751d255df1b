// The SQLite connection: open and close, transactions, the live result sets, and the
// fixed texts of SQLite's result codes.
#include "dbsqlite/connection.h"

#include <string>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/query.h"
#include "dbsqlite/resultset.h"
#include "dbsqlite/sqlite_native.h"

namespace dbframe {
namespace {

// The name as SQLite must be given it to open the file of that name. SQLite may be built
// to read a name beginning with "file:" as a URI (Debian's is), which could keep the
// database in memory or switch its locking off; "./" in front makes it a plain relative
// path to the same file. Opening a URI on purpose would be a setting of its own.
std::string plainFileName(const Text& dbname) {
  std::string name;
  detail::encodeUtf8(dbname.data(), dbname.size(), name);
  if (name.compare(0, 5, "file:") == 0) name.insert(0, "./");
  return name;
}

}  // namespace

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

int32_t TDBSQLite::open(const Text&, const Text&) {
  if (_isOpen == 1) close();
  // A NUL inside the name would make SQLite open the file named by the text before it.
  if (_dbname.find(u'\0') != Text::npos) return 0;
  const std::string name = plainFileName(_dbname);
  sqlite3* h = nullptr;
  if (sqlite3_open(name.c_str(), &h) != SQLITE_OK) {
    // SQLite hands back a handle even when the open fails; it must still be released.
    sqlite3_close(h);
    return 0;
  }
  handle = h;
  _isOpen = 1;
  return 1;
}

int32_t TDBSQLite::close() {
  clearQueries();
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

int32_t TDBSQLite::commit() {
  if (_isOpen == 0) return 0;
  resetQueries();
  return runTransactionStatement(u"COMMIT TRANSACTION", u"Error committing transaction");
}

int32_t TDBSQLite::rollback() {
  if (_isOpen == 0) return 0;
  resetQueries();
  return runTransactionStatement(u"ROLLBACK TRANSACTION", u"Error rolling back transaction");
}

Ref<TQueryResultSet> TDBSQLite::createResultSet() {
  return TSQLiteResultSet::Create(shared_from_this(), Text());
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
