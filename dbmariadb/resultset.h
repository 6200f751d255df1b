// The MariaDB result set: one statement, prepared on the server and run over the binary
// protocol with its values bound by type, or run once as a plain query; its rows read as
// typed values by column type, the same either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/resultset.h"

namespace dbframe {

class TDBMariaDB;

// A result set over one MariaDB statement. "?" placeholders (0-based positions) and
// ":name", "@name", "$name" become the server's "?" markers (a name written twice is one
// parameter bound to each of its markers). executeQuery runs a statement without parameters
// as a plain query, in one round trip, and so does the typed interface's run-once statement
// without parameters; prepare makes a server-side statement that each execute runs again
// with the current bindings. Buffered, execute receives the whole result,
// so its outcome is known when it returns; streaming ("fetch=stream"), execute receives the
// first row and nextRow each next one, holding one row at a time, and a failure after the
// first row is recorded by the nextRow that meets it.
class TMariaDBResultSet : public TQueryResultSet {
 public:
  TMariaDBResultSet();
  ~TMariaDBResultSet() override;

  // A new result set on db (a TDBMariaDB) with an empty record, registered with db.
  static Ref<TMariaDBResultSet> Create(const Ref<TDBConnection>& db, const Text& sql);

  // Sets the connection (which must be a TDBMariaDB to run anything) and the SQL text.
  int32_t Init(const Ref<TDBConnection>& db, const Text& sql) override;
  // Rewrites the statement and runs it once: 1, or 0 with the failure recorded (a text the
  // server cannot compile as "Error preparing statement : ...").
  int32_t executeQuery(const Text& statement) override;
  // Prepares query (or stmt when query is empty) on the server: 1, or 0 with "Error
  // preparing statement : <the server's message>" recorded, or "... : the text is not
  // valid UTF-8" (SQLSTATE 22021).
  int32_t prepare(const Text& stmt) override;
  // Binds the values by type (position p to the markers of parameter p; NULL for none or a
  // null value) and runs the statement: 1, or 0 with "Parameter count mismatch", "Failed
  // to bind parameter (p) : a text value is not valid UTF-8" (22021), the server's message,
  // or the refusal of a statement that would commit an open transaction implicitly
  // recorded. A COMMIT or ROLLBACK run this way ends the transaction startTransaction()
  // began, as commit() and rollback() would.
  int32_t execute() override;
  // nextRow() when before the first row; otherwise 0.
  int32_t firstRow() override;
  // The next row: TINYINT to MEDIUMINT, signed INT and YEAR as TDBInt; BIGINT, unsigned INT
  // and BIT as TDBLong (an unsigned value above 2^63-1 as TDBString of its digits); FLOAT as
  // TDBFloat; DOUBLE as TDBDouble; binary strings and BLOBs as TDBBlob; everything else
  // (DECIMAL, dates and times, text, JSON, ENUM, SET) as TDBString holding the server's
  // text. SQL NULL leaves the slot's value cleared. 0 at the end or on a failure (recorded).
  int32_t nextRow() override;
  // The 0-based position of the prepared statement's parameter written as name, prefix
  // included (":id", "@id", "$id"); -1 when none.
  int32_t parameterIndex(const Text& name) override;
  // The id the server gave the latest row inserted with a generated key on the session
  // (for a statement inserting several, the first of them); 0 when none or when inactive.
  int64_t lastInsertedId() override;
  // Rows matched by an UPDATE, changed by an INSERT or DELETE; for a SELECT the rows of the
  // result (streamed, once read to the end; 0 before); -1 when inactive.
  int32_t rowsAffected() override;
  // Ends the walk over the rows until the next execute (a stream's rows not yet read are
  // read and dropped). Returns 0.
  int32_t reset() override;
  // Unregisters, drops the result and closes the server-side statement; inactive.
  int32_t free() override;

  // The typed interface's door: the current row's columns read from the client library's
  // own buffers (a plain query's text, a prepared statement's bound results; text and
  // blobs point into them until the next row), values bound in place of value objects
  // (texts checked for UTF-8), the parameter count, and the rows an INSERT, UPDATE, DELETE,
  // REPLACE or LOAD DATA counted. Integers, YEAR and BIT (its bits as an unsigned number)
  // read as integers, above 2^63-1 as their digits; FLOAT and DOUBLE as reals; DECIMAL,
  // dates and times as the server's text; binary strings as blobs; the rest as text.
  int32_t readNative(int32_t column, TNativeValue& out) override;
  int32_t readNativeText(int32_t column, TNativeValue& out) override;
  int32_t bindNative(int32_t position, const TNativeValue& value, bool borrowed) override;
  int32_t parameterCount() const override { return prepared_ ? parameterCount_ : -1; }
  int64_t changedRows() override;
  // The arguments bound in place and the statement run in one call, as a query's
  // execute(u"") runs it; the next row stepped without making its value objects.
  int64_t executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                        bool rowsWanted) override;
  int32_t stepNative() override;
  // Statement::execMany of an INSERT, REPLACE, UPDATE or DELETE on a MariaDB server: the
  // executions gathered into arrays, each array one execution on the server (its bulk
  // protocol) under max_allowed_packet; a failed array's executions run again one by one
  // to name the failing one. Other statements, and MySQL servers, run one by one (-1).
  int32_t beginBatch(TBatch& batch) override;
  int32_t batchRun(TBatch& batch) override;
  int32_t endBatch(TBatch& batch) override;

 protected:
  void fillPendingValues() override;

 private:
  struct Native;  // the client library's structures: bindings and the result's columns

  int32_t runPlain();
  int32_t runPrepared();
  int32_t accept();
  bool boundInFull();
  int32_t bindParameters();
  int32_t refuseParameter(int32_t position, const char16_t* why);
  bool bindResults();
  int32_t fetch();
  int32_t fetchPlain();
  int32_t fetchPrepared();
  [[gnu::cold]] int32_t endPlainRows();
  int32_t step();
  void failMidResult();
  void fillValues();
  void fillPlainValues();
  bool onRow() const;
  void forgetNativeBinds();
  void finishStream();
  void dropResult();
  void initRecord();
  int32_t sendBatch(TBatch& batch);

  TDBMariaDB* my_ = nullptr;        // conn as the MariaDB connection it is
  std::unique_ptr<Native> native_;  // the statement's bindings and columns
  std::string sql_;                 // the statement as the server reads it (UTF-8, ?)
  std::vector<std::string> names_;  // each parameter's name as written, "" for a "?"
  std::vector<int32_t> markers_;    // each "?" marker's parameter
  int32_t parameterCount_ = 0;      // what the text takes
  bool prepared_ = false;           // a prepare succeeded and nothing freed it since
  bool oneShot_ = false;            // the next prepare is for executeQuery
  bool plain_ = false;              // run as a plain query, not prepared on the server
  int8_t verb_ = -1;                // what the statement does (my_placeholders::Verb); -1 unknown
  bool resultsBound_ = false;       // the result buffers are bound for the columns in place
  bool streaming_ = false;          // the server is still sending this statement's rows
  bool exhausted_ = true;           // the rows of this execution are over
  bool held_ = false;               // execute fetched the first row; nextRow hands it out
  int64_t rows_ = 0;                // rows of the result, or read so far when streaming
  int32_t row_ = -1;                // the current row
  int64_t affected_ = -1;           // the server's count for a statement without rows
};

}  // namespace dbframe
