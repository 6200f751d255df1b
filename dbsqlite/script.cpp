// Scripts on a SQLite connection: every statement of a text, one after another.
#include <climits>
#include <string_view>

#include "database/error.h"
#include "database/textconv.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/sqlite_native.h"
#include "dbsqlite/statement_cache.h"
#include "dbsqlite/statement_watch.h"

namespace dbframe {

int32_t TDBSQLite::runScript(std::string_view sql) {
  if (_isOpen == 0) {
    setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  sqlite3* h = sqlite_native::db(handle);
  const char* p = sql.data();
  const char* const end = p + sql.size();
  while (p < end) {
    const std::ptrdiff_t left = end - p;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    const int rc = left <= INT_MAX ? sqlite3_prepare_v2(h, p, static_cast<int>(left), &s, &tail)
                                   : SQLITE_TOOBIG;
    if (rc != SQLITE_OK) {
      const Text message = left <= INT_MAX ? convertUTF8toISO8859(sqlite3_errmsg(h))
                                           : convertUTF8toISO8859(sqlite3_errstr(rc));
      setError(u"Error preparing statement", message, TDatabaseError::ERROR_STATEMENT, rc);
      // As for a statement of a query: SQLite may have read a new schema meanwhile.
      ++_schemaGeneration;
      return 0;
    }
    if (tail == nullptr || tail <= p) {
      // SQLite stops at a NUL byte; between statements it is skipped like a blank.
      if (*p != '\0') break;
      ++p;
      continue;
    }
    const std::string_view text(p, static_cast<std::size_t>(tail - p));
    p = tail;
    if (s == nullptr) continue;  // only blanks or a comment
    // A script binds nothing, so a parameter could only run as NULL unnoticed.
    if (sqlite3_bind_parameter_count(s) != 0) {
      sqlite3_finalize(s);
      setError(u"Parameter count mismatch", Text(), TDatabaseError::ERROR_STATEMENT, 0);
      return 0;
    }
    // Watched as a query's steps are: a cancel() or the time limit stops the statement.
    int step = _watch->step(s, true);
    while (step == SQLITE_ROW)
      step = _watch->step(s, false);
    // The statements the connection keeps were compiled before this one ran; a failure, or
    // a compile again inside the step, means SQLite may have read a new schema.
    if (step != SQLITE_DONE || TSQLiteStatementCache::mayOutdate(s, text) ||
        sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0) != 0) {
      ++_schemaGeneration;
    }
    if (step != SQLITE_DONE) {
      // SQLite's message is complete only after the reset.
      sqlite3_reset(s);
      const Text message = convertUTF8toISO8859(sqlite3_errmsg(h));
      sqlite3_finalize(s);
      setError(message, Text(), TDatabaseError::ERROR_STATEMENT, step);
      return 0;
    }
    sqlite3_finalize(s);
    // As after every statement that a query runs: a later failure's message then takes
    // the same form as it would in a statement of its own.
    error();
  }
  return 1;
}

}  // namespace dbframe
