// Bulk inserts: the rows' bookkeeping every driver shares, qualified table names, the
// designed operation, and the insert every driver has by default: one prepared INSERT run
// for each row inside a transaction or savepoint.
#include "database/bulk.h"

#include <memory>
#include <string>
#include <utility>

#include "database/connection.h"
#include "database/detail/all_or_none.h"
#include "database/detail/native_value.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/query.h"
#include "database/textconv.h"
#include "database/value.h"

namespace dbframe {
namespace {

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;
constexpr const char16_t* kBulkFailed = u"Error in bulk insert";

// The base's insert: what every engine runs through the designed operations.
class GenericBulkInsert final : public TBulkInsert {
 public:
  GenericBulkInsert(TDBConnection& db, std::size_t columns, Ref<TDatabaseQuery> insert)
      : TBulkInsert(db, columns), insert_(std::move(insert)), scope_(db) {}
  // The abandoning has to happen here and not in the base's destructor: by then the virtual
  // abandon() would no longer reach this class, and insert_ and scope_ would be gone. The
  // statement is freed last because abandon() still resets its result set.
  ~GenericBulkInsert() override {
    abandonUnlessOver();
    insert_->free();
  }

 protected:
  int32_t writeRow(const TNativeValue* values) override {
    // Begun with the first row: a writer that writes nothing opens nothing.
    if (!scope_.active() && scope_.begin() == 0) return 0;
    TQueryResultSet& rs = *insert_->resultSet;
    // Through the driver's own door where it has one, else the designed execute with the
    // values the door bound.
    const int64_t run = rs.executeNative(values, static_cast<int32_t>(columns()), true, false);
    // Zero or more means the row went in. kNativeFailed ends the insert; another negative answer
    // falls through to execute() below.
    if (run >= 0) return 1;
    if (run == TQueryResultSet::kNativeFailed) return failRow();
    if (insert_->execute(Text()) == 0) return failRow();
    rs.reset();
    return 1;
  }
  int32_t writeEnd() override {
    // No row was written, so no transaction or savepoint was begun: an empty bulk insert succeeds
    // with nothing to commit.
    if (!scope_.active()) return 1;
    rsRelease();
    return scope_.commit();
  }
  // Can run before a first row, when scope_ has not begun.
  void abandon() noexcept override {
    rsRelease();
    scope_.rollback();
  }

 private:
  int32_t failRow() {
    // The row number is put on the recorded error first, before the reset and rollback make
    // further calls. rows() counts the rows already accepted, so it is the zero-based index of the
    // failing one: when the third row fails, the message says "Row 2".
    noteRow(rows());
    rsRelease();
    scope_.rollback();
    return 0;
  }
  // The statement lets go of what it holds before its transaction ends.
  void rsRelease() noexcept {
    if (insert_->resultSet) insert_->resultSet->reset();
  }

  Ref<TDatabaseQuery> insert_;
  detail::AllOrNone scope_;
};

int32_t refuse(TDBConnection& db, const char16_t* why) {
  db.setError(kBulkFailed, why, kStatement, 0);
  return 0;
}

// The INSERT of one row of columns into table, with "?" for each value; 0 with the
// refusal recorded when a name cannot be written.
int32_t insertText(TDBConnection& db, std::string_view table,
                   const std::vector<std::string>& columns, std::string& sql) {
  std::string target;
  if (detail::insertTarget(db, table, columns, target) == 0) return 0;
  // One placeholder per column, in the order of columns: two columns give "VALUES (?, ?)".
  // addRow()'s values are bound by that same order.
  sql = "INSERT INTO " + target + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i)
    sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return 1;
}

}  // namespace

TBulkInsert::~TBulkInsert() = default;

// One failed row ends the whole insert: later addRow() and finish() calls are refused, and
// abandonUnlessOver() does nothing. A writeRow() that answers 0 must therefore have undone its own
// work already, as failRow() does.
int32_t TBulkInsert::addRow(const TNativeValue* values) {
  if (over_) {
    db_.setError(kBulkFailed, u"the bulk insert is over (finished, failed or abandoned)",
                 kStatement, 0);
    return 0;
  }
  if (writeRow(values) == 0) {
    over_ = true;
    return 0;
  }
  ++rows_;
  return 1;
}

int32_t TBulkInsert::finish() {
  if (over_) {
    db_.setError(kBulkFailed, u"the bulk insert is over (finished, failed or abandoned)",
                 kStatement, 0);
    return 0;
  }
  // Set before writeEnd() and whatever it answers, so a failed end cannot be retried or followed
  // by abandon().
  over_ = true;
  return writeEnd();
}

void TBulkInsert::abandonUnlessOver() noexcept {
  if (over_) return;
  // Set first, so that abandon() runs at most once.
  over_ = true;
  abandon();
}

void TBulkInsert::noteRow(int64_t row) {
  // Without a recorded error there is no message to put the row number in front of.
  if (db_.hasError() == 0) return;
  const std::string prefix = "Row " + std::to_string(row) + " of the bulk insert: ";
  Text& message = db_.error()->error;
  message.insert(0, Text(prefix.begin(), prefix.end()));
}

int32_t TBulkInsert::dateText(const TDBType& value, std::string& out) {
  const Text& text = value.getString();
  detail::encodeUtf8(text.data(), text.size(), out);
  return 1;
}

// A null Ref and a value that is null both leave out as a default TNativeValue. For dates and
// times out points into scratch, so scratch must stay alive and unchanged until the row has been
// written.
int32_t TBulkInsert::nativeOf(const Ref<TDBType>& value, std::string& scratch, TNativeValue& out) {
  out = TNativeValue();
  const TDBType* v = value.get();
  if (v == nullptr || v->isNull() == 1) return 1;
  const int32_t kind = v->kind();
  if (kind != DBTYPE_DATE && kind != DBTYPE_DATETIME && kind != DBTYPE_TIME) {
    detail::nativeOfValue(*v, scratch, out);
    return 1;
  }
  // Dates and times travel as text, and dateText() decides its form.
  if (dateText(*v, scratch) == 0) return 0;
  out.kind = TNativeValue::Text;
  out.data = scratch.data();
  out.size = scratch.size();
  return 1;
}

namespace detail {

bool qualifiedName(const TDBConnection& db, std::string_view table, std::string& out) {
  out.clear();
  std::string part;
  bool quoted = false;  // the part was written in quotes
  std::size_t i = 0;
  const auto endPart = [&]() {
    // Refuses an empty name, "a..b", a leading or trailing dot, and a part written as two quotes
    // with nothing between.
    if (part.empty() || part.find('\0') != std::string::npos) return false;
    if (!out.empty()) out += '.';
    out += db.quoteIdentifier(part);
    part.clear();
    quoted = false;
    return true;
  };
  while (i < table.size()) {
    const char c = table[i];
    if (c == '.') {
      if (!endPart()) return false;
      ++i;
    } else if (c == '"' && part.empty() && !quoted) {
      // Up to the closing quote, "" standing for one quote; a dot or the end must follow.
      std::size_t k = i + 1;
      // Written as "a""b", the part collects a"b. Dots inside the quotes are plain characters, so
      // "x.y".z has two parts, x.y and z.
      for (;; ++k) {
        if (k >= table.size()) return false;
        if (table[k] != '"') {
          part += table[k];
        } else if (k + 1 < table.size() && table[k + 1] == '"') {
          part += '"';
          ++k;
        } else {
          break;
        }
      }
      i = k + 1;
      quoted = true;
      if (i < table.size() && table[i] != '.') return false;
    } else {
      if (quoted) return false;
      // A quote that does not start a part is kept as an ordinary character, and quoteIdentifier()
      // then deals with it.
      part += c;
      ++i;
    }
  }
  // Ends the last part, which no dot follows; an empty table name is refused here too.
  return endPart();
}

// Table main.kv with columns k and v gives "main"."kv" ("k", "v") under the default quoting. After
// a refusal out may hold an unfinished piece, so use it only when the answer is 1.
int32_t insertTarget(TDBConnection& db, std::string_view table,
                     const std::vector<std::string>& columns, std::string& out) {
  if (columns.empty()) return refuse(db, u"a bulk insert names at least one column");
  if (!qualifiedName(db, table, out)) {
    return refuse(
        db, u"the table name is empty, has an empty part, holds a NUL or leaves a quote open");
  }
  out += " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].empty()) return refuse(db, u"a column name is empty");
    if (columns[i].find('\0') != std::string::npos) {
      return refuse(db, u"a column name holds a NUL character");
    }
    if (i > 0) out += ", ";
    out += db.quoteIdentifier(columns[i]);
  }
  out += ')';
  return 1;
}

}  // namespace detail

std::unique_ptr<TBulkInsert> TDBConnection::beginBulkInsert(
    std::string_view table, const std::vector<std::string>& columns) {
  std::string sql;
  if (insertText(*this, table, columns, sql) == 0) return nullptr;
  // shared_from_this() needs the connection to be owned by a shared_ptr already.
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(shared_from_this());
  if (insert->prepare(std::string_view(sql)) == 0) return nullptr;
  return std::make_unique<GenericBulkInsert>(*this, columns.size(), std::move(insert));
}

std::string TDBConnection::quoteIdentifier(std::string_view name) const {
  std::string q = "\"";
  // Doubling an inner quote keeps it from ending the identifier: a"b becomes "a""b".
  for (const char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  q += '"';
  return q;
}

int32_t TDBConnection::bulkInsert(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::vector<Ref<TDBType>>>& rows) {
  resetError();
  if (_isOpen == 0) {
    setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  // Row widths are checked before anything is begun, so a row of the wrong length is refused with
  // nothing written. addRow() gets a bare pointer and no count, so it could not notice.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != columns.size()) {
      const std::string why = "row " + std::to_string(r) + " holds " +
                              std::to_string(rows[r].size()) + " values for " +
                              std::to_string(columns.size()) + " columns";
      setError(kBulkFailed, fromUtf8(why), kStatement, 0);
      return 0;
    }
  }
  std::unique_ptr<TBulkInsert> insert = beginBulkInsert(table, columns);
  if (!insert) return 0;
  // One scratch string per column: with a single shared one, a second date in the row would
  // overwrite the text the first value still points at. Reusing them from row to row is fine,
  // since addRow() is done with a row before the next is converted.
  std::vector<std::string> texts(columns.size());
  std::vector<TNativeValue> values(columns.size());
  for (const std::vector<Ref<TDBType>>& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Returning early destroys insert, and a GenericBulkInsert then rolls back the rows written
      // so far.
      if (insert->nativeOf(row[i], texts[i], values[i]) == 0) return 0;
    }
    if (insert->addRow(values.data()) == 0) return 0;
  }
  return insert->finish();
}

int32_t TDBConnection::bulkInsert(const Text& table, const std::vector<Text>& columns,
                                  const std::vector<std::vector<Ref<TDBType>>>& rows) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Text& c : columns)
    names.push_back(toUtf8(c));
  // The temporary UTF-8 table name lives until this call returns, so the view of it stays valid
  // throughout.
  return bulkInsert(std::string_view(toUtf8(table)), names, rows);
}

}  // namespace dbframe
