// Preparing statements for the typed interface, checking their bindings before they run,
// and running them.
#include "database/statement.h"

#include <string>

#include "database/connection.h"
#include "database/detail/recycling_allocator.h"
#include "database/exception.h"
#include "database/query.h"
#include "database/record.h"
#include "database/session.h"
#include "database/textconv.h"

namespace dbframe::detail {
namespace {

// Prepares statements, tracks which parameters are bound, and runs them by one of two routes. Both
// preparing and running try the driver's own door first and turn to the query object when that
// declines or, for a run, may not be used. The run counter ties the parts together: beginRun() and
// beginBind() advance it, Rows are made with its value, and columnOf() compares it to tell whether
// its cached names are stale.
const Text kRunAgain;

std::string plural(int32_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

std::shared_ptr<StatementCore> StatementCore::prepare(const std::shared_ptr<SessionCore>& session,
                                                      std::string_view sql, bool once) {
  TDBConnection& db = *session->conn;
  // Statements made and dropped one after another take the same memory again.
  auto core = std::allocate_shared<StatementCore>(RecyclingAllocator<StatementCore>());
  core->session = session;
  // A plain pointer is enough here: core->session, set just above, keeps the connection's owner
  // alive.
  core->conn = &db;
  core->query = TDatabaseQuery::Create(session->conn);
  TDatabaseQuery& q = *core->query;
  q.resultSet = db.createResultSet();
  if (!q.resultSet) throw Error::recordedOn(db);
  core->resultSet = q.resultSet;
  core->rs = q.resultSet.get();
  core->rs->setTypedUse(TQueryResultSet::kDeferValues | TQueryResultSet::kOneStatement |
                        (once ? TQueryResultSet::kRunOnce : 0));
  if (const int32_t prepared = prepareNatively(db, *core->rs, sql);
      prepared != TQueryResultSet::kNativeDeclined) {
    if (prepared == 0) throw Error::recordedOn(db);
    db.resetError();
  } else {
    Text& text = session->scratch;
    // As the designed UTF-8 forms take SQL (see SessionCore::exec).
    db.decodeInput(sql, text);
    if (q.prepare(text) == 0) throw Error::recordedOn(db);
  }
  const int32_t n = core->rs->parameterCount();
  // A negative count becomes 0, since beginRun() casts this to size_t, where -1 would turn into a
  // huge number.
  core->parameters = n > 0 ? n : 0;
  return core;
}

// Reached from beginRun() on a mismatch, so nothing has run yet. With no arguments it names the
// first unbound position: for three parameters and bound = {1, 0, 1} the scan stops at 1; if
// nothing was ever bound, bound is empty and it reports 0.
void StatementCore::refuseRun(std::size_t args) {
  if (args > 0) {
    endBindings();
    throw Error("the statement takes " + plural(parameters, "parameter") + ", but " +
                plural(static_cast<int32_t>(args), "argument") + (args == 1 ? " was" : " were") +
                " given");
  }
  int32_t missing = 0;
  while (static_cast<std::size_t>(missing) < bound.size() && bound[missing] != 0)
    ++missing;
  // Only after the scan, because this zeroes the marks it reads. The refused run thus also costs
  // the bindings made so far.
  endBindings();
  throw Error("parameter " + std::to_string(missing) +
              " is not bound: bind every parameter before each run, or pass them as arguments");
}

void StatementCore::beginBind(int32_t position) {
  // Counted before the range check, so even a refused position ends a walk under way.
  ++runs;
  if (position < 0 || position >= parameters) {
    throw Error("no parameter at position " + std::to_string(position) + ": the statement takes " +
                plural(parameters, "parameter"));
  }
}

void StatementCore::noteBound(int32_t position) {
  if (bound.size() < static_cast<std::size_t>(parameters)) bound.resize(parameters, 0);
  // Binding a position twice counts once, so boundCount stays the number of distinct positions
  // that beginRun() compares with parameters.
  if (bound[position] == 0) {
    bound[position] = 1;
    ++boundCount;
  }
}

void StatementCore::forgetBindings() {
  std::fill(bound.begin(), bound.end(), 0);
  boundCount = 0;
}

int32_t StatementCore::positionOf(std::string_view name) {
  const int32_t p = query->parameterIndex(name);
  if (p < 0) throw Error("the statement has no parameter called " + std::string(name));
  return p;
}

// Statement::databaseQuery() hands the query out, so its result set, connection or text may have
// changed since prepare(); a run then has to go through the query.
inline bool StatementCore::runsNatively() const {
  const TDatabaseQuery& q = *query;
  return q.unprepared_ == TDatabaseQuery::Unprepared::None && q.resultSet.get() == rs &&
         q.conn.get() == rs->conn.get();
}

void StatementCore::bindEach(const TNativeValue* args, int32_t count, bool borrowed) {
  for (int32_t p = 0; p < count; ++p) {
    Param param(rs, p, borrowed);
    CellAccess::bind(param, args[p]);
  }
}

int64_t StatementCore::runExec(const TNativeValue* args, int32_t count, bool borrowed) {
  // Clears only the marks, not the values, which this run still uses. Done first, so that a run
  // that throws also leaves every parameter to be bound again.
  endBindings();
  if (runsNatively()) {
    const int64_t changed = rs->executeNative(args, count, borrowed, false);
    if (changed >= 0) return changed;
    return execByQuery(args, count, borrowed, changed);
  }
  return execByQuery(args, count, borrowed, kNotAsked);
}

int64_t StatementCore::execByQuery(const TNativeValue* args, int32_t count, bool borrowed,
                                   int64_t native) {
  runByQuery(args, count, borrowed, native);
  // Read before the reset below lets go of the run's state.
  const int64_t changed = rs->changedRows();
  // Its rows, if any, are not wanted: the statement lets go of what it holds now.
  rs->reset();
  return changed;
}

void StatementCore::runByQuery(const TNativeValue* args, int32_t count, bool borrowed,
                               int64_t native) {
  if (native == TQueryResultSet::kNativeFailed) throw Error::recordedOn(*conn);
  // Declined, the driver bound them; not asked, they are bound here.
  if (native != TQueryResultSet::kNativeDeclined) bindEach(args, count, borrowed);
  if (query->execute(kRunAgain) == 0) throw Error::recordedOn(*conn);
}

Rows StatementCore::runQuery(const std::shared_ptr<StatementCore>& self, const TNativeValue* args,
                             int32_t count, bool borrowed) {
  StatementCore& c = *self;
  c.endBindings();
  const int64_t ran =
      c.runsNatively() ? c.rs->executeNative(args, count, borrowed, true) : kNotAsked;
  if (ran < 0) c.runByQuery(args, count, borrowed, ran);
  return Rows(self, c.runs);
}

int32_t StatementCore::columnOf(std::string_view name) {
  if (namesRun != runs) {
    names.clear();
    const TQueryRecord* rec = rs->rec.get();
    const int32_t n = rec != nullptr && rec->isEmpty() == 0 ? rec->count() : 0;
    for (int32_t i = 0; i < n; ++i) {
      const TQueryField* f = rec->fields[static_cast<std::size_t>(i)].get();
      // A missing field still takes an empty entry, keeping each index equal to its column
      // position.
      names.push_back(f != nullptr ? toUtf8(f->name) : std::string());
    }
    namesRun = runs;
  }
  // The match is exact, and of two columns with the same name the first wins.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int32_t>(i);
  }
  throw Error("no column called " + std::string(name));
}

}  // namespace dbframe::detail
