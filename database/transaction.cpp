// The transaction guard: begin on construction, roll back unless committed, savepoints for
// guards inside guards.
#include "database/transaction.h"

#include <optional>
#include <string>
#include <utility>

#include "database/connection.h"
#include "database/error.h"
#include "database/query.h"

namespace dbframe {

namespace {

Text savepointName(std::size_t level) {
  const std::string digits = std::to_string(level);
  return u"dbframe_guard_" + Text(digits.begin(), digits.end());
}

// Runs sql; a failure is chained behind message as the connection's transaction methods
// chain theirs. A lost session stays a lost session through the chaining, as they tell it.
int32_t runChained(TDBConnection& db, const Text& sql, const Text& message) {
  Ref<TDatabaseQuery> q = db.executeQuery(sql);
  if (db.hasError() == 1) {
    const Ref<TDatabaseError>& e = db.error();
    const int32_t kind = e->errorType == TDatabaseError::ERROR_CONNECTION || db.isOpen() == 0
                             ? TDatabaseError::ERROR_CONNECTION
                             : TDatabaseError::ERROR_TRANSACTION;
    const Text detail = e->error;
    db.setError(message, detail, kind, 0);
    return 0;
  }
  q->free();
  return 1;
}

constexpr const char16_t* kBeginFailed = u"Error starting transaction";
constexpr const char16_t* kCommitFailed = u"Error committing transaction";
constexpr const char16_t* kRollbackFailed = u"Error rolling back transaction";
constexpr const char16_t* kNotOpen = u"The connection is not open";
constexpr const char16_t* kHadEnded =
    u"had already ended (the database rolled it back, or SQL run outside the guard ended it)";

}  // namespace

TDBTransaction::TDBTransaction(const Ref<TDBConnection>& db) : TDBTransaction(db, Deferred) {}

TDBTransaction::TDBTransaction(const Ref<TDBConnection>& db, Mode mode) : db_(db) {
  if (!db_) return;
  if (db_->isOpen() == 0) {
    // What every statement of the guard would meet, told by the guard itself.
    db_->setError(kNotOpen, Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return;
  }
  const std::size_t level = db_->_guards.size() + 1;
  // A savepoint where the engine has no transaction begins one of its own, which this
  // guard's commit would then commit, outside the transaction it was meant to join.
  if (level > 1 && db_->inTransaction() == 0) {
    refuse(kBeginFailed, Text(u"the enclosing transaction ") + kHadEnded);
    return;
  }
  // Room for this guard's mark first: once the transaction has begun, noting it must not
  // fail.
  db_->_guards.reserve(level);
  int32_t begun = 0;
  try {
    begun = level == 1 ? (mode == Immediate ? db_->startImmediateTransaction()
                                            : db_->startTransaction())
                       : runChained(*db_, u"SAVEPOINT " + savepointName(level), kBeginFailed);
  } catch (...) {
    // Out of memory, possibly after the transaction or savepoint began: no guard exists
    // to end it, so it ends here.
    undoBegin(level);
    throw;
  }
  if (begun == 0) return;
  token_ = ++db_->_lastGuardToken;
  level_ = level;
  db_->_guards.push_back(token_);
}

TDBTransaction::~TDBTransaction() {
  const Standing now = standing();
  if (now == Standing::Over) return;
  // The engine or the session's end has rolled the work back already: nothing to run,
  // nothing to record.
  if (now != Standing::Active) {
    end();
    return;
  }
  // A destructor must not throw, and must not hide what the caller may still want to
  // read: the error recorded before (a failed commit, a failed statement) is put back
  // whole, retryable() and sqlState() included, when the roll-back itself goes through.
  try {
    std::optional<TDatabaseError> kept;
    if (db_->hasError() == 1) kept = *db_->error();
    if (rollback() == 1 && kept) *db_->error() = std::move(*kept);
  } catch (...) {
    // Out of memory while rolling back. Once more, in case memory came back; if not, the
    // transaction stays open until the connection closes. Either way this guard and those
    // inside it are over: a later guard must not nest into what is left of them, where
    // its commit would only release a savepoint and keep nothing.
    try {
      if (isActive() == 1) rollback();
    } catch (...) {
    }
    end();
  }
}

TDBTransaction::TDBTransaction(TDBTransaction&& other) noexcept
    : db_(std::move(other.db_)), token_(other.token_), level_(other.level_) {
  other.token_ = 0;
  other.level_ = 0;
}

TDBTransaction& TDBTransaction::operator=(TDBTransaction&& other) noexcept {
  if (this != &other) {
    TDBTransaction old(std::move(*this));  // rolled back as it goes
    db_ = std::move(other.db_);
    token_ = other.token_;
    level_ = other.level_;
    other.token_ = 0;
    other.level_ = 0;
  }
  return *this;
}

bool TDBTransaction::listed() const noexcept {
  return db_ && level_ != 0 && level_ <= db_->_guards.size() && db_->_guards[level_ - 1] == token_;
}

TDBTransaction::Standing TDBTransaction::standing() const {
  if (!listed()) return Standing::Over;
  if (db_->isOpen() == 0) return Standing::SessionGone;
  if (db_->inTransaction() == 0) return Standing::Ended;
  return Standing::Active;
}

int32_t TDBTransaction::isActive() const {
  return standing() == Standing::Active ? 1 : 0;
}

int32_t TDBTransaction::depth() const {
  return isActive() == 1 ? static_cast<int32_t>(level_) : 0;
}

int32_t TDBTransaction::commit() {
  const Standing now = standing();
  if (now != Standing::Active) return refuse(now, kCommitFailed);
  // Releasing this guard's savepoint would carry the inner guards' work along with it,
  // behind their backs.
  if (db_->_guards.size() > level_) {
    return refuse(kCommitFailed, u"an inner transaction is still active");
  }
  const int32_t done =
      level_ == 1 ? db_->commit()
                  : runChained(*db_, u"RELEASE SAVEPOINT " + savepointName(level_), kCommitFailed);
  // A failure that ended the transaction (PostgreSQL answers a failed transaction's COMMIT
  // by rolling back) or the session leaves nothing to try again.
  if (done == 1 || standing() != Standing::Active) end();
  return done;
}

int32_t TDBTransaction::rollback() {
  const Standing now = standing();
  if (now != Standing::Active) return refuse(now, kRollbackFailed);
  int32_t done = 0;
  if (level_ == 1) {
    done = db_->rollback();
  } else {
    // ROLLBACK TO keeps the savepoint open; the RELEASE after it ends it.
    const Text name = savepointName(level_);
    done = runChained(*db_, u"ROLLBACK TO SAVEPOINT " + name, kRollbackFailed) == 1 &&
                   runChained(*db_, u"RELEASE SAVEPOINT " + name, kRollbackFailed) == 1
               ? 1
               : 0;
  }
  // Whatever the answer, what this guard began is over (or beyond saving): it and every
  // guard inside it are done.
  end();
  return done;
}

void TDBTransaction::end() noexcept {
  if (listed()) db_->_guards.resize(level_ - 1);
}

void TDBTransaction::undoBegin(std::size_t level) noexcept {
  try {
    if (level == 1) {
      db_->rollback();
    } else {
      const Text name = savepointName(level);
      if (runChained(*db_, u"ROLLBACK TO SAVEPOINT " + name, kRollbackFailed) == 1) {
        runChained(*db_, u"RELEASE SAVEPOINT " + name, kRollbackFailed);
      }
    }
  } catch (...) {
    // Still no memory: closing the connection ends the transaction.
  }
}

int32_t TDBTransaction::refuse(Standing why, const char16_t* message) {
  switch (why) {
    case Standing::SessionGone:
      end();
      if (db_) db_->setError(kNotOpen, Text(), TDatabaseError::ERROR_CONNECTION, 0);
      return 0;
    case Standing::Ended:
      end();
      return refuse(message, Text(u"the transaction ") + kHadEnded);
    case Standing::Over:
    case Standing::Active:
      break;
  }
  return refuse(message, u"the transaction is not active");
}

int32_t TDBTransaction::refuse(const char16_t* message, const Text& detail) {
  if (db_) db_->setError(message, detail, TDatabaseError::ERROR_TRANSACTION, 0);
  return 0;
}

}  // namespace dbframe
