// The workloads through dbframe's typed interface (database/session.h) on the MariaDB
// driver, as a program would plainly write them.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/my_workloads.h"
#include "bench/typed_fold.h"
#include "database/session.h"
#include "dbmariadb/dbmariadb.h"

namespace mybench {
namespace {

using namespace dbframe;

// Runs the workloads through a Session that lives from open to close; each method reaches it
// through session_, so open has to come first. Rows are folded with the shared typed helpers, and
// failed calls have no 99 here, unlike in the other sides.
class TypedSide : public Side {
 public:
  const char* name() const override { return "typed"; }
  void open(const Server& s) override {
    session_.emplace(
        Session::open("mariadb://" + s.user + "@/" + s.dbname + "?socket=" + s.socket));
  }
  void close() override { session_.reset(); }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    for (int i = 0; i < n; ++i)
      h = fold(h, static_cast<uint64_t>(
                      session_->exec("UPDATE tbl SET name = 'Updated name' WHERE id = 1")));
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    Session& s = *session_;
    // The statement is local to the lambda, so it is destroyed before transaction gets control
    // back to finish. h is captured by reference and keeps the folded counts after the call.
    s.transaction([&] {
      Statement insert = s.prepare("INSERT INTO ins (a, b, c, d) VALUES (?, ?, ?, ?)");
      for (int i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        const std::string& blob = rows.blob[row];
        h = fold(h, static_cast<uint64_t>(insert.exec(Rows::key(i), Rows::real(i), rows.text[row],
                                                      Bytes(blob.data(), blob.size()))));
      }
    });
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    for (const Row& row : session_->query("SELECT a, b, c, d FROM t"))
      h = bench::foldTypedScanRow(h, row);
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    Statement find = session_->prepare("SELECT b, c FROM t WHERE a = ?");
    for (int i = 0; i < n; ++i) {
      // The qualified name is needed because plain Rows means the benchmark's input rows in this
      // class.
      dbframe::Rows found = find.query(lookupKey(i, rows));
      const auto row = found.begin();
      // begin equals end when no row has the key; the round is then skipped and h stays unchanged,
      // as in the other sides.
      if (row == found.end()) continue;
      h = bench::foldTypedLookupRow(h, *row);
    }
    return h;
  }

  uint64_t bulk(const Rows& rows, int n) override {
    BulkWriter w = session_->bulkInsert("bulk", {"a", "b", "c", "d"});
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      const std::string& blob = rows.blob[row];
      w.row(Rows::key(i), Rows::real(i), std::string_view(rows.text[row]),
            Bytes(blob.data(), blob.size()));
    }
    // finish comes after the last row, and its count is the checksum: 10000 rows loaded give
    // 10000.
    return static_cast<uint64_t>(w.finish());
  }

 private:
  std::optional<Session> session_;
};

}  // namespace

// The side comes back without a session; the caller has to open it before running a workload.
std::unique_ptr<Side> makeTypedSide() {
  return std::make_unique<TypedSide>();
}

}  // namespace mybench
