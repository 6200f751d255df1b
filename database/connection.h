// The abstract connection every driver completes, and the chain of loaders through which
// a program finds a driver by its type name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TBulkInsert;
class TDatabaseError;
class TDatabaseQuery;
class TDBType;
class TDBTable;
class TDBTransaction;
class TQueryResultSet;
namespace detail {
class AllOrNone;
class PoolCore;
struct SessionCore;
struct StatementCore;
}  // namespace detail

// A connection to one database. It keeps the settings it was made with, the driver's
// native handle and one error object on which every failure is recorded.
class TDBConnection : public std::enable_shared_from_this<TDBConnection> {
 public:
  virtual ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  // Stores the seven settings; opens nothing. Returns 0.
  virtual int32_t Init(const Text& dbname, const Text& host, int32_t port, const Text& user,
                       const Text& password, const Text& server, const Text& options);

  // Releases every statement and the database; the connection is closed afterwards.
  virtual int32_t close() = 0;
  // Commits the open transaction: 1, or 0 with an ERROR_TRANSACTION recorded; 0 with
  // nothing recorded on a closed connection.
  virtual int32_t commit() = 0;
  // The names of the database's tables; empty when none can be listed (nothing recorded
  // on a closed connection).
  virtual std::vector<Text> getTables() = 0;
  // The columns (and, when withDDL is 1, the creating SQL) of one table; none on failure
  // (nothing recorded on a closed connection).
  virtual Ref<TDBTable> getTableInfo(const Text& tableName, int32_t withDDL) = 0;
  // Opens the database named by the settings: 1 on success, 0 on failure.
  virtual int32_t open(const Text& user, const Text& pass) = 0;
  // Rolls the open transaction back: 1, or 0 with an ERROR_TRANSACTION recorded; 0 with
  // nothing recorded on a closed connection.
  virtual int32_t rollback() = 0;
  // Begins a transaction: 1, or 0 with an ERROR_TRANSACTION recorded; 0 with nothing
  // recorded on a closed connection.
  virtual int32_t startTransaction() = 0;

  // Clears the error, then runs sql (when not empty) through a new query, which is
  // answered in every case; on failure the error stays recorded (hasError() is 1).
  virtual Ref<TDatabaseQuery> executeQuery(const Text& sql);
  // executeQuery with UTF-8 SQL.
  Ref<TDatabaseQuery> executeQuery(std::string_view sql);

  // Runs every statement of sql in turn, clearing the error first: 1 when all ran; 0 at
  // the first failure, recorded as for that statement alone, with the statements before
  // it done and none after it run. Rows are read and dropped. Blank text answers 1.
  int32_t executeScript(const Text& sql);
  // executeScript with UTF-8 SQL.
  int32_t executeScript(std::string_view sql);
  // getTableInfo with a UTF-8 table name.
  Ref<TDBTable> getTableInfo(std::string_view tableName, int32_t withDDL);

  // Inserts rows into the columns of table, all of them or none, clearing the error first:
  // 1 when every row is in; 0 with the failure recorded and nothing of the rows kept (a bad
  // row's failure names its 0-based position, "Row 4 of the bulk insert: ..."). Each row
  // holds one value per column (an empty Ref is NULL). The table may be "schema.table", a
  // part in double quotes taken as written inside them; every name is quoted, never
  // pasted into the SQL. Inside an open transaction it is a savepoint of it. PostgreSQL
  // loads the rows through COPY; other drivers through one prepared INSERT.
  int32_t bulkInsert(const Text& table, const std::vector<Text>& columns,
                     const std::vector<std::vector<Ref<TDBType>>>& rows);
  // bulkInsert with UTF-8 names.
  int32_t bulkInsert(std::string_view table, const std::vector<std::string>& columns,
                     const std::vector<std::vector<Ref<TDBType>>>& rows);

  // The driver's door for bulk inserts (Session::bulkInsert and bulkInsert above): a new
  // insert of rows into the columns of table (UTF-8 names, as bulkInsert reads them), or
  // none with the failure recorded. The base prepares one INSERT and runs it per row in a
  // transaction or savepoint; a driver with a faster way overrides it.
  virtual std::unique_ptr<TBulkInsert> beginBulkInsert(std::string_view table,
                                                       const std::vector<std::string>& columns);
  // name as the engine's SQL writes one identifier, whatever it holds ("a""b" for a"b);
  // the base writes SQL's double quotes.
  virtual std::string quoteIdentifier(std::string_view name) const;

  // 1 while a database is open.
  virtual int32_t isOpen() const { return _isOpen; }
  // The database name given at creation (for SQLite, the file name).
  virtual Text getDatabaseName() const { return _dbname; }
  // The host name given at creation.
  virtual Text getHost() const { return _host; }
  // The port number given at creation.
  virtual int32_t getPortNumber() const { return _port; }

  // The error object, never none (made unlinked, and empty, when none exists yet); the
  // same object for the connection's whole life.
  virtual const Ref<TDatabaseError>& error();
  // Empties the error object, if any. Returns 0.
  virtual int32_t resetError();
  // 1 while an error is recorded.
  virtual int32_t hasError() const;
  // Records a failure. The first failure of the connection makes the error object,
  // linked, with a " (code) " suffix; later ones update it with the bare message.
  virtual int32_t setError(const Text& error, const Text& append, int32_t eType,
                           int32_t errorValue);

  // The driver's native database handle.
  virtual void* databaseHandle() = 0;
  // A new result set of the driver on this connection.
  virtual Ref<TQueryResultSet> createResultSet() = 0;
  // The driver's fixed text for a native error code; empty for an unknown code.
  virtual Text nativeErrorMessage(int32_t err) const = 0;
  // 1 when the driver prepares statements.
  virtual int32_t hasPrepareSupport() const = 0;
  // 1 when the driver runs transactions.
  virtual int32_t hasTransactionSupport() const = 0;

  // Releases the error object. Returns 0.
  virtual int32_t free();

  // Asks the statement running on this connection to stop; it then fails with kind
  // ERROR_STATEMENT (not retryable), as for the option statement_timeout. Callable from
  // any thread while another runs the statement. 1 when a request was sent (a statement
  // about to end may still end well); 0 when nothing was running, which changes nothing,
  // or the driver cannot cancel. Records nothing.
  virtual int32_t cancel();

  // Why the latest open failed, in the driver's words (for SQLite, its own message);
  // empty after a successful open and before any. A failed open records nothing on the
  // error object (bad options aside), so this is where its reason is kept.
  Text openError() const { return _openError; }
  // The same as UTF-8.
  std::string openErrorUtf8() const;

  // The type name of the connection's driver ("SQLITE", "POSTGRESQL", ...); empty in the
  // base.
  virtual std::string driverName() const { return std::string(); }
  // How many failures setError has recorded on this connection so far: a caller compares
  // two readings to tell whether an operation in between recorded one.
  uint64_t failuresRecorded() const { return _failures; }
  // Whether the database still answers: 1, or 0. A driver that talks to a server makes
  // one round trip, clearing the error first as a statement does, and records a failure
  // as a statement would (a lost session: ERROR_CONNECTION, the connection closed after
  // it); 0, recording nothing, on a closed connection. The base, for an engine inside the
  // process, answers isOpen() and records nothing.
  virtual int32_t ping();

 protected:
  TDBConnection() = default;

  // The driver's part of executeScript, given the script as UTF-8 (the error already
  // cleared). The base runs the whole text as one statement through executeQuery, which
  // serves a driver whose engine takes several statements in one call.
  virtual int32_t runScript(std::string_view sql);
  // 1 when a failure with this native code may succeed if tried again; 0 in the base.
  // setError asks it for every failure it records.
  virtual int32_t isRetryableCode(int32_t nativeCode) const;
  // 1 when the engine takes only well-formed UTF-8, so that text which is not must be
  // refused rather than sent as other characters; 0 in the base.
  virtual int32_t takesOnlyUtf8() const;
  // UTF-8 handed to a UTF-8 form, as the Text that form runs: decoded as fromUtf8 does,
  // except that where the engine takes only UTF-8 the bytes of an invalid sequence stay
  // apart as lone surrogates (U+DC80..U+DCFF), which its driver refuses.
  Text decodeInput(std::string_view utf8) const;
  // The same into out, which keeps its capacity: for callers that reuse one buffer.
  void decodeInput(std::string_view utf8, Text& out) const;
  // What the engine itself says of this session's transaction: 1 while one is open (one
  // that a failed statement left refusing everything included), 0 while none is, -1 when
  // the driver cannot tell (the base). Transaction guards ask it, so that a transaction
  // the engine ended by itself is not taken for theirs.
  virtual int32_t inTransaction() const;
  // A driver calls this whenever a session ends (close(), and so every open()): the
  // transaction guards of that session are over and stay so, and the next session's
  // guards begin transactions of their own.
  void sessionEnded() noexcept {
    _guards.clear();
    ++_sessionsEnded;
  }
  // startTransaction for a transaction that takes the engine's write lock at once
  // (TDBTransaction::Immediate): 1, or 0 with the failure recorded as startTransaction
  // records it. The base runs startTransaction: an engine without such a lock.
  virtual int32_t startImmediateTransaction();

  void* handle = nullptr;  // the driver's native database handle
  Text _dbname;
  Text _host;
  int32_t _port = 0;
  Text _user;
  Text _password;
  Text _options;
  Text _server;
  int32_t _isOpen = 0;
  Ref<TDatabaseError> _lastError;
  Text _openError;  // filled by the driver's open

 private:
  // The transaction guards active on this connection, outermost first, each by the token
  // it was given: a guard is active while its token is still in its place.
  std::vector<uint64_t> _guards;
  uint64_t _lastGuardToken = 0;
  uint64_t _failures = 0;
  uint64_t _sessionsEnded = 0;  // sessionEnded() calls: what began before a change is over

  void noteCause(int32_t nativeCode, bool chained);

  friend class TDatabaseQuery;
  friend class TDBTransaction;
  friend class detail::AllOrNone;
  // A pool asks inTransaction() of every connection that comes back.
  friend class detail::PoolCore;
  // The typed interface takes SQL text as the designed UTF-8 forms take it (decodeInput).
  friend struct detail::SessionCore;
  friend struct detail::StatementCore;
};

// A driver's entry in the loader chain: it answers to one type name and makes
// connections of its driver.
class TDatabaseLoader {
 public:
  Text _type;                  // the type name this loader answers to
  Ref<TDatabaseLoader> _succ;  // the next loader in the chain

  virtual ~TDatabaseLoader() = default;
  // A new connection of the driver, or none.
  virtual Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                          const Text& user, const Text& password,
                                          const Text& server, const Text& options) = 0;
};

// The head of the loader chain (none until a driver registers); lives for the whole run.
// Reading or replacing it directly is not guarded: from threads, use AddDatabaseLoader
// and LoadDatabase.
Ref<TDatabaseLoader>& _loaders();

// Puts loader at the head of the chain unless it is in the chain already. Returns 0.
// Safe to call while other threads register loaders or call LoadDatabase.
int32_t AddDatabaseLoader(const Ref<TDatabaseLoader>& loader);

// Asks the loaders whose type name equals dbType exactly, the one added last first, and
// answers the first connection one hands back; none when no loader does. A connection
// whose database did not open is still answered: test isOpen(). Settings left out are
// empty (the port 0). Safe to call from several threads at once.
Ref<TDBConnection> LoadDatabase(const Text& dbType, const Text& dbname, const Text& host = Text(),
                                int32_t port = 0, const Text& user = Text(),
                                const Text& password = Text(), const Text& server = Text(),
                                const Text& options = Text());
// LoadDatabase with UTF-8 type name and settings.
Ref<TDBConnection> LoadDatabase(std::string_view dbType, std::string_view dbname,
                                std::string_view host = {}, int32_t port = 0,
                                std::string_view user = {}, std::string_view password = {},
                                std::string_view server = {}, std::string_view options = {});

}  // namespace dbframe
