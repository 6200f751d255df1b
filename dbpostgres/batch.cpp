// Batches of executions of one PostgreSQL statement in libpq's pipeline mode: sent in
// chunks, answers read while the next chunk goes out, the first failure kept.
#include "database/error.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/resultset.h"

namespace dbframe {
namespace {

// Executions per chunk: each chunk's answers are a few dozen bytes an execution, and two
// chunks at most are under way, so this bounds what either side holds.
constexpr int32_t kChunk = 256;

}  // namespace

int32_t TPostgreSQLResultSet::beginBatch(TBatch&) {
  if (!pg_ || pg_->refuseWhileStreaming(this, u"Error executing statement")) return 0;
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  if (dropResult()) {
    _isActive = 0;
    return 0;
  }
  _isActive = 0;
  if (!prepared_ || pg_->databaseHandle() == nullptr) {
    if (conn)
      conn->setError(u"No statement is prepared", Text(), TDatabaseError::ERROR_STATEMENT, 0);
    return 0;
  }
  // Where the pins must travel with each statement, the batch runs them one by one, each
  // pinned as every statement there is.
  if (pg_->pinsTravel()) return -1;
  PGconn* c = pg_native::conn(pg_->databaseHandle());
  pg_->canceller().begin();
  if (PQenterPipelineMode(c) != 1) {
    pg_->canceller().end();
    pg_->recordFailure(nullptr, u"Error executing statement");
    return 0;
  }
  batching_ = true;
  batchBroken_ = false;
  unsynced_ = 0;
  chunks_.clear();
  return 1;
}

int32_t TPostgreSQLResultSet::batchRun(TBatch& batch) {
  const int64_t position = batch.sent++;
  if (batch.failedAt >= 0) return 0;
  if (!batching_ || batchBroken_) {
    batch.failedAt = position;
    return 0;
  }
  if (bindParameters() == 0) {
    batch.failedAt = position;
    return 0;
  }
  PGconn* c = pg_native::conn(pg_->databaseHandle());
  if (send(c, true) != 1) {
    pg_->recordFailure(nullptr, u"Error executing statement");
    batch.failedAt = position;
    batchBroken_ = true;
    return 0;
  }
  if (++unsynced_ == kChunk) {
    if (PQpipelineSync(c) != 1) {
      pg_->recordFailure(nullptr, u"Error executing statement");
      batch.failedAt = position;
      batchBroken_ = true;
      return 0;
    }
    chunks_.push_back(unsynced_);
    unsynced_ = 0;
    // The chunk before this one has had a whole chunk's time to be answered.
    if (chunks_.size() >= 2) readChunk(batch);
  }
  return batch.failedAt < 0 ? 1 : 0;
}

void TPostgreSQLResultSet::readChunk(TBatch& batch) {
  PGconn* c = pg_native::conn(pg_->databaseHandle());
  TPostgreSQLCanceller& canceller = pg_->canceller();
  const int32_t n = chunks_.front();
  chunks_.erase(chunks_.begin());
  if (batchBroken_) return;
  // Answered so far: every execution sent, less the chunks (this one included) and the
  // executions not yet synced.
  int64_t at = batch.sent - unsynced_ - n;
  for (const int32_t later : chunks_)
    at -= later;
  for (int32_t k = 0; k < n; ++k, ++at) {
    PGresult* r = canceller.next(c);
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      batch.changed += changedBy(r);
    } else if (status != PGRES_PIPELINE_ABORTED) {
      // The first failure is the news; the executions after it in the chunk are skipped by
      // the server, and those of a chunk after it fail in the aborted transaction.
      if (batch.failedAt < 0) {
        pg_->recordFailure(r, Text());
        batch.failedAt = at;
      }
      if (r == nullptr || PQstatus(c) == CONNECTION_BAD || pg_->isOpen() == 0) {
        PQclear(r);
        batchBroken_ = true;
        return;
      }
    }
    PQclear(r);
    // Each execution's answers end with a null.
    PQclear(canceller.next(c));
  }
  PGresult* sync = canceller.next(c);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
    if (batch.failedAt < 0) {
      pg_->recordFailure(sync, Text());
      batch.failedAt = at;
    }
    batchBroken_ = true;
  }
  PQclear(sync);
}

int32_t TPostgreSQLResultSet::endBatch(TBatch& batch) {
  if (!batching_) return batch.failedAt < 0 ? 1 : 0;
  PGconn* c = pg_native::conn(pg_->databaseHandle());
  if (!batchBroken_ && unsynced_ > 0) {
    if (PQpipelineSync(c) == 1) {
      chunks_.push_back(unsynced_);
      unsynced_ = 0;
    } else {
      if (batch.failedAt < 0) {
        pg_->recordFailure(nullptr, u"Error executing statement");
        batch.failedAt = batch.sent - unsynced_;
      }
      batchBroken_ = true;
    }
  }
  while (!chunks_.empty())
    readChunk(batch);
  if (!batchBroken_ && PQexitPipelineMode(c) != 1) {
    if (batch.failedAt < 0) {
      pg_->recordFailure(nullptr, u"Error executing statement");
      batch.failedAt = batch.sent;
    }
  }
  pg_->canceller().end();
  batching_ = false;
  unsynced_ = 0;
  return batch.failedAt < 0 ? 1 : 0;
}

}  // namespace dbframe
