// The MariaDB/MySQL connection: opens a session with pinned settings, runs transactions,
// records server errors with their number and SQLSTATE, and keeps the list of its live
// result sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"

namespace dbframe {

class TMariaDBBulkInsert;
class TMariaDBCanceller;
class TMariaDBResultSet;

// A connection to one MariaDB or MySQL server. Every session is pinned on open (character
// set utf8mb4, time_zone '+00:00', matched rather than changed rows counted, no automatic
// reconnect, no LOAD DATA LOCAL), so that values read the same whatever the server's
// defaults; the option statement_timeout=<ms> pins the server's max_statement_time too (a
// MariaDB server's: a MySQL server has none, and refuses the open). Every live result set
// is listed in queries (which does not own them); close() frees them before ending the
// session. A session the server dropped is noticed by the operation that meets it
// (ERROR_CONNECTION), never retried: open() connects again.
class TDBMariaDB : public TDBConnection {
 public:
  // Live result sets, in the order added. The list does not own them: a result set leaves
  // it when freed or destroyed, so one the caller let go does not keep the session open.
  std::vector<TMariaDBResultSet*> queries;

  TDBMariaDB();
  // Ends the session if it is still open.
  ~TDBMariaDB() override;

  // A connection with the seven settings, opened at once: dbname the default database
  // (empty: none), host a name or address (empty: the local server, on its socket), port
  // 0 for the default. Answered also when the open failed: test isOpen().
  static Ref<TDBMariaDB> Create(const Text& dbname, const Text& host, int32_t port,
                                const Text& user, const Text& password, const Text& server,
                                const Text& options);

  // Frees every live result set, then ends the session. Returns 0.
  int32_t close() override;
  // "COMMIT": 1, or 0 with "Error committing transaction : ..." recorded (ERROR_TRANSACTION),
  // also outside a transaction, and after a statement inside it committed it implicitly or
  // failed so that the server rolled it back (retryable when a deadlock did).
  int32_t commit() override;
  // The base tables of the current database, in name order; empty without one.
  std::vector<Text> getTables() override;
  // The table's columns in order (a name may be "database.table"); nullable holds 1 for a
  // NOT NULL column, defaultValue the default as the server writes it. With withDDL 1 also
  // the server's SHOW CREATE TABLE, followed by ";\n\n". None when not open or when a
  // query fails; a table not found is described, as by the SQLite driver, without columns.
  Ref<TDBTable> getTableInfo(const Text& tableName, int32_t withDDL) override;
  // Connects with the settings (closing first when open); user and pass, when not empty,
  // stand in for the stored ones. 1 on success; 0 with "Error connecting to database : ..."
  // recorded (ERROR_CONNECTION), or "Invalid connection option : ..." for options it cannot
  // apply, the reason also in openError(); never naming the password.
  int32_t open(const Text& user, const Text& pass) override;
  // "ROLLBACK": 1, or 0 with "Error rolling back transaction : ..." recorded (also outside
  // a transaction).
  int32_t rollback() override;
  // "START TRANSACTION": 1, or 0 with "Error starting transaction : ..." recorded (also when
  // a transaction is open already, which the server would commit implicitly).
  int32_t startTransaction() override;

  // The MYSQL* of the open session, or null; valid until close() or the next open().
  void* databaseHandle() override { return handle; }
  // A new result set on this connection, registered in queries until it is freed.
  Ref<TQueryResultSet> createResultSet() override;
  // "ER_DUP_ENTRY (SQLSTATE 23000)" and the like for the error numbers a program meets
  // most; empty for any other.
  Text nativeErrorMessage(int32_t err) const override;
  // Server-side prepared statements and transactions: both answer 1.
  int32_t hasPrepareSupport() const override { return 1; }
  int32_t hasTransactionSupport() const override { return 1; }
  // Whether the server still answers: one round trip (COM_PING), the error cleared first;
  // 0 with the failure recorded (a lost session: ERROR_CONNECTION, isOpen() 0 after it;
  // so is a server that does not answer within statement_timeout, else connect_timeout,
  // else 5 s), also while another statement streams; 0, recording nothing, when not open.
  int32_t ping() override;
  // "MARIADB", also for a connection made through the "MYSQL" loader: one driver serves both.
  std::string driverName() const override { return "MARIADB"; }
  // Rows loaded through the server's bulk protocol, in chunks under max_allowed_packet
  // (MySQL: one prepared INSERT per row); the insert, or none with the failure recorded.
  std::unique_ptr<TBulkInsert> beginBulkInsert(std::string_view table,
                                               const std::vector<std::string>& columns) override;
  // name in backticks ("a``b" for a`b), which quote an identifier whatever sql_mode says.
  std::string quoteIdentifier(std::string_view name) const override;
  // KILL QUERY, through a second connection of the driver's own (made at the first cancel,
  // with the session's settings), for the statement running on the session now: 1 when
  // the server took it in, 0 when nothing runs (the next statement is never stopped by it)
  // or it could not be sent. The statement fails with 1317, SQLSTATE 70100 (ERROR_STATEMENT,
  // not retryable); the session stays usable, and its transaction open.
  int32_t cancel() override;

  // Frees every live result set and empties the list. Returns 0.
  int32_t clearQueries();
  // Lists query unless this very object is listed already. Returns 0.
  int32_t addQuery(const Ref<TMariaDBResultSet>& query);
  // Removes this very object from the list, if listed. Returns 0.
  int32_t removeQuery(const TMariaDBResultSet* query);

  // Records the failure the session (or, when stmt is not null, the statement) reports:
  // message, then the server's text when message is not empty; the error number as code,
  // its SQLSTATE and whether it is worth trying again on the error object.
  void recordFailure(void* stmt, const Text& message, bool compileFailurePrefix = false);
  // Ends the session's use when the server or the network is gone: isOpen() answers 0 from
  // then on, and open() connects again. Answers whether it was lost.
  bool noticeLoss(uint32_t code, const char* state);

  // Whether results are walked row by row from the server ("fetch=stream").
  bool streamsRows() const { return stream_; }
  // Whether a result set other than asker is streaming, so that nothing else may talk to
  // the server; records "<message> : ..." (ERROR_STATEMENT) when so.
  bool refuseWhileStreaming(const TMariaDBResultSet* asker, const char16_t* message);
  // The result set whose rows the server is sending, or null when none.
  void streamStarted(TMariaDBResultSet* query) { streaming_ = query; }
  // The stream is over: statements let go meanwhile are closed on the server.
  void streamEnded();
  // Closes a server-side statement (a MYSQL_STMT*) of owner's; while another result set
  // streams, once its stream is over, as the session can send nothing before.
  void closeStatement(void* stmt, const TMariaDBResultSet* owner);

  // How the session reads string literals right now (NO_BACKSLASH_ESCAPES, as the server
  // reports it after every statement).
  bool backslashEscapes() const;
  // Whether the server has a transaction open on the session: 1 or 0 (0 while closed), as
  // the server reported it with its last answer.
  int32_t inTransaction() const override;
  // Refuses, recording "<message> : ..." (ERROR_TRANSACTION), a statement that would
  // commit the open transaction by itself; answers whether it did.
  bool refuseImplicitCommit(bool commits, const char16_t* message);
  // After a statement (failed: it failed): when a transaction begun by startTransaction()
  // was open before it (wasInTransaction) and is not any more (committed implicitly, or
  // rolled back by the server for the failure), begins a new transaction so that later
  // work is not committed statement by statement, makes the next commit() fail, and, for
  // an implicit commit, records that. Answers whether the transaction held.
  bool transactionHeld(bool wasInTransaction, bool failed);
  // A COMMIT or ROLLBACK the program ran as SQL ended the transaction: nothing of it is the
  // driver's to finish any more.
  void transactionEndedBySql();
  // What stops the session's running statement from another thread.
  TMariaDBCanceller& canceller() { return *canceller_; }
  // The id the server gave the latest row inserted on the session with a generated key;
  // id is noted when not 0.
  int64_t lastInsertId() const { return lastInsertId_; }
  void noteInsertId(uint64_t id);
  // The bulk inserts under way, told when the session ends (not owned).
  void bulkInsertStarted(TMariaDBBulkInsert* insert) { bulks_.push_back(insert); }
  void bulkInsertEnded(const TMariaDBBulkInsert* insert);

 protected:
  // Runs the statements of the script one by one, so that a failure leaves the statements
  // before it done and none after it run.
  int32_t runScript(std::string_view sql) override;
  // 1 for a deadlock (1213) and a lock wait timeout (1205).
  int32_t isRetryableCode(int32_t nativeCode) const override;
  // 1: the session's character set is utf8mb4, and text that is not UTF-8 is refused.
  int32_t takesOnlyUtf8() const override { return 1; }

 private:
  int32_t refuseOption(const Text& message, const std::string& why);
  int32_t runTransactionStatement(const char* sql, const char16_t* message, bool begin);

  bool stream_ = false;
  bool transactionBegun_ = false;     // startTransaction() began the open transaction
  bool implicitlyCommitted_ = false;  // a statement committed the open transaction
  bool rolledBack_ = false;           // the server rolled it back when a statement failed
  bool rolledBackRetryable_ = false;  // and that failure was worth trying again
  int64_t lastInsertId_ = 0;
  int32_t pingLimit_ = 0;                   // ms a ping waits for the server's answer
  bool nonblocking_ = false;                // the handle has its non-blocking context
  TMariaDBResultSet* streaming_ = nullptr;  // not owning: it is listed in queries
  std::vector<void*> pendingClose_;         // statements let go while another streamed
  std::vector<TMariaDBBulkInsert*> bulks_;  // not owning: each leaves when destroyed
  const std::unique_ptr<TMariaDBCanceller> canceller_;
};

}  // namespace dbframe
