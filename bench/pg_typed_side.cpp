// The workloads through dbframe's typed interface on the PostgreSQL driver, as a program
// would write them: text read as std::string_view and blobs as Bytes, W2's rows also as one
// batch.
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/pg_workloads.h"
#include "database/session.h"
#include "dbpostgres/dbpostgres.h"

namespace pgbench {
namespace {

using namespace dbframe;

// Folds byte by byte through unsigned char, exactly as the libpq side does; the checksums would
// otherwise differ for bytes above 127. An empty value leaves h unchanged.
uint64_t foldBytes(uint64_t h, const char* data, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k)
    h = fold(h, static_cast<unsigned char>(data[k]));
  return h;
}

// Holds one Session from open() to close(). Statements and bulk writers are locals of the
// workloads, so none of them outlives the session. Values are folded in the same order as on the
// libpq side, which is what lets the checksums be compared.
class TypedSide : public Side {
 public:
  const char* name() const override { return "typed"; }
  void open(const Server& s) override {
    // The host may be a socket folder, whose slashes would end the host part of the URL, so it is
    // encoded; the user and database name go in as they are.
    session_.emplace(Session::open("postgresql://" + s.user + "@" + encoded(s.host) + ":" +
                                   std::to_string(s.port) + "/" + s.dbname));
  }
  void close() override { session_.reset(); }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    for (int i = 0; i < n; ++i)
      h = fold(
          h, static_cast<uint64_t>(s().exec("UPDATE tbl SET name = 'Updated name' WHERE id = 1")));
    return h;
  }
  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    s().transaction([&] {
      // Prepared once outside the loop, so that each row costs an execution and no new
      // preparation.
      Statement ins = s().prepare("INSERT INTO ins (a, b, c, d) VALUES (?, ?, ?, ?)");
      for (int i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        const std::string& blob = rows.blob[row];
        h = fold(h, static_cast<uint64_t>(ins.exec(Rows::key(i), Rows::real(i),
                                                   std::string_view(rows.text[row]),
                                                   Bytes(blob.data(), blob.size()))));
      }
    });
    return h;
  }
  uint64_t scan() override {
    uint64_t h = 0;
    // The text and the blob come as views, so each row is folded within its own iteration and
    // nothing is kept from it.
    for (const auto [a, b, c, d] :
         s().query("SELECT a, b, c, d FROM t").as<int64_t, double, std::string_view, Bytes>()) {
      h = fold(h, static_cast<uint64_t>(a));
      h = foldDouble(h, b);
      h = foldBytes(h, c.data(), c.size());
      h = foldBytes(h, reinterpret_cast<const char*>(d.data()), d.size());
    }
    return h;
  }
  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    Statement look = s().prepare("SELECT b, c FROM t WHERE a = ?");
    for (int i = 0; i < n; ++i) {
      // a is the primary key, so this loop runs at most once per key; a missing key adds nothing
      // to the checksum, as on the libpq side.
      for (const Row& row : look.query(lookupKey(i, rows))) {
        h = foldDouble(h, row.get<double>(0));
        const std::string_view c = row.get<std::string_view>(1);
        h = foldBytes(h, c.data(), c.size());
      }
    }
    return h;
  }
  uint64_t bulk(const Rows& rows, int n) override {
    // The column names set the order in which w.row() must pass its values.
    BulkWriter w = s().bulkInsert("bulk", {"a", "b", "c", "d"});
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      const std::string& blob = rows.blob[row];
      w.row(Rows::key(i), Rows::real(i), std::string_view(rows.text[row]),
            Bytes(blob.data(), blob.size()));
    }
    return static_cast<uint64_t>(w.finish());
  }
  // Builds the whole batch before sending anything. Its text and blob entries refer to the storage
  // in rows and are not copies, so rows must stay unchanged until execMany returns.
  uint64_t insertMany(const Rows& rows, int n) override {
    std::vector<std::tuple<int64_t, double, std::string_view, Bytes>> batch;
    // n must not be negative: the cast would turn it into a huge size.
    batch.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      batch.emplace_back(Rows::key(i), Rows::real(i), rows.text[row],
                         Bytes(rows.blob[row].data(), rows.blob[row].size()));
    }
    Statement ins = s().prepare("INSERT INTO ins (a, b, c, d) VALUES (?, ?, ?, ?)");
    return static_cast<uint64_t>(ins.execMany(batch));
  }

 private:
  // Valid only between open() and close(); the optional is dereferenced without a check.
  Session& s() { return *session_; }
  static std::string encoded(const std::string& host) {
    std::string out;
    for (const char c : host) {
      if (c == '/') {
        out += "%2F";
      } else {
        out += c;
      }
    }
    return out;
  }
  // Optional because the side is created before there is a server to connect to; reset() in
  // close() destroys the session.
  std::optional<Session> session_;
};

}  // namespace

std::unique_ptr<Side> makeTypedSide() {
  return std::make_unique<TypedSide>();
}

}  // namespace pgbench
