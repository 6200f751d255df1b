// Scripts on a MariaDB connection: every statement of a text, one after another.
#include <string>
#include <string_view>
#include <vector>

#include "database/error.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/placeholders.h"

namespace dbframe {

int32_t TDBMariaDB::runScript(std::string_view sql) {
  if (_isOpen == 0) {
    setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  if (refuseWhileStreaming(nullptr, u"Error preparing statement")) return 0;
  my_placeholders::Dialect dialect;
  dialect.backslashEscapes = backslashEscapes();
  std::vector<std::string_view> statements;
  my_placeholders::splitStatements(sql, dialect, statements);
  MYSQL* m = my_native::conn(handle);
  for (const std::string_view statement : statements) {
    if (refuseImplicitCommit(my_placeholders::commitsImplicitly(statement),
                             u"Error executing statement")) {
      return 0;
    }
    const bool wasInTransaction = inTransaction();
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      recordFailure(nullptr, Text(), true);
      transactionHeld(wasInTransaction, true);
      return 0;
    }
    // Rows are read and dropped, those of every result a procedure answers too.
    int more = 0;
    do {
      if (MYSQL_RES* rows = mysql_store_result(m)) mysql_free_result(rows);
      noteInsertId(mysql_insert_id(m));
      more = mysql_next_result(m);
    } while (more == 0);
    if (more > 0) {
      recordFailure(nullptr, Text());
      transactionHeld(wasInTransaction, true);
      return 0;
    }
    if (!transactionHeld(wasInTransaction, false)) return 0;
  }
  return 1;
}

}  // namespace dbframe
