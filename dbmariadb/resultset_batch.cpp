// Batches of executions of one MariaDB statement (Statement::execMany): each execution's
// values gathered into arrays, an array sent as one execution through the server's bulk
// protocol, and the execution a refused array was refused for found by running it again.
#include <string>

#include "database/error.h"
#include "database/textconv.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/placeholders.h"
#include "dbmariadb/resultset_native.h"

namespace dbframe {
namespace {

constexpr const char16_t* kFailed = u"Error executing statement";
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;
// A bound parameter as the value an array carries.
template <class Parameter>
TNativeValue nativeOf(const Parameter& p) {
  TNativeValue v;
  switch (p.type) {
    case MYSQL_TYPE_LONG:
      v.kind = TNativeValue::Integer;
      v.integer = p.i32;
      break;
    case MYSQL_TYPE_LONGLONG:
      v.kind = TNativeValue::Integer;
      v.integer = p.i64;
      break;
    case MYSQL_TYPE_DOUBLE:
      v.kind = TNativeValue::Real;
      v.real = p.real;
      break;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_BLOB:
      v.kind = p.type == MYSQL_TYPE_STRING ? TNativeValue::Text : TNativeValue::Blob;
      v.data = static_cast<const char*>(p.buffer);
      v.size = p.length;
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

int32_t TMariaDBResultSet::beginBatch(TBatch&) {
  if (!my_ || !prepared_ || plain_ || stmtHandle == nullptr || my_->databaseHandle() == nullptr ||
      my_->isOpen() == 0 || markers_.empty()) {
    return -1;
  }
  if (verb_ < 0) verb_ = static_cast<int8_t>(my_placeholders::verbOf(sql_));
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  MYSQL* m = my_native::conn(my_->databaseHandle());
  if (verb_ != static_cast<int8_t>(my_placeholders::Verb::ChangesRows) ||
      mysql_stmt_field_count(s) != 0 || !my_arrays::bulkProtocol(m)) {
    return -1;
  }
  if (my_->refuseWhileStreaming(this, kFailed)) return 0;
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  dropResult();
  _isActive = 0;
  const std::size_t limit = my_arrays::packetLimit(m);
  if (limit == 0) {
    my_->recordFailure(nullptr, kFailed);
    return 0;
  }
  Native& n = *native_;
  const std::size_t count = markers_.size();
  n.batch = std::make_unique<my_arrays::Arrays>(count);
  n.batchRow.assign(count, TNativeValue());
  n.batchLimit = limit > my_arrays::overhead(count) ? limit - my_arrays::overhead(count) : 0;
  n.batchFirst = 0;
  return 1;
}

int32_t TMariaDBResultSet::batchRun(TBatch& batch) {
  const int64_t position = batch.sent++;
  if (batch.failedAt >= 0) return 0;
  Native& n = *native_;
  if (!n.batch || my_->isOpen() == 0) {
    conn->setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    batch.failedAt = position;
    return 0;
  }
  if (!boundInFull()) {
    forgetNativeBinds();
    conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
    batch.failedAt = position;
    return 0;
  }
  // The designed values are converted and checked as an execution would; the statement
  // is bound to the arrays again before any array runs.
  const int32_t bound = bindParameters();
  forgetNativeBinds();
  if (bound == 0) {
    batch.failedAt = position;
    return 0;
  }
  std::size_t size = 0;
  for (std::size_t k = 0; k < markers_.size(); ++k) {
    n.batchRow[k] = nativeOf(n.parameters[static_cast<std::size_t>(markers_[k])]);
    size += my_arrays::messageBytes(n.batchRow[k]);
  }
  if (size > n.batchLimit) {
    conn->setError(
        kFailed,
        fromUtf8("the execution's values take " + std::to_string(size) +
                 " bytes, more than one message to the server may hold "
                 "(max_allowed_packet, " +
                 std::to_string(n.batchLimit + my_arrays::overhead(markers_.size())) + " bytes)"),
        kStatement, 0);
    batch.failedAt = position;
    return 0;
  }
  my_arrays::Arrays& arrays = *n.batch;
  if (arrays.rows() > 0 &&
      (arrays.rows() >= my_arrays::kMaxRows || arrays.size() + size > my_arrays::kMaxBytes ||
       arrays.size() + size > n.batchLimit || !arrays.sameTypes(n.batchRow.data()))) {
    if (sendBatch(batch) == 0) return 0;
  }
  arrays.add(n.batchRow.data(), size);
  return 1;
}

int32_t TMariaDBResultSet::sendBatch(TBatch& batch) {
  Native& n = *native_;
  my_arrays::Arrays& arrays = *n.batch;
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  // The statement's own bindings are bound again at its next execution.
  n.sent.clear();
  if (my_->refuseWhileStreaming(this, kFailed)) {
    batch.failedAt = n.batchFirst;
    return 0;
  }
  if (arrays.execute(s, my_->canceller(), 0, arrays.rows())) {
    batch.changed += static_cast<int64_t>(mysql_stmt_affected_rows(s));
    n.batchFirst += static_cast<int64_t>(arrays.rows());
    arrays.clear();
    return 1;
  }
  const uint32_t code = mysql_stmt_errno(s);
  const std::string state = mysql_stmt_sqlstate(s);
  my_->recordFailure(s, Text());
  batch.failedAt = n.batchFirst;
  if (const int64_t bad = arrays.firstFailing(*my_, s, code, state.c_str()); bad >= 0) {
    batch.failedAt = n.batchFirst + bad;
  } else if (arrays.rows() > 1) {
    // No execution of its own to blame: the array is named.
    const std::string what =
        "the executions from row " + std::to_string(n.batchFirst) + " to " +
        std::to_string(n.batchFirst + static_cast<int64_t>(arrays.rows()) - 1) +
        " failed together: ";
    conn->error()->error.insert(0, fromUtf8(what));
  }
  arrays.clear();
  // A failure that ended the transaction is the connection's to account for.
  my_->transactionHeld(true, true);
  return 0;
}

int32_t TMariaDBResultSet::endBatch(TBatch& batch) {
  Native& n = *native_;
  if (!n.batch) return batch.failedAt < 0 ? 1 : 0;
  if (batch.failedAt < 0 && n.batch->rows() > 0 && my_->isOpen() == 1) sendBatch(batch);
  n.batch.reset();
  n.batchRow.clear();
  // Later executions are one row each again, bound to the statement's own buffers.
  if (stmtHandle != nullptr && my_->isOpen() == 1) {
    unsigned int none = 0;
    mysql_stmt_attr_set(my_native::stmt(stmtHandle), STMT_ATTR_ARRAY_SIZE, &none);
  }
  n.sent.clear();
  return batch.failedAt < 0 ? 1 : 0;
}

}  // namespace dbframe
