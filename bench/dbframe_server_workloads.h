// The four workloads through dbframe's designed interface, as a program writes them, for
// the server benchmarks: the same code runs on the PostgreSQL and the MariaDB driver.
#pragma once

#include <cstdint>

#include "bench/dbframe_fold.h"
#include "bench/rows.h"
#include "database/database.h"

namespace bench {

// W1: n times a fresh UPDATE through executeQuery, hasError() after each.
inline uint64_t serverStmt(const dbframe::Ref<dbframe::TDBConnection>& db, int n) {
  using namespace dbframe;
  uint64_t h = 0;
  const Text sql = u"UPDATE tbl SET name = 'Updated name' WHERE id = 1";
  for (int i = 0; i < n; ++i) {
    Ref<TDatabaseQuery> q = db->executeQuery(sql);
    h = fold(h, db->hasError() == 0 ? static_cast<uint64_t>(q->rowsAffected()) : 99);
  }
  return h;
}

// W2: one prepared INSERT of the four columns, values bound once and set anew, n rows in
// one transaction.
inline uint64_t serverInsert(const dbframe::Ref<dbframe::TDBConnection>& db, const Rows& rows,
                             int n) {
  using namespace dbframe;
  uint64_t h = 0;
  db->startTransaction();
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  q->prepare(u"INSERT INTO ins (a, b, c, d) VALUES (?, ?, ?, ?)");
  auto a = TDBLong::Set(0);
  auto b = TDBDouble::Set(0);
  auto c = TDBString::Set(u"");
  auto d = TDBBlob::Set(nullptr, 0, 0);
  q->bindValue(0, a);
  q->bindValue(1, b);
  q->bindValue(2, c);
  q->bindValue(3, d);
  for (int i = 0; i < n; ++i) {
    const auto row = static_cast<std::size_t>(i);
    a->setLong(Rows::key(i));
    b->setDouble(Rows::real(i));
    c->setString(rows.text16[row]);
    d->setBlob(rows.blob[row].data(), static_cast<int32_t>(rows.blob[row].size()), 0);
    const int32_t ok = q->execute(u"");
    h = fold(h, ok == 1 ? static_cast<uint64_t>(q->rowsAffected()) : 99);
  }
  q.reset();
  db->commit();
  return h;
}

// W3: every value of SELECT a, b, c, d FROM t through executeQuery.
inline uint64_t serverScan(const dbframe::Ref<dbframe::TDBConnection>& db) {
  using namespace dbframe;
  uint64_t h = 0;
  Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT a, b, c, d FROM t");
  while (q->nextRow() == 1)
    h = foldScanRow(h, *q);
  return h;
}

// W4: one prepared point SELECT run n times with a new key, two columns read.
inline uint64_t serverLookup(const dbframe::Ref<dbframe::TDBConnection>& db, int rows, int n) {
  using namespace dbframe;
  uint64_t h = 0;
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  q->prepare(u"SELECT b, c FROM t WHERE a = ?");
  auto key = TDBLong::Set(0);
  q->bindValue(0, key);
  for (int i = 0; i < n; ++i) {
    key->setLong(lookupKey(i, rows));
    if (q->execute(u"") == 1 && q->nextRow() == 1) h = foldLookupRow(h, *q);
  }
  return h;
}

}  // namespace bench
