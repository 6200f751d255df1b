// The MariaDB bulk insert: rows gathered into bounded chunks, each sent as one array
// execution of a prepared INSERT, and a chunk the server refuses run again row by row to
// find the row it refused.
#include "dbmariadb/bulk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/textconv.h"
#include "dbmariadb/arrays.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/my_native.h"

namespace dbframe {
namespace {

constexpr const char16_t* kFailed = u"Error in bulk insert";
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;
std::string decimal(std::size_t n) {
  return std::to_string(n);
}

}  // namespace

std::unique_ptr<TBulkInsert> TMariaDBBulkInsert::begin(TDBMariaDB& db, std::string_view table,
                                                       const std::vector<std::string>& columns) {
  std::string target;
  if (!detail::mayBeginBulkInsert(db, table, columns, target)) return nullptr;
  MYSQL* m = my_native::conn(db.databaseHandle());
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (s == nullptr) {
    // There is no statement handle yet, so the null makes recordFailure() read the error from the
    // connection.
    db.recordFailure(nullptr, kFailed);
    return nullptr;
  }
  if (!my_arrays::bulkProtocol(m)) {
    // A MySQL server: one execution per row.
    mysql_stmt_close(s);
    // The qualified call skips TDBMariaDB's own override, which would come straight back to
    // begin() and recurse.
    return db.TDBConnection::beginBulkInsert(table, columns);
  }
  const std::size_t limit = my_arrays::packetLimit(m);
  if (limit == 0) {
    db.recordFailure(nullptr, kFailed);
    mysql_stmt_close(s);
    return nullptr;
  }
  std::string sql = "INSERT INTO " + target + " VALUES (";
  // One placeholder per column: three columns give "VALUES (?, ?, ?)".
  for (std::size_t i = 0; i < columns.size(); ++i)
    sql += i == 0 ? "?" : ", ?";
  sql += ")";
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
    // Recorded before the close, because the error is read from the statement handle itself.
    db.recordFailure(s, kFailed);
    mysql_stmt_close(s);
    return nullptr;
  }
  auto insert = std::make_unique<TMariaDBBulkInsert>(db, columns.size(), s, limit);
  db.bulkInsertStarted(insert.get());
  return insert;
}

// Takes over stmt, which closeStatement() later closes. The subtraction is guarded because the
// sizes are unsigned: a limit no larger than the overhead gives 0 instead of wrapping round.
// budget_ is computed from packetLimit_, so packetLimit_ must stay declared before it.
TMariaDBBulkInsert::TMariaDBBulkInsert(TDBMariaDB& db, std::size_t columns, void* stmt,
                                       std::size_t packetLimit)
    : TBulkInsert(db, columns),
      my_(db),
      scope_(db),
      stmt_(stmt),
      packetLimit_(packetLimit > my_arrays::overhead(columns)
                       ? packetLimit - my_arrays::overhead(columns)
                       : 0),
      budget_(std::min(my_arrays::kMaxBytes, packetLimit_)),
      chunk_(std::make_unique<my_arrays::Arrays>(columns)) {}

TMariaDBBulkInsert::~TMariaDBBulkInsert() {
  abandonUnlessOver();
  closeStatement();
  my_.bulkInsertEnded(this);
}

// Leaves stmt_ null, so a later writeRow() or send() is refused even if the connection has been
// opened again by then.
void TMariaDBBulkInsert::sessionEnded() noexcept {
  closeStatement();
}

void TMariaDBBulkInsert::closeStatement() noexcept {
  if (stmt_ == nullptr) return;
  if (my_.isOpen() == 1) {
    // With no owner given, the connection postpones this close for as long as a result set is
    // streaming.
    my_.closeStatement(stmt_, nullptr);
  } else {
    mysql_stmt_close(my_native::stmt(stmt_));
  }
  stmt_ = nullptr;
}

// An answer of 1 means the row was gathered, not that the server took it: a refusal may surface
// only at a later row or in writeEnd().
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
      // The column number counts from 0, so a bad third column is reported as 2.
      db_.setError(u"Failed to bind parameter (" + fromUtf8(decimal(c)) + u")",
                   u"a text value is not valid UTF-8", kStatement, 0);
      db_.error()->setSqlState(u"22021");
      noteRow(rows());
      return fail();
    }
    size += my_arrays::messageBytes(v);
  }
  // packetLimit_ covers the values alone. With a limit of 1000 and an overhead of 100, a row of
  // 901 bytes is refused, and the message adds the overhead back to name 1000.
  if (size > packetLimit_) {
    // The server would drop the session for a message this long.
    db_.setError(kFailed,
                 fromUtf8("the row's values take " + decimal(size) +
                          " bytes, more than one message to the server may hold "
                          "(max_allowed_packet, " +
                          decimal(packetLimit_ + my_arrays::overhead(columns())) + " bytes)"),
                 kStatement, 0);
    noteRow(rows());
    return fail();
  }
  my_arrays::Arrays& chunk = *chunk_;
  // An empty chunk takes a row even above budget_, so a long row within packetLimit_ still goes
  // out. Otherwise, with a budget of 100, a chunk of 80 and a row of 30, the chunk is sent first
  // and the row starts the next one.
  if (chunk.rows() > 0 && (chunk.rows() >= my_arrays::kMaxRows || chunk.size() + size > budget_ ||
                           chunk.size() + size > packetLimit_ || !chunk.sameTypes(values))) {
    if (send() == 0) return 0;
  }
  chunk.add(values, size);
  return 1;
}

int32_t TMariaDBBulkInsert::writeEnd() {
  if (chunk_->rows() > 0 && send() == 0) return 0;
  closeStatement();
  // The scope begins with the first chunk sent, so an insert without rows has nothing to commit
  // and succeeds.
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
  // Checked again here because writeEnd() comes without writeRow()'s check, and the session may
  // have ended since the rows were gathered.
  if (stmt_ == nullptr || my_.isOpen() == 0) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return fail();
  }
  if (my_.refuseWhileStreaming(nullptr, kFailed)) return fail();
  // Begun with the first chunk: a writer that writes nothing opens nothing.
  if (!scope_.active() && scope_.begin() == 0) return fail();
  my_arrays::Arrays& chunk = *chunk_;
  MYSQL_STMT* s = my_native::stmt(stmt_);
  if (chunk.execute(s, my_.canceller(), 0, chunk.rows())) {
    chunkFirst_ += static_cast<int64_t>(chunk.rows());
    chunk.clear();
    return 1;
  }
  // Code and state are copied now, since running the rows again on the same statement overwrites
  // them.
  const uint32_t code = mysql_stmt_errno(s);
  const std::string state = mysql_stmt_sqlstate(s);
  // The empty message makes the server's text the error itself, so the row range can be put in
  // front of it below.
  my_.recordFailure(s, Text());
  const auto last = chunkFirst_ + static_cast<int64_t>(chunk.rows()) - 1;
  if (last == chunkFirst_) {
    noteRow(chunkFirst_);
  } else if (const int64_t bad = chunk.firstFailing(my_, s, code, state.c_str()); bad >= 0) {
    // bad counts within the chunk: with chunkFirst_ at 200, a bad of 7 names row 207.
    noteRow(chunkFirst_ + bad);
  } else {
    // No row of its own to blame: the chunk is named.
    const std::string prefix = "Rows " + std::to_string(chunkFirst_) + " to " +
                               std::to_string(last) + " of the bulk insert: ";
    db_.error()->error.insert(0, fromUtf8(prefix));
  }
  // A failure that ended the transaction is the connection's to account for.
  my_.transactionHeld(true, true);
  // Comes after transactionHeld(), which must see the transaction as the failed statement left it,
  // before the scope's rollback changes it.
  return fail();
}

}  // namespace dbframe
