// The workloads through dbframe's MariaDB driver, as a program would write them.
#include "bench/dbframe_server_workloads.h"
#include "bench/my_workloads.h"
#include "database/database.h"
#include "dbmariadb/dbmariadb.h"

namespace mybench {
namespace {

using namespace dbframe;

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

  uint64_t stmt(int n) override { return bench::serverStmt(db_, n); }
  uint64_t insert(const Rows& rows, int n) override { return bench::serverInsert(db_, rows, n); }
  uint64_t scan() override { return bench::serverScan(db_); }
  uint64_t lookup(int rows, int n) override { return bench::serverLookup(db_, rows, n); }

 private:
  Ref<TDBMariaDB> db_;
};

}  // namespace

std::unique_ptr<Side> makeDbframeSide() {
  return std::make_unique<DbframeSide>();
}

}  // namespace mybench
