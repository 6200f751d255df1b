// The PostgreSQL result set: one statement (server-side prepared, or run once), its
// bindings sent as text (blobs as bytes), and its rows read as typed values by column type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/resultset.h"

namespace dbframe {

class TDBPostgreSQL;

// A result set over one PostgreSQL statement. "?" placeholders (0-based positions) and
// ":name", "@name", "$name" become the server's $1..$n; a text already written with $n
// runs as it is. executeQuery runs a
// statement in one round trip; prepare makes a named server-side statement that each
// execute runs again with the current bindings (behind a pooler it checks the text and
// each execute sends it again, unnamed). Buffered, execute receives the whole result, so
// its outcome is known when it returns; nextRow walks the rows it holds. Streaming
// ("fetch=stream"), execute receives the first row and nextRow each next one, holding one
// row at a time; a failure after the first row is recorded by the nextRow that meets it.
class TPostgreSQLResultSet : public TQueryResultSet {
 public:
  TPostgreSQLResultSet() = default;
  ~TPostgreSQLResultSet() override;

  // A new result set on db (a TDBPostgreSQL) with an empty record, registered with db.
  static Ref<TPostgreSQLResultSet> Create(const Ref<TDBConnection>& db, const Text& sql);
  // Create(db, Text()) for home, which db is, from home's idle result set when it keeps
  // one. The answer's last holder gives it back to home (retired) while home lives on.
  static Ref<TPostgreSQLResultSet> CreateRecycled(TDBPostgreSQL& home,
                                                  const Ref<TDBConnection>& db);

  // Sets the connection (which must be a TDBPostgreSQL to run anything) and the SQL text;
  // moved to another connection, it is freed first and leaves the old one's list.
  int32_t Init(const Ref<TDBConnection>& db, const Text& sql) override;
  // Rewrites the statement and runs it once, unnamed: 1, or 0 with the failure recorded
  // (a text the server cannot compile as "Error preparing statement : ...").
  int32_t executeQuery(const Text& statement) override;
  // Prepares query (or stmt when query is empty) on the server under a new name: 1, or 0
  // with "Error preparing statement : <the server's message>" recorded.
  int32_t prepare(const Text& stmt) override;
  // The typed interface's prepare of UTF-8 text: as prepare, without its crossing to
  // UTF-16 and back; text that is not plain well-formed UTF-8 is declined.
  int32_t prepareNative(std::string_view sql) override;
  // Sends the bindings (position p as $(p + 1); NULL for none or a null value; dates and
  // date-times with years of four digits or more, a year at or below 0 as BC) and runs the
  // statement: 1, or 0 with "Parameter count mismatch", "Failed to bind parameter (p) :
  // ..." (a NUL, invalid UTF-8, a date part below zero) or the server's message recorded;
  // a commit the server answers by rolling back fails as TDBPostgreSQL::commit() does.
  int32_t execute() override;
  // nextRow() when before the first row; otherwise 0.
  int32_t firstRow() override;
  // The next row of the result: int2, int4 and bool as TDBInt, int8 and oid as TDBLong,
  // float4 as TDBFloat, float8 as TDBDouble, bytea as TDBBlob, anything else as TDBString
  // holding the server's text; SQL NULL leaves the slot's value cleared. 0 at the end.
  int32_t nextRow() override;
  // The 0-based position of the prepared statement's parameter written as name, prefix
  // included (":id", "@id", "$id"; one name used twice is one parameter); -1 when none.
  int32_t parameterIndex(const Text& name) override;
  // The session's last sequence value (lastval()), 0 when none or when inactive.
  int64_t lastInsertedId() override;
  // The count the server reported for the command (for a streamed SELECT, once its rows
  // are read to the end; 0 before); -1 when inactive.
  int32_t rowsAffected() override;
  // Ends the walk over the rows until the next execute (a stream's rows not yet read are
  // read and dropped, and a failure among them is recorded). Returns 0.
  int32_t reset() override;
  // Unregisters, drops the result (recording a failure met in a stream's rest, as reset)
  // and releases the server-side statement; inactive. Returns 0.
  int32_t free() override;

  // The typed interface's door: the current row's columns read from the server's
  // answer (bytea decoded once per row and column), the parameter count, and the count
  // of the command's tag for the commands that change rows.
  int32_t readNative(int32_t column, TNativeValue& out) override;
  int32_t readNativeText(int32_t column, TNativeValue& out) override;
  int32_t bindNative(int32_t position, const TNativeValue& value, bool borrowed) override;
  // The typed interface's runs and steps straight through this result set, as a query's
  // execute(u"") and nextRow() run them.
  int64_t executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                        bool rowsWanted) override;
  int32_t stepNative() override;
  int32_t parameterCount() const override { return prepared_ ? parameterCount_ : -1; }
  int64_t changedRows() override;
  // Batches in libpq's pipeline mode: executions sent in chunks, each chunk closed by a
  // sync, the answers of a chunk read while the next one is sent, so that at most two
  // chunks are under way (memory stays flat, however long the batch). Behind a pooler
  // outside a transaction the executions run one by one (-1).
  int32_t beginBatch(TBatch& batch) override;
  int32_t batchRun(TBatch& batch) override;
  int32_t endBatch(TBatch& batch) override;

  // A column type's OID as a value kind: int2, int4, bool DBTYPE_INT; int8, oid
  // DBTYPE_LONG; float4 DBTYPE_FLOAT; float8 DBTYPE_DOUBLE; bytea DBTYPE_BLOB; date
  // DBTYPE_DATE; time, timetz DBTYPE_TIME; timestamp, timestamptz DBTYPE_DATETIME; any
  // other DBTYPE_STRING.
  static int32_t dbTypeFromOid(uint32_t oid);

 protected:
  void fillPendingValues() override;

 private:
  bool onRow() const;
  // The deleter of CreateRecycled's answers: retired into the connection's idle place, or
  // deleted.
  static void recycle(TPostgreSQLResultSet* rs);
  // free(), and everything of the statement before made as Create makes it, the record and
  // the buffers kept: for the connection's next statement.
  void retire();
  // free() but for the connection's list: the statement, its result and its bindings go.
  void release();
  int32_t run();
  // What every prepare does first (a stream's end read, the statement before let go):
  // false when the prepare fails there (recorded, if at all, as prepare records).
  bool startPrepare();
  // The rest of a prepare, of the statement as UTF-8 checked for the server.
  int32_t compile(std::string_view text);
  // Queues the statement on conn (a plain text as a simple query unless extended): 1 when
  // it did.
  int send(void* conn, bool extended);
  // Takes a stream's first result (null: nothing was sent, recorded as the failure).
  int32_t startStream(void* first);
  // Ends the pipeline that carried the pins, when one did; answers accepted.
  int32_t finishPinned(int32_t accepted);
  int32_t accept(void* result);
  bool nextStreamedRow();
  // Reads what is left of a stream; true when that held a failure, which it records.
  // Asked at every prepare, execute and reset, mostly when nothing streams.
  bool finishStream() { return streaming_ && drainStream(); }
  bool drainStream();
  // Drops the result (finishing a stream): true when the stream's end held a failure.
  bool dropResult();
  void initRecord();
  void fillColumn(int32_t column);
  // readNative of a result in text form, column and row checked.
  int32_t readText(int32_t column, TNativeValue& out);
  // Binary results (resultset_binary.cpp): whether every column of a statement described
  // (a PGresult*) reads alike in binary form, so that its executions may ask for it; and
  // fillColumn, readNative and the text of readNativeText for a result in that form.
  static bool readAlikeInBinary(const void* described);
  int resultFormat() const { return binaryResults_ ? 1 : 0; }
  void fillBinaryColumn(int32_t column);
  int32_t readBinary(int32_t column, TNativeValue& out);
  // Column column's number (read as out holds it) as the server writes it in text.
  int32_t binaryText(int32_t column, TNativeValue& out);
  const char16_t* bindPosition(int32_t position, const char*& state);
  // Position i's value in binary form, when the server said its type takes this one: true
  // when it did (paramText_ holds the bytes), false to bind its text.
  bool bindBinary(std::size_t i, int64_t v);
  bool bindBinary(std::size_t i, double v);
  // Binds the low size bytes of v at position i, in network order, in binary form.
  void bindBytes(std::size_t i, uint64_t v, int size);
  // Binds the bytes of a text or blob at position i in binary form.
  void bindBinaryBytes(std::size_t i, const TNativeValue& value, bool borrowed);
  // Sizes the parameters' arrays for the statement, growing them the first time.
  void sizeParameters() {
    if (paramText_.size() < static_cast<std::size_t>(parameterCount_)) growParameters();
  }
  void growParameters();
  void forgetNativeBinds();
  // The parameters as the next execution sends them: 1, or 0 with the failure recorded.
  int32_t bindParameters();
  // Reads the answers of the oldest chunk under way, and its sync.
  void readChunk(TBatch& batch);
  // The rows a command's answer (a PGresult*) says it changed; 0 for one that changes none.
  static int64_t changedBy(void* answer);

  TDBPostgreSQL* pg_ = nullptr;     // conn as the PostgreSQL connection it is
  std::string sql_;                 // the statement as the server reads it (UTF-8, $n)
  std::string name_;                // the server-side statement; empty when run unnamed
  int32_t parameterCount_ = 0;      // what the text takes
  std::vector<std::string> names_;  // each parameter's name as written, "" for a "?"
  bool prepared_ = false;           // a prepare succeeded and nothing freed it since
  bool oneShot_ = false;            // the next prepare is for executeQuery: no server name
  bool runOnce_ = false;            // the statement is executeQuery's, compiled as it runs
  bool plain_ = false;              // runOnce_, one statement, no parameters: a plain query
  bool streaming_ = false;          // the server is still sending this statement's rows
  bool pipelined_ = false;          // it came in a pipeline behind the pins, still open
  bool exhausted_ = true;           // the rows of this execution are over
  bool binaryResults_ = false;      // executions ask for binary rows (see readAlikeInBinary)
  bool binary_ = false;             // the result held came in binary form
  bool typesKept_ = false;          // columnTypes_ holds the named statement's, read once
  int32_t rows_ = 0;                // rows in the result
  int32_t row_ = -1;                // the current row
  bool haveLastId_ = false;         // lastId_ holds this execution's answer
  int64_t lastId_ = 0;
  std::vector<uint32_t> columnTypes_;   // OIDs of the result's columns
  std::vector<std::string> paramText_;  // bound values as the server reads them
  std::vector<const char*> paramValues_;
  std::vector<int> paramLengths_;
  std::vector<int> paramFormats_;
  std::vector<uint32_t> paramTypes_;  // the parameters' type OIDs, when the server told them
  std::vector<uint8_t> nativeBound_;  // positions bindNative bound for the next execution
  int32_t nativeCount_ = 0;           // how many they are
  std::string bytes_;                 // a bytea value decoded, reused row after row
  uint64_t rowSerial_ = 0;            // counts the rows handed out
  std::vector<std::string> decoded_;  // bytea columns decoded for readNative
  std::vector<uint64_t> decodedRow_;  // the row (rowSerial_) each was decoded for
  bool listed_ = false;               // on the connection's list of live result sets
  bool batching_ = false;             // a batch holds the session in pipeline mode
  bool batchBroken_ = false;          // the session was lost under it: nothing more to read
  int32_t unsynced_ = 0;              // executions sent since the last sync
  std::vector<int32_t> chunks_;       // executions of each chunk synced, oldest first
};

}  // namespace dbframe
