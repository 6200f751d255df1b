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

// Behind a transaction pooler a statement sent outside a transaction may land on any
// server session, also one whose defaults were never overridden. sendPinned queues the
// pins a pooler does not carry (extra_float_digits, IntervalStyle, bytea_output) in front
// of the statement that send queues (one PQsend... call answering 1), in one pipeline, so
// that they run in the statement's own transaction on whichever session that is. It
// answers the statement's first result (in single-row mode when singleRow), or null when
// nothing could be sent; pipelined tells whether finish() must follow once the statement's
// results are read to their end. A failure of the pins themselves is answered in the
// statement's place. A statement that the server refuses to run in a pipeline (25001:
// VACUUM, CREATE DATABASE, ...) is sent again on its own: such a statement reads no value.
template <class Send>
PGresult* sendPinned(PGconn* c, Send send, bool singleRow, bool& pipelined);

// Ends the pipeline of sendPinned after its statement's last result.
void finish(PGconn* c);

// As PQexec collects them: the last result after r, or the first of a COPY (which the
// caller ends).
PGresult* collect(PGconn* c, PGresult* r);

namespace detail {
// Enters pipeline mode and queues the pins; false (and no pipeline) when libpq cannot.
bool queuePins(PGconn* c);
// Reads the pins' answer: null when they held, else their failed result.
PGresult* pinsFailure(PGconn* c);
// Whether r is the server's refusal to run a statement inside a pipeline.
bool refusedInPipeline(const PGresult* r);
// Reads and drops what the pipeline still holds (syncing it first when it was not) and
// leaves pipeline mode.
void abandon(PGconn* c, bool synced);
}  // namespace detail

template <class Send>
PGresult* sendPinned(PGconn* c, Send send, bool singleRow, bool& pipelined) {
  pipelined = false;
  if (detail::queuePins(c)) {
    if (send(c) != 1) {
      detail::abandon(c, false);
      return nullptr;
    }
    if (PQpipelineSync(c) != 1) {
      detail::abandon(c, true);
      return nullptr;
    }
    if (PGresult* failed = detail::pinsFailure(c)) {
      detail::abandon(c, true);
      return failed;
    }
    if (singleRow) PQsetSingleRowMode(c);
    PGresult* first = PQgetResult(c);
    if (!detail::refusedInPipeline(first)) {
      pipelined = true;
      return first;
    }
    PQclear(first);
    detail::abandon(c, true);
  }
  if (send(c) != 1) return nullptr;
  if (singleRow) PQsetSingleRowMode(c);
  return PQgetResult(c);
}

}  // namespace dbframe::pg_pins
