// The PostgreSQL connection: opens a session with pinned settings, runs transactions,
// records server errors with their SQLSTATE, and keeps the list of its live result sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"

namespace dbframe {

class TPostgreSQLBulkInsert;
class TPostgreSQLCanceller;
class TPostgreSQLResultSet;

// A connection to one PostgreSQL database. Every session is pinned on open (UTF8 client
// encoding, ISO dates, TimeZone UTC, IntervalStyle postgres, extra_float_digits 3, bytea
// as hex, standard-conforming strings), so that values read the same whatever the
// server's defaults; behind a pooler, on every server session a statement lands on.
// Every live result set is listed in queries (which does not own them); close() frees
// them before ending the session. A session the server dropped is noticed by the
// operation that meets it (ERROR_CONNECTION), never retried.
// The option statement_timeout=<ms> is the server's own limit, pinned with the rest; behind
// a transaction pooler, where a session setting would neither follow the client from one
// server connection to the next nor stay away from the pooler's other clients, the driver
// keeps the same limit itself and sends a cancel request when it passes.
class TDBPostgreSQL : public TDBConnection {
 public:
  // Live result sets, in the order added. The list does not own them: a result set leaves
  // it when freed or destroyed, so one the caller let go does not keep the session open.
  std::vector<TPostgreSQLResultSet*> queries;

  TDBPostgreSQL();
  // Ends the session if it is still open.
  ~TDBPostgreSQL() override;

  // A connection with the seven settings, opened at once (an empty dbname is libpq's
  // default database). Answered also when the open failed: test isOpen().
  static Ref<TDBPostgreSQL> Create(const Text& dbname, const Text& host, int32_t port,
                                   const Text& user, const Text& password, const Text& server,
                                   const Text& options);

  // Frees every live result set, then ends the session. Returns 0.
  int32_t close() override;
  // "COMMIT TRANSACTION": 1, or 0 with "Error committing transaction : ..." recorded (kind
  // ERROR_TRANSACTION, the SQLSTATE as code). A commit the server answers by rolling back
  // (an earlier statement failed) is a failure, as is a commit outside a transaction. 0,
  // recording nothing, on a closed connection. Live statements keep their rows.
  int32_t commit() override;
  // The ordinary and partitioned tables visible on the search path, in name order; empty,
  // recording nothing, on a closed connection.
  std::vector<Text> getTables() override;
  // The table's columns in order (a name may be "schema.table", its parts quoted as SQL
  // quotes identifiers when they hold dots: "Sch.x".t); nullable holds 1 for a NOT NULL
  // column. With withDDL 1 also a CREATE [UNLOGGED] TABLE rebuilt from the catalog
  // (collations and identity options included) and its CREATE INDEX statements, each
  // followed by ";\n\n". None when not open or when a catalog query fails; a table not
  // found is described, as by the SQLite driver, without columns.
  Ref<TDBTable> getTableInfo(const Text& tableName, int32_t withDDL) override;
  // Connects with the settings (closing first when open); user and pass, when not empty,
  // stand in for the stored ones. 1 on success, the error cleared; 0 with "Error
  // connecting to database : ..." recorded (ERROR_CONNECTION; the server's SQLSTATE where
  // it refused the session, else 08001), or "Invalid connection option : ..." for options
  // it cannot apply, the reason also in openError(); never naming the password. The host
  // may be a list ("/run/a,/run/b", with the option port=5432,5433 when the port setting
  // is 0): libpq tries each in turn, and target_session_attrs chooses which server is kept.
  int32_t open(const Text& user, const Text& pass) override;
  // "ROLLBACK TRANSACTION": 1, or 0 with "Error rolling back transaction : ..." recorded;
  // 0, recording nothing, on a closed connection. Live statements keep their rows.
  int32_t rollback() override;
  // "BEGIN TRANSACTION": 1, or 0 with "Error starting transaction : ..." recorded (also
  // when a transaction is open already); 0, recording nothing, on a closed connection.
  int32_t startTransaction() override;

  // The PGconn* of the open session, or null.
  void* databaseHandle() override { return handle; }
  // A new result set on this connection, registered in queries.
  Ref<TQueryResultSet> createResultSet() override;
  // "SQLSTATE xxxxx" and the condition's name for a code packed by the driver; empty for
  // 0 (a failure the server did not report) and a code no SQLSTATE packs to.
  Text nativeErrorMessage(int32_t err) const override;
  // Records a failure as the base does, except that the first failure's " (code) " suffix
  // shows the SQLSTATE's five characters; a code that carries a SQLSTATE also gives the
  // error object its state (a chained failure keeps the state it chains).
  int32_t setError(const Text& error, const Text& append, int32_t eType,
                   int32_t errorValue) override;
  // From any thread: a cancel request for what the session runs on the server now; the
  // statement then fails with SQLSTATE 57014 (ERROR_STATEMENT). 1 when a request was sent,
  // 0 when nothing runs (a buffered query's rows are all here; a stream runs until read to
  // its end) or the server could not be reached.
  int32_t cancel() override;
  // Server-side prepared statements and transactions: both answer 1.
  int32_t hasPrepareSupport() const override { return 1; }
  int32_t hasTransactionSupport() const override { return 1; }
  // "POSTGRESQL".
  std::string driverName() const override { return "POSTGRESQL"; }
  // A bulk insert through COPY ... FROM STDIN: binary while every column's type and every
  // value have an exact binary form, text (exactly escaped) from the first that has not.
  // The session runs nothing else until the insert is over.
  std::unique_ptr<TBulkInsert> beginBulkInsert(std::string_view table,
                                               const std::vector<std::string>& columns) override;
  // One round trip (an empty query): 1 when the server answered; 0 with "Error checking
  // the connection : ..." recorded, a lost session as ERROR_CONNECTION and the connection
  // closed after it. A server that does not answer within statement_timeout (else
  // connect_timeout, else 5 s) counts as lost. Refused (0, recorded) while a stream is
  // under way; 0, recording nothing, on a closed connection.
  int32_t ping() override;

  // The five SQLSTATE characters a native code of this driver carries; empty for 0.
  static std::string sqlState(int32_t code);

  // Frees every live result set and empties the list. Returns 0.
  int32_t clearQueries();
  // Lists query unless this very object is listed already. Returns 0.
  int32_t addQuery(const Ref<TPostgreSQLResultSet>& query);
  // Removes this very object from the list, if listed. Returns 0.
  int32_t removeQuery(const TPostgreSQLResultSet* query);

  // A prepared-statement name no other statement of this session has.
  std::string nextStatementName();
  // Releases a prepared statement on the server, never aborting the caller's transaction
  // (also when the server no longer has it); in a failed transaction, where the server
  // refuses everything, or while a stream runs, once that ends. Records nothing but a lost
  // session.
  void releaseStatement(const std::string& name);
  // A statement has run: statements freed while they could not be released are released,
  // now that they can be.
  void releaseWaiting() {
    if (!pendingRelease_.empty()) releasePending();
  }
  // Records the failure a result (or, when none, the session) reports: message, then the
  // server's primary message when message is not empty; the SQLSTATE as code.
  void recordFailure(const void* result, const Text& message);
  // Whether result (a PGresult*) is a commit in sql that the server answered by rolling
  // the transaction back; when so, records "Error committing transaction : ..."
  // (ERROR_TRANSACTION, 25P02), as commit() does.
  bool rolledBackInstead(void* result, std::string_view sql);
  // The session's last sequence value, 0 when none (and always 0 behind a pooler, where the
  // session's sequences are not this client's); leaves no error and no failed transaction.
  int64_t lastSequenceValue();

  // Whether results are walked row by row from the server ("fetch=stream").
  bool streamsRows() const { return stream_; }
  // Whether every statement runs unnamed, for a transaction pooler ("pooler=transaction").
  bool behindPooler() const { return pooler_; }
  // Runs one statement sql with count text values as PQexec or PQexecParams would (behind a
  // pooler, outside a transaction, with the pins in front of it, where a COPY is ended at
  // once; elsewhere a COPY is the caller's to end) and answers its PGresult*, which the
  // caller clears.
  void* exec(const char* sql, int count, const char* const* values);
  // Whether a statement sent now must carry the pins a pooler does not pass on: behind a
  // pooler, outside a transaction, where it may land on any server session.
  bool pinsTravel() const;
  // Those pins as the statement that carries them (with the time limit, when one is set).
  const std::string& travellingPins() const { return travellingPins_; }
  // Whether the session is closing, so that a stream need not be read to its end.
  bool closing() const { return closing_; }
  // Whether a result set other than asker is streaming, or a bulk insert is under way, so
  // that nothing else may talk to the server; records "<message> : ..." (ERROR_STATEMENT)
  // when so.
  bool refuseWhileStreaming(const TPostgreSQLResultSet* asker, const Text& message);
  // The same for a literal message, made into text only when it is recorded: asked before
  // every statement, which mostly runs.
  bool refuseWhileStreaming(const TPostgreSQLResultSet* asker, const char16_t* message) {
    if (bulk_ == nullptr && (streaming_ == nullptr || streaming_ == asker)) return false;
    return refuseWhileStreaming(asker, Text(message));
  }
  // The bulk insert that holds the session (no other statement runs meanwhile), or null.
  TPostgreSQLBulkInsert* bulkInsertUnderWay() const { return bulk_; }
  void bulkInsertStarted(TPostgreSQLBulkInsert* bulk) { bulk_ = bulk; }
  // The result set whose rows the server is sending, or null when none.
  void streamStarted(TPostgreSQLResultSet* query) { streaming_ = query; }
  // The stream is over: statements freed meanwhile are released.
  void streamEnded();
  // Ends the session's use when libpq has lost the server (reading the socket to find out,
  // as libpq may not know yet): isOpen() answers 0 from then on, and open() connects
  // again. Answers whether it was lost.
  bool noticeLoss();
  // The driver's own: what brackets every exchange with the server, for cancel() and for
  // the statement_timeout this side keeps behind a pooler.
  TPostgreSQLCanceller& canceller() { return *canceller_; }

 protected:
  // Runs the statements of the script one by one, each on its own, so that a failure
  // leaves the statements before it done (the server would run a text of several
  // statements as one transaction).
  int32_t runScript(std::string_view sql) override;
  // 1 for the SQLSTATEs worth trying again: 40001, 40P01 and 55P03.
  int32_t isRetryableCode(int32_t nativeCode) const override;
  // 1: the server takes only UTF-8, and text that is not is refused before it is sent.
  int32_t takesOnlyUtf8() const override { return 1; }
  // From PQtransactionStatus: 1 in a transaction (a failed one included), 0 outside one
  // and while closed, -1 while a command is under way (a stream) or libpq cannot tell.
  int32_t inTransaction() const override;

 private:
  int32_t refuseOption(const Text& message, const std::string& why);
  int32_t runTransactionStatement(const char* sql, const Text& message);
  void releasePending();
  bool pinSession();

  // Lives as long as the connection: a cancel() may come while a session is opened or ended.
  const std::unique_ptr<TPostgreSQLCanceller> canceller_;
  uint64_t statementCount_ = 0;
  bool closing_ = false;
  bool stream_ = false;
  bool pooler_ = false;
  int32_t statementTimeout_ = 0;               // statement_timeout=<ms>; 0 none
  int32_t pingLimit_ = 0;                      // ms a ping waits for the server's answer
  TPostgreSQLResultSet* streaming_ = nullptr;  // not owning: it is listed in queries
  TPostgreSQLBulkInsert* bulk_ = nullptr;      // not owning: the insert clears it as it ends
  // The result set of a statement let go, retired, for the next one to take.
  friend class TPostgreSQLResultSet;
  struct IdleResultSetDelete {
    void operator()(TPostgreSQLResultSet* rs) const;
  };
  std::unique_ptr<TPostgreSQLResultSet, IdleResultSetDelete> idle_;
  std::vector<std::string> pendingRelease_;  // names a failed transaction or a stream kept
  std::string travellingPins_;               // behind a pooler: what pinsTravel() sends
};

}  // namespace dbframe
