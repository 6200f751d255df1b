// The workloads through libpqxx's documented API, as its users write them.
#include <pqxx/pqxx>

#include "bench/pg_workloads.h"

namespace pgbench {
namespace {

// Runs the workloads on one pqxx connection, which open creates and close destroys. Results are
// folded in the same order as on the libpq side, text and blobs byte by byte, so that the
// checksums can be compared. Unlike the other sides, it folds no 99: libpqxx reports failed
// statements by throwing.
class LibpqxxSide : public Side {
 public:
  const char* name() const override { return "libpqxx"; }
  void open(const Server& server) override {
    c_ = std::make_unique<pqxx::connection>(server.conninfo());
  }
  void close() override { c_.reset(); }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    for (int i = 0; i < n; ++i) {
      // nontransaction sends no BEGIN or COMMIT, so each update commits by itself, as on the other
      // sides.
      pqxx::nontransaction tx(*c_);
      const pqxx::result r = tx.exec("UPDATE tbl SET name = 'Updated name' WHERE id = 1");
      h = fold(h, r.affected_rows());
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    c_->prepare("ins", "INSERT INTO ins (a, b, c, d) VALUES ($1, $2, $3, $4)");
    {
      // The block ends the transaction object's life before unprepare uses the connection
      // directly.
      pqxx::work tx(*c_);
      for (int i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        // Wraps the bytes with their length so that they are sent as bytea and zero bytes inside
        // them survive.
        const pqxx::binarystring blob(rows.blob[row].data(), rows.blob[row].size());
        const pqxx::result r =
            tx.exec_prepared("ins", Rows::key(i), Rows::real(i), rows.text[row], blob);
        h = fold(h, r.affected_rows());
      }
      // Without this call the destructor of work would roll all the inserts back.
      tx.commit();
    }
    c_->unprepare("ins");
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    pqxx::nontransaction tx(*c_);
    const pqxx::result r = tx.exec("SELECT a, b, c, d FROM t");
    for (const pqxx::row& row : r) {
      h = fold(h, static_cast<uint64_t>(row[0].as<int64_t>()));
      h = foldDouble(h, row[1].as<double>());
      const char* t = row[2].c_str();
      const std::size_t tn = row[2].size();
      for (std::size_t k = 0; k < tn; ++k)
        h = fold(h, static_cast<unsigned char>(t[k]));
      // Building a binarystring from the field undoes the bytea text encoding, the job decodeHex
      // does on the libpq side.
      const pqxx::binarystring blob(row[3]);
      for (std::size_t k = 0; k < blob.size(); ++k)
        h = fold(h, blob.data()[k]);
    }
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    c_->prepare("look", "SELECT b, c FROM t WHERE a = $1");
    {
      pqxx::nontransaction tx(*c_);
      for (int i = 0; i < n; ++i) {
        const pqxx::result r = tx.exec_prepared("look", lookupKey(i, rows));
        // A missing key adds nothing to the checksum, the same rule as on the other sides.
        if (r.size() == 1) {
          h = foldDouble(h, r[0][0].as<double>());
          const char* t = r[0][1].c_str();
          const std::size_t tn = r[0][1].size();
          for (std::size_t k = 0; k < tn; ++k)
            h = fold(h, static_cast<unsigned char>(t[k]));
        }
      }
    }
    c_->unprepare("look");
    return h;
  }

 private:
  std::unique_ptr<pqxx::connection> c_;
};

}  // namespace

std::unique_ptr<Side> makeLibpqxxSide() {
  return std::make_unique<LibpqxxSide>();
}

}  // namespace pgbench
