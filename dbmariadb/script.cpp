// Scripts on a MariaDB connection: every statement of a text, one after another.
#include <string>
#include <string_view>
#include <vector>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/placeholders.h"

namespace dbframe {

// Sends the statements of the text one by one in order and stops at the first that fails,
// answering 0; those before it have run and are not undone here. The whole text is checked and
// split before anything is sent, so one malformed byte at the end keeps the first statement from
// running too. A text that splits into no statements answers 1.
int32_t TDBMariaDB::runScript(std::string_view sql) {
  if (_isOpen == 0) {
    setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  if (refuseWhileStreaming(nullptr, u"Error preparing statement")) return 0;
  // The session reads utf8mb4: text that is not UTF-8 would reach it as other characters.
  if (!detail::validUtf8(reinterpret_cast<const unsigned char*>(sql.data()), sql.size())) {
    setError(u"Error preparing statement", u"the text is not valid UTF-8",
             TDatabaseError::ERROR_STATEMENT, 0);
    _lastError->setSqlState(u"22021");
    return 0;
  }
  my_placeholders::Dialect dialect;
  dialect.backslashEscapes = backslashEscapes();
  std::vector<std::string_view> statements;
  my_placeholders::splitStatements(sql, dialect, statements);
  MYSQL* m = my_native::conn(handle);
  for (const std::string_view statement : statements) {
    const my_placeholders::Verb verb = my_placeholders::verbOf(statement);
    if (refuseImplicitCommit(verb == my_placeholders::Verb::CommitsImplicitly,
                             u"Error executing statement")) {
      return 0;
    }
    // Read before sending, since the checks after the statement compare against the state it
    // started from.
    const bool wasInTransaction = inTransaction();
    canceller_->begin();
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      canceller_->end();
      recordFailure(nullptr, Text(), true);
      transactionHeld(wasInTransaction, true);
      return 0;
    }
    // Rows are read and dropped, those of every result a procedure answers too.
    int more = 0;
    do {
      if (MYSQL_RES* rows = mysql_store_result(m)) mysql_free_result(rows);
      noteInsertId(mysql_insert_id(m));
      // 0 means another result follows, -1 that there is none, above 0 an error. The connection
      // takes no new statement until all results are read.
      more = mysql_next_result(m);
    } while (more == 0);
    canceller_->end();
    if (more > 0) {
      recordFailure(nullptr, Text());
      transactionHeld(wasInTransaction, true);
      return 0;
    }
    // After other verbs, a false from transactionHeld stops the script although the statement
    // itself succeeded.
    if (wasInTransaction && verb == my_placeholders::Verb::EndsTransaction) {
      transactionEndedBySql();
    } else if (!transactionHeld(wasInTransaction, false)) {
      return 0;
    }
  }
  return 1;
}

}  // namespace dbframe
