// W5 on SQLite: the insert workload's rows loaded through the typed interface's
// bulkInsert, measured against the raw side's prepared INSERT in one transaction (its W2).
#include <optional>
#include <stdexcept>
#include <string_view>

#include "bench/workloads.h"
#include "database/session.h"
#include "dbsqlite/dbsqlite.h"

namespace bench {
namespace {

using namespace dbframe;

class BulkSide : public Side {
 public:
  const char* name() const override { return "typed-bulk"; }
  void open(const std::string& file) override {
    session_.emplace(Session::open("sqlite:" + file));
    session_->exec("PRAGMA synchronous=OFF");
    session_->exec("PRAGMA journal_mode=MEMORY");
  }
  void close() override { session_.reset(); }
  uint64_t stmt(int) override { throw std::logic_error("W5 only"); }
  // The rows through bulkInsert; the checksum folds each row's key, which is its rowid, as
  // the raw side folds the rowid of each insert.
  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    BulkWriter w = session_->bulkInsert("t", {"a", "b", "c", "d"});
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      const std::string& blob = rows.blob[row];
      w.row(Rows::key(i), Rows::real(i), std::string_view(rows.text[row]),
            Bytes(blob.data(), blob.size()));
      h = fold(h, static_cast<uint64_t>(Rows::key(i)));
    }
    return w.finish() == n ? h : 99;
  }
  uint64_t scan() override { throw std::logic_error("W5 only"); }
  uint64_t lookup(const Rows&, int) override { throw std::logic_error("W5 only"); }

 private:
  std::optional<Session> session_;
};

}  // namespace

std::unique_ptr<Side> makeBulkSide() {
  return std::make_unique<BulkSide>();
}

}  // namespace bench
