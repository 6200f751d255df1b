// The workloads written through dbframe's public API: once as the library's own
// programs write them (values bound once and set anew), once as a program naturally
// would.
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/dbframe_fold.h"
#include "bench/workloads.h"
#include "dbsqlite/dbsqlite.h"

namespace bench {
namespace {

using namespace dbframe;

// Runs four SQLite workloads, each returning a checksum that main.cpp compares with the raw
// side's. open must come first, since the workloads go through db_, and close drops the connection
// so that the same object can be opened on the next file. A failed write folds 99 and a lookup
// without a row folds nothing, so both show up as a different checksum and not as an exception
// from here. NaturalSide keeps open, close and stmt and replaces the rest, folding in the same
// order so that equal rows give equal sums.
class DbframeSide : public Side {
 public:
  // Widens the options one char to one UTF-16 unit, which is right for ASCII option strings only.
  DbframeSide(std::string name, std::string options)
      : name_(std::move(name)), options_(options.begin(), options.end()) {}

  const char* name() const override { return name_.c_str(); }

  void open(const std::string& file) override {
    db_ = LoadDatabase(u"SQLITE", Text(file.begin(), file.end()), u"", 0, u"", u"", u"", options_);
    if (!db_ || db_->isOpen() == 0) throw std::runtime_error("open " + file);
    // Without synchronous writes and with the rollback journal in memory, the timings depend less
    // on the disk. Both are set per connection, so every open has to repeat them.
    db_->executeQuery(u"PRAGMA synchronous=OFF");
    db_->executeQuery(u"PRAGMA journal_mode=MEMORY");
  }

  void close() override {
    db_->close();
    db_.reset();
  }

  // Hands over the SQL text anew each time and gets a new query object for it, so the cost of
  // going from text to result is part of every operation.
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
    q->prepare(u"INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
    // Bound values are shared: the statement reads them at every execution, so a new
    // row is bound by setting them anew.
    auto a = TDBLong::Set(0);
    auto b = TDBDouble::Set(0);
    auto c = TDBString::Set(u"");
    auto d = TDBBlob::Set(nullptr, 0, 0);
    // Parameters are bound by position from 0, after prepare. The loop below never binds again: it
    // changes these four objects in place.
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
      // The id of the new row goes into the sum, so the rows must be inserted in the same order on
      // every side for the sums to agree.
      h = fold(h, ok == 1 ? static_cast<uint64_t>(q->lastInsertedId()) : 99);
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

  uint64_t lookup(const Rows& rows, int n) override {
    (void)rows;
    uint64_t h = 0;
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
    q->prepare(u"SELECT b, c FROM t WHERE a = ?");
    auto key = TDBLong::Set(0);
    q->bindValue(0, key);
    for (int i = 0; i < n; ++i) {
      // Steps through the key indexes with a stride of 7919 instead of in order: with n = 100000,
      // i = 13 gives 102947 % 100000 = 2947. The product is taken in 64 bits because it would
      // overflow an int from i = 271182 on.
      key->setLong(Rows::key(static_cast<int>(static_cast<int64_t>(i) * 7919 % n)));
      if (q->execute(u"") == 1 && q->nextRow() == 1) h = foldLookupRow(h, *q);
    }
    return h;
  }

 protected:
  std::string name_;
  Text options_;
  Ref<TDBConnection> db_;
};

// The same workloads as a program would write them without knowing the library's
// insides: a new value per set..., a new blob per row, each value read by its kind.
class NaturalSide : public DbframeSide {
 public:
  using DbframeSide::DbframeSide;

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    db_->startTransaction();
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
    q->prepare(u"INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      q->setLong(0, Rows::key(i));
      q->setDouble(1, Rows::real(i));
      q->setString(2, rows.text16[row]);
      q->bindValue(
          3, TDBBlob::Set(rows.blob[row].data(), static_cast<int32_t>(rows.blob[row].size()), 1));
      const int32_t ok = q->execute(u"");
      h = fold(h, ok == 1 ? static_cast<uint64_t>(q->lastInsertedId()) : 99);
    }
    q.reset();
    db_->commit();
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    Ref<TDatabaseQuery> q = db_->executeQuery(u"SELECT a, b, c, d FROM t");
    while (q->nextRow() == 1) {
      // Column order a, b, c, d must stay as in foldScanRow, since the checksum has to match the
      // one DbframeSide gets.
      for (int32_t i = 0; i < 4; ++i)
        h = foldValue(h, q->value(i));
    }
    return h;
  }

  uint64_t lookup(const Rows& rows, int n) override {
    (void)rows;
    uint64_t h = 0;
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db_);
    q->prepare(u"SELECT b, c FROM t WHERE a = ?");
    for (int i = 0; i < n; ++i) {
      q->setLong(0, Rows::key(static_cast<int>(static_cast<int64_t>(i) * 7919 % n)));
      if (q->execute(u"") == 1 && q->nextRow() == 1) {
        h = foldValue(h, q->value(0));
        h = foldValue(h, q->value(1));
      }
    }
    return h;
  }

 private:
  // Picks the getter by the kind the value reports, where DbframeSide relies on knowing the
  // column's type. For the four kinds named, it folds just what foldScanRow folds; any other kind
  // counts as a single 0.
  static uint64_t foldValue(uint64_t h, const Ref<TDBType>& v) {
    switch (v->kind()) {
      case DBTYPE_LONG:
        return fold(h, static_cast<uint64_t>(v->getLong()));
      case DBTYPE_DOUBLE:
        return foldDouble(h, v->getDouble());
      case DBTYPE_STRING:
        return foldText(h, v->getString());
      case DBTYPE_BLOB:
        return foldBlob(h, *v);
      default:
        return fold(h, 0);
    }
  }
};

}  // namespace

std::unique_ptr<Side> makeDbframeSide(const std::string& options) {
  return std::make_unique<DbframeSide>("dbframe", options);
}

std::unique_ptr<Side> makeNaturalSide(const std::string& name, const std::string& options) {
  return std::make_unique<NaturalSide>(name, options);
}

}  // namespace bench
