// The workload: open, create, inserts with long values in a transaction, a walk over
// every value, an update, a guarded transaction with savepoints, schema description,
// statements served again, close. Each answer is checked where it is given.
#include "faults/workload.h"

#include <map>
#include <utility>

#include "database/database.h"
#include "database/transaction.h"
#include "dbsqlite/dbsqlite.h"

namespace dbframe::faults {
namespace {

constexpr const char16_t* kCreate =
    u"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, n INTEGER)";
constexpr const char16_t* kInsert = u"INSERT INTO t (id, name, data, n) VALUES (?, ?, ?, ?)";
constexpr const char16_t* kWalk = u"SELECT id, name, data, n FROM t ORDER BY id";
constexpr const char16_t* kTotals = u"SELECT count(*), sum(n) FROM t";

Text fromAscii(const std::string& s) {
  return Text(s.begin(), s.end());
}

std::string toAscii(const Text& t) {
  std::string s;
  for (const char16_t c : t)
    s += c < 128 ? static_cast<char>(c) : '?';
  return s;
}

// The rows one walk read whole, and whether the walk reached the end.
struct Walk {
  std::map<int64_t, int> rows;
  bool complete = false;
};

// Reads every row of t, checking each value; rows handed out with wrong values are
// violations. A walk that ends early must have its failure recorded.
Walk walkRows(TDBConnection& db, std::vector<std::string>& violations, int64_t& failures) {
  Walk walk;
  Ref<TDatabaseQuery> q = db.executeQuery(kWalk);
  if (db.hasError() == 1) {
    ++failures;
    return walk;
  }
  while (q->nextRow() == 1) {
    const Ref<TDBType> id = q->value(0);
    const Ref<TDBType> name = q->value(1);
    const Ref<TDBType> data = q->value(2);
    const Ref<TDBType> n = q->value(3);
    const int64_t rowId = q->rowRecord()->getLong(0);
    if (!id || !name || !data || !n || id->getLong() != rowId) {
      violations.push_back("a row handed out with a value missing");
      continue;
    }
    const int version =
        versionOf(rowId, name->getString(), data->getBlob(), data->size(), n->getLong());
    if (version < 0) {
      violations.push_back("row " + std::to_string(rowId) + " handed out with wrong values");
    } else if (!walk.rows.emplace(rowId, version).second) {
      violations.push_back("row " + std::to_string(rowId) + " handed out twice");
    }
  }
  if (db.hasError() == 1) {
    ++failures;
  } else {
    walk.complete = true;
  }
  return walk;
}

class Workload {
 public:
  Workload(std::string path, Journal journal, Plant plant)
      : path_(std::move(path)), journal_(journal), plant_(plant) {}

  WorkloadOutcome run() {
    db_ = LoadDatabase(u"SQLITE", fromAscii(path_), Text(), 0, Text(), Text(), Text(),
                       journalOption());
    if (!db_) {
      violation("the SQLITE loader answered no connection");
      return std::move(out_);
    }
    if (db_->isOpen() == 0) {
      // A failed open records nothing by design: its reason is kept apart.
      if (db_->openError().empty() && db_->hasError() == 0) violation("open failed, no reason");
      ++out_.failures;
    } else {
      steps();
      db_->close();
    }
    if (db_->isOpen() != 0) violation("still open after close");
    db_.reset();
    return std::move(out_);
  }

 private:
  void violation(const std::string& what) { out_.violations.push_back(what); }

  // The default journal is left unnamed, so that run goes the way an application's does.
  Text journalOption() const {
    switch (journal_) {
      case Journal::Truncate:
        return u"journal_mode=truncate";
      case Journal::Wal:
        return u"journal_mode=wal";
      case Journal::Rollback:
        break;
    }
    return Text();
  }

  // Runs one operation that answers 1 or 0 on a cleared error: a 0 must come with its
  // failure recorded.
  template <class Op>
  bool ok(const char* what, Op&& op) {
    db_->resetError();
    const int32_t answer = op();
    if (answer == 1) return true;
    if (plant_ == Plant::UnrecordedFailure) db_->resetError();
    if (db_->hasError() == 0) {
      violation(std::string(what) + " answered failure with nothing recorded");
    } else {
      ++out_.failures;
    }
    return false;
  }

  // Runs sql through executeQuery, which records a failure or nothing.
  bool exec(const Text& sql) {
    db_->executeQuery(sql);
    if (db_->hasError() == 0) return true;
    ++out_.failures;
    return false;
  }

  // How a commit that answered answer is kept in the record of answers.
  Answer committed(bool answer) {
    if (!answer && plant_ == Plant::CommitSucceeded) return Answer::Succeeded;
    // A success inside a transaction left open by a failed roll-back is not yet durable.
    if (answer && !out_.answers.inDoubt) return Answer::Succeeded;
    return Answer::Failed;
  }

  void rollBack() {
    if (!ok("rollback", [&] { return db_->rollback(); })) out_.answers.inDoubt = true;
  }

  bool insertRow(TDatabaseQuery& q, int64_t id) {
    q.setLong(0, id);
    q.setString(1, nameOf(id, 0));
    const std::string data = dataOf(id);
    q.bindValue(2, TDBBlob::Set(data.data(), static_cast<int32_t>(data.size()), 1));
    q.setLong(3, numberOf(id, 0));
    return ok("insert", [&] { return q.execute(Text()); });
  }

  // Rows 1 to 5 in one transaction begun and ended by hand.
  void firstBatch() {
    if (!ok("startTransaction", [&] { return db_->startTransaction(); })) return;
    out_.answers.batch1 = Answer::Failed;
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db_);
    bool done = ok("prepare insert", [&] { return insert->prepare(kInsert); });
    for (int64_t id = kFirstBatch1Row; done && id <= kLastBatch1Row; ++id)
      done = insertRow(*insert, id);
    // Let go before the commit: its statement waits in the cache for the next batch.
    insert.reset();
    if (done) {
      const bool answer = ok("commit", [&] { return db_->commit(); });
      out_.answers.batch1 = committed(answer);
      if (answer) return;
    }
    rollBack();
  }

  void updateRow() {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
    if (!ok("prepare update",
            [&] { return q->prepare(u"UPDATE t SET name = ?, n = ? WHERE id = ?"); }))
      return;
    q->setString(0, nameOf(kUpdatedRow, 1));
    q->setLong(1, numberOf(kUpdatedRow, 1));
    q->setLong(2, kUpdatedRow);
    out_.answers.update = Answer::Failed;
    if (ok("update", [&] { return q->execute(Text()); })) {
      out_.answers.update = out_.answers.inDoubt ? Answer::Failed : Answer::Succeeded;
    }
  }

  // Rows 6 and 7 under a guard, row 8 in a savepoint released into it, row 9 in a
  // savepoint rolled back; the guard commits.
  void guardedBatch() {
    db_->resetError();
    TDBTransaction outer(db_);
    if (outer.isActive() == 0) {
      if (db_->hasError() == 0) violation("a guard did not begin, nothing recorded");
      ++out_.failures;
      return;
    }
    out_.answers.batch2 = Answer::Failed;
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db_);
    bool done = ok("prepare insert again", [&] { return insert->prepare(kInsert); });
    for (int64_t id = kFirstBatch2Row; done && id < kLastBatch2Row; ++id)
      done = insertRow(*insert, id);
    if (done) done = savepoint(*insert, kLastBatch2Row, true);
    if (done) done = savepoint(*insert, kUndoneRow, false);
    insert.reset();
    if (done) {
      const bool answer = ok("guard commit", [&] { return outer.commit(); });
      out_.answers.batch2 = committed(answer);
      if (answer) return;
    }
    if (!ok("guard rollback", [&] { return outer.rollback(); })) out_.answers.inDoubt = true;
  }

  // One row in a nested guard, which then commits into the outer one or rolls back.
  bool savepoint(TDatabaseQuery& insert, int64_t id, bool keep) {
    db_->resetError();
    TDBTransaction inner(db_);
    if (inner.isActive() == 0) {
      if (db_->hasError() == 0) violation("a nested guard did not begin, nothing recorded");
      ++out_.failures;
      return false;
    }
    if (!insertRow(insert, id)) return false;  // the outer guard's roll-back ends it
    return keep ? ok("savepoint commit", [&] { return inner.commit(); })
                : ok("savepoint rollback", [&] { return inner.rollback(); });
  }

  // The schema as described: one table t, its four columns and its creating SQL. An
  // answer that differs must come with its failure recorded.
  void describe() {
    db_->resetError();
    const std::vector<Text> tables = db_->getTables();
    if (tables != std::vector<Text>{u"t"}) {
      if (db_->hasError() == 0)
        violation("getTables answered another list, nothing recorded");
      else
        ++out_.failures;
    }
    db_->resetError();
    const Ref<TDBTable> table = db_->getTableInfo(u"t", 1);
    if (!describesT(table)) {
      if (db_->hasError() == 0)
        violation("getTableInfo answered another table, nothing recorded");
      else
        ++out_.failures;
    }
  }

  static bool describesT(const Ref<TDBTable>& table) {
    if (!table || table->name != u"t" || table->ddl != Text(kCreate) + u";\n\n") return false;
    const std::pair<const char16_t*, int32_t> columns[] = {{u"id", DBTYPE_LONG},
                                                           {u"name", DBTYPE_STRING},
                                                           {u"data", DBTYPE_BLOB},
                                                           {u"n", DBTYPE_LONG}};
    if (table->columns.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      const Ref<TDBColumn>& c = table->columns[i];
      if (!c || c->name != columns[i].first || c->dbType != columns[i].second) return false;
    }
    return true;
  }

  // The count and sum of n, which must agree with a complete walk just made.
  void totals(const Walk& walk) {
    Ref<TDatabaseQuery> q = db_->executeQuery(kTotals);
    if (db_->hasError() == 1) {
      ++out_.failures;
      return;
    }
    db_->resetError();
    if (q->nextRow() != 1) {
      if (db_->hasError() == 0)
        violation("the totals gave no row, nothing recorded");
      else
        ++out_.failures;
      return;
    }
    if (!walk.complete) return;
    int64_t sum = 0;
    for (const auto& [id, version] : walk.rows)
      sum += numberOf(id, version);
    const Ref<TQueryRecord> r = q->rowRecord();
    if (r->getLong(0) != static_cast<int64_t>(walk.rows.size()) ||
        (!walk.rows.empty() && r->getLong(1) != sum)) {
      violation("the totals disagree with the rows walked");
    }
  }

  void walkAndCheck() {
    const Walk walk = walkRows(*db_, out_.violations, out_.failures);
    if (walk.complete) {
      for (std::string& v : checkRowSet(walk.rows, out_.answers, false))
        violation("read back: " + v);
    }
    // Run twice: the second time the statement comes from the connection's cache.
    totals(walk);
    totals(walk);
  }

  void steps() {
    out_.answers.created = Answer::Failed;
    if (!exec(kCreate)) return;
    out_.answers.created = Answer::Succeeded;
    firstBatch();
    walkAndCheck();
    updateRow();
    guardedBatch();
    describe();
    walkAndCheck();
    out_.answers.index = Answer::Failed;
    if (exec(u"CREATE INDEX t_n ON t (n)")) out_.answers.index = Answer::Succeeded;
    // Compiled before the index existed: the cache must not hand that statement out.
    totals(walkRows(*db_, out_.violations, out_.failures));
  }

  std::string path_;
  Journal journal_;
  Plant plant_;
  Ref<TDBConnection> db_;
  WorkloadOutcome out_;
};

}  // namespace

WorkloadOutcome runWorkload(const std::string& path, Journal journal, Plant plant) {
  return Workload(path, journal, plant).run();
}

std::vector<std::string> checkFile(const std::string& path, const Answers& answers) {
  std::vector<std::string> problems;
  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", fromAscii(path));
  if (!db || db->isOpen() == 0) {
    problems.push_back("the file does not open: " + (db ? db->openErrorUtf8() : std::string()));
    return problems;
  }
  {
    Ref<TDatabaseQuery> q = db->executeQuery(u"PRAGMA integrity_check");
    const std::string verdict = q->nextRow() == 1 ? q->getUtf8(0) : "no answer";
    if (verdict != "ok") problems.push_back("integrity_check: " + verdict);
  }
  std::map<Text, int> objects;
  {
    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT name FROM sqlite_master");
    while (q->nextRow() == 1)
      ++objects[q->value(0)->getString()];
    if (db->hasError() == 1)
      problems.push_back("schema unreadable: " + toAscii(db->error()->error));
  }
  const bool hasTable = objects.count(u"t") != 0;
  if (answers.created == Answer::Succeeded && !hasTable) problems.push_back("table t is gone");
  if (answers.created == Answer::NotTried && hasTable) problems.push_back("table t from nowhere");
  const bool hasIndex = objects.count(u"t_n") != 0;
  if (answers.index == Answer::Succeeded && !hasIndex) problems.push_back("index t_n is gone");
  if (answers.index == Answer::NotTried && hasIndex) problems.push_back("index t_n from nowhere");
  if (hasTable) {
    int64_t failures = 0;
    const Walk walk = walkRows(*db, problems, failures);
    if (!walk.complete) {
      problems.push_back("rows unreadable: " + toAscii(db->error()->error));
    } else {
      for (std::string& v : checkRowSet(walk.rows, answers, true))
        problems.push_back(std::move(v));
    }
  }
  db->close();
  return problems;
}

}  // namespace dbframe::faults
