// The workloads through dbframe's MariaDB driver, as a program would write them.
#include "bench/dbframe_fold.h"
#include "bench/my_workloads.h"
#include "database/database.h"
#include "dbmariadb/dbmariadb.h"

namespace mybench {
namespace {

using namespace dbframe;
using bench::foldLookupRow;
using bench::foldScanRow;

class DbframeSide : public Side {
 public:
  const char* name() const override { return "dbframe"; }
  void open(const Server& s) override {
    db_ = TDBMariaDB::Create(fromUtf8(s.dbname), Text(), 0, fromUtf8(s.user), Text(), Text(),
                             fromUtf8("socket=" + s.socket));
    if (db_->isOpen() == 0) throw std::runtime_error(toUtf8(db_->error()->toString()));
  }
  void close() override {
    db_->close();
    db_.reset();
  }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    const Text sql = u"UPDATE tbl SET name = 'Updated name' WHERE id = 1";
    for (int i = 0; i < n; ++i) {
      Ref<TDatabaseQuery> q = db_->executeQuery(sql);
      h = fold(h, db_->hasError() == 0 ? static_cast<uint64_t>(q->rowsAffected()) : 99);
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    db_->startTransaction();
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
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
    db_->commit();
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    Ref<TDatabaseQuery> q = db_->executeQuery(u"SELECT a, b, c, d FROM t");
    while (q->nextRow() == 1)
      h = foldScanRow(h, *q);
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
    q->prepare(u"SELECT b, c FROM t WHERE a = ?");
    auto key = TDBLong::Set(0);
    q->bindValue(0, key);
    for (int i = 0; i < n; ++i) {
      key->setLong(lookupKey(i, rows));
      if (q->execute(u"") == 1 && q->nextRow() == 1) h = foldLookupRow(h, *q);
    }
    return h;
  }

 private:
  Ref<TDBMariaDB> db_;
};

}  // namespace

std::unique_ptr<Side> makeDbframeSide() {
  return std::make_unique<DbframeSide>();
}

}  // namespace mybench
