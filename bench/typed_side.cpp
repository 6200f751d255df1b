// The workloads written through dbframe's typed interface (database/session.h), as a
// program would plainly write them.
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/typed_fold.h"
#include "bench/workloads.h"
#include "database/session.h"
#include "dbsqlite/dbsqlite.h"

namespace bench {
namespace {

using namespace dbframe;

class TypedSide : public Side {
 public:
  const char* name() const override { return "typed"; }

  void open(const std::string& file) override {
    session_.emplace(Session::open("sqlite:" + file));
    session_->exec("PRAGMA synchronous=OFF");
    session_->exec("PRAGMA journal_mode=MEMORY");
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
    s.transaction([&] {
      Statement insert = s.prepare("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
      for (int i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        const std::string& blob = rows.blob[row];
        const int64_t changed = insert.exec(Rows::key(i), Rows::real(i), rows.text[row],
                                            Bytes(blob.data(), blob.size()));
        // a is the row id: what the other sides read back as the last inserted id.
        h = fold(h, changed == 1 ? static_cast<uint64_t>(Rows::key(i)) : 99);
      }
    });
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    for (const Row& row : session_->query("SELECT a, b, c, d FROM t"))
      h = foldTypedScanRow(h, row);
    return h;
  }

  uint64_t lookup(const Rows& rows, int n) override {
    (void)rows;
    uint64_t h = 0;
    Statement find = session_->prepare("SELECT b, c FROM t WHERE a = ?");
    for (int i = 0; i < n; ++i) {
      // A point lookup reads the one row it finds, as the other sides do.
      dbframe::Rows found =
          find.query(Rows::key(static_cast<int>(static_cast<int64_t>(i) * 7919 % n)));
      const auto row = found.begin();
      if (row == found.end()) continue;
      h = foldTypedLookupRow(h, *row);
    }
    return h;
  }

 private:
  std::optional<Session> session_;
};

}  // namespace

std::unique_ptr<Side> makeTypedSide() {
  return std::make_unique<TypedSide>();
}

}  // namespace bench
