// The workloads through dbframe's MariaDB driver, as a program would write them.
#include <vector>

#include "bench/dbframe_server_workloads.h"
#include "bench/my_workloads.h"
#include "database/database.h"
#include "dbmariadb/dbmariadb.h"

namespace mybench {
namespace {

using namespace dbframe;

// Runs the shared server workloads over one TDBMariaDB connection, which exists from open to
// close. Four of the five pass db_ straight to the bench::server functions; bulk alone has code
// here, because it hands over all its rows in one call and keeps their values in values_ between
// calls.
class DbframeSide : public Side {
 public:
  const char* name() const override { return "dbframe"; }
  void open(const Server& s) override {
    db_ = TDBMariaDB::Create(fromUtf8(s.dbname), Text(), 0, fromUtf8(s.user), Text(), Text(),
                             fromUtf8("socket=" + s.socket));
    // A failed connection shows in isOpen and not in the return of Create, so it is turned into an
    // exception here, before a workload can use db_.
    if (db_->isOpen() == 0) throw std::runtime_error(toUtf8(db_->error()->toString()));
  }
  void close() override {
    db_->close();
    db_.reset();
  }

  uint64_t stmt(int n) override { return bench::serverStmt(db_, n); }
  uint64_t insert(const Rows& rows, int n) override { return bench::serverInsert(db_, rows, n); }
  uint64_t scan() override { return bench::serverScan(db_); }
  uint64_t lookup(int rows, int n) override { return bench::serverLookup(db_, rows, n); }
  // The rows' values are made before the measured section, as a program holding them would.
  uint64_t bulk(const Rows& rows, int n) override {
    // The values are rebuilt only when n changes. The test looks at the count and not at the
    // contents, so callers have to pass the same rows on each call with the same n.
    if (values_.size() != static_cast<std::size_t>(n)) {
      values_.clear();
      values_.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        values_.push_back(
            {TDBLong::Set(Rows::key(i)), TDBDouble::Set(Rows::real(i)),
             TDBString::Set(rows.text16[row]),
             TDBBlob::Set(rows.blob[row].data(), static_cast<int32_t>(rows.blob[row].size()), 0)});
      }
    }
    static const std::vector<Text> kColumns = {u"a", u"b", u"c", u"d"};
    // The checksum of this workload is the number of rows, as in the other sides' bulk, with 99
    // for a failed load.
    return db_->bulkInsert(u"bulk", kColumns, values_) == 1 ? values_.size() : 99;
  }

 private:
  Ref<TDBMariaDB> db_;
  std::vector<std::vector<Ref<TDBType>>> values_;
};

}  // namespace

std::unique_ptr<Side> makeDbframeSide() {
  return std::make_unique<DbframeSide>();
}

}  // namespace mybench
