// Sessions: opening one, running statements without parameters and scripts, and the pause
// between the runs of a retried transaction.
#include "database/session.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "database/connect.h"
#include "database/error.h"
#include "database/query.h"
#include "database/resultset.h"

namespace dbframe {

Session Session::open(std::string_view url) {
  return Session(detail::openConnection(url));
}

Session::Session(Ref<TDBConnection> db) {
  if (!db) throw Error("no connection", TDatabaseError::ERROR_CONNECTION, 0, std::string(), false);
  if (db->isOpen() == 0) throw Error::recordedOn(*db);
  core_ = std::make_shared<detail::SessionCore>(std::move(db));
}

void Session::script(std::string_view sql) {
  if (core_->conn->executeScript(sql) == 0) throw Error::recordedOn(*core_->conn);
}

namespace detail {

Ref<TDBConnection> openConnection(std::string_view url) {
  std::string why;
  Ref<TDBConnection> db = Connect(url, &why);
  if (!db) throw Error(why, TDatabaseError::ERROR_CONNECTION, 0, std::string(), false);
  if (db->isOpen() == 0) {
    if (db->hasError() == 1) throw Error::recordedOn(*db);
    throw Error(why.empty() ? std::string("the database did not open") : why,
                TDatabaseError::ERROR_CONNECTION, 0, std::string(), false);
  }
  return db;
}

int64_t SessionCore::exec(std::string_view sql) {
  TDBConnection& db = *conn;
  if (!oneShot) {
    oneShot = db.createResultSet();
    if (!oneShot) throw Error::recordedOn(db);
  }
  TQueryResultSet& rs = *oneShot;
  rs.setTypedUse(TQueryResultSet::kDeferValues | TQueryResultSet::kOneStatement |
                 TQueryResultSet::kRunOnce);
  // Straight to the driver in UTF-8, without a query object, where the driver can take it.
  if (const int32_t prepared = prepareNatively(db, rs, sql);
      prepared != TQueryResultSet::kNativeDeclined) {
    if (prepared == 0) throw Error::recordedOn(db);
    int64_t changed = rs.executeNative(nullptr, 0, false, false);
    if (changed < 0) {
      if (changed == TQueryResultSet::kNativeFailed || rs.execute() == 0) {
        throw Error::recordedOn(db);
      }
      db.resetError();
      changed = rs.changedRows();
      rs.reset();
    }
    // Rows answered (a SELECT, a RETURNING) go now rather than wait for the next statement.
    if (!rs.values.empty()) oneShot.reset();
    return changed;
  }
  // The designed way, on a result set of the query's own, as a designed executeQuery.
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(conn);
  q->resultSet = std::move(oneShot);
  // As the designed UTF-8 forms take SQL: where the engine takes only UTF-8, text that is
  // not reaches the driver marked, to be refused rather than run as other characters.
  db.decodeInput(sql, scratch);
  // A text of blanks runs nothing, and answers so (the designed query records it).
  if (q->execute(scratch) == 0) throw Error::recordedOn(db);
  return q->resultSet->changedRows();
}

int32_t prepareNatively(TDBConnection& db, TQueryResultSet& rs, std::string_view sql) {
  // The designed query's trim: blanks are the code units up to 32, ASCII in UTF-8.
  std::size_t b = 0;
  std::size_t e = sql.size();
  while (b < e && static_cast<unsigned char>(sql[b]) <= 32)
    ++b;
  while (e > b && static_cast<unsigned char>(sql[e - 1]) <= 32)
    --e;
  // Blank text and a closed connection are the designed query's to refuse, in its words.
  if (b == e || db.isOpen() == 0) return TQueryResultSet::kNativeDeclined;
  return rs.prepareNative(sql.substr(b, e - b));
}

void pauseBeforeRetry(int32_t attempt) {
  // 5 ms, doubling with each run, capped at 320 ms; each pause somewhere between half of
  // that and all of it, so that two sessions that met do not meet again in step.
  const int32_t shift = std::min(attempt - 1, 6);
  const double cap = 5.0 * static_cast<double>(1 << shift);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> share(0.5, 1.0);
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(cap * share(random)));
}

void checkAttempts(int32_t attempts) {
  if (attempts < 1) {
    throw Error("a transaction runs at least once: attempts is " + std::to_string(attempts));
  }
}

}  // namespace detail
}  // namespace dbframe
