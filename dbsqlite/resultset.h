// The SQLite result set: one prepared statement, its bindings by value kind, its rows
// read as typed values by storage class, and the description of its columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "database/resultset.h"
#include "dbsqlite/common.h"

namespace dbframe {

class TDBSQLite;

// Stores sqlite3_column_int64(statement, column) in *out and answers it.
int64_t dbColumnInt64(void* statement, int32_t column, int64_t* out);
// Stores sqlite3_last_insert_rowid(db) in *out and answers it.
int64_t dbLastInsertRowid(void* db, int64_t* out);

// A result set over one SQLite statement. execute() steps the statement once, so its
// outcome (a row, the end, an error such as a locked database) is known when execute
// returns; the first nextRow() then hands out that pre-fetched row without stepping.
// While alive and prepared it is listed in its connection's queries. Made only by Create,
// which gives it its record and its place in that list.
class TSQLiteResultSet final : public TQueryResultSet {
  struct Key {
    explicit Key() = default;
  };

 public:
  int32_t initialFetch = 1;       // 1 while the next step is the first of an execution
  int32_t fakeFirstRowFetch = 0;  // 1 while the pre-fetched row waits to be handed out

  explicit TSQLiteResultSet(Key) { keepsBaseReads(); }
  ~TSQLiteResultSet() override;

  // A new result set on db (a TDBSQLite) with an empty record, registered with db.
  static Ref<TSQLiteResultSet> Create(const Ref<TDBConnection>& db, const Text& sql);

  // Sets the connection (which must be a TDBSQLite to run anything) and the SQL text.
  int32_t Init(const Ref<TDBConnection>& db, const Text& sql) override;
  // prepare(statement), then execute() when that succeeded.
  int32_t executeQuery(const Text& statement) override;
  // Finalises the previous statement, empties the bindings, and compiles the first SQL
  // statement of query (or of stmt when query is empty); anything after it is ignored.
  // On failure records "Error preparing statement : <SQLite's message>" and frees.
  int32_t prepare(const Text& stmt) override;
  // Rewinds, binds position p to parameter p + 1 (strings and dates as UTF-8 text; text
  // and blobs are copied, so the bound values may change while rows are walked) and
  // steps once. Failures: "Error resetting statement", "Parameter
  // count mismatch", "Failed to bind parameter (p)" (each frees the statement) or
  // SQLite's message for a failed step; every failure leaves the result set inactive.
  // A statement that changes data and answers rows (INSERT ... RETURNING) is run to its
  // end and its rows kept, so that its outcome, commit included, is this answer.
  // A text that compiles to no statement (only a comment) runs as one without rows.
  // Once the statement is gone (finalised by a failure above or by a close) it records
  // "Statement is not prepared : prepare it again" (code 21) until prepared again.
  int32_t execute() override;
  // nextRow() when before the first row; otherwise 0.
  int32_t firstRow() override;
  // Hands out the pre-fetched row, or steps: integers read as TDBLong, reals as
  // TDBDouble, blobs as TDBBlob owning a copy, anything else as TDBString; a NULL leaves
  // the slot's value cleared. 0 at the end (and from then on until the next execute) or
  // on a failed step, recorded with SQLite's message and code; a text or blob SQLite
  // cannot deliver (out of memory) is such a failure. A walk that a commit or rollback
  // rewound before its end answers 0 with "The transaction's end reset the statement :
  // ..." recorded (ERROR_STATEMENT, code 0). The row index stops at INT32_MAX.
  int32_t nextRow() override;
  // The connection's last inserted row id; 0 when inactive.
  int64_t lastInsertedId() override;
  // sqlite3_changes of the connection; -1 when inactive.
  int32_t rowsAffected() override;
  // sqlite3_bind_parameter_index of the prepared statement, 0-based: the name as written
  // in the SQL, prefix included (":id", "@id", "$id"); -1 when unknown or unprepared.
  int32_t parameterIndex(const Text& name) override;
  // Rewinds the statement to before its first row; its walk is over (nextRow answers 0)
  // until the next execute. A write's failure that only the rewind reports is recorded.
  // Returns 0.
  int32_t reset() override;
  // Unregisters from the connection and gives the statement back to the connection's
  // statement cache (or finalises it); inactive afterwards. A write's failure that only
  // the finalisation reports is recorded.
  int32_t free() override;

  // The typed interface's door: the current row's columns read from the statement
  // itself (a write that answers rows is read from its kept values), parameters bound
  // straight to it, and the rows the run changed told by the connection's change count.
  int32_t readNative(int32_t column, TNativeValue& out) override;
  int32_t readNativeText(int32_t column, TNativeValue& out) override;
  int32_t bindNative(int32_t position, const TNativeValue& value, bool borrowed) override;
  int32_t parameterCount() const override { return prepared_ ? paramCount_ : -1; }
  int64_t changedRows() override;
  // Binds, then runs as execute() would where every parameter is bound natively and the
  // statement answers no kept rows; declines where anything else would happen (a
  // connection that is not exactly a TDBSQLite, a closed one, a missing statement or
  // parameter, bound values beside the native ones, a write that answers rows).
  int64_t executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                        bool rowsWanted) override;
  // Steps as a query's nextRow() would, never declining; on a row of the statement itself
  // it lends SQLite's value functions to the typed reads (quickColumns()).
  int32_t stepNative() override;
  // As the base's; the row's columns are no longer read straight from the statement.
  int32_t setRowIndex(int32_t i) override;
  int32_t resetValues(int32_t size) override;

  // A declared column type as a value kind: "numeric..." gives DBTYPE_DOUBLE, exactly
  // "integer" or "int" DBTYPE_LONG, "double" or "float" DBTYPE_DOUBLE, "blob"
  // DBTYPE_BLOB (all compared lower-cased), anything else DBTYPE_STRING.
  static int32_t dbTypeFromNative(const Text& name, int32_t _type, int32_t _flags);

  // Rewinds, clears the bindings and values, and frees. Returns 0.
  int32_t cleanup();
  // Lays the record out from the statement's columns: names after their last ".",
  // kinds from the declared types. Returns 0.
  int32_t initRecord();

 protected:
  void fillPendingValues() override;

 private:
  friend class TDBSQLite;
  friend class TSQLiteQueryList;

  // Create(db, Text()) for home, which db is, from home's idle result set when it keeps
  // one. The answer's last holder gives it back to home (retired) while home lives on.
  static Ref<TSQLiteResultSet> CreateRecycled(TDBSQLite& home, const Ref<TDBConnection>& db);
  // What the answer of CreateRecycled does when its last holder lets it go.
  static void recycle(TSQLiteResultSet* rs);
  // Does what destruction would do to everything outside this object (the statement given
  // back, values cleared for their holders, the connection let go) and returns to the
  // state Create leaves before Init, keeping its buffers.
  void retire();
  // The connection's error(), as every execution asks it (making the error object on a
  // connection without one). A TDBSQLite that has one answers it unchanged: not asked.
  void askError();
  // sqlite3_step of the statement, watched for a cancel and the time limit; first for the
  // first step of an execution.
  int step(bool first);
  // What every execution sets before it runs: a walk from the start.
  void beginExecution();
  // Rewinds a statement stepped since its last rewind: false, with the failure recorded and
  // the statement freed, when SQLite refuses.
  bool rewindForExecution();
  // Runs the bound statement to its first row (a write that answers rows, to its end),
  // with the first row's values left for later when kDeferRow: 1, or 0 recorded.
  template <bool kDeferRow>
  int32_t launch();
  // nextRow's step; with kDeferRow the row's value objects are left for later. 1 on a row,
  // 0 at the end; when it failed (recorded), kNativeFailed with kDeferRow, else 0.
  template <bool kDeferRow>
  int32_t stepRow();
  // stepRow once SQLite's step answered rc.
  template <bool kDeferRow>
  int32_t afterStep(int rc, bool firstStep);
  // What a query's nextRow does when the rows of a walk are over: the row index past the
  // last row, then a rewind. kNativeFailed when stepped or the rewind recorded a failure.
  [[gnu::cold]] int32_t endWalk(int32_t stepped);
  void* dbHandle() const;
  Text sqliteMessage() const;
  bool fillRow();
  bool layoutIsStale();
  void layOutForStep(bool firstStep);
  // layOutForStep compiled into its caller, but for laying the record out anew.
  void layOut(bool firstStep);
  [[gnu::noinline]] void layOutAnew();
  void stepFailed(int rc);
  void schemaMayHaveChanged();
  // known: the re-prepare count read since the last step, or -1 to read it now.
  void noteReprepare(int known);
  int releaseStatement();
  // The flags of a result set without a statement, as free() leaves them.
  void forgetStatement();
  // What a commit or rollback of the connection does first: reset(), with a walk not yet
  // at its end noted as cut short, so that its next step says so; the rows a write kept
  // (INSERT ... RETURNING, run to its end by execute) are not the statement's and stay.
  void transactionEnds();
  [[gnu::cold]] void reportCutWalk();
  bool isUnsettledWrite() const {
    // Only a statement stepped since its last rewind can report anything new: a failed
    // step was recorded when it failed, and rewound at once.
    return needsReset_ && stmtHandle != nullptr && !readOnly_;
  }
  // reset(), compiled into the runs that rewind on their own path.
  void rewind();
  void recordSettling(bool write, int rc) {
    if (write && rc != SQLITE_OK) settlingFailed(rc);
  }
  // Records a write's failure that only a rewind or a finalisation reported.
  [[gnu::cold]] void settlingFailed(int rc);
  int32_t runToEnd();
  void handOutKeptRow(std::size_t row);
  // nextRow over the kept rows of a write that answers rows; kept out of the stepping
  // path, which every row of a plain query takes.
  int32_t nextKeptRow();
  // Lets go of the kept rows of a write, and of their room when it is large.
  void dropKeptRows() {
    nextKeptRow_ = 0;
    if (!keptRows_.empty() || keptRows_.capacity() > kKeptRowSlots) letGoOfKeptRows();
    keptNulls_.clear();
  }
  [[gnu::noinline]] void letGoOfKeptRows();
  int32_t bindPosition(int32_t position);
  int32_t bindText(int param, const Text& text);
  int32_t bindBlob(int param, const void* bytes, int32_t size);
  int32_t bindRecorded(int32_t position, int rc);
  // The positions not bound by bindNative, from the bound values: 1, or 0 recorded.
  int32_t bindAroundNative(int n);
  // bindNative's cases other than a value bound in place at a position it has sized.
  [[gnu::noinline]] int32_t bindNativeElsewhere(int32_t position, const TNativeValue& value,
                                                bool borrowed);
  [[gnu::noinline]] int32_t bindEach(const TNativeValue* args, int32_t count, bool borrowed);
  // Marks position (0-based, below nativeSlots_) bound by bindNative for the next run. Once
  // every position counts as bound, their marks are not looked at.
  void markNative(int32_t position) {
    if (nativeCount_ == nativeSlots_) return;
    uint32_t& mark = nativeBound_[static_cast<std::size_t>(position)];
    if (mark != nativeRun_) {
      mark = nativeRun_;
      ++nativeCount_;
    }
  }
  // Forgets the positions bindNative bound, for the next run's.
  void forgetNativeBinds() {
    if (nativeCount_ == 0) return;
    nativeCount_ = 0;
    // A new mark for the next run; once the marks have gone round, they start again.
    if (++nativeRun_ == 0) {
      std::fill(nativeBound_.begin(), nativeBound_.end(), 0);
      nativeRun_ = 1;
    }
  }
  // On a row that the statement itself holds (not a kept row of a write).
  bool onSteppedRow() const;
  // readNative's cases other than a column of such a row (none there, a kept row).
  [[gnu::noinline]] int32_t readNativeElsewhere(int32_t column, TNativeValue& out);
  // Column column of the statement's current row, as readNative answers it.
  int32_t readColumn(int32_t column, TNativeValue& out);
  // What readNative answers for a text or blob SQLite could not bring into memory.
  [[gnu::cold]] int32_t valueNotInMemory();
  // Clears the previous row's values for their holders and leaves this row's for later.
  void deferValues();

  // Bound text and blobs up to this size are copied into a buffer of their position.
  static constexpr std::size_t kOwnBindBuffer = 4096;
  // A longer text is compiled every time rather than kept with its statement: a cache full
  // of such texts would hold megabytes for statements that seldom run twice.
  static constexpr std::size_t kLongestCachedText = 16 * 1024;
  // The kept rows of a write (one slot a value) keep their room for the next execution up
  // to this many slots; the room of a larger answer (a DELETE ... RETURNING of millions of
  // rows) is given back once its rows are let go.
  static constexpr std::size_t kKeptRowSlots = 4096;

  TDBSQLite* sqlite_ = nullptr;           // conn as the SQLite connection it is
  bool exactSqlite_ = false;              // conn is a TDBSQLite itself, not a subclass
  mutable bool listed_ = false;           // in its connection's list (kept by the list)
  bool prepared_ = false;                 // a prepare succeeded and nothing freed it since
  bool exhausted_ = false;                // the rows of this execution are over
  bool stepFailed_ = false;               // the step of this execution failed
  bool walkCut_ = false;                  // a commit or rollback rewound the walk before its end
  bool needsReset_ = false;               // the statement has been stepped since its last rewind
  bool writesRows_ = false;               // a write that answers rows: run to its end by execute
  int layoutReprepares_ = 0;              // SQLite's re-prepare count when rec was laid out
  int stmtReprepares_ = 0;                // SQLite's re-prepare count when last looked at
  int stepReprepares_ = -1;               // that count as read after the last step, or -1
  bool changesSchema_ = false;            // running it may change what texts compile to
  int paramCount_ = 0;                    // the statement's parameters, read once per prepare
  std::string stmtKey_;                   // the UTF-8 text it was compiled from, when kept
  std::size_t stmtHash_ = 0;              // the statement cache's hash of stmtKey_
  uint64_t stmtGeneration_ = 0;           // the connection's schema generation it was compiled in
  std::vector<std::string> bindBuffers_;  // bound text and blobs by position
  std::vector<Ref<TDBType>> keptRows_;    // rows of such a write, column by column
  std::vector<int8_t> keptNulls_;         // their SQL NULL flags, column by column
  std::size_t nextKeptRow_ = 0;           // the kept row that nextRow hands out next
  bool readOnly_ = false;                 // the statement writes nothing (read once per prepare)
  std::vector<uint32_t> nativeBound_;     // nativeRun_ at the positions bindNative bound
  uint32_t nativeRun_ = 1;                // the mark of the next run's native bindings
  int nativeSlots_ = 0;                   // positions nativeBound_ has: 0, or paramCount_
  int nativeCount_ = 0;                   // how many positions bindNative bound: all of them
                                          // when it is nativeSlots_, marked or not
  int64_t changesBefore_ = 0;  // the connection's total changes when a typed run began, -1 for
                               // a statement that writes nothing; read while typedUse_ is set
};

}  // namespace dbframe
