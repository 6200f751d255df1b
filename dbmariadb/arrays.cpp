// Rows gathered for the client library's array binding, run as one execution, and the row
// a refused execution was refused for.
#include "dbmariadb/arrays.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "database/error.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/errors.h"

namespace dbframe::my_arrays {
namespace {

bool variable(enum_field_types t) {
  return t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_BLOB;
}

}  // namespace

Arrays::Arrays(std::size_t count) : columns_(count), binds_(count) {}

void Arrays::add(const TNativeValue* row, std::size_t size) {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    const TNativeValue& v = row[c];
    const enum_field_types t = typeOf(v);
    const bool null = t == MYSQL_TYPE_NULL;
    if (!null && col.type == MYSQL_TYPE_NULL) {
      // The rows before, all NULL here, get places of this type.
      col.type = t;
      col.integers.resize(t == MYSQL_TYPE_LONGLONG ? rows_ : 0);
      col.reals.resize(t == MYSQL_TYPE_DOUBLE ? rows_ : 0);
      col.at.resize(variable(t) ? rows_ : 0);
      col.lengths.resize(variable(t) ? rows_ : 0);
    }
    col.indicators.push_back(null ? STMT_INDICATOR_NULL : STMT_INDICATOR_NONE);
    switch (col.type) {
      case MYSQL_TYPE_LONGLONG:
        col.integers.push_back(null ? 0 : v.integer);
        break;
      case MYSQL_TYPE_DOUBLE:
        col.reals.push_back(null ? 0 : v.real);
        break;
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_BLOB:
        col.at.push_back(bytes_.size());
        col.lengths.push_back(null ? 0 : static_cast<unsigned long>(v.size));
        if (!null && v.size > 0) bytes_.append(v.data, v.size);
        break;
      default:
        break;
    }
  }
  ++rows_;
  size_ += size;
}

void Arrays::clear() {
  for (Column& col : columns_) {
    col.type = MYSQL_TYPE_NULL;
    col.integers.clear();
    col.reals.clear();
    col.at.clear();
    col.pointers.clear();
    col.lengths.clear();
    col.indicators.clear();
  }
  bytes_.resize(1);
  rows_ = 0;
  size_ = 0;
}

void Arrays::bind(std::size_t first) {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    if (col.type == MYSQL_TYPE_NULL) {
      // Every value NULL: any type carries them.
      col.type = MYSQL_TYPE_LONGLONG;
      col.integers.assign(rows_, 0);
    }
    if (variable(col.type) && col.pointers.size() != rows_) {
      col.pointers.resize(rows_);
      for (std::size_t r = 0; r < rows_; ++r)
        col.pointers[r] = &bytes_[0] + col.at[r];
    }
    MYSQL_BIND& b = binds_[c];
    b = MYSQL_BIND();
    b.buffer_type = col.type;
    b.u.indicator = &col.indicators[first];
    if (col.type == MYSQL_TYPE_LONGLONG) {
      b.buffer = &col.integers[first];
    } else if (col.type == MYSQL_TYPE_DOUBLE) {
      b.buffer = &col.reals[first];
    } else {
      b.buffer = &col.pointers[first];
      b.length = &col.lengths[first];
    }
  }
}

bool Arrays::execute(MYSQL_STMT* s, TMariaDBCanceller& canceller, std::size_t first,
                     std::size_t count) {
  bind(first);
  auto size = static_cast<unsigned int>(count);
  if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
      mysql_stmt_bind_param(s, binds_.data()) != 0) {
    return false;
  }
  canceller.begin();
  const bool ran = mysql_stmt_execute(s) == 0;
  canceller.end();
  return ran;
}

int64_t Arrays::firstFailing(TDBMariaDB& my, MYSQL_STMT* s, uint32_t code, const char* state) {
  if (rows_ < 2 || !aboutTheData(code, state)) return -1;
  // An error carries no server status: a statement that does nothing brings it up to date.
  // Outside a transaction the rows would stay.
  MYSQL* m = my_native::conn(my.databaseHandle());
  if (mysql_real_query(m, "DO 0", 4) != 0 || my.inTransaction() == 0) return -1;
  // What the array's failure said, kept for when no row fails by itself.
  TDatabaseError& failed = *my.error();
  const Text message = failed.error;
  const int32_t kind = failed.errorType;
  const int32_t value = failed.errorValue;
  const Text sqlState = failed.sqlState();
  const int32_t retry = failed.retryable();
  for (std::size_t r = 0; r < rows_; ++r) {
    if (!execute(s, my.canceller(), r, 1)) {
      if (mysql_stmt_errno(s) == 0) break;
      my.recordFailure(s, Text());
      return static_cast<int64_t>(r);
    }
  }
  my.setError(message, Text(), kind, value);
  my.error()->setSqlState(sqlState, retry);
  return -1;
}

bool bulkProtocol(MYSQL* m) {
  unsigned long server = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server) != 0 ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  // A MySQL server is known by its CLIENT_MYSQL flag.
  return (server & CLIENT_MYSQL) == 0 &&
         (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

std::size_t packetLimit(MYSQL* m) {
  std::size_t limit = 0;
  if (mysql_real_query(m, "SELECT @@max_allowed_packet", 27) != 0) return 0;
  if (MYSQL_RES* r = mysql_store_result(m)) {
    MYSQL_ROW row = mysql_fetch_row(r);
    if (row != nullptr && row[0] != nullptr) limit = std::strtoull(row[0], nullptr, 10);
    mysql_free_result(r);
  }
  unsigned long client = 0;
  if (mysql_get_optionv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &client) == 0 && client > 0) {
    limit = std::min<std::size_t>(limit, client);
  }
  return limit;
}

bool aboutTheData(uint32_t code, const char* state) {
  if (my_errors::sessionLost(code, state) || my_errors::retryable(code, state) == 1) return false;
  if (code == 1317 || code == 1969 || code == 3024) return false;  // killed or timed out
  return std::strncmp(state, "08", 2) != 0 && std::strncmp(state, "40", 2) != 0 &&
         std::strncmp(state, "70", 2) != 0;
}

}  // namespace dbframe::my_arrays
