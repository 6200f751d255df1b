// Not part of the public API: ending a COPY that a statement has no data for, or no place
// for the rows of, so that the session never waits for copy data.
#pragma once

#include "dbpostgres/pg_native.h"

namespace dbframe::pg_copy {

// Ends the COPY that r (a PGRES_COPY_* result, cleared here) began: a COPY FROM STDIN is
// ended with a failure, the rows of a COPY TO STDOUT are read and dropped. Answers the
// final result that follows (the server's error, or the command's completion).
PGresult* abandon(PGconn* c, PGresult* r);

// Whether status is one of the COPY states.
inline bool isCopy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

}  // namespace dbframe::pg_copy
