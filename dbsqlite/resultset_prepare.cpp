// Preparing a SQLite result set's statement: the text encoded for SQLite, taken from the
// connection's kept statements or compiled, a second statement refused where asked, and
// the schema changes that outdate kept statements followed.
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/resultset.h"
#include "dbsqlite/sql_text.h"
#include "dbsqlite/sqlite_native.h"
#include "dbsqlite/statement_cache.h"

namespace dbframe {
namespace {

using sqlite_native::stmt;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// The statement text's buffer is kept for the next statement up to this size; a larger
// one (a rare, huge statement) is given back at once.
constexpr std::size_t kKeptSqlBuffer = 64 * 1024;

// The buffer a statement's text is encoded into for SQLite, lent to one compile at a time.
// SQLite compiles the text before prepare returns, so one buffer per thread serves every
// statement, except one prepared by a callback that SQLite runs during another compile on
// this thread (an authorizer writing through another connection): that one gets a buffer
// of its own, and the text being compiled stays as it is.
class SqlBuffer {
 public:
  SqlBuffer() : lent_(thread()), mine_(!lent_.busy) { lent_.busy = true; }
  ~SqlBuffer() {
    if (!mine_) return;
    if (lent_.text.capacity() > kKeptSqlBuffer) std::string().swap(lent_.text);
    lent_.busy = false;
  }
  SqlBuffer(const SqlBuffer&) = delete;
  SqlBuffer& operator=(const SqlBuffer&) = delete;

  std::string& text() { return mine_ ? lent_.text : own_; }

 private:
  struct Lent {
    std::string text;
    bool busy = false;
  };
  static Lent& thread() {
    static thread_local Lent lent;
    return lent;
  }

  Lent& lent_;
  const bool mine_;
  std::string own_;
};

// Whether [p, end) holds no statement, as what follows a statement's last semicolon in
// most texts.
bool onlyBlanks(const char* p, const char* end) {
  return sql_text::skipBlanks(p, end, true) == end;
}

constexpr const char16_t* kSecondStatement =
    u"the text holds a second statement after the first; run several statements as a script";

}  // namespace

int32_t TSQLiteResultSet::prepare(const Text& stmtText) {
  if (!conn || conn->isOpen() == 0 || !sqlite_) return 0;
  if (stmtHandle == nullptr && keptRows_.empty() && (!listed_ || sqlite_->queries.isLast(this))) {
    // Nothing to free (a result set just made, or freed): what cleanup would do but
    // leave the list and enter it again in the same place.
    index = SQL_BeforeFirstRow;
    initialFetch = 1;
    clear();
    forgetStatement();
  } else {
    cleanup();
  }
  // As addQuery would, without taking a reference to itself for the call.
  if (conn.get() == sqlite_) sqlite_->listQuery(this);
  if (query.empty()) query = stmtText;

  SqlBuffer buffer;
  std::string& sql = buffer.text();
  const std::size_t n = detail::encodeUtf8Into(query.data(), query.size(), sql);
  sqlite3_stmt* s = nullptr;
  int rc = SQLITE_TOOBIG;
  bool secondStatement = false;
  if (n <= static_cast<std::size_t>(INT_MAX)) {
    const std::string_view text(sql.data(), n);
    const bool caching = sqlite_->cachesStatements();
    const bool cacheable = n <= kLongestCachedText && caching;
    changesSchema_ = false;
    if (cacheable) {
      stmtHash_ = TSQLiteStatementCache::hashOf(text);
      s = stmt(sqlite_->takeStatement(text, stmtHash_, stmtKey_, changesSchema_));
    }
    if (s != nullptr) {
      rc = SQLITE_OK;
      stmtGeneration_ = sqlite_->_schemaGeneration;
    } else {
      sqlite3* h = sqlite_native::db(dbHandle());
      // Given its terminating NUL, SQLite compiles the text where it lies instead of
      // copying it first. A text over SQLite's length limit goes without it, so that it
      // is refused as before ("statement too long").
      int length = static_cast<int>(n);
      if (n < static_cast<std::size_t>(INT_MAX) &&
          length <= sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        if (n < sql.size()) sql[n] = '\0';
        ++length;
      }
      const char* tail = nullptr;
      rc = sqlite3_prepare_v2(h, sql.data(), length, &s, &tail);
      // A text holding more after its first statement runs only that one. It is never kept
      // (so that a statement taken from the cache holds all of its text), and the typed
      // interface refuses it.
      const bool more = rc == SQLITE_OK && tail != nullptr && !onlyBlanks(tail, sql.data() + n);
      if (more && (typedUse_ & kOneStatement) != 0) {
        sqlite3_finalize(s);
        s = nullptr;
        rc = SQLITE_ERROR;
        secondStatement = true;
      }
      if (rc == SQLITE_OK && s != nullptr && cacheable && !more) {
        // Nothing owns the new statement yet: out of memory here must not leak it (SQLite
        // would then refuse to close the file).
        try {
          stmtKey_.assign(text);
        } catch (...) {
          sqlite3_finalize(s);
          throw;
        }
        stmtGeneration_ = sqlite_->_schemaGeneration;
      }
      // The schema generation only tells kept statements apart: a connection that keeps
      // none need not follow it. A kept statement brings the answer along.
      changesSchema_ = s != nullptr && caching && TSQLiteStatementCache::mayOutdate(s, text);
    }
    if (s != nullptr && caching) {
      stmtReprepares_ = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    }
  }
  stmtHandle = s;
  // SQLite compiles a statement again only from the same text: the count holds.
  paramCount_ = s != nullptr ? sqlite3_bind_parameter_count(s) : 0;
  if (rc != SQLITE_OK) {
    if (secondStatement) {
      conn->setError(u"Error preparing statement", kSecondStatement, kStatement, 0);
      free();
      return 0;
    }
    const Text message = n > static_cast<std::size_t>(INT_MAX)
                             ? convertUTF8toISO8859(sqlite3_errstr(rc))
                             : sqliteMessage();
    conn->setError(u"Error preparing statement", message, kStatement, rc);
    // A failed compile makes SQLite check whether its schema is still current, and read
    // it anew when not.
    schemaMayHaveChanged();
    free();
    return 0;
  }
  // A new statement may have other columns: its first step lays the record out afresh.
  rec->clear();
  prepared_ = true;
  needsReset_ = false;
  // SQLite commits such a statement only when it finishes: left on its first row, its
  // write would stay open, take in the plain statements run meanwhile, and could still
  // fail (a deferred foreign key, another connection's lock) with nobody told.
  // SQLite tells a statement that writes by its text, which a compilation anew keeps.
  readOnly_ = s == nullptr || sqlite3_stmt_readonly(s) != 0;
  writesRows_ = s != nullptr && sqlite3_column_count(s) > 0 && !readOnly_;
  return 1;
}

}  // namespace dbframe
