// The MariaDB bulk insert: rows gathered column by column into bounded chunks, each sent
// as one array execution of a prepared INSERT, and a chunk the server refuses run again
// row by row to find the row it refused.
#include "dbmariadb/bulk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/textconv.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/errors.h"
#include "dbmariadb/my_native.h"

namespace dbframe {
namespace {

constexpr const char16_t* kFailed = u"Error in bulk insert";
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;
// A chunk holds at most this many bytes of values (or one row, when a row is longer) and
// this many rows: past them the server's time per row no longer falls, and the memory a
// load holds stays bounded whatever its length.
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kChunkRows = 4096;
// What the bulk message carries besides the values: its header, the statement id, flags
// and two bytes of type per column.
constexpr std::size_t kMessageBytes = 64;

enum_field_types typeOf(const TNativeValue& v) {
  switch (v.kind) {
    case TNativeValue::Null:
      return MYSQL_TYPE_NULL;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      return MYSQL_TYPE_LONGLONG;
    case TNativeValue::Real:
      return MYSQL_TYPE_DOUBLE;
    case TNativeValue::Text:
      return MYSQL_TYPE_STRING;
    case TNativeValue::Blob:
      return MYSQL_TYPE_BLOB;
  }
  return MYSQL_TYPE_NULL;
}

bool variable(enum_field_types t) {
  return t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_BLOB;
}

// The bytes a value takes in the bulk message: its indicator, then a fixed-size number or
// a length-prefixed string.
std::size_t messageBytes(const TNativeValue& v) {
  switch (v.kind) {
    case TNativeValue::Null:
      return 1;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
    case TNativeValue::Real:
      return 9;
    case TNativeValue::Text:
    case TNativeValue::Blob:
      return 10 + v.size;
  }
  return 1;
}

// Failures that say nothing of a row's data: the session or the transaction is gone, or
// the statement was stopped. Running the rows again would not find the row, or would run
// them outside the transaction.
bool aboutTheData(uint32_t code, const char* state) {
  if (my_errors::sessionLost(code, state) || my_errors::retryable(code, state) == 1) return false;
  if (code == 1317 || code == 1969 || code == 3024) return false;  // killed or timed out
  return std::strncmp(state, "08", 2) != 0 && std::strncmp(state, "40", 2) != 0 &&
         std::strncmp(state, "70", 2) != 0;
}

// Whether the server takes arrays of rows for one execution: a MariaDB server does, a
// MySQL server (which the client knows by its CLIENT_MYSQL flag) does not.
bool bulkProtocol(MYSQL* m) {
  unsigned long server = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server) != 0 ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  return (server & CLIENT_MYSQL) == 0 &&
         (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

std::string decimal(std::size_t n) {
  return std::to_string(n);
}

}  // namespace

struct TMariaDBBulkInsert::Chunk {
  // One column's values, as the array binding reads them: an array of numbers or of
  // pointers with their lengths, and an indicator per row.
  struct Column {
    enum_field_types type = MYSQL_TYPE_NULL;  // of every value that is not NULL
    std::vector<int64_t> integers;
    std::vector<double> reals;
    std::vector<std::size_t> at;  // where each value's bytes begin in bytes
    std::vector<char*> pointers;  // made from at just before sending
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
  };

  explicit Chunk(std::size_t n) : columns(n), binds(n) {}

  // Whether row can join the rows gathered: every value not NULL has its column's type.
  bool sameTypes(const TNativeValue* row) const {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const enum_field_types t = typeOf(row[c]);
      if (t != MYSQL_TYPE_NULL && columns[c].type != MYSQL_TYPE_NULL && t != columns[c].type) {
        return false;
      }
    }
    return true;
  }

  void add(const TNativeValue* row, std::size_t size) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      Column& col = columns[c];
      const TNativeValue& v = row[c];
      const enum_field_types t = typeOf(v);
      if (t != MYSQL_TYPE_NULL && col.type == MYSQL_TYPE_NULL) {
        // The rows before, all NULL here, get places of this type.
        col.type = t;
        col.integers.resize(t == MYSQL_TYPE_LONGLONG ? rows : 0);
        col.reals.resize(t == MYSQL_TYPE_DOUBLE ? rows : 0);
        col.at.resize(variable(t) ? rows : 0);
        col.lengths.resize(variable(t) ? rows : 0);
      }
      col.indicators.push_back(t == MYSQL_TYPE_NULL ? STMT_INDICATOR_NULL : STMT_INDICATOR_NONE);
      const bool null = t == MYSQL_TYPE_NULL;
      switch (col.type) {
        case MYSQL_TYPE_LONGLONG:
          col.integers.push_back(null ? 0 : v.integer);
          break;
        case MYSQL_TYPE_DOUBLE:
          col.reals.push_back(null ? 0 : v.real);
          break;
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_BLOB:
          col.at.push_back(bytes.size());
          col.lengths.push_back(null ? 0 : static_cast<unsigned long>(v.size));
          if (!null && v.size > 0) bytes.append(v.data, v.size);
          break;
        default:
          break;
      }
    }
    ++rows;
    this->size += size;
  }

  // Lays out the bindings for rows [first, first + count): the arrays from first on.
  void bind(std::size_t first) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      Column& col = columns[c];
      if (col.type == MYSQL_TYPE_NULL) {
        // Every value NULL: any type carries them.
        col.type = MYSQL_TYPE_LONGLONG;
        col.integers.assign(rows, 0);
      }
      if (variable(col.type)) {
        col.pointers.resize(rows);
        for (std::size_t r = 0; r < rows; ++r)
          col.pointers[r] = &bytes[0] + col.at[r];
      }
      MYSQL_BIND& b = binds[c];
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

  void clear() {
    for (Column& col : columns) {
      col.type = MYSQL_TYPE_NULL;
      col.integers.clear();
      col.reals.clear();
      col.at.clear();
      col.pointers.clear();
      col.lengths.clear();
      col.indicators.clear();
    }
    // bytes[0] must exist for the pointers of empty values.
    bytes.assign(1, '\0');
    rows = 0;
    size = 0;
  }

  std::vector<Column> columns;
  std::vector<MYSQL_BIND> binds;
  std::string bytes = std::string(1, '\0');
  std::size_t rows = 0;
  std::size_t size = 0;  // the bytes the rows take in the message
};

std::unique_ptr<TBulkInsert> TMariaDBBulkInsert::begin(TDBMariaDB& db, std::string_view table,
                                                       const std::vector<std::string>& columns) {
  if (db.isOpen() == 0 || db.databaseHandle() == nullptr) {
    db.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return nullptr;
  }
  if (db.refuseWhileStreaming(nullptr, kFailed)) return nullptr;
  std::string target;
  if (detail::insertTarget(db, table, columns, target) == 0) return nullptr;
  MYSQL* m = my_native::conn(db.databaseHandle());
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (s == nullptr) {
    db.recordFailure(nullptr, kFailed);
    return nullptr;
  }
  if (!bulkProtocol(m)) {
    // A MySQL server: one execution per row.
    mysql_stmt_close(s);
    return db.TDBConnection::beginBulkInsert(table, columns);
  }
  // The server's limit for one message, and the client's own where it sets a lower one.
  std::size_t limit = 0;
  if (mysql_real_query(m, "SELECT @@max_allowed_packet", 27) == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) {
      MYSQL_ROW row = mysql_fetch_row(r);
      if (row != nullptr && row[0] != nullptr) limit = std::strtoull(row[0], nullptr, 10);
      mysql_free_result(r);
    }
  }
  if (limit == 0) {
    db.recordFailure(nullptr, kFailed);
    mysql_stmt_close(s);
    return nullptr;
  }
  unsigned long client = 0;
  if (mysql_get_optionv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &client) == 0 && client > 0) {
    limit = std::min<std::size_t>(limit, client);
  }
  std::string sql = "INSERT INTO " + target + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i)
    sql += i == 0 ? "?" : ", ?";
  sql += ")";
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
    db.recordFailure(s, kFailed);
    mysql_stmt_close(s);
    return nullptr;
  }
  auto insert = std::make_unique<TMariaDBBulkInsert>(db, columns.size(), s, limit);
  db.bulkInsertStarted(insert.get());
  return insert;
}

TMariaDBBulkInsert::TMariaDBBulkInsert(TDBMariaDB& db, std::size_t columns, void* stmt,
                                       std::size_t packetLimit)
    : TBulkInsert(db, columns),
      my_(db),
      scope_(db),
      stmt_(stmt),
      packetLimit_(packetLimit > kMessageBytes + 2 * columns
                       ? packetLimit - kMessageBytes - 2 * columns
                       : 0),
      budget_(std::min(kChunkBytes, packetLimit_)),
      chunk_(std::make_unique<Chunk>(columns)) {}

TMariaDBBulkInsert::~TMariaDBBulkInsert() {
  abandonUnlessOver();
  closeStatement();
  my_.bulkInsertEnded(this);
}

void TMariaDBBulkInsert::sessionEnded() noexcept {
  closeStatement();
}

void TMariaDBBulkInsert::closeStatement() noexcept {
  if (stmt_ == nullptr) return;
  if (my_.isOpen() == 1) {
    my_.closeStatement(stmt_, nullptr);
  } else {
    mysql_stmt_close(my_native::stmt(stmt_));
  }
  stmt_ = nullptr;
}

int32_t TMariaDBBulkInsert::writeRow(const TNativeValue* values) {
  if (stmt_ == nullptr || my_.isOpen() == 0) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return fail();
  }
  std::size_t size = 0;
  for (std::size_t c = 0; c < columns(); ++c) {
    const TNativeValue& v = values[c];
    if (v.kind == TNativeValue::Text && v.size > 0 &&
        !detail::validUtf8(reinterpret_cast<const unsigned char*>(v.data), v.size)) {
      db_.setError(u"Failed to bind parameter (" + fromUtf8(decimal(c)) + u")",
                   u"a text value is not valid UTF-8", kStatement, 0);
      db_.error()->setSqlState(u"22021");
      noteRow(rows());
      return fail();
    }
    size += messageBytes(v);
  }
  if (size > packetLimit_) {
    // The server would drop the session for a message this long.
    db_.setError(kFailed,
                 fromUtf8("the row's values take " + decimal(size) +
                          " bytes, more than one message to the server may hold "
                          "(max_allowed_packet, " +
                          decimal(packetLimit_ + kMessageBytes + 2 * columns()) + " bytes)"),
                 kStatement, 0);
    noteRow(rows());
    return fail();
  }
  Chunk& chunk = *chunk_;
  if (chunk.rows > 0 && (chunk.rows >= kChunkRows || chunk.size + size > budget_ ||
                         chunk.size + size > packetLimit_ || !chunk.sameTypes(values))) {
    if (send() == 0) return 0;
  }
  chunk.add(values, size);
  return 1;
}

int32_t TMariaDBBulkInsert::writeEnd() {
  if (chunk_->rows > 0 && send() == 0) return 0;
  closeStatement();
  if (!scope_.active()) return 1;
  return scope_.commit();
}

void TMariaDBBulkInsert::abandon() noexcept {
  closeStatement();
  scope_.rollback();
}

int32_t TMariaDBBulkInsert::fail() {
  chunk_->clear();
  closeStatement();
  scope_.rollback();
  return 0;
}

int32_t TMariaDBBulkInsert::send() {
  if (stmt_ == nullptr || my_.isOpen() == 0) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return fail();
  }
  if (my_.refuseWhileStreaming(nullptr, kFailed)) return fail();
  // Begun with the first chunk: a writer that writes nothing opens nothing.
  if (!scope_.active() && scope_.begin() == 0) return fail();
  Chunk& chunk = *chunk_;
  MYSQL_STMT* s = my_native::stmt(stmt_);
  chunk.bind(0);
  auto rows = static_cast<unsigned int>(chunk.rows);
  TMariaDBCanceller& canceller = my_.canceller();
  canceller.begin();
  const bool ran = mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &rows) == 0 &&
                   mysql_stmt_bind_param(s, chunk.binds.data()) == 0 && mysql_stmt_execute(s) == 0;
  canceller.end();
  if (ran) {
    chunkFirst_ += static_cast<int64_t>(chunk.rows);
    chunk.clear();
    return 1;
  }
  const uint32_t code = mysql_stmt_errno(s);
  const std::string state = mysql_stmt_sqlstate(s);
  my_.recordFailure(s, Text());
  if (chunk.rows == 1) {
    noteRow(chunkFirst_);
  } else if (!aboutTheData(code, state.c_str()) || !findBadRow()) {
    // No row of its own to blame: the chunk is named.
    const std::string prefix = "Rows " + std::to_string(chunkFirst_) + " to " +
                               std::to_string(chunkFirst_ + static_cast<int64_t>(chunk.rows) - 1) +
                               " of the bulk insert: ";
    Text& message = db_.error()->error;
    message.insert(0, fromUtf8(prefix));
  }
  // A failure that ended the transaction is the connection's to account for.
  my_.transactionHeld(true, true);
  return fail();
}

bool TMariaDBBulkInsert::findBadRow() {
  // The chunk's statement failed as a whole and left the transaction as it was before it:
  // its rows run again one at a time there, as long as the transaction is open.
  MYSQL* m = my_native::conn(my_.databaseHandle());
  if (mysql_real_query(m, "DO 0", 4) != 0 || my_.inTransaction() == 0) return false;
  // What the chunk's failure said, kept for when no row fails by itself.
  const Text message = db_.error()->error;
  const int32_t kind = db_.error()->errorType;
  const int32_t value = db_.error()->errorValue;
  const Text state = db_.error()->sqlState();
  const int32_t retry = db_.error()->retryable();
  Chunk& chunk = *chunk_;
  MYSQL_STMT* s = my_native::stmt(stmt_);
  unsigned int one = 1;
  TMariaDBCanceller& canceller = my_.canceller();
  for (std::size_t r = 0; r < chunk.rows; ++r) {
    chunk.bind(r);
    if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &one) != 0 ||
        mysql_stmt_bind_param(s, chunk.binds.data()) != 0) {
      break;
    }
    canceller.begin();
    const bool ran = mysql_stmt_execute(s) == 0;
    canceller.end();
    if (!ran) {
      my_.recordFailure(s, Text());
      noteRow(chunkFirst_ + static_cast<int64_t>(r));
      return true;
    }
  }
  db_.setError(message, Text(), kind, value);
  db_.error()->setSqlState(state, retry);
  return false;
}

}  // namespace dbframe
