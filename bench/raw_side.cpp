// The workloads written directly against the SQLite C API: the baseline.
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "bench/workloads.h"

namespace bench {
namespace {

// A step answers ROW or DONE on success, so both pass along with OK. The message is read from db
// at once, since a later call on it could replace the text.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

sqlite3* openRaw(const std::string& file, int extraFlags) {
  sqlite3* db = nullptr;
  // What sqlite3_open does, with extraFlags added.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extraFlags;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it is closed before the
    // throw; closing null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("open " + file);
  }
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "PRAGMA journal_mode=MEMORY");
  return db;
}

// Holds one connection. The workloads use db_ unchecked, so open comes first; close sets it to
// null, which makes a repeated close harmless.
class RawSide : public Side {
 public:
  RawSide(const char* name, int extraFlags) : name_(name), extraFlags_(extraFlags) {}
  const char* name() const override { return name_; }
  void open(const std::string& file) override { db_ = openRaw(file, extraFlags_); }
  void close() override {
    sqlite3_close(db_);
    db_ = nullptr;
  }

  uint64_t stmt(int n) override {
    uint64_t h = 0;
    static const char sql[] = "UPDATE tbl SET name = 'Updated name' WHERE id = 1";
    for (int i = 0; i < n; ++i) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v2(db_, sql, sizeof sql - 1, &s, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      // Finalizing null is harmless, so a failed prepare takes the same path. A success folds the
      // changed-row count, 1 while row 1 exists; a failure folds 99, so it shows in the checksum
      // instead of throwing.
      sqlite3_finalize(s);
      h = fold(h, rc == SQLITE_DONE ? static_cast<uint64_t>(sqlite3_changes(db_)) : 99);
    }
    return h;
  }

  uint64_t insert(const Rows& rows, int n) override {
    uint64_t h = 0;
    exec(db_, "BEGIN TRANSACTION");
    sqlite3_stmt* s = nullptr;
    check(
        sqlite3_prepare_v2(db_, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", -1, &s, nullptr),
        db_, "prepare");
    for (int i = 0; i < n; ++i) {
      // A stepped statement must be reset before it can be bound again; on the first pass this
      // does nothing.
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, Rows::key(i));
      sqlite3_bind_double(s, 2, Rows::real(i));
      const std::string& text = rows.text[static_cast<std::size_t>(i)];
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so rows must stay unchanged
      // until the next bind or the finalize.
      sqlite3_bind_text(s, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      const std::string& blob = rows.blob[static_cast<std::size_t>(i)];
      sqlite3_bind_blob(s, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      // Column a is the rowid, so row 0 folds 1 and row 1 folds 2.
      h = fold(h, rc == SQLITE_DONE ? static_cast<uint64_t>(sqlite3_last_insert_rowid(db_)) : 99);
    }
    sqlite3_finalize(s);
    exec(db_, "COMMIT TRANSACTION");
    return h;
  }

  uint64_t scan() override {
    uint64_t h = 0;
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT a, b, c, d FROM t", -1, &s, nullptr), db_, "prepare");
    while (sqlite3_step(s) == SQLITE_ROW) {
      h = fold(h, static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
      h = foldDouble(h, sqlite3_column_double(s, 1));
      const int tn = sqlite3_column_bytes(s, 2);
      // The pointer is SQLite's and goes stale at the next step, so the bytes are folded at once.
      const unsigned char* t = sqlite3_column_text(s, 2);
      for (int k = 0; k < tn; ++k)
        h = fold(h, t[k]);
      const int bn = sqlite3_column_bytes(s, 3);
      const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
      for (int k = 0; k < bn; ++k)
        h = fold(h, b[k]);
    }
    sqlite3_finalize(s);
    return h;
  }

  uint64_t lookup(const Rows& rows, int n) override {
    (void)rows;
    uint64_t h = 0;
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT b, c FROM t WHERE a = ?", -1, &s, nullptr), db_,
          "prepare");
    for (int i = 0; i < n; ++i) {
      sqlite3_reset(s);
      // The product is 64-bit because an int would overflow from i = 271182. The remainder keeps
      // keys in 1 to n: with n = 1000, step 1 asks for 920 and step 2 for 839.
      sqlite3_bind_int64(s, 1, Rows::key(static_cast<int>(static_cast<int64_t>(i) * 7919 % n)));
      if (sqlite3_step(s) == SQLITE_ROW) {
        h = foldDouble(h, sqlite3_column_double(s, 0));
        const int tn = sqlite3_column_bytes(s, 1);
        const unsigned char* t = sqlite3_column_text(s, 1);
        for (int k = 0; k < tn; ++k)
          h = fold(h, t[k]);
      }
    }
    sqlite3_finalize(s);
    return h;
  }

 private:
  const char* name_;
  int extraFlags_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Side> makeRawSide() {
  return std::make_unique<RawSide>("raw", 0);
}

std::unique_ptr<Side> makeRawNoMutexSide() {
  return std::make_unique<RawSide>("raw-nomutex", SQLITE_OPEN_NOMUTEX);
}

Rows makeRows(int n) {
  Rows r;
  r.reserve(n);
  char buf[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "name-%015d", i);  // 20 characters
    std::string blob(16, '\0');
    // The first eight bytes are this product modulo 2^64 and the last eight its complement, in the
    // machine's byte order; row 0 gives eight 0x00 bytes, then eight 0xFF.
    const uint64_t a = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    const uint64_t b = ~a;
    std::memcpy(&blob[0], &a, 8);
    std::memcpy(&blob[8], &b, 8);
    r.append(buf, std::move(blob));
  }
  return r;
}

void createUpdateTable(const std::string& file) {
  sqlite3* db = openRaw(file, 0);
  exec(db, "CREATE TABLE tbl (id integer primary key AUTOINCREMENT, name varchar(30))");
  // The id is given as 1 because stmt updates that very row.
  exec(db, "INSERT INTO tbl VALUES (1, 'Name 1')");
  sqlite3_close(db);
}

void createRowTable(const std::string& file) {
  sqlite3* db = openRaw(file, 0);
  exec(db, "CREATE TABLE t (a INTEGER PRIMARY KEY, b REAL, c TEXT, d BLOB)");
  sqlite3_close(db);
}

// Reuses the side's own insert and drops its checksum; table t must exist already and rows must
// hold at least n entries.
void fillRowTable(const std::string& file, const Rows& rows, int n) {
  RawSide side("raw", 0);
  side.open(file);
  side.insert(rows, n);
  side.close();
}

}  // namespace bench
