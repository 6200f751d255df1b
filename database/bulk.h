// The driver's half of a bulk insert: rows handed over one at a time, written all at once
// or not at all (TDBConnection::bulkInsert, Session::bulkInsert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/error.h"
#include "database/resultset.h"
#include "database/types.h"

namespace dbframe {

class TDBConnection;
class TDBType;

// One bulk insert under way, made by TDBConnection::beginBulkInsert. Nothing of its rows
// stays unless finish() succeeds: going without it, or a failure, undoes them all. Its
// connection must outlive it; on PostgreSQL the connection runs nothing else meanwhile.
class TBulkInsert {
 public:
  virtual ~TBulkInsert();
  TBulkInsert(const TBulkInsert&) = delete;
  TBulkInsert& operator=(const TBulkInsert&) = delete;

  // The number of columns each row has.
  std::size_t columns() const { return columns_; }
  // The rows handed over so far.
  int64_t rows() const { return rows_; }

  // Adds a row: values holds one value per column, in their order, and its bytes are read
  // before the call returns. 1, or 0 with the failure
  // recorded ("Row 4 of the bulk insert:
  // ..."), after which the insert is over and nothing of it stays. The driver may hold rows
  // back and write them later, so a bad row may be told only by a later call.
  int32_t addRow(const TNativeValue* values);
  // Writes what is held back and keeps every row: 1, or 0 with the failure recorded and
  // nothing kept. The insert is over either way.
  int32_t finish();
  // Whether the insert has ended (finished, failed or abandoned).
  bool over() const { return over_; }

  // A designed value (none for NULL) as the native value it inserts as, its text written to
  // scratch: 1, or 0 with why it cannot be inserted recorded.
  int32_t nativeOf(const Ref<TDBType>& value, std::string& scratch, TNativeValue& out);

 protected:
  TBulkInsert(TDBConnection& db, std::size_t columns) : db_(db), columns_(columns) {}

  // The driver's part of addRow and of finish, with rows() counting the rows before this
  // one: 1, or 0 with the failure recorded (undoing everything is the driver's).
  virtual int32_t writeRow(const TNativeValue* values) = 0;
  virtual int32_t writeEnd() = 0;
  // Undoes everything begun, recording nothing; called once, by the driver's destructor
  // when the insert is not over.
  virtual void abandon() noexcept = 0;
  // A date, date-time or time value as the text the engine reads it as: 1, or 0 with the
  // refusal recorded. The base writes its getString.
  virtual int32_t dateText(const TDBType& value, std::string& out);
  // For a driver's destructor: abandons the insert unless it is over.
  void abandonUnlessOver() noexcept;
  // Puts "Row <row> of the bulk insert: " in front of the failure recorded last.
  void noteRow(int64_t row);

  TDBConnection& db_;

 private:
  std::size_t columns_;
  int64_t rows_ = 0;
  bool over_ = false;
};

namespace detail {

// table ("name" or "schema.name", a part in double quotes taken as written inside them,
// "" for a quote) as db writes it in SQL, each part quoted; false, answering nothing, when
// a part is empty or a quote is left open.
bool qualifiedName(const TDBConnection& db, std::string_view table, std::string& out);
// The table and its columns as an INSERT or COPY names them ("s"."t" ("a", "b")), each
// name quoted: 1, or 0 with "Error in bulk insert : <why>" recorded for names that cannot
// be written (none, an empty one, one holding a NUL).
int32_t insertTarget(TDBConnection& db, std::string_view table,
                     const std::vector<std::string>& columns, std::string& out);

// What a server driver's load checks before it begins: the connection open, no stream of
// its own in the way, and insertTarget's names; false with the failure recorded.
template <class Server>
bool mayBeginBulkInsert(Server& db, std::string_view table, const std::vector<std::string>& columns,
                        std::string& target) {
  if (db.isOpen() == 0 || db.databaseHandle() == nullptr) {
    db.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return false;
  }
  if (db.refuseWhileStreaming(nullptr, u"Error in bulk insert")) return false;
  return insertTarget(db, table, columns, target) == 1;
}

}  // namespace detail
}  // namespace dbframe
