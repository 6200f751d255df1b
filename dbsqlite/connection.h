// The SQLite connection: opens and closes a SQLite file, runs transactions, names the
// SQLite result codes, and keeps the list of its live result sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "dbsqlite/options.h"
#include "dbsqlite/querylist.h"

namespace dbframe {

class TSQLiteResultSet;
class TSQLiteStatementCache;
class TSQLiteStatementWatch;

// A connection to one SQLite database file. Every live result set of the connection is
// listed in queries, so that close() finalises every statement before closing the file
// and commit() and rollback() rewind them first. A result set holds its connection; the
// list does not hold the result sets, so a dropped one lets its connection go.
// While open it keeps the compiled statements of recently run texts (the option
// statement_cache, 64 by default), so that running a text again need not compile it.
// Made only by Create: the connection hands itself to its result sets by Ref.
class TDBSQLite : public TDBConnection {
  struct Key {
    explicit Key() = default;
  };

 public:
  TSQLiteQueryList queries;  // live result sets, in the order added

  explicit TDBSQLite(Key);
  // Closes the database if it is still open (no statement of it is live by then).
  ~TDBSQLite() override;

  // A connection with the seven settings, opened (the file created if missing) when
  // dbname is not empty. Answered also when the open failed: test isOpen().
  static Ref<TDBSQLite> Create(const Text& dbname, const Text& host, int32_t port, const Text& user,
                               const Text& password, const Text& server, const Text& options);

  // Frees every live result set and every kept statement, then closes the file; a
  // failed close is recorded as
  // "Error closing database" and the connection is closed all the same. Returns 0.
  int32_t close() override;
  // Rewinds every live statement, then runs "COMMIT TRANSACTION": 1, or 0 with "Error
  // committing transaction : <the statement's message>" recorded (kind 1, code 0); 0,
  // recording nothing, on a closed connection. A walk the rewind cut short answers 0 at
  // its next nextRow with "The transaction's end reset the statement : ..." recorded; the
  // rows an INSERT ... RETURNING answered stay readable.
  int32_t commit() override;
  // The names of the main database's tables, then of the temporary ones; empty, recording
  // nothing, on a closed connection.
  std::vector<Text> getTables() override;
  // The table's columns in order; with withDDL 1 also its creating SQL, each statement
  // followed by ";\n\n". A column's nullable field holds 1 when the column was declared
  // NOT NULL and 0 otherwise, as SQLite reports it. None when not open (recording nothing)
  // or when the column query fails; a failed DDL query leaves the table with its columns
  // and an empty ddl.
  Ref<TDBTable> getTableInfo(const Text& tableName, int32_t withDDL) override;
  using TDBConnection::getTableInfo;  // and the UTF-8 form
  // Opens the file named by the settings (closing first when open) and applies the
  // options setting (TSQLiteOptions): 1 on success, the error cleared; 0 on failure, with
  // SQLite's reason in openError() and nothing recorded, except that an unknown or bad
  // option, or one that SQLite refuses, is recorded with kind ERROR_CONNECTION and the
  // file left closed.
  // The name is a file name, also when it begins with "file:", unless uri=on.
  // user and pass are not used.
  int32_t open(const Text& user, const Text& pass) override;
  // Rewinds every live statement as commit() does, then runs "ROLLBACK TRANSACTION": 1,
  // or 0 with "Error rolling back transaction : ..." recorded; 0, recording nothing, on a
  // closed connection.
  int32_t rollback() override;
  // Runs "BEGIN TRANSACTION": 1, or 0 with "Error starting transaction : ..." recorded;
  // 0, recording nothing, on a closed connection.
  int32_t startTransaction() override;

  // The sqlite3* of the open database, or null.
  void* databaseHandle() override { return handle; }
  // A new result set on this connection, registered in queries.
  Ref<TQueryResultSet> createResultSet() override;
  // SQLite's result code as a fixed English text; empty for an unknown code.
  Text nativeErrorMessage(int32_t err) const override;
  // From any thread: stops the step of a statement that is running now, which then fails
  // with "interrupted" (code 9, ERROR_STATEMENT); 1 when one was running, else 0. A
  // statement between two rows is not running. An interrupted write inside a transaction
  // makes SQLite roll the whole transaction back.
  int32_t cancel() override;
  // SQLite prepares statements and runs transactions: both answer 1.
  int32_t hasPrepareSupport() const override { return 1; }
  int32_t hasTransactionSupport() const override { return 1; }
  // "SQLITE".
  std::string driverName() const override { return "SQLITE"; }

  // Frees every live result set and empties the list. Returns 0.
  int32_t clearQueries();
  // Rewinds every live result set. Returns 0.
  int32_t resetQueries();
  // Lists query unless this very object is listed already, or it belongs to another
  // connection. Returns 0.
  int32_t addQuery(const Ref<TSQLiteResultSet>& query);
  // Removes this very object from the list, if listed. Returns 0.
  int32_t removeQuery(const Ref<TSQLiteResultSet>& query);
  int32_t removeQuery(const TSQLiteResultSet* query);

  // The options that the latest successful open applied.
  const TSQLiteOptions& appliedOptions() const { return _applied; }
  // How many compiled statements the connection keeps idle now.
  int32_t cachedStatements() const;

 protected:
  // Prepares the script's statements one after another from the tail SQLite leaves, and
  // steps each to its end before preparing the next.
  int32_t runScript(std::string_view sql) override;
  // SQLITE_BUSY and SQLITE_LOCKED (extended codes included): another connection or
  // statement holds what was needed, and may let go of it.
  int32_t isRetryableCode(int32_t nativeCode) const override;
  // sqlite3_get_autocommit: 1 while a transaction is open, also one SQLite did not end
  // by itself after a failure; 0 once it has (INSERT OR ROLLBACK, RAISE(ROLLBACK), some
  // disk or I/O failures) and while closed.
  int32_t inTransaction() const override;
  // Runs "BEGIN IMMEDIATE TRANSACTION": the write lock is taken (or waited for, with
  // busy_timeout) at the start.
  int32_t startImmediateTransaction() override;

 private:
  friend class TSQLiteResultSet;

  // addQuery for a result set of this connection, known to be one.
  void listQuery(TSQLiteResultSet* query) { queries.add(query); }
  // What commit and rollback do first: resetQueries, except that a walk it cuts short
  // is noted so that its next step says so, and the rows a write kept stay.
  void endWalks();
  int32_t runTransactionStatement(const Text& sql, const Text& message);
  int32_t refuseOption(const Text& message, const std::string& why);
  // An idle statement compiled from exactly text (of the cache's hash hash) since the
  // last schema change made here, with its key moved into key and whether running it may
  // outdate the others into outdates; null when none is kept.
  void* takeStatement(std::string_view text, std::size_t hash, std::string& key, bool& outdates);
  // Keeps s (reset, bindings cleared) for its text, or finalises it when no cache is on.
  void keepStatement(void* s, std::string&& key, std::size_t hash, uint64_t generation,
                     bool outdates);
  // 1 when statements are kept at all.
  bool cachesStatements() const { return _caching; }

  TSQLiteOptions _applied;
  std::unique_ptr<TSQLiteStatementCache> _statements;  // while open
  // What stops a running statement; lives as long as the connection, for cancel().
  const std::unique_ptr<TSQLiteStatementWatch> _watch;
  bool _caching = false;  // _statements keeps statements: asked by every execution
  // Counts the statements run here that may have changed the schema: a statement
  // compiled before the latest of them is compiled again rather than reused.
  uint64_t _schemaGeneration = 0;
  // A result set that its last holder let go while this connection lived on, kept
  // (released, holding nothing) for the next createResultSet: a statement run and
  // dropped at a time then makes no new one.
  struct IdleResultSetDelete {
    void operator()(TSQLiteResultSet* rs) const;
  };
  std::unique_ptr<TSQLiteResultSet, IdleResultSetDelete> _idleResultSet;
};

}  // namespace dbframe
