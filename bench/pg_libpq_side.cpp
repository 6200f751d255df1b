// The workloads written directly against libpq, with the round trips dbframe makes: the
// baseline. Values travel as text (bytea as bytes), as dbframe sends and reads them.
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/pg_workloads.h"

namespace pgbench {
namespace {

void quiet(void*, const char*) {}

PGconn* connectTo(const Server& server) {
  PGconn* c = PQconnectdb(server.conninfo().c_str());
  PQsetNoticeProcessor(c, quiet, nullptr);
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string why = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect: " + why);
  }
  return c;
}

void expect(PGresult* r, ExecStatusType status, PGconn* c, const char* what) {
  if (PQresultStatus(r) != status) {
    const std::string why = PQerrorMessage(c);
    PQclear(r);
    throw std::runtime_error(std::string(what) + ": " + why);
  }
}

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
      // One statement without parameters: a plain query, as dbframe sends it.
      PGresult* r = PQexec(c_, "UPDATE tbl SET name = 'Updated name' WHERE id = 1");
      h = fold(h, PQresultStatus(r) == PGRES_COMMAND_OK ? std::strtoull(PQcmdTuples(r), nullptr, 10)
                                                        : 99);
      PQclear(r);
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    PQclear(PQexec(c_, "BEGIN"));
    PGresult* p =
        PQprepare(c_, "ins", "INSERT INTO ins (a, b, c, d) VALUES ($1, $2, $3, $4)", 0, nullptr);
    expect(p, PGRES_COMMAND_OK, c_, "prepare");
    PQclear(p);
    char a[24];
    char b[32];
    const char* values[4] = {a, b, nullptr, nullptr};
    int lengths[4] = {0, 0, 0, 0};
    const int formats[4] = {0, 0, 0, 1};
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      *std::to_chars(a, a + sizeof a - 1, Rows::key(i)).ptr = 0;
      *std::to_chars(b, b + sizeof b - 1, Rows::real(i)).ptr = 0;
      values[2] = rows.text[row].c_str();
      values[3] = rows.blob[row].data();
      lengths[3] = static_cast<int>(rows.blob[row].size());
      PGresult* r = PQexecPrepared(c_, "ins", 4, values, lengths, formats, 0);
      h = fold(h, PQresultStatus(r) == PGRES_COMMAND_OK ? std::strtoull(PQcmdTuples(r), nullptr, 10)
                                                        : 99);
      PQclear(r);
    }
    PQclear(PQexec(c_, "DEALLOCATE ins"));
    PQclear(PQexec(c_, "COMMIT"));
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    PGresult* r =
        PQexecParams(c_, "SELECT a, b, c, d FROM t", 0, nullptr, nullptr, nullptr, nullptr, 0);
    expect(r, PGRES_TUPLES_OK, c_, "scan");
    const int rows = PQntuples(r);
    std::string bytes;
    for (int i = 0; i < rows; ++i) {
      int64_t a = 0;
      std::from_chars(PQgetvalue(r, i, 0), PQgetvalue(r, i, 0) + PQgetlength(r, i, 0), a);
      h = fold(h, static_cast<uint64_t>(a));
      double b = 0;
      std::from_chars(PQgetvalue(r, i, 1), PQgetvalue(r, i, 1) + PQgetlength(r, i, 1), b);
      h = foldDouble(h, b);
      const char* t = PQgetvalue(r, i, 2);
      const int tn = PQgetlength(r, i, 2);
      for (int k = 0; k < tn; ++k)
        h = fold(h, static_cast<unsigned char>(t[k]));
      decodeHex(PQgetvalue(r, i, 3), PQgetlength(r, i, 3), bytes);
      for (char ch : bytes)
        h = fold(h, static_cast<unsigned char>(ch));
    }
    PQclear(r);
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    PGresult* p = PQprepare(c_, "look", "SELECT b, c FROM t WHERE a = $1", 0, nullptr);
    expect(p, PGRES_COMMAND_OK, c_, "prepare");
    PQclear(p);
    char key[24];
    const char* values[1] = {key};
    for (int i = 0; i < n; ++i) {
      *std::to_chars(key, key + sizeof key - 1, lookupKey(i, rows)).ptr = 0;
      PGresult* r = PQexecPrepared(c_, "look", 1, values, nullptr, nullptr, 0);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        double b = 0;
        std::from_chars(PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 0) + PQgetlength(r, 0, 0), b);
        h = foldDouble(h, b);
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

 private:
  PGconn* c_ = nullptr;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::unique_ptr<Side> makeLibpqSide() {
  return std::make_unique<LibpqSide>();
}

void decodeHex(const char* text, int length, std::string& out) {
  out.clear();
  if (length < 2) return;
  out.resize(static_cast<std::size_t>(length - 2) / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(hexDigit(text[2 + 2 * i]) << 4 | hexDigit(text[3 + 2 * i]));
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

void fillRowTable(const Server& server, const Rows& rows, int n) {
  exec(server, "DROP TABLE IF EXISTS t");
  exec(server, "CREATE TABLE t (a bigint PRIMARY KEY, b float8, c text, d bytea)");
  auto side = makeLibpqSide();
  side->open(server);
  side->insert(rows, n);
  side->close();
  exec(server, "INSERT INTO t SELECT * FROM ins");
  exec(server, "TRUNCATE ins");
  exec(server, "VACUUM ANALYZE t");
}

Rows makeRows(int n) {
  return bench::makeServerRows(n);
}

}  // namespace pgbench
