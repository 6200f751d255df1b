// Walking the rows of one execution, and reading the current row's shape.
#include "database/rows.h"

#include <string>
#include <utility>

#include "database/connection.h"
#include "database/exception.h"
#include "database/query.h"
#include "database/record.h"
#include "database/statement.h"
#include "database/textconv.h"

namespace dbframe {

// Counts itself in rowsAlive, which a later rowsGone balances; run is remembered so that a newer
// run of the statement can be told from this one.
Rows::Rows(const std::shared_ptr<detail::StatementCore>& core, uint64_t run)
    : core_(core.get()), runs_(&core->runs), run_(run) {
  ++core_->rowsAlive;
  row_.core_ = core_;
  row_.rs_ = core_->rs;
}

Rows::Rows(Rows&& other) noexcept
    : core_(other.core_),
      runs_(other.runs_),
      run_(other.run_),
      row_(other.row_),
      started_(other.started_) {
  // The count in rowsAlive passes over with the pointer; a null core_ keeps the source's
  // destructor from calling rowsGone for it.
  other.core_ = nullptr;
  other.runs_ = nullptr;
  other.row_ = Row();
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    detail::StatementCore* old = core_;
    core_ = other.core_;
    runs_ = other.runs_;
    run_ = other.run_;
    row_ = other.row_;
    started_ = other.started_;
    other.core_ = nullptr;
    other.runs_ = nullptr;
    other.row_ = Row();
    // Given up last, once the new state is in place. If both sides shared one statement, two
    // counted Rows become one.
    if (old != nullptr) old->rowsGone();
  }
  return *this;
}

Rows::~Rows() {
  if (core_ != nullptr) core_->rowsGone();
}

Rows::iterator Rows::begin() {
  if (core_ == nullptr) return end();
  if (!started_) {
    // Set before the step, so a later begin() never steps again, even after a throw.
    started_ = true;
    if (!advance()) return end();
  } else if (core_->runs != run_ || core_->rs->isValid() == 0) {
    // A walk that is over, or whose statement has run again, gives an empty range here, whereas ++
    // throws for the latter.
    return end();
  }
  return iterator(this);
}

bool Rows::step(int32_t stepped) {
  detail::StatementCore& c = *core_;
  // Tested first: advance() passes kNativeDeclined for an outdated run too, and nextRow() would
  // then move the newer run's rows.
  if (c.runs != run_) {
    throw Error("these rows are gone: their statement has been bound or run again");
  }
  if (stepped == TQueryResultSet::kNativeFailed) throw Error::recordedOn(*c.conn);
  TDBConnection& db = *c.conn;
  // nextRow() answers 0 for both cases, so the count decides: 3 before and 4 after throws, 3 and 3
  // is the end.
  const uint64_t before = db.failuresRecorded();
  if (c.query->nextRow() == 1) return true;
  // The end of the rows, or a step that failed: only a failure records something.
  if (db.failuresRecorded() != before) throw Error::recordedOn(db);
  return false;
}

int32_t Rows::columns() const {
  const TQueryRecord* rec = core_ != nullptr ? core_->rs->rec.get() : nullptr;
  return rec != nullptr && rec->isEmpty() == 0 ? rec->count() : 0;
}

const Ref<TDatabaseQuery>& Rows::databaseQuery() const {
  // Static, so the reference returned for moved-from rows stays valid.
  static const Ref<TDatabaseQuery> kNone;
  return core_ != nullptr ? core_->query : kNone;
}

bool Row::isNull(int32_t column) const {
  return Cell(rs_, column).isNull();
}

int32_t Row::size() const {
  const TQueryRecord* rec = rs_->rec.get();
  return rec != nullptr && rec->isEmpty() == 0 ? rec->count() : 0;
}

std::string Row::name(int32_t column) const {
  if (column < 0 || column >= size()) {
    throw Error("no column " + std::to_string(column) + ": the row has " + std::to_string(size()));
  }
  return Cell(rs_, column).name();
}

int32_t Row::indexOf(std::string_view name) const {
  return core_->columnOf(name);
}

}  // namespace dbframe
