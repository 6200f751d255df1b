// The query: the one object through which a caller prepares, binds, executes and walks
// a statement on a connection, and the row enumerator over its rows.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "database/types.h"

namespace dbframe {

class TDBConnection;
class TDBType;
class TQueryRecord;
class TQueryResultSet;
class TRowEnumerator;
namespace detail {
struct StatementCore;
}  // namespace detail

// Runs statements on one connection through one driver result set, made on first need
// and kept. Failures are recorded on the connection; a success clears its error object.
// Parameter positions and column indexes are 0-based. Letting the last reference to a
// query go releases its statement at once.
class TDatabaseQuery : public std::enable_shared_from_this<TDatabaseQuery> {
 public:
  Ref<TDBConnection> conn;         // the connection the query runs on
  Ref<TQueryResultSet> resultSet;  // the driver's result set, made on first need

  TDatabaseQuery() = default;
  virtual ~TDatabaseQuery();
  TDatabaseQuery(const TDatabaseQuery&) = delete;
  TDatabaseQuery& operator=(const TDatabaseQuery&) = delete;

  // A new query on connection, without a result set.
  static Ref<TDatabaseQuery> Create(const Ref<TDBConnection>& connection);

  // Prepares statement for a later execute(u""), clearing the bindings first: 1, or 0
  // with "Cannot prepare empty statement" or "The connection is not open" or the
  // driver's failure recorded.
  virtual int32_t prepare(const Text& statement);
  // With text: prepares and runs it (text blank after trimming is refused with "Cannot
  // execute empty statement"). With empty text: runs the prepared statement again with
  // the current bindings; after a failed prepare, prepares that text again first (the
  // bindings made since kept), so it fails as preparing fails now or runs once it
  // compiles. 1, or 0 with the failure recorded on the connection.
  virtual int32_t execute(const Text& statement);
  // The current row's value of column index, or none (inactive, or index out of range).
  // The reference lives as long as the query's current row; copy it to keep it longer.
  virtual const Ref<TDBType>& value(int32_t index);
  // Moves to the next row: 1 while a row is current. Once the rows are exhausted (or a
  // statement produced none) it keeps answering 0 until the statement runs again. A walk
  // ended before its last row answers 0 with the reason recorded: a failed step, or (SQLite)
  // a commit or rollback that rewound the statement.
  virtual int32_t nextRow();
  // 1 from a successful execution until the next prepare or execute with text.
  virtual int32_t isActive();
  // The row index: 0 on the first row; SQL_BeforeFirstRow before anything ran and, with
  // SQLite, again once the rows are exhausted.
  virtual int32_t rowIndex();
  // The record of the current row with its values filled in; the same object for every
  // row while active, else a new empty record.
  virtual Ref<TQueryRecord> rowRecord();

  // Binds value (shared, not copied) at position; a binding made before the query has a
  // result set, or at a position below 0 or above 65,534, is dropped. Returns 0.
  virtual int32_t bindValue(int32_t position, const Ref<TDBType>& value);
  // Binds value after the highest position in use. Returns 0.
  virtual int32_t addBindValue(const Ref<TDBType>& value);
  // Bind a new value of the kind at position. Return 0.
  virtual int32_t setString(int32_t position, const Text& value);
  virtual int32_t setInt(int32_t position, int32_t value);
  virtual int32_t setLong(int32_t position, int64_t value);
  virtual int32_t setFloat(int32_t position, float value);
  virtual int32_t setDouble(int32_t position, double value);
  // Bind a new value of the kind after the highest position in use. Return 0.
  virtual int32_t addString(const Text& value);
  virtual int32_t addInt(int32_t value);
  virtual int32_t addLong(int64_t value);
  virtual int32_t addFloat(float value);
  virtual int32_t addDouble(double value);
  // Empties every bound value (and the row's values). Returns 0.
  virtual int32_t clearBindValues();
  // The id of the last inserted row on the connection; 0 when inactive.
  virtual int64_t lastInsertedId();
  // Rows changed by the last completed INSERT, UPDATE or DELETE on the connection, which
  // need not be this query's statement (after a SELECT, the earlier change's count); -1
  // when inactive.
  virtual int32_t rowsAffected();
  // A new enumerator over this query's rows.
  virtual Ref<TRowEnumerator> ObjectEnumerator();
  // Releases the result set (and its statement) and the connection. Returns 0.
  virtual int32_t free();

  // The UTF-8 forms of prepare, execute, setString and addString: the text is decoded
  // once and the Text form runs. On an engine that takes only UTF-8 (PostgreSQL), text
  // that is not well-formed UTF-8 is refused, as such, when it would be sent.
  int32_t prepare(std::string_view statement);
  int32_t execute(std::string_view statement);
  int32_t setString(int32_t position, std::string_view value);
  int32_t addString(std::string_view value);

  // Exact binding: setNull binds SQL NULL; setText and setUtf8 bind exactly the text
  // given, empty text as the empty string (setString binds empty text as NULL). As the
  // other setters, dropped before the query has a result set. Return 0.
  int32_t setNull(int32_t position);
  int32_t setText(int32_t position, const Text& value);
  int32_t setUtf8(int32_t position, std::string_view value);

  // 1 when column index of the current row is SQL NULL as the driver read it; 0 for a
  // value (empty text included) and when there is no such column or row.
  int32_t isNull(int32_t index);
  // The current row's column index as UTF-8 text (its value's getString); empty when
  // there is no value.
  std::string getUtf8(int32_t index);

  // The 0-based position of the prepared statement's parameter called name, or -1 (no
  // such name, or nothing prepared). A name written without its prefix (:, @ or $)
  // matches a parameter written with any of them.
  int32_t parameterIndex(const Text& name);
  int32_t parameterIndex(std::string_view name);

  // Binding by parameter name, as the positional forms bind at parameterIndex(name):
  // 1 when bound; 0 when the name is unknown, with nothing bound and "Unknown parameter
  // name : <name>" recorded on the connection (ERROR_STATEMENT, code 0).
  int32_t bindValueByName(const Text& name, const Ref<TDBType>& value);
  int32_t bindValueByName(std::string_view name, const Ref<TDBType>& value);
  int32_t setStringByName(const Text& name, const Text& value);
  int32_t setStringByName(std::string_view name, std::string_view value);
  int32_t setIntByName(const Text& name, int32_t value);
  int32_t setIntByName(std::string_view name, int32_t value);
  int32_t setLongByName(const Text& name, int64_t value);
  int32_t setLongByName(std::string_view name, int64_t value);
  int32_t setFloatByName(const Text& name, float value);
  int32_t setFloatByName(std::string_view name, float value);
  int32_t setDoubleByName(const Text& name, double value);
  int32_t setDoubleByName(std::string_view name, double value);
  int32_t setNullByName(const Text& name);
  int32_t setNullByName(std::string_view name);
  int32_t setTextByName(const Text& name, const Text& value);
  int32_t setUtf8ByName(const Text& name, std::string_view value);
  int32_t setUtf8ByName(std::string_view name, std::string_view value);

  class RowIterator;
  class RowRange;
  // The rows as a range: for (const auto& record : query->rows()) { ... }. Each step
  // moves the query like TRowEnumerator::HasNext and yields the same record object.
  RowRange rows();

 private:
  // The result set, made (or cleared and made inactive) for a new statement.
  void acquireResultSet();
  // prepare's steps once the result set is obtained.
  int32_t prepareText(const Text& statement);
  // The failed prepare's text prepared again, the bindings kept: 1 when it compiled.
  int32_t prepareAgain();
  // parameterIndex(name), recording the unknown name when there is none.
  int32_t positionOf(const Text& name);
  // UTF-8 given to a UTF-8 form, decoded as the connection takes it.
  Text input(std::string_view utf8) const;
  // A value of Kind (TDBString or TDBText) holding UTF-8 given to a UTF-8 form, decoded as
  // the connection takes it.
  template <class Kind>
  Ref<TDBType> textValue(std::string_view utf8) const;

  // The typed interface's statements run through the result set where nothing is left
  // for execute(u"") to prepare again.
  friend struct detail::StatementCore;

  // What the last prepare left when it failed: execute(u"") prepares it again.
  enum class Unprepared : uint8_t { None, EmptyText, QueryText };
  Unprepared unprepared_ = Unprepared::None;
};

// Walks a query's rows: HasNext moves the query to the next row, NextObject hands out
// the record that HasNext reached.
class TRowEnumerator {
 public:
  Ref<TDatabaseQuery> query;
  Ref<TQueryRecord> record;

  // Moves to the next row: 1 when there is one.
  int32_t HasNext();
  // The record reached by the last HasNext; none before the first.
  Ref<TQueryRecord> NextObject() const { return record; }
};

class TDatabaseQuery::RowIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Ref<TQueryRecord>;
  using difference_type = std::ptrdiff_t;
  using pointer = const Ref<TQueryRecord>*;
  using reference = const Ref<TQueryRecord>&;

  RowIterator() = default;
  explicit RowIterator(Ref<TRowEnumerator> e) : e_(std::move(e)) { advance(); }

  reference operator*() const { return e_->record; }
  pointer operator->() const { return &e_->record; }
  RowIterator& operator++() {
    advance();
    return *this;
  }
  bool operator==(const RowIterator& o) const { return e_ == o.e_; }
  bool operator!=(const RowIterator& o) const { return e_ != o.e_; }

 private:
  void advance() {
    if (e_ && e_->HasNext() == 0) e_.reset();
  }
  Ref<TRowEnumerator> e_;
};

class TDatabaseQuery::RowRange {
 public:
  explicit RowRange(Ref<TRowEnumerator> e) : e_(std::move(e)) {}
  RowIterator begin() { return RowIterator(e_); }
  RowIterator end() { return RowIterator(); }

 private:
  Ref<TRowEnumerator> e_;
};

}  // namespace dbframe
