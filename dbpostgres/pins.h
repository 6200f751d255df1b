// Not part of the public API: the settings every session is pinned to, so that values read
// the same whatever the server's defaults, and how they reach a server session that a
// transaction pooler hands out.
#pragma once

#include <string>

#include "dbpostgres/pg_native.h"

namespace dbframe::pg_pins {

// The pins as startup options, for a session opened directly.
extern const char* const kStartupOptions;

// The SETs that restore the pins the server reports (DateStyle, TimeZone, ...) where
// session c shows another value; empty when all hold. A pooler carries these from server
// session to server session itself.
std::string toRestore(PGconn* c);

// The pins a pooler does not carry (extra_float_digits, IntervalStyle, bytea_output) as one
// statement, with a time limit on the transaction they run in (statement_timeout, as
// SET LOCAL would set it, so that it never outlasts the transaction on the pooler's
// session) when statementTimeout is above 0.
std::string travelling(int32_t statementTimeout);

// Behind a transaction pooler a statement sent outside a transaction may land on any
// server session, also one whose defaults were never overridden. sendPinned queues pins
// (what travelling answers) in front of the statement that send queues (one PQsend...
// call answering 1), in one pipeline, so
// that they run in the statement's own transaction on whichever session that is; the
// statement's results are awaited through next (PQgetResult, or a wait with a deadline).
// It answers the statement's first result (in single-row mode when singleRow), or null when
// nothing could be sent; pipelined tells whether finish() must follow once the statement's
// results are read to their end. A failure of the pins themselves is answered in the
// statement's place. A statement that the server refuses to run in a pipeline (25001:
// VACUUM, CREATE DATABASE, ...) is sent again on its own: such a statement reads no value.
template <class Send, class Next>
PGresult* sendPinned(PGconn* c, const std::string& pins, Send send, bool singleRow, bool& pipelined,
                     Next next);

// Ends the pipeline of sendPinned after its statement's last result.
void finish(PGconn* c);

// As PQexec collects them: the last result after r (the next ones awaited through next),
// or the first of a COPY (which the caller ends).
template <class Next>
PGresult* collect(PGconn* c, PGresult* r, Next next) {
  while (r != nullptr) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    PGresult* following = next(c);
    if (following == nullptr) break;
    PQclear(r);
    r = following;
  }
  return r;
}

namespace detail {
// Enters pipeline mode and queues the pins; false (and no pipeline) when libpq cannot.
bool queuePins(PGconn* c, const std::string& pins);
// Takes the pins' answer r (awaited through next: the server sends it only with the
// statement's, so that the wait is as long as the statement's): null when they held,
// else r, their failed result.
PGresult* pinsFailure(PGconn* c, PGresult* r);
// Whether r is the server's refusal to run a statement inside a pipeline.
bool refusedInPipeline(const PGresult* r);
// Reads and drops what the pipeline still holds (syncing it first when it was not) and
// leaves pipeline mode.
void abandon(PGconn* c, bool synced);
}  // namespace detail

template <class Send, class Next>
PGresult* sendPinned(PGconn* c, const std::string& pins, Send send, bool singleRow, bool& pipelined,
                     Next next) {
  pipelined = false;
  if (detail::queuePins(c, pins)) {
    if (send(c) != 1) {
      detail::abandon(c, false);
      return nullptr;
    }
    if (PQpipelineSync(c) != 1) {
      detail::abandon(c, true);
      return nullptr;
    }
    if (PGresult* failed = detail::pinsFailure(c, next(c))) {
      detail::abandon(c, true);
      return failed;
    }
    if (singleRow) PQsetSingleRowMode(c);
    PGresult* first = next(c);
    if (!detail::refusedInPipeline(first)) {
      pipelined = true;
      return first;
    }
    PQclear(first);
    detail::abandon(c, true);
  }
  if (send(c) != 1) return nullptr;
  if (singleRow) PQsetSingleRowMode(c);
  return next(c);
}

}  // namespace dbframe::pg_pins
