// The workloads written directly against libpq as fast as it allows: the baseline. A fresh
// statement goes as one simple query; every other statement is prepared once with its
// parameter types, its values sent and its results read in binary form; the load is a
// binary COPY.
#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/pg_workloads.h"

namespace pgbench {
namespace {

// Type OIDs of the catalog.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat8 = 701;
constexpr Oid kBytea = 17;

// Installed as the notice processor so that server notices, such as the one DROP TABLE IF EXISTS
// raises for a missing table, do not reach stderr among the printed results.
void quiet(void*, const char*) {}

PGconn* connectTo(const Server& server) {
  PGconn* c = PQconnectdb(server.conninfo().c_str());
  PQsetNoticeProcessor(c, quiet, nullptr);
  if (PQstatus(c) != CONNECTION_OK) {
    // The message lives inside the connection, so it is copied before PQfinish frees it.
    const std::string why = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect: " + why);
  }
  return c;
}

// Frees r only when it throws; on a match the caller still owns the result and must clear it. The
// connection stays open either way.
void expect(PGresult* r, ExecStatusType status, PGconn* c, const char* what) {
  if (PQresultStatus(r) != status) {
    const std::string why = PQerrorMessage(c);
    PQclear(r);
    throw std::runtime_error(std::string(what) + ": " + why);
  }
}

// Writes v in network byte order, the form binary parameters and COPY fields take. The low byte
// goes last: 258 (0x0102) leaves out[6] = 1, out[7] = 2 and zeros before them.
void put64(char* out, uint64_t v) {
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
// Inverse of put64. The unsigned char cast matters: a byte of 0xff held as a negative char would
// sign-extend and set all the higher bits of v.
uint64_t get64(const char* in) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k)
    v = v << 8 | static_cast<unsigned char>(in[k]);
  return v;
}
// A binary float8 is the eight IEEE 754 bytes in network order, so the integer is assembled first
// and its bits are then copied, not converted, into the double.
double getDouble(const char* in) {
  const uint64_t bits = get64(in);
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
uint64_t doubleBits(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The changed-row count of a command's answer, 99 for a failure.
uint64_t changed(PGresult* r) {
  // PQcmdTuples answers decimal text: "1" after a one-row UPDATE, the row count after COPY, and an
  // empty string, read here as 0, for commands that count nothing.
  return PQresultStatus(r) == PGRES_COMMAND_OK ? std::strtoull(PQcmdTuples(r), nullptr, 10) : 99;
}

// Keeps one connection from open() to close(), which every workload uses. Statements are prepared
// under fixed names and deallocated at the end of the workload, because preparing a name that
// still exists is an error.
class LibpqSide : public Side {
 public:
  const char* name() const override { return "libpq"; }
  void open(const Server& server) override { c_ = connectTo(server); }
  void close() override {
    PQfinish(c_);
    c_ = nullptr;
  }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    for (int i = 0; i < n; ++i) {
      PGresult* r = PQexec(c_, "UPDATE tbl SET name = 'Updated name' WHERE id = 1");
      h = fold(h, changed(r));
      PQclear(r);
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    insertRows(rows, n, [&h](PGresult* r) { h = fold(h, changed(r)); });
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    // PQexecParams is used with no parameters only for its last argument, 1, which asks for binary
    // results; PQexec would answer text. The decoding below relies on a being bigint and b float8.
    // The whole result is in memory before the loop starts.
    PGresult* r =
        PQexecParams(c_, "SELECT a, b, c, d FROM t", 0, nullptr, nullptr, nullptr, nullptr, 1);
    expect(r, PGRES_TUPLES_OK, c_, "scan");
    const int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
      h = fold(h, get64(PQgetvalue(r, i, 0)));
      h = foldDouble(h, getDouble(PQgetvalue(r, i, 1)));
      const char* t = PQgetvalue(r, i, 2);
      // The length comes from libpq and not from strlen, since a bytea value may hold zero bytes;
      // text is read the same way.
      const int tn = PQgetlength(r, i, 2);
      for (int k = 0; k < tn; ++k)
        h = fold(h, static_cast<unsigned char>(t[k]));
      const char* d = PQgetvalue(r, i, 3);
      const int dn = PQgetlength(r, i, 3);
      for (int k = 0; k < dn; ++k)
        h = fold(h, static_cast<unsigned char>(d[k]));
    }
    PQclear(r);
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    const Oid types[1] = {kInt8};
    PGresult* p = PQprepare(c_, "look", "SELECT b, c FROM t WHERE a = $1", 1, types);
    expect(p, PGRES_COMMAND_OK, c_, "prepare");
    PQclear(p);
    char key[8];
    // values[0] points at key for the whole loop, so rewriting those eight bytes is all it takes
    // to bind the next key.
    const char* values[1] = {key};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    for (int i = 0; i < n; ++i) {
      put64(key, static_cast<uint64_t>(lookupKey(i, rows)));
      PGresult* r = PQexecPrepared(c_, "look", 1, values, lengths, formats, 1);
      // A key that does not find exactly one row adds nothing to the checksum, so a miss shows up
      // as a mismatch between the sides.
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        h = foldDouble(h, getDouble(PQgetvalue(r, 0, 0)));
        const char* t = PQgetvalue(r, 0, 1);
        const int tn = PQgetlength(r, 0, 1);
        for (int k = 0; k < tn; ++k)
          h = fold(h, static_cast<unsigned char>(t[k]));
      }
      PQclear(r);
    }
    PQclear(PQexec(c_, "DEALLOCATE look"));
    return h;
  }

  // Builds the binary COPY stream in one buffer: header, rows, trailer. It is sent in pieces of
  // about 64 KiB; the pieces need not end on a row boundary for the server, they merely do here.
  uint64_t bulk(const Rows& rows, int n) override {
    PGresult* r = PQexec(c_, "COPY bulk (a, b, c, d) FROM STDIN (FORMAT binary)");
    expect(r, PGRES_COPY_IN, c_, "copy");
    PQclear(r);
    // The initialisers cover ten bytes and the other nine are zero: the end of the signature, the
    // 32-bit flags and the 32-bit length of the header extension.
    static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xff', '\r', '\n'};
    std::string buffer(kHeader, sizeof kHeader);
    // Room for a row of up to 16 KiB on top of a buffer just under the 64 KiB flush mark, so
    // ordinary rows cause no reallocation.
    buffer.reserve(80 * 1024);
    char number[8];
    char length[8];
    // Appends one field as a 32-bit big-endian length and its bytes. put64 writes eight bytes and
    // the last four are the low half: size 8 gives 0 0 0 8.
    const auto field = [&](const char* data, std::size_t size) {
      put64(length, size);
      buffer.append(length + 4, 4);
      buffer.append(data, size);
    };
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      // Each row opens with its field count, 4, as a 16-bit big-endian number. The explicit size
      // is needed because the literal starts with a zero byte.
      buffer.append("\0\4", 2);
      put64(number, static_cast<uint64_t>(Rows::key(i)));
      field(number, 8);
      put64(number, doubleBits(Rows::real(i)));
      field(number, 8);
      field(rows.text[row].data(), rows.text[row].size());
      field(rows.blob[row].data(), rows.blob[row].size());
      if (buffer.size() >= 64 * 1024) {
        PQputCopyData(c_, buffer.data(), static_cast<int>(buffer.size()));
        buffer.clear();
      }
    }
    // A field count of -1 marks the end of the data.
    buffer.append("\xff\xff", 2);
    PQputCopyData(c_, buffer.data(), static_cast<int>(buffer.size()));
    PQputCopyEnd(c_, nullptr);
    r = PQgetResult(c_);
    const uint64_t loaded = changed(r);
    PQclear(r);
    // libpq accepts no new command on the connection until PQgetResult has answered null.
    while ((r = PQgetResult(c_)) != nullptr)
      PQclear(r);
    return loaded;
  }

  uint64_t insertMany(const Rows& rows, int n) override {
    uint64_t total = 0;
    insertRows(rows, n, [&total](PGresult* r) { total += changed(r); });
    return total;
  }

 private:
  // W2's loop: the prepared INSERT run once per row in one transaction, each answer handed
  // to each.
  template <class Each>
  void insertRows(const Rows& rows, int n, Each each) {
    PQclear(PQexec(c_, "BEGIN"));
    prepareInsert();
    char a[8];
    char b[8];
    // a and b stay bound to their buffers and are overwritten per row; the text and blob entries
    // are pointed at the row's own storage, which saves a copy.
    const char* values[4] = {a, b, nullptr, nullptr};
    int lengths[4] = {8, 8, 0, 0};
    const int formats[4] = {1, 1, 1, 1};
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      put64(a, static_cast<uint64_t>(Rows::key(i)));
      put64(b, doubleBits(Rows::real(i)));
      values[2] = rows.text[row].data();
      lengths[2] = static_cast<int>(rows.text[row].size());
      values[3] = rows.blob[row].data();
      lengths[3] = static_cast<int>(rows.blob[row].size());
      PGresult* r = PQexecPrepared(c_, "ins", 4, values, lengths, formats, 1);
      each(r);
      PQclear(r);
    }
    PQclear(PQexec(c_, "DEALLOCATE ins"));
    PQclear(PQexec(c_, "COMMIT"));
  }

  void prepareInsert() {
    const Oid types[4] = {kInt8, kFloat8, kText, kBytea};
    PGresult* p =
        PQprepare(c_, "ins", "INSERT INTO ins (a, b, c, d) VALUES ($1, $2, $3, $4)", 4, types);
    expect(p, PGRES_COMMAND_OK, c_, "prepare");
    PQclear(p);
  }

  PGconn* c_ = nullptr;
};

}  // namespace

std::unique_ptr<Side> makeLibpqSide() {
  return std::make_unique<LibpqSide>();
}

std::string Server::conninfo() const {
  return "host='" + host + "' port=" + std::to_string(port) + " user='" + user + "' dbname='" +
         dbname + "'";
}

void exec(const Server& server, const std::string& sql) {
  PGconn* c = connectTo(server);
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    const std::string why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error(sql + ": " + why);
  }
  PQclear(r);
  PQfinish(c);
}

// Goes through W2's insert, so the table ins must already exist and be empty. The rows are then
// copied by column position, and ins is emptied again for the W2 runs.
void fillRowTable(const Server& server, const Rows& rows, int n) {
  exec(server, "DROP TABLE IF EXISTS t");
  exec(server, "CREATE TABLE t (a bigint PRIMARY KEY, b float8, c text, d bytea)");
  auto side = makeLibpqSide();
  side->open(server);
  side->insert(rows, n);
  side->close();
  exec(server, "INSERT INTO t SELECT * FROM ins");
  exec(server, "TRUNCATE ins");
  // Gives the planner statistics for the fresh table. VACUUM cannot run inside a transaction
  // block, so it needs its own exec call.
  exec(server, "VACUUM ANALYZE t");
}

Rows makeRows(int n) {
  return bench::makeServerRows(n);
}

}  // namespace pgbench
