// SQLSTATE codes: packing, the error kinds, and the names of the conditions a program
// meets most.
#include "dbpostgres/sqlstate.h"

#include <cstring>

#include "database/error.h"

namespace dbframe::pg_sqlstate {
namespace {

// Carries a five-character SQLSTATE in one 32-bit number and turns it back into text. pack and
// unpack are inverses over base-36 digits, and describe unpacks a code to look its name up in the
// constant table. kindOf works on the raw state instead. Zero stands for success as well as for a
// state that could not be read.
constexpr int32_t kLength = 5;

// Letters count from A = 10 to Z = 35. Lower case is refused, so no two spellings share a code.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

struct Condition {
  const char* state;
  const char16_t* name;
};

// The conditions a program is likely to act on; the server's manual lists the rest.
constexpr Condition kConditions[] = {
    {"08000", u"connection_exception"},
    {"08001", u"sqlclient_unable_to_establish_sqlconnection"},
    {"08003", u"connection_does_not_exist"},
    {"08006", u"connection_failure"},
    {"0A000", u"feature_not_supported"},
    {"21000", u"cardinality_violation"},
    {"22001", u"string_data_right_truncation"},
    {"22003", u"numeric_value_out_of_range"},
    {"22007", u"invalid_datetime_format"},
    {"22008", u"datetime_field_overflow"},
    {"22012", u"division_by_zero"},
    {"22021", u"character_not_in_repertoire"},
    {"22P02", u"invalid_text_representation"},
    {"23502", u"not_null_violation"},
    {"23503", u"foreign_key_violation"},
    {"23505", u"unique_violation"},
    {"23514", u"check_violation"},
    {"25001", u"active_sql_transaction"},
    {"25P01", u"no_active_sql_transaction"},
    {"25P02", u"in_failed_sql_transaction"},
    {"26000", u"invalid_sql_statement_name"},
    {"28000", u"invalid_authorization_specification"},
    {"28P01", u"invalid_password"},
    {"3D000", u"invalid_catalog_name"},
    {"40001", u"serialization_failure"},
    {"40P01", u"deadlock_detected"},
    {"42601", u"syntax_error"},
    {"42703", u"undefined_column"},
    {"42804", u"datatype_mismatch"},
    {"42P01", u"undefined_table"},
    {"42P07", u"duplicate_table"},
    {"42P18", u"indeterminate_datatype"},
    {"55000", u"object_not_in_prerequisite_state"},
    {"55P03", u"lock_not_available"},
    {"57014", u"query_canceled"},
    {"57P01", u"admin_shutdown"},
};

}  // namespace

int32_t pack(const char* state) {
  if (state == nullptr || std::strlen(state) != kLength) return 0;
  int32_t code = 0;
  for (int32_t i = 0; i < kLength; ++i) {
    const int d = digit(state[i]);
    if (d < 0) return 0;
    // "23505" grows as 2, 75, 2705, 97380, 3505685. The largest state, "ZZZZZ", gives 60466175,
    // which fits.
    code = code * 36 + d;
  }
  return code;
}

std::string unpack(int32_t code) {
  // 36^5: the first code no five characters reach.
  if (code <= 0 || code >= 60466176) return std::string();
  std::string state(kLength, '0');
  // Digits come out last first, and all five places are filled, so leading zeros survive: 373254
  // gives "08006".
  for (int32_t i = kLength - 1; i >= 0; --i) {
    const int32_t d = code % 36;
    state[static_cast<std::size_t>(i)] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    code /= 36;
  }
  return state;
}

int32_t kindOf(const char* state, bool connectionLost) {
  // The lost connection is tested first because it decides the kind whatever the state says, even
  // when there is none.
  if (connectionLost) return TDatabaseError::ERROR_CONNECTION;
  if (state == nullptr) return TDatabaseError::ERROR_STATEMENT;
  if (std::strncmp(state, "08", 2) == 0) return TDatabaseError::ERROR_CONNECTION;
  // Class 40 matches by prefix, so a deadlock (40P01) counts, but of class 25 only 25P02 does;
  // 25001 stays a statement error.
  if (std::strncmp(state, "40", 2) == 0 || std::strcmp(state, "25P02") == 0) {
    return TDatabaseError::ERROR_TRANSACTION;
  }
  return TDatabaseError::ERROR_STATEMENT;
}

Text describe(int32_t code) {
  // Code 0 is a failure the server did not report (a parameter count mismatch, a refused
  // option): it has no state, and "successful completion" would not be true of it.
  const std::string state = unpack(code);
  if (state.empty()) return Text();
  Text text = u"SQLSTATE " + Text(state.begin(), state.end());
  for (const Condition& c : kConditions) {
    if (state == c.state) {
      text += u" ";
      text += c.name;
      break;
    }
  }
  return text;
}

}  // namespace dbframe::pg_sqlstate
