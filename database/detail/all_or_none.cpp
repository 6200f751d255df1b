// All or nothing for a run of statements: a transaction, a guard's savepoint, or a
// savepoint inside a transaction begun by hand.
#include "database/detail/all_or_none.h"

#include <atomic>
#include <utility>

#include "database/connection.h"
#include "database/error.h"
#include "database/query.h"

namespace dbframe::detail {
namespace {

// Runs sql through the designed path: 1, or 0 with the failure recorded.
int32_t run(TDBConnection& db, const std::string& sql) {
  Ref<TDatabaseQuery> q = db.executeQuery(std::string_view(sql));
  const int32_t ok = db.hasError() == 1 ? 0 : 1;
  q->free();
  return ok;
}

}  // namespace

int32_t AllOrNone::begin() {
  if (db_.isOpen() == 0) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  // A transaction begun by hand is one no guard knows of: a guard would try to begin
  // another inside it. A savepoint of its own nests there.
  if (db_._guards.empty() && db_.inTransaction() == 1) {
    static std::atomic<uint64_t> serial{0};
    savepoint_ = "dbframe_batch_" + std::to_string(++serial);
    if (run(db_, "SAVEPOINT " + savepoint_) == 0) {
      savepoint_.clear();
      return 0;
    }
  } else {
    guard_.emplace(db_.shared_from_this());
    if (guard_->isActive() == 0) {
      guard_.reset();
      return 0;
    }
  }
  session_ = db_._sessionsEnded;
  active_ = true;
  return 1;
}

int32_t AllOrNone::commit() {
  if (!active_) return 0;
  int32_t done = 0;
  if (guard_) {
    done = guard_->commit();
  } else if (db_._sessionsEnded != session_) {
    db_.setError(u"Error committing transaction", u"the session it began in has ended",
                 TDatabaseError::ERROR_TRANSACTION, 0);
  } else {
    done = run(db_, "RELEASE SAVEPOINT " + savepoint_);
  }
  if (done == 0) {
    rollback();
    return 0;
  }
  active_ = false;
  guard_.reset();
  savepoint_.clear();
  return 1;
}

void AllOrNone::rollback() noexcept {
  if (!active_) return;
  active_ = false;
  try {
    // The failure that brought the roll-back about is the news, not the roll-back.
    std::optional<TDatabaseError> kept;
    if (db_.hasError() == 1) kept = *db_.error();
    if (guard_) {
      if (guard_->isActive() == 1) guard_->rollback();
    } else if (db_._sessionsEnded == session_ && db_.isOpen() == 1 && db_.inTransaction() == 1) {
      // Only in the session it began in: a transaction of the next one is not its own.
      run(db_, "ROLLBACK TO SAVEPOINT " + savepoint_);
      run(db_, "RELEASE SAVEPOINT " + savepoint_);
    }
    if (kept) {
      *db_.error() = std::move(*kept);
    } else {
      db_.resetError();
    }
  } catch (...) {
    // Out of memory: the transaction stays open until the connection closes, as a guard's
    // does when its roll-back cannot run.
  }
  guard_.reset();
  savepoint_.clear();
}

}  // namespace dbframe::detail
