// Scripts on a PostgreSQL connection: every statement of a text, one after another.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/copy.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/placeholders.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

// A failure of the server's parser or name lookup, which the SQLite driver reports from
// its prepare: told with the same prefix.
bool compileFailure(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strncmp(state, "42", 2) == 0;
}

}  // namespace

int32_t TDBPostgreSQL::runScript(std::string_view sql) {
  if (_isOpen == 0) {
    setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  if (refuseWhileStreaming(nullptr, u"Error preparing statement")) return 0;
  // A text of several statements sent at once would run as one implicit transaction, so
  // a failure in the third would undo the first two: each goes on its own.
  std::vector<std::string_view> statements;
  pg_placeholders::splitStatements(sql, statements);
  PGconn* c = pg_native::conn(handle);
  std::string text;
  for (const std::string_view statement : statements) {
    // Refused as the statement alone would be, the statements before it done.
    const bool nul = statement.find('\0') != std::string_view::npos;
    if (nul || !detail::validUtf8(reinterpret_cast<const unsigned char*>(statement.data()),
                                  statement.size())) {
      setError(u"Error preparing statement",
               nul ? u"the text holds a NUL character" : u"the text is not valid UTF-8",
               TDatabaseError::ERROR_STATEMENT, pg_sqlstate::pack("22021"));
      return 0;
    }
    text.assign(statement);
    TPostgreSQLCanceller::Exchange exchange(*canceller_);
    PGresult* r = pg_native::result(exec(text.c_str(), 0, nullptr));
    ExecStatusType status = PQresultStatus(r);
    if (pg_copy::isCopy(status)) {
      r = pg_copy::abandon(c, r);
      status = PQresultStatus(r);
      if (status == PGRES_COMMAND_OK) {
        // Drained to its end: a COPY TO STDOUT ran, and its rows are dropped as any rows.
        PQclear(r);
        continue;
      }
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      recordFailure(
          r, r != nullptr && compileFailure(r) ? Text(u"Error preparing statement") : Text());
      PQclear(r);
      return 0;
    }
    if (rolledBackInstead(r, statement)) {
      PQclear(r);
      releasePending();
      return 0;
    }
    PQclear(r);
  }
  // Statements freed while a transaction failed wait for it to end, which a script's
  // COMMIT or ROLLBACK may have done.
  if (PQtransactionStatus(c) == PQTRANS_IDLE) releasePending();
  return 1;
}

}  // namespace dbframe
