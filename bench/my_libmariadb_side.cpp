// The workloads written directly against libmariadb: the baseline. Statements are prepared
// and run over the binary protocol with values bound by type, as dbframe binds them; the
// plain variant sends the one-shot statements as plain queries, as dbframe does.
#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/my_workloads.h"

namespace mybench {
namespace {

// Opens a connection over the server's socket; the caller owns the handle and must close it. An
// empty dbname selects no database, which lets exec create the database first.
MYSQL* connectTo(const Server& server) {
  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // CLIENT_FOUND_ROWS makes the server count the rows an UPDATE matches, not those it changes.
  // stmt writes the same name again and again, so without the flag the count would fall from 1 to
  // 0 after the first run.
  if (mysql_real_connect(m, nullptr, server.user.c_str(), nullptr,
                         server.dbname.empty() ? nullptr : server.dbname.c_str(), 0,
                         server.socket.c_str(), CLIENT_FOUND_ROWS) == nullptr) {
    // The message belongs to the handle, so it is copied before mysql_close frees it.
    const std::string why = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("connect: " + why);
  }
  return m;
}

void check(bool ok, MYSQL_STMT* s, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + mysql_stmt_error(s));
}

// Returns a prepared statement that the caller has to close with mysql_stmt_close before the
// connection goes away.
MYSQL_STMT* prepared(MYSQL* m, const char* sql) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  check(mysql_stmt_prepare(s, sql, std::strlen(sql)) == 0, s, "prepare");
  return s;
}

// The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed, as foldBlob
// does. Text is folded by byte here and by UTF-16 unit in foldText; the two agree for ASCII, where
// each character is one of both.
uint64_t foldBytes(uint64_t h, const char* data, unsigned long n) {
  for (unsigned long k = 0; k < n; ++k)
    h = fold(h, static_cast<unsigned char>(data[k]));
  return h;
}

// One connection serves all workloads between open and close. plain_ picks the text protocol for
// stmt and scan and the row loop for bulk; insert and lookup are the same in both variants.
class LibmariadbSide : public Side {
 public:
  explicit LibmariadbSide(bool plain) : plain_(plain) {}
  const char* name() const override { return plain_ ? "libmariadb-plain" : "libmariadb"; }
  void open(const Server& server) override { m_ = connectTo(server); }
  void close() override {
    mysql_close(m_);
    m_ = nullptr;
  }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    const char* sql = "UPDATE tbl SET name = 'Updated name' WHERE id = 1";
    for (int i = 0; i < n; ++i) {
      if (plain_) {
        const bool ok = mysql_real_query(m_, sql, std::strlen(sql)) == 0;
        // A failure folds 99 in place of the count, so it shows as a different checksum and does
        // not stop the run.
        h = fold(h, ok ? mysql_affected_rows(m_) : 99);
        continue;
      }
      // The prepared variant prepares, runs and closes a statement for each operation, so its cost
      // includes all three. The count is read before the close, which frees the statement.
      MYSQL_STMT* s = mysql_stmt_init(m_);
      const bool ok =
          mysql_stmt_prepare(s, sql, std::strlen(sql)) == 0 && mysql_stmt_execute(s) == 0;
      h = fold(h, ok ? mysql_stmt_affected_rows(s) : 99);
      mysql_stmt_close(s);
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override { return insertLoop("ins", rows, n, false); }

  // The plain side loads by W2's loop, the 10x goal's baseline; the other by arrays of rows,
  // each one execution, as many as max_allowed_packet takes (the whole load here).
  uint64_t bulk(const Rows& rows, int n) override {
    if (plain_) return insertLoop("bulk", rows, n, true);
    const auto count = static_cast<std::size_t>(n);
    // One array per column, since an array execution reads column by column. For text and blob the
    // arrays hold pointers into rows, with the lengths beside them. All of them must stay
    // unchanged until mysql_stmt_execute returns.
    std::vector<long long> a(count);
    std::vector<double> b(count);
    std::vector<const char*> c(count);
    std::vector<const char*> d(count);
    std::vector<unsigned long> cl(count);
    std::vector<unsigned long> dl(count);
    for (std::size_t i = 0; i < count; ++i) {
      a[i] = Rows::key(static_cast<int>(i));
      b[i] = Rows::real(static_cast<int>(i));
      c[i] = rows.text[i].data();
      cl[i] = rows.text[i].size();
      d[i] = rows.blob[i].data();
      dl[i] = rows.blob[i].size();
    }
    mysql_real_query(m_, "START TRANSACTION", 17);
    MYSQL_STMT* s = prepared(m_, "INSERT INTO bulk (a, b, c, d) VALUES (?, ?, ?, ?)");
    MYSQL_BIND bind[4];
    // Zeroing leaves the optional pointers of each MYSQL_BIND null, so no value is taken as NULL
    // through a stray indicator.
    std::memset(bind, 0, sizeof bind);
    bind[0].buffer_type = MYSQL_TYPE_LONGLONG;
    bind[0].buffer = a.data();
    bind[1].buffer_type = MYSQL_TYPE_DOUBLE;
    bind[1].buffer = b.data();
    bind[2].buffer_type = MYSQL_TYPE_STRING;
    bind[2].buffer = c.data();
    bind[2].length = cl.data();
    bind[3].buffer_type = MYSQL_TYPE_BLOB;
    bind[3].buffer = d.data();
    bind[3].length = dl.data();
    // The attribute is read through a pointer to unsigned int, hence the variable of exactly that
    // type. With a size of n, each bind buffer stands for n values.
    auto size = static_cast<unsigned int>(n);
    const bool ok = mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) == 0 &&
                    mysql_stmt_bind_param(s, bind) == 0 && mysql_stmt_execute(s) == 0;
    check(ok, s, "bulk");
    // One execution covers the whole array, so this is the total for the load: 10000 rows give
    // 10000, the same figure that insertLoop reaches by adding up.
    const uint64_t loaded = mysql_stmt_affected_rows(s);
    mysql_stmt_close(s);
    mysql_real_query(m_, "COMMIT", 6);
    return loaded;
  }

 private:
  // W2: the prepared INSERT run once per row in one transaction; answers the fold of the
  // rows each run changed, or (total) their sum.
  uint64_t insertLoop(const char* table, const Rows& rows, int n, bool total) {
    uint64_t h = 0;
    mysql_real_query(m_, "START TRANSACTION", 17);
    const std::string sql =
        std::string("INSERT INTO ") + table + " (a, b, c, d) VALUES (?, ?, ?, ?)";
    MYSQL_STMT* s = prepared(m_, sql.c_str());
    // a, b and lengths are bound by address, so assigning to them in the loop is enough to change
    // what the next execution sends.
    long long a = 0;
    double b = 0;
    unsigned long lengths[4] = {0, 0, 0, 0};
    MYSQL_BIND bind[4];
    std::memset(bind, 0, sizeof bind);
    bind[0].buffer_type = MYSQL_TYPE_LONGLONG;
    bind[0].buffer = &a;
    bind[1].buffer_type = MYSQL_TYPE_DOUBLE;
    bind[1].buffer = &b;
    bind[2].buffer_type = MYSQL_TYPE_STRING;
    bind[2].length = &lengths[2];
    bind[3].buffer_type = MYSQL_TYPE_BLOB;
    bind[3].length = &lengths[3];
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      a = Rows::key(i);
      b = Rows::real(i);
      // The text and blob buffers point straight into rows and move with each row, so
      // mysql_stmt_bind_param has to run again before each execution. The const_cast is needed
      // because buffer is a plain void pointer; a parameter is only read.
      bind[2].buffer = const_cast<char*>(rows.text[row].data());
      lengths[2] = rows.text[row].size();
      bind[3].buffer = const_cast<char*>(rows.blob[row].data());
      lengths[3] = rows.blob[row].size();
      const bool ok = mysql_stmt_bind_param(s, bind) == 0 && mysql_stmt_execute(s) == 0;
      const uint64_t changed = ok ? mysql_stmt_affected_rows(s) : 99;
      // For three rows that each report 1, total gives 3, while the other mode folds 1 three
      // times. A failed row counts as 99 in both.
      h = total ? h + changed : fold(h, changed);
    }
    mysql_stmt_close(s);
    mysql_real_query(m_, "COMMIT", 6);
    return h;
  }

 public:
  uint64_t scan() override {
    uint64_t h = 0;
    const char* sql = "SELECT a, b, c, d FROM t";
    if (plain_) {
      if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) throw std::runtime_error("scan");
      // The whole result is brought into client memory before the first row is read;
      // mysql_free_result releases it after the loop.
      MYSQL_RES* r = mysql_store_result(m_);
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths belong to the row just fetched and must be read anew for each one. They are
        // needed because a blob may contain zero bytes, so its end cannot be found by searching.
        const unsigned long* len = mysql_fetch_lengths(r);
        int64_t a = 0;
        // The text protocol sends numbers as digits. They are parsed back so that the fold sees
        // the same integer and double as in the prepared variant.
        std::from_chars(row[0], row[0] + len[0], a);
        h = fold(h, static_cast<uint64_t>(a));
        double b = 0;
        std::from_chars(row[1], row[1] + len[1], b);
        h = foldDouble(h, b);
        h = foldBytes(h, row[2], len[2]);
        h = foldBytes(h, row[3], len[3]);
      }
      mysql_free_result(r);
      return h;
    }
    MYSQL_STMT* s = prepared(m_, sql);
    check(mysql_stmt_execute(s) == 0 && mysql_stmt_store_result(s) == 0, s, "scan");
    long long a = 0;
    double b = 0;
    // A text or blob must fit into 256 bytes here: a fetch copies at most buffer_length bytes,
    // while the length reports the full size of the value.
    char c[256];
    char d[256];
    unsigned long lengths[4] = {0, 0, 0, 0};
    MYSQL_BIND bind[4];
    std::memset(bind, 0, sizeof bind);
    bind[0].buffer_type = MYSQL_TYPE_LONGLONG;
    bind[0].buffer = &a;
    bind[1].buffer_type = MYSQL_TYPE_DOUBLE;
    bind[1].buffer = &b;
    bind[2].buffer_type = MYSQL_TYPE_STRING;
    bind[2].buffer = c;
    bind[2].buffer_length = sizeof c;
    bind[2].length = &lengths[2];
    bind[3].buffer_type = MYSQL_TYPE_BLOB;
    bind[3].buffer = d;
    bind[3].buffer_length = sizeof d;
    bind[3].length = &lengths[3];
    mysql_stmt_bind_result(s, bind);
    // Each fetch overwrites a, b, c, d and the lengths, so a row is folded before the next fetch.
    // The loop ends at the first return other than 0, which includes the end of the rows.
    while (mysql_stmt_fetch(s) == 0) {
      h = fold(h, static_cast<uint64_t>(a));
      h = foldDouble(h, b);
      h = foldBytes(h, c, lengths[2]);
      h = foldBytes(h, d, lengths[3]);
    }
    mysql_stmt_close(s);
    return h;
  }

  uint64_t lookup(int rows, int n) override {
    uint64_t h = 0;
    MYSQL_STMT* s = prepared(m_, "SELECT b, c FROM t WHERE a = ?");
    long long key = 0;
    MYSQL_BIND param;
    std::memset(&param, 0, sizeof param);
    param.buffer_type = MYSQL_TYPE_LONGLONG;
    param.buffer = &key;
    // Parameter and result buffers are bound once, before the loop; each round only assigns key,
    // and the fetch fills b, c and length.
    mysql_stmt_bind_param(s, &param);
    double b = 0;
    char c[256];
    unsigned long length = 0;
    MYSQL_BIND bind[2];
    std::memset(bind, 0, sizeof bind);
    bind[0].buffer_type = MYSQL_TYPE_DOUBLE;
    bind[0].buffer = &b;
    bind[1].buffer_type = MYSQL_TYPE_STRING;
    bind[1].buffer = c;
    bind[1].buffer_length = sizeof c;
    bind[1].length = &length;
    mysql_stmt_bind_result(s, bind);
    for (int i = 0; i < n; ++i) {
      key = lookupKey(i, rows);
      if (mysql_stmt_execute(s) != 0 || mysql_stmt_store_result(s) != 0) continue;
      // A key without a row leaves h as it is, as in serverLookup.
      if (mysql_stmt_fetch(s) == 0) {
        h = foldDouble(h, b);
        h = foldBytes(h, c, length);
      }
      // Releases the stored result of this key before the statement runs again.
      mysql_stmt_free_result(s);
    }
    mysql_stmt_close(s);
    return h;
  }

 private:
  bool plain_;
  MYSQL* m_ = nullptr;
};

}  // namespace

std::unique_ptr<Side> makeLibmariadbSide(bool plainOneShots) {
  return std::make_unique<LibmariadbSide>(plainOneShots);
}

// Runs one statement on a connection of its own, so no session state carries over to the next
// call. A result set, such as that of ANALYZE TABLE, is not read and goes away with the
// connection.
void exec(const Server& server, const std::string& sql) {
  MYSQL* m = connectTo(server);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    const std::string why = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error(sql + ": " + why);
  }
  mysql_close(m);
}

// Fills t by way of ins, since insert writes to that table: ins must already exist and be empty.
// The copy has to come before the TRUNCATE, which leaves ins empty for the insert workload.
void fillRowTable(const Server& server, const Rows& rows, int n) {
  exec(server, "DROP TABLE IF EXISTS t");
  exec(server, "CREATE TABLE t (a BIGINT PRIMARY KEY, b DOUBLE, c TEXT, d BLOB)");
  auto side = makeLibmariadbSide(false);
  side->open(server);
  side->insert(rows, n);
  side->close();
  exec(server, "INSERT INTO t SELECT * FROM ins");
  exec(server, "TRUNCATE ins");
  exec(server, "ANALYZE TABLE t");
}

}  // namespace mybench
