// Statement::execMany: a statement run for each row of a batch, all of it or none of it,
// through the driver's batch where it has one and one execution at a time where not.
#include <string>

#include "database/connection.h"
#include "database/detail/all_or_none.h"
#include "database/exception.h"
#include "database/query.h"
#include "database/statement.h"

namespace dbframe::detail {
namespace {

Error positioned(const Error& e, int64_t position) {
  return Error("row " + std::to_string(position) + " of the batch: " + e.what(), e.kind(), e.code(),
               e.sqlState(), e.retryable());
}

}  // namespace

BatchRun::BatchRun(StatementCore& core) : c_(core) {}

BatchRun::~BatchRun() {
  end();
}

void BatchRun::end() noexcept {
  if (mode_ == 1) c_.rs->endBatch(batch_);
  mode_ = 0;
  if (scope_) scope_->rollback();
}

void BatchRun::next(std::size_t args) {
  if (mode_ == 0) {
    scope_ = std::make_unique<AllOrNone>(*c_.conn);
    if (scope_->begin() == 0) throw Error::recordedOn(*c_.conn);
    mode_ = c_.rs->beginBatch(batch_);
    if (mode_ == 0) {
      Error failed = Error::recordedOn(*c_.conn);
      scope_->rollback();
      throw failed;
    }
  }
  try {
    c_.beginRun(args);
    c_.endBindings();
  } catch (...) {
    refused();
  }
}

void BatchRun::refused() {
  const int64_t position = batch_.sent;
  try {
    throw;
  } catch (const Error& e) {
    end();
    throw positioned(e, position);
  } catch (...) {
    end();
    throw;
  }
}

bool BatchRun::run() {
  if (mode_ == 1) return c_.rs->batchRun(batch_) == 1;
  const int64_t position = batch_.sent++;
  try {
    // As exec() runs with what is bound; the failure stays recorded for finish() to tell.
    batch_.changed += c_.runExec(nullptr, 0, true);
  } catch (const Error&) {
    batch_.failedAt = position;
    return false;
  }
  return true;
}

int64_t BatchRun::finish() {
  if (mode_ == 0) return 0;
  const bool ended = mode_ != 1 || c_.rs->endBatch(batch_) == 1;
  mode_ = 0;
  if (!ended || batch_.failedAt >= 0) {
    const Error failed = batch_.failedAt >= 0
                             ? positioned(Error::recordedOn(*c_.conn), batch_.failedAt)
                             : Error::recordedOn(*c_.conn);
    scope_->rollback();
    throw failed;
  }
  if (scope_->commit() == 0) throw Error::recordedOn(*c_.conn);
  return batch_.changed;
}

}  // namespace dbframe::detail
