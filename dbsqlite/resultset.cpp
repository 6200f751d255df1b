// The SQLite result set's life: made or taken from its connection's idle one, listed with
// its connection, rewound, let go of its statement, retired for the next statement; and
// what it tells of the connection (the last row id, the changes, parameter names).
#include "dbsqlite/resultset.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

#include "database/connection.h"
#include "database/detail/recycling_allocator.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/sqlite_native.h"

namespace dbframe {
namespace {

using sqlite_native::stmt;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// A result set kept idle by its connection keeps the buffers of this many bound positions
// at most; a statement with more parameters seldom follows another.
constexpr std::size_t kIdleBindPositions = 64;

}  // namespace

int64_t dbColumnInt64(void* statement, int32_t column, int64_t* out) {
  *out = sqlite3_column_int64(stmt(statement), column);
  return *out;
}

int64_t dbLastInsertRowid(void* db, int64_t* out) {
  *out = sqlite3_last_insert_rowid(sqlite_native::db(db));
  return *out;
}

TSQLiteResultSet::~TSQLiteResultSet() {
  TSQLiteResultSet::free();
}

Ref<TSQLiteResultSet> TSQLiteResultSet::Create(const Ref<TDBConnection>& db, const Text& sql) {
  // executeQuery makes one for every statement: its memory is recycled.
  auto rs =
      std::allocate_shared<TSQLiteResultSet>(detail::RecyclingAllocator<TSQLiteResultSet>(), Key());
  rs->Init(db, sql);
  rs->rec = TQueryRecord::Create();
  if (rs->sqlite_) rs->sqlite_->addQuery(rs);
  return rs;
}

Ref<TSQLiteResultSet> TSQLiteResultSet::CreateRecycled(TDBSQLite& home,
                                                       const Ref<TDBConnection>& db) {
  std::unique_ptr<TSQLiteResultSet, TDBSQLite::IdleResultSetDelete> idle =
      std::move(home._idleResultSet);
  if (!idle) {
    // From the memory recycled for result sets, as Create's: a connection's first one
    // often takes the block its predecessor's gave back.
    detail::RecyclingAllocator<TSQLiteResultSet> memory;
    TSQLiteResultSet* fresh = memory.allocate(1);
    idle.reset(new (fresh) TSQLiteResultSet(Key()));
  }
  TSQLiteResultSet* rs = idle.get();
  // Should the control block not be made, the pointer goes to recycle, which deletes a
  // result set without a connection.
  Ref<TSQLiteResultSet> held(idle.release(), &TSQLiteResultSet::recycle,
                             detail::RecyclingAllocator<TSQLiteResultSet>());
  rs->Init(db, Text());
  if (!rs->rec) rs->rec = TQueryRecord::Create();
  if (rs->sqlite_) rs->sqlite_->addQuery(held);
  return held;
}

void TSQLiteResultSet::recycle(TSQLiteResultSet* rs) {
  TDBSQLite* home = rs->sqlite_;
  // Kept only by a connection that lives on without this result set's hold on it (so
  // that nothing the connection keeps keeps the connection) and keeps none yet.
  if (home == nullptr || home->_idleResultSet || rs->conn.get() != home ||
      rs->conn.use_count() < 2) {
    TDBSQLite::IdleResultSetDelete()(rs);
    return;
  }
  rs->retire();
  home->_idleResultSet.reset(rs);
}

void TDBSQLite::IdleResultSetDelete::operator()(TSQLiteResultSet* rs) const {
  rs->~TSQLiteResultSet();
  detail::RecyclingAllocator<TSQLiteResultSet>().deallocate(rs, 1);
}

void TSQLiteResultSet::retire() {
  // In the order of destruction: the statement first, then the values, cleared for
  // whoever still holds them, then the record, unless a caller still holds it.
  TSQLiteResultSet::free();
  Ref<TQueryRecord> record = rec.use_count() == 1 ? std::move(rec) : nullptr;
  TQueryResultSet::free();
  if (record) {
    // Each field lets its value go, as at the record's end; then it is as Create makes it.
    record->clear();
    record->fieldsMap.reset();
    record->_isEmptySet = 0;
    rec = std::move(record);
  }
  // A rare, huge statement's text is not kept for the statements after it.
  if (query.capacity() > kLongestCachedText) {
    Text().swap(query);
  } else {
    query.clear();
  }
  _isActive = 0;
  index = SQL_BeforeFirstRow;
  bindCount = 0;
  initialFetch = 1;
  fakeFirstRowFetch = 0;
  exhausted_ = false;
  stepFailed_ = false;
  layoutReprepares_ = 0;
  stmtReprepares_ = 0;
  stepReprepares_ = -1;
  changesSchema_ = false;
  stmtKey_.clear();
  stmtHash_ = 0;
  stmtGeneration_ = 0;
  if (bindBuffers_.capacity() > kIdleBindPositions) {
    std::vector<std::string>().swap(bindBuffers_);
  } else {
    bindBuffers_.clear();
  }
  sqlite_ = nullptr;
  exactSqlite_ = false;
  conn.reset();
}

int32_t TSQLiteResultSet::Init(const Ref<TDBConnection>& db, const Text& sql) {
  // The old connection's list does not own this result set: leave it before moving on.
  if (sqlite_ != nullptr && sqlite_ != db.get()) free();
  TQueryResultSet::Init(db, sql);
  // The exact type is the usual case and much cheaper to confirm than a dynamic_cast.
  TDBConnection* c = db.get();
  exactSqlite_ = c != nullptr && typeid(*c) == typeid(TDBSQLite);
  sqlite_ = exactSqlite_ ? static_cast<TDBSQLite*>(c) : dynamic_cast<TDBSQLite*>(c);
  return 0;
}

void* TSQLiteResultSet::dbHandle() const {
  return sqlite_ ? sqlite_->databaseHandle() : nullptr;
}

Text TSQLiteResultSet::sqliteMessage() const {
  return convertUTF8toISO8859(sqlite3_errmsg(sqlite_native::db(dbHandle())));
}

int32_t TSQLiteResultSet::executeQuery(const Text& statement) {
  if (prepare(statement) == 0) return 0;
  return execute();
}

void TSQLiteResultSet::settlingFailed(int rc) {
  if (conn) conn->setError(sqliteMessage(), Text(), kStatement, rc);
}

int TSQLiteResultSet::releaseStatement() {
  sqlite3_stmt* s = stmt(stmtHandle);
  stmtHandle = nullptr;
  if (stmtKey_.empty() || !sqlite_ || sqlite_->isOpen() == 0) return sqlite3_finalize(s);
  // Rewound with its bindings cleared, it holds nothing of this result set (no value,
  // none of its buffers) and reports what finalising it would have reported.
  const int rc = sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  sqlite_->keepStatement(s, std::move(stmtKey_), stmtHash_, stmtGeneration_, changesSchema_);
  stmtKey_.clear();
  return rc;
}

int32_t TSQLiteResultSet::free() {
  if (sqlite_) sqlite_->removeQuery(this);
  if (stmtHandle != nullptr) {
    const bool write = isUnsettledWrite();
    recordSettling(write, releaseStatement());
  }
  dropKeptRows();
  forgetStatement();
  return 0;
}

void TSQLiteResultSet::forgetStatement() {
  prepared_ = false;
  needsReset_ = false;
  writesRows_ = false;
  walkCut_ = false;
  valuesPending_ = false;
  quickColumns_ = 0;
  forgetNativeBinds();
  nativeSlots_ = 0;
  // Without its statement the result set has no rows to hand out, and its connection
  // may be gone: nothing may reach SQLite through it until it is prepared again.
  _isActive = 0;
}

int32_t TSQLiteResultSet::setRowIndex(int32_t i) {
  quickColumns_ = 0;
  return TQueryResultSet::setRowIndex(i);
}

int32_t TSQLiteResultSet::resetValues(int32_t size) {
  quickColumns_ = 0;
  return TQueryResultSet::resetValues(size);
}

void TSQLiteResultSet::transactionEnds() {
  // Run to its end and rewound by execute, such a write holds nothing open; its rows
  // are its own copies.
  if (writesRows_ && !needsReset_) return;
  const bool midWalk = _isActive == 1 && !exhausted_ && stmtHandle != nullptr;
  reset();
  walkCut_ = midWalk;
}

void TSQLiteResultSet::reportCutWalk() {
  // Told as a failed step is: a loop over the rows would otherwise end as if they were
  // all read.
  if (conn) {
    conn->setError(u"The transaction's end reset the statement",
                   u"its rows ended there; execute it again to read them", kStatement, 0);
  }
}

int32_t TSQLiteResultSet::cleanup() {
  index = SQL_BeforeFirstRow;
  initialFetch = 1;
  clear();
  free();
  return 0;
}

int32_t TSQLiteResultSet::parameterIndex(const Text& name) {
  // SQLite reads the name only up to a NUL, which no parameter name holds: ":a" followed
  // by a NUL and more would otherwise be found as ":a".
  if (stmtHandle == nullptr || name.empty() || name.find(u'\0') != Text::npos) return -1;
  const std::string utf8 = toUtf8(name);
  return sqlite3_bind_parameter_index(stmt(stmtHandle), utf8.c_str()) - 1;
}

int64_t TSQLiteResultSet::lastInsertedId() {
  void* h = isActive() == 0 ? nullptr : dbHandle();
  if (h == nullptr) return 0;
  int64_t id = 0;
  return dbLastInsertRowid(h, &id);
}

int32_t TSQLiteResultSet::rowsAffected() {
  void* h = isActive() == 0 ? nullptr : dbHandle();
  if (h == nullptr) return -1;
  return sqlite3_changes(sqlite_native::db(h));
}
void TSQLiteResultSet::letGoOfKeptRows() {
  if (keptRows_.capacity() > kKeptRowSlots) {
    std::vector<Ref<TDBType>>().swap(keptRows_);
    std::vector<int8_t>().swap(keptNulls_);
    return;
  }
  keptRows_.clear();
}

}  // namespace dbframe
