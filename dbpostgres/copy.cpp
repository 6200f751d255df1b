// Ending a COPY that a statement or a script started but cannot feed or drain.
#include "dbpostgres/copy.h"

namespace dbframe::pg_copy {

PGresult* abandon(PGconn* c, PGresult* r) {
  const ExecStatusType status = PQresultStatus(r);
  PQclear(r);
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
    PQputCopyEnd(c, "a statement has no data to copy in");
  } else if (status == PGRES_COPY_OUT) {
    char* row = nullptr;
    while (PQgetCopyData(c, &row, 0) > 0)
      PQfreemem(row);
  }
  PGresult* last = nullptr;
  while (PGresult* next = PQgetResult(c)) {
    PQclear(last);
    last = next;
  }
  return last;
}

}  // namespace dbframe::pg_copy
