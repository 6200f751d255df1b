// The result set: the driver-side half of one statement, which each driver completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TDBConnection;
class TDBType;
class TQueryRecord;

// Row index before the first row, after a rewind, and so also once the rows are exhausted
// on a driver that rewinds at their end (SQLite does).
constexpr int32_t SQL_BeforeFirstRow = -1;
// Row index the query sets when the rows run out; the rewind that follows at once puts
// the index back to SQL_BeforeFirstRow, which is what a caller reads after the last row.
constexpr int32_t SQL_AfterLastRow = -2;

// One value as the engine holds it, without a value object: what the typed interface
// (database/session.h) reads from a row and binds to a parameter through a result set.
struct TNativeValue {
  enum Kind : int32_t { Null, Integer, Real, Boolean, Text, Blob };
  Kind kind = Null;
  int64_t integer = 0;         // Integer; Boolean as 0 or 1
  double real = 0;             // Real
  const char* data = nullptr;  // Text (UTF-8) and Blob: the bytes
  std::size_t size = 0;        // their count
};

// The plain functions of an engine through which the typed interface reads a column of
// the row a driver stands on, without a call into the result set (see quickColumns()). A
// driver keeps one for all its result sets. value answers the column's handle on the
// statement; the others read that handle: its engine type (compared with the four codes),
// a number, or the bytes of a text or blob and then their count, valid as readNative's.
struct TNativeColumns {
  void* (*value)(void* statement, int32_t column);
  int32_t (*type)(void* value);
  int32_t integerType, realType, textType, blobType;
  int64_t (*integer)(void* value);
  double (*real)(void* value);
  const void* (*text)(void* value);
  const void* (*blob)(void* value);
  int32_t (*bytes)(void* value);
};

// Shared state and bookkeeping of a result set: the bound values by 0-based position,
// the current row's values, the row index and the record that names the columns. Values
// are shared with callers and records: clearing one here empties it for every holder.
class TQueryResultSet : public std::enable_shared_from_this<TQueryResultSet> {
 public:
  Ref<TDBConnection> conn;     // the connection the statement runs on
  void* stmtHandle = nullptr;  // the driver's statement, null when none is prepared
  Text query;                  // the statement's SQL text
  int32_t _isActive = 0;       // 1 after a successful execute
  int32_t index = SQL_BeforeFirstRow;
  std::vector<Ref<TDBType>> values;       // the current row, one slot per column
  int32_t bindCount = 0;                  // positions 0..bindCount-1 are in use
  std::vector<Ref<TDBType>> boundValues;  // bound parameters by 0-based position
  Ref<TQueryRecord> rec;                  // names and kinds of the columns
  // Whether each column of the current row was SQL NULL as the driver read it: 1 NULL,
  // 0 a value (empty text included), -1 not reported. A value object cannot say it: an
  // empty TDBString is always null. resetValues sizes it to the values, all -1, and
  // a driver writes each column's flag as it fills the column's value.
  std::vector<int8_t> columnNull;

  virtual ~TQueryResultSet();
  TQueryResultSet(const TQueryResultSet&) = delete;
  TQueryResultSet& operator=(const TQueryResultSet&) = delete;

  // Sets the connection and the SQL text. Returns 0.
  virtual int32_t Init(const Ref<TDBConnection>& db, const Text& sql);
  // Clears every bound value and every row value in place and sets bindCount to 0; the
  // arrays keep their length. Returns 0.
  virtual int32_t clearBindValues();
  // Same as clearBindValues. Returns 0.
  virtual int32_t clear();

  // prepare(statement), then execute() when that succeeded: 1 or 0.
  virtual int32_t executeQuery(const Text& statement) = 0;
  // Compiles the statement: 1, or 0 with a database failure recorded on the connection.
  virtual int32_t prepare(const Text& statement) = 0;
  // Binds, runs to the first row (or the end), sets _isActive: 1, or 0 with the failure
  // recorded on the connection.
  virtual int32_t execute() = 0;
  // Moves to the first row when before it: 1 when there is one.
  virtual int32_t firstRow() = 0;
  // Moves to the next row: 1 while a row is current; 0 at the end or on a failure.
  virtual int32_t nextRow() = 0;
  // The id the database gave the last inserted row; 0 when not active.
  virtual int64_t lastInsertedId() = 0;
  // Rows changed by the last completed INSERT, UPDATE or DELETE on the connection, which
  // need not be this statement (after a SELECT, the earlier change's count); -1 when not
  // active.
  virtual int32_t rowsAffected() = 0;

  // The record while active (the same object every time), else a new empty record.
  virtual Ref<TQueryRecord> rowRecord();
  // The current row's value of column index, or none when inactive or out of range (a
  // negative index too). The reference lives as long as the current row; copy it to keep
  // it longer.
  virtual const Ref<TDBType>& dataValue(int32_t index);
  // The row index, or one of SQL_BeforeFirstRow and SQL_AfterLastRow.
  virtual int32_t rowIndex() const { return index; }
  // Sets the row index, unchecked. Returns 0.
  virtual int32_t setRowIndex(int32_t i);
  // 1 after a successful execute.
  virtual int32_t isActive() const { return _isActive; }
  // 1 unless the row index is SQL_BeforeFirstRow or SQL_AfterLastRow.
  virtual int32_t isValid() const;
  // Clears the row's values and replaces them by size empty slots. Returns 0.
  virtual int32_t resetValues(int32_t size);
  // bindCount = 0; the values stay as they are. Returns 0.
  virtual int32_t resetBindCount();
  // Binds value after the highest position in use. Returns 0.
  virtual int32_t addBindValue(const Ref<TDBType>& value);
  // Binds value at position index (0-based), growing the positions to exactly index + 1
  // when needed; the value it replaces is cleared. A negative index, or one above 65,534
  // (no engine takes more parameters), binds nothing, and binding the object already at
  // index leaves it intact. Returns 0.
  virtual int32_t bindValue(int32_t index, const Ref<TDBType>& value);
  // 1 when column index of the current row is SQL NULL; 0 for a value (empty text
  // included) and for a column or row that is not there. A column the driver did not
  // report answers whether its value is none or null.
  virtual int32_t isNull(int32_t index);
  // The 0-based position of the prepared statement's parameter called name, or -1 when
  // it has none of that name (always -1 in the base: a driver that knows named
  // parameters answers).
  virtual int32_t parameterIndex(const Text& name);
  // Rewinds the statement so that it can run again (nothing in the base). Returns 0.
  virtual int32_t reset();
  // Clears, then drops the values, the bound values and the record. Returns 0.
  virtual int32_t free();

  // The typed interface's door (beside the design). A driver overrides what it can do
  // faster or more exactly than the base, which works from the designed operations.

  // How the typed interface runs this result set's next statements; Init clears them.
  enum TypedUse : uint8_t {
    kDeferValues = 1,   // a row makes its value objects only when a designed read asks
    kOneStatement = 2,  // prepare refuses (records) a text holding a second statement
    kRunOnce = 4,       // each prepare is for one execution: no statement kept on a server
  };
  void setTypedUse(uint8_t uses) { typedUse_ = uses; }
  uint8_t typedUse() const { return typedUse_; }
  // Column column of the current row into out: 1, or 0 when there is no such column or
  // no current row. Text and blob bytes stay valid until the row changes (or the column
  // is read again with readNativeText); a number is answered as a number.
  virtual int32_t readNative(int32_t column, TNativeValue& out);
  // The same column as the engine writes it as text (a number in the engine's own form)
  // where readNative answered a number or a boolean; otherwise as readNative.
  virtual int32_t readNativeText(int32_t column, TNativeValue& out);
  // Binds value at position for the next execution only, replacing what bindValue bound
  // there until then: 1, or 0 with the failure recorded. With borrowed the bytes of a
  // text or blob stay valid (and unchanged) until that execution has ended, so a driver
  // may read them in place. The base binds a new value object of the value's kind.
  virtual int32_t bindNative(int32_t position, const TNativeValue& value, bool borrowed);
  // The number of parameters the prepared statement takes, or -1 when not known.
  virtual int32_t parameterCount() const { return -1; }
  // The rows the last execution inserted, updated or deleted itself: 0 for a statement
  // that changes none (a query, a schema change), also when an earlier one did.
  virtual int64_t changedRows();

  // Batches (Statement::execMany): executions of the prepared statement, each with what
  // bindNative bound for it, that a driver may send together and read the answers of as they
  // come. The caller holds the batch in a transaction or savepoint of its own, so that a
  // failure undoes all of it.
  struct TBatch {
    int64_t sent = 0;       // executions handed over so far
    int64_t changed = 0;    // the rows changed by those answered so far
    int64_t failedAt = -1;  // the position of the first that failed; -1 while none has
  };
  // Starts a batch: 1 when the driver sends the executions together (batchRun and endBatch
  // follow), 0 with the failure recorded, -1 when the executions are to run one by one
  // through the designed execute (the base).
  virtual int32_t beginBatch(TBatch& batch);
  // Sends one execution with what is bound now: 1, or 0 once one has failed (recorded,
  // batch.failedAt its position). endBatch follows either way.
  virtual int32_t batchRun(TBatch& batch);
  // Reads every answer still to come and ends the batch: 1, or 0 with the first failure
  // recorded and batch.failedAt its position.
  virtual int32_t endBatch(TBatch& batch);

  // What executeNative and stepNative answer for a failure (recorded) and where the driver
  // has no quicker way than the designed operation (nothing done but what is said).
  static constexpr int32_t kNativeFailed = -1;
  static constexpr int32_t kNativeDeclined = -2;
  // Compiles sql, UTF-8 with no blanks at either end and not empty, as prepare() compiles
  // that text after a query's prepare set it (query stays empty): 1, or 0 with the failure
  // recorded, text that is not UTF-8 refused where the engine takes only UTF-8 (as the
  // marks of TDBConnection::decodeInput are); kNativeDeclined, with nothing done, where the
  // driver has no quicker way than the designed prepare (the base never has).
  virtual int32_t prepareNative(std::string_view sql);
  // Binds args[0] ... args[count - 1] to positions 0 ... count - 1 as bindNative binds them,
  // then runs the prepared statement with what is bound as a query's execute(u"") runs it
  // after a prepare that succeeded, the connection's error object reset on success: the
  // rows it changed (what changedRows() answers then; with rowsWanted a driver may answer 0
  // and leave the count to changedRows()), or kNativeFailed with the failure (of a binding
  // or of the run) recorded. Without rowsWanted the statement is then rewound as reset()
  // rewinds it, its rows unread. kNativeDeclined where the driver has no quicker way
  // than the designed execute (the base never has): the arguments are bound, nothing ran.
  virtual int64_t executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                                bool rowsWanted);
  // Moves to the next row as a query's nextRow() moves, the row's value objects left to be
  // made when a designed read asks for them: 1 on a row, 0 when the rows are over,
  // kNativeFailed when the step failed (recorded); kNativeDeclined, with nothing done,
  // where the driver has no quicker way than the designed nextRow (the base never has).
  virtual int32_t stepNative();
  // How many columns of the current row nativeColumns() reads from nativeStatement()
  // (0 when none): a driver whose engine hands out its row's columns through plain
  // functions says so while it stands on such a row.
  uint32_t quickColumns() const { return quickColumns_; }
  // The engine's functions, and the statement they read; both only while quickColumns()
  // is above 0.
  const TNativeColumns& nativeColumns() const { return *nativeColumns_; }
  void* nativeStatement() const { return nativeStatement_; }

 protected:
  TQueryResultSet() = default;
  // A driver that skipped making the current row's value objects (kDeferValues) sets
  // this; the designed reads then call fillPendingValues first, which makes them and
  // clears it.
  bool valuesPending_ = false;
  virtual void fillPendingValues() { valuesPending_ = false; }
  uint8_t typedUse_ = 0;
  // What quickColumns(), nativeColumns() and nativeStatement() answer; a driver sets the
  // table before it lets quickColumns_ above 0.
  uint32_t quickColumns_ = 0;
  const TNativeColumns* nativeColumns_ = nullptr;
  void* nativeStatement_ = nullptr;
  // For a driver that keeps the base's isActive and rowIndex: its query then reads them
  // without a virtual call, which a walk over many rows pays for each row.
  void keepsBaseReads() { baseReads_ = true; }

 private:
  friend class TDatabaseQuery;
  // dataValue of a row whose value objects are not made yet: makes them, then reads.
  [[gnu::cold]] const Ref<TDBType>& pendingDataValue(int32_t index);
  bool baseReads_ = false;
  // UTF-8 texts the base's readNative made from value objects, by column.
  std::vector<std::string> nativeText_;
};

}  // namespace dbframe
