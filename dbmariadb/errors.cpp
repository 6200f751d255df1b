// Error numbers of the MariaDB server and client: kinds, retries, lost sessions and names.
#include "dbmariadb/errors.h"

#include <cstring>

#include "database/error.h"

namespace dbframe::my_errors {
namespace {

// Classifies an error by its number and SQLSTATE and gives well-known numbers a fixed text,
// without keeping any state. The four classifiers accept a null state and then decide by the
// number alone. kindOf() builds on sessionLost(), so a code added to kLost also changes the kind
// reported. kKnown serves describe() only: a row added there changes a message, never a
// classification.
struct Known {
  int32_t code;
  const char* state;
  const char16_t* name;
};

// The numbers a program is likely to act on; the server's manual lists the rest.
constexpr Known kKnown[] = {
    {1044, "42000", u"ER_DBACCESS_DENIED_ERROR"},
    {1045, "28000", u"ER_ACCESS_DENIED_ERROR"},
    {1046, "3D000", u"ER_NO_DB_ERROR"},
    {1048, "23000", u"ER_BAD_NULL_ERROR"},
    {1049, "42000", u"ER_BAD_DB_ERROR"},
    {1050, "42S01", u"ER_TABLE_EXISTS_ERROR"},
    {1051, "42S02", u"ER_BAD_TABLE_ERROR"},
    {1053, "08S01", u"ER_SERVER_SHUTDOWN"},
    {1054, "42S22", u"ER_BAD_FIELD_ERROR"},
    {1062, "23000", u"ER_DUP_ENTRY"},
    {1064, "42000", u"ER_PARSE_ERROR"},
    {1146, "42S02", u"ER_NO_SUCH_TABLE"},
    {1205, "HY000", u"ER_LOCK_WAIT_TIMEOUT"},
    {1213, "40001", u"ER_LOCK_DEADLOCK"},
    {1264, "22003", u"ER_WARN_DATA_OUT_OF_RANGE"},
    {1292, "22007", u"ER_TRUNCATED_WRONG_VALUE"},
    {1305, "42000", u"ER_SP_DOES_NOT_EXIST"},
    {1317, "70100", u"ER_QUERY_INTERRUPTED"},
    {1364, "HY000", u"ER_NO_DEFAULT_FOR_FIELD"},
    {1366, "22007", u"ER_TRUNCATED_WRONG_VALUE_FOR_FIELD"},
    {1406, "22001", u"ER_DATA_TOO_LONG"},
    {1451, "23000", u"ER_ROW_IS_REFERENCED_2"},
    {1452, "23000", u"ER_NO_REFERENCED_ROW_2"},
    {1927, "70100", u"ER_CONNECTION_KILLED"},
    {1969, "70100", u"ER_STATEMENT_TIMEOUT"},
    {2002, "HY000", u"CR_CONNECTION_ERROR"},
    {2003, "HY000", u"CR_CONN_HOST_ERROR"},
    {2006, "HY000", u"CR_SERVER_GONE_ERROR"},
    {2013, "HY000", u"CR_SERVER_LOST"},
    {2014, "HY000", u"CR_COMMANDS_OUT_OF_SYNC"},
    {2055, "HY000", u"CR_SERVER_LOST_EXTENDED"},
    {4025, "23000", u"ER_CONSTRAINT_FAILED"},
};

// The client's words for a session it has lost, and the server's for one it ended.
constexpr uint32_t kLost[] = {1053, 1927, 2002, 2003, 2006, 2013, 2026, 2055};

}  // namespace

// The number is compared first because client losses such as 2006 and 2013 carry the general state
// HY000, which the class 08 test would miss. Killed sessions (1927, state 70100) also depend on
// the list.
bool sessionLost(uint32_t code, const char* state) {
  for (const uint32_t lost : kLost) {
    if (code == lost) return true;
  }
  return state != nullptr && std::strncmp(state, "08", 2) == 0;
}

// A loss outranks the state's class. 1213 with 40001 gives ERROR_TRANSACTION, while 1205 with
// HY000 ends as ERROR_STATEMENT although retryable() answers 1 for it.
int32_t kindOf(uint32_t code, const char* state) {
  if (sessionLost(code, state)) return TDatabaseError::ERROR_CONNECTION;
  if (state != nullptr && std::strncmp(state, "40", 2) == 0) {
    return TDatabaseError::ERROR_TRANSACTION;
  }
  return TDatabaseError::ERROR_STATEMENT;
}

// 1205 has to be matched by number, as its state HY000 says nothing about retrying. The state must
// be exactly 40001: another class 40 state counts as a transaction failure in kindOf() but is not
// retried.
int32_t retryable(uint32_t code, const char* state) {
  if (code == 1213 || code == 1205) return 1;
  return state != nullptr && std::strcmp(state, "40001") == 0 ? 1 : 0;
}

bool compileFailure(const char* state) {
  return state != nullptr && std::strncmp(state, "42", 2) == 0;
}

Text describe(int32_t code) {
  for (const Known& k : kKnown) {
    if (k.code != code) continue;
    Text text = k.name;
    text += u" (SQLSTATE ";
    // SQLSTATE characters are plain ASCII, so each one widens to a single UTF-16 unit without
    // conversion.
    for (const char* c = k.state; *c != 0; ++c)
      text += static_cast<char16_t>(*c);
    text += u")";
    return text;
  }
  return Text();
}

}  // namespace dbframe::my_errors
