// The session pins: as startup options, as SETs of the settings the server reports, and
// in front of a statement that a transaction pooler may give to any server session.
#include "dbpostgres/pins.h"

#include <cstring>
#include <string>

#include "dbpostgres/copy.h"

namespace dbframe::pg_pins {
namespace {

// The pins a pooler does not carry from server session to server session, as one
// statement: SET cannot share one with others, set_config can.
constexpr const char* kTravellingPins =
    "SELECT pg_catalog.set_config('extra_float_digits', '3', false), "
    "pg_catalog.set_config('IntervalStyle', 'postgres', false), "
    "pg_catalog.set_config('bytea_output', 'hex', false)";

// The pins the server reports, and the SET that restores each one. A pooler does not pass
// startup options on, and PGTZ or PGDATESTYLE in the environment override them; both show
// in what the server reports.
struct Pin {
  const char* parameter;
  const char* value;
  const char* set;
};
constexpr Pin kReportedPins[] = {
    {"DateStyle", "ISO, YMD", "SET DateStyle = ISO, YMD"},
    {"TimeZone", "UTC", "SET TimeZone = 'UTC'"},
    {"IntervalStyle", "postgres", "SET IntervalStyle = postgres"},
    {"standard_conforming_strings", "on", "SET standard_conforming_strings = on"},
    {"client_encoding", "UTF8", "SET client_encoding = 'UTF8'"},
};

}  // namespace

// Dates as ISO text, timestamptz in UTC, floats with every digit they need, bytea in the
// hex form.
const char* const kStartupOptions =
    "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c TimeZone=UTC -c extra_float_digits=3 "
    "-c standard_conforming_strings=on -c bytea_output=hex";

std::string toRestore(PGconn* c) {
  std::string set;
  for (const Pin& pin : kReportedPins) {
    const char* now = PQparameterStatus(c, pin.parameter);
    if (now != nullptr && std::strcmp(now, pin.value) == 0) continue;
    set += pin.set;
    set += "; ";
  }
  return set;
}

std::string travelling(int32_t statementTimeout) {
  std::string pins = kTravellingPins;
  // The server stops the statement in time, in its own words, counting from when the
  // statement starts there (not while it waits in the pooler): the driver's own watch
  // leaves such a pipeline to it.
  if (statementTimeout > 0) {
    pins += ", pg_catalog.set_config('statement_timeout', '" + std::to_string(statementTimeout) +
            "', true)";
  }
  return pins;
}

void finish(PGconn* c) {
  // The statement's results are read; what is left is the end of the pipeline (and, when
  // it is abandoned, whatever came before). Each query's results end in one null, so two
  // in a row mean that nothing more will come: a session lost meanwhile, say.
  int nulls = 0;
  while (PQexitPipelineMode(c) != 1 && nulls < 2) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      ++nulls;
      continue;
    }
    nulls = 0;
    // A COPY left open would hold the pipeline for ever: it is ended, as a statement ends
    // one it cannot feed or drain.
    if (pg_copy::isCopy(PQresultStatus(r))) {
      PQclear(pg_copy::abandon(c, r));
      continue;
    }
    PQclear(r);
  }
}

namespace detail {

bool queuePins(PGconn* c, const std::string& pins) {
  if (PQenterPipelineMode(c) != 1) return false;
  if (PQsendQueryParams(c, pins.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1) {
    return true;
  }
  PQexitPipelineMode(c);
  return false;
}

PGresult* pinsFailure(PGconn* c, PGresult* r) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK) return r;
  PQclear(r);
  // The end of the pins' results, before the statement's.
  PQclear(PQgetResult(c));
  return nullptr;
}

bool refusedInPipeline(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_FATAL_ERROR) return false;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strcmp(state, "25001") == 0;
}

void abandon(PGconn* c, bool synced) {
  if (synced || PQpipelineSync(c) == 1) {
    finish(c);
  } else {
    PQexitPipelineMode(c);
  }
}

}  // namespace detail
}  // namespace dbframe::pg_pins
