// The query object: the refusals of empty statements and closed connections, clearing
// the connection's error after success, and the walk over rows.
#include "database/query.h"

#include <typeinfo>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/detail/recycling_allocator.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/resultset.h"
#include "database/textconv.h"
#include "database/value.h"

namespace dbframe {
namespace {

// What value() answers for no value: a reference, so that reading a value copies nothing.
const Ref<TDBType> kNoValue;

// Counts every code unit from 0 through 32 as blank, so tabs, line breaks and NUL go too; a
// no-break space (160) stays.
bool isBlank(char16_t c) {
  return c <= 32;
}

// Narrows [b, e) of s to leave out blanks at both ends.
void trimmedBounds(const Text& s, std::size_t& b, std::size_t& e) {
  // Text "  a " has b = 0 and e = 4; this loop stops at b = 2 and the next at e = 3. For text of
  // blanks alone b runs up to e, which callers read as empty.
  while (b < e && isBlank(s[b]))
    ++b;
  while (e > b && isBlank(s[e - 1]))
    --e;
}

Text trimmed(const Text& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  trimmedBounds(s, b, e);
  return s.substr(b, e - b);
}

// The value bound at position when it is exactly of kind Kind and nobody but the result
// set holds it: setting it in place then looks, to everyone, like binding a new one.
template <class Kind>
Kind* ownBoundValue(TQueryResultSet& rs, int32_t position) {
  // A position outside the slots is no error here: the caller falls back to bindValue, which
  // decides what to do with it.
  if (position < 0 || static_cast<std::size_t>(position) >= rs.boundValues.size()) return nullptr;
  // Taken by reference on purpose: a copied Ref would count as one more owner, and the use_count
  // test below could then not succeed.
  const Ref<TDBType>& held = rs.boundValues[static_cast<std::size_t>(position)];
  // A value that a caller bound and still holds has a count above 1; writing into it would change
  // the caller's object as well.
  if (!held || held.use_count() != 1) return nullptr;
  // typeid on the dereferenced object gives its dynamic type. The match must be exact, which makes
  // the static_cast valid and keeps an object of a derived kind from being rewritten as its base.
  const TDBType& value = *held;
  return typeid(value) == typeid(Kind) ? static_cast<Kind*>(held.get()) : nullptr;
}

// Sets the value bound at position in place where ownBoundValue allows, else binds a new
// value of the kind.
template <class Kind, class V, class Set>
int32_t setBound(TDatabaseQuery& q, int32_t position, const V& v, Set set) {
  if (q.resultSet) {
    // Writing in place must leave bindCount as a fresh binding would: position 4 with bindCount 3
    // raises it to 5, while with bindCount 9 it stays 9.
    if (Kind* own = ownBoundValue<Kind>(*q.resultSet, position)) {
      (own->*set)(v);
      // Binding the object already bound changes nothing but the count of positions in
      // use, which follows as for a new value; two virtual calls would only do that.
      if (q.resultSet->bindCount <= position) q.resultSet->bindCount = position + 1;
      return 0;
    }
  }
  // Reached without a result set, or when the slot is out of range, empty, shared or of another
  // kind. setInt on a slot holding a TDBLong therefore hands over a new TDBInt and leaves the old
  // object untouched.
  return q.bindValue(position, Kind::Set(v));
}

// Holds a result set's bindings apart while its statement is prepared again, which clears
// them, and gives them back afterwards, also when preparing throws.
class BindingsAside {
 public:
  explicit BindingsAside(TQueryResultSet& rs)
      : rs_(rs), values_(std::move(rs.boundValues)), count_(rs.bindCount) {
    rs.boundValues.clear();
    rs.bindCount = 0;
  }
  ~BindingsAside() {
    rs_.boundValues = std::move(values_);
    rs_.bindCount = count_;
  }
  BindingsAside(const BindingsAside&) = delete;
  BindingsAside& operator=(const BindingsAside&) = delete;

 private:
  TQueryResultSet& rs_;
  std::vector<Ref<TDBType>> values_;
  int32_t count_;
};

}  // namespace

// The call names this class's own free, as an override in a derived class can no longer run at
// this point. An earlier call to free does no harm, since it leaves both references empty.
TDatabaseQuery::~TDatabaseQuery() {
  TDatabaseQuery::free();
}

// Queries have to be owned by a shared_ptr, as they are when made here, because ObjectEnumerator
// calls shared_from_this. A none connection is accepted; prepare and execute then answer 0.
Ref<TDatabaseQuery> TDatabaseQuery::Create(const Ref<TDBConnection>& connection) {
  // Most queries live for one statement: their memory is recycled.
  auto q = std::allocate_shared<TDatabaseQuery>(detail::RecyclingAllocator<TDatabaseQuery>());
  // A counted reference: the connection object lives at least until this query is freed.
  q->conn = connection;
  return q;
}

// Needs a connection, which both callers test first. createResultSet may yield none, so they test
// resultSet again afterwards.
void TDatabaseQuery::acquireResultSet() {
  if (!resultSet) {
    resultSet = conn->createResultSet();
  } else {
    resultSet->clear();
    // Where isActive reads this field, a new statement that fails leaves the query inactive
    // instead of still offering the previous statement's rows.
    resultSet->_isActive = 0;
  }
}

int32_t TDatabaseQuery::prepare(const Text& statement) {
  // A freed query (or one made without a connection) has nowhere to run or record.
  if (!conn) return 0;
  acquireResultSet();
  if (!resultSet) return 0;
  const int32_t prepared = prepareText(statement);
  unprepared_ = prepared == 1       ? Unprepared::None
                : statement.empty() ? Unprepared::EmptyText
                                    : Unprepared::QueryText;
  return prepared;
}

int32_t TDatabaseQuery::prepareAgain() {
  // A program that did not check prepare goes on binding and runs execute(u""): the run
  // must answer for the text, not for the statement that is missing (a typo's message,
  // a lock that has gone by now).
  BindingsAside bindings(*resultSet);
  resultSet->clear();
  resultSet->_isActive = 0;
  const Text statement = unprepared_ == Unprepared::EmptyText ? Text() : resultSet->query;
  if (prepareText(statement) == 0) return 0;
  unprepared_ = Unprepared::None;
  return 1;
}

int32_t TDatabaseQuery::prepareText(const Text& statement) {
  if (statement.empty()) {
    conn->setError(u"Cannot prepare empty statement", Text(), TDatabaseError::ERROR_STATEMENT, 0);
    return 0;
  }
  resultSet->query = trimmed(statement);
  if (conn->isOpen() == 0) {
    conn->setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return 0;
  }
  if (resultSet->prepare(statement) == 0) return 0;
  if (conn->_lastError) conn->_lastError->reset();
  return 1;
}

int32_t TDatabaseQuery::execute(const Text& statement) {
  if (!conn) return 0;
  if (!statement.empty()) {
    unprepared_ = Unprepared::None;
    acquireResultSet();
    if (!resultSet) return 0;
    std::size_t b = 0;
    std::size_t e = statement.size();
    trimmedBounds(statement, b, e);
    if (b == e) {
      conn->setError(u"Cannot execute empty statement", Text(), TDatabaseError::ERROR_STATEMENT, 0);
      return 0;
    }
    // Into the text the result set already has: a result set used again keeps its buffer.
    resultSet->query.assign(statement, b, e - b);
    if (conn->isOpen() == 0) {
      conn->setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
      return 0;
    }
    if (resultSet->executeQuery(statement) == 0) return 0;
  } else {
    if (conn->isOpen() == 0) {
      conn->setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
      return 0;
    }
    // Nothing was ever prepared on this query: there is no statement to run again.
    if (!resultSet) {
      conn->setError(u"Cannot execute empty statement", Text(), TDatabaseError::ERROR_STATEMENT, 0);
      return 0;
    }
    if (unprepared_ != Unprepared::None && prepareAgain() == 0) return 0;
    if (resultSet->execute() == 0) return 0;
  }
  if (conn->_lastError) conn->_lastError->reset();
  return 1;
}

const Ref<TDBType>& TDatabaseQuery::value(int32_t index) {
  // dataValue answers none itself while the result set is not active, and for an index out
  // of range, a negative one included.
  if (!resultSet) return kNoValue;
  return resultSet->dataValue(index);
}

// Drives the walk from the row index. For two rows the first call goes to firstRow, the second to
// the result set's nextRow, and the third finds no row, marks the end and answers 0.
int32_t TDatabaseQuery::nextRow() {
  if (isActive() == 0) return 0;
  const int32_t i = resultSet->baseReads_ ? resultSet->index : resultSet->rowIndex();
  if (i == SQL_BeforeFirstRow) return resultSet->firstRow();
  if (i == SQL_AfterLastRow) return 0;
  if (resultSet->nextRow() == 1) return 1;
  // The end mark is set before reset, so if reset leaves the index alone, later calls stop at the
  // SQL_AfterLastRow test; if it makes the result set inactive, they stop at isActive.
  resultSet->setRowIndex(SQL_AfterLastRow);
  resultSet->reset();
  return 0;
}

int32_t TDatabaseQuery::isActive() {
  if (!resultSet) return 0;
  // With baseReads_ set, the fields stand in for the method calls here and in nextRow. A result
  // set whose isActive or rowIndex answers anything but its field must leave baseReads_ unset.
  return resultSet->baseReads_ ? resultSet->_isActive : resultSet->isActive();
}

int32_t TDatabaseQuery::rowIndex() {
  return resultSet ? resultSet->rowIndex() : SQL_BeforeFirstRow;
}

Ref<TQueryRecord> TDatabaseQuery::rowRecord() {
  if (!resultSet) return TQueryRecord::Create();
  Ref<TQueryRecord> r = resultSet->rowRecord();
  // Off a valid row the record is returned as the result set gave it, with no values filled in.
  if (r && resultSet->isValid() == 1) {
    const int32_t n = r->count();
    for (int32_t i = 0; i < n; ++i) {
      r->setValue(i, value(i));
      // The record keeps what the driver saw, so that it tells NULL from empty text.
      if (TQueryField* f = r->fields[static_cast<std::size_t>(i)].get()) {
        const auto slot = static_cast<std::size_t>(i);
        // A column beyond columnNull gets -1, and TQueryRecord::isNull then judges by the value
        // itself: with two entries and three columns, that is field 2.
        f->sqlNull = slot < resultSet->columnNull.size() ? resultSet->columnNull[slot] : -1;
      }
    }
  }
  return r;
}

// The answer is 0 whether the value was bound or dropped, so it cannot be used as a check. Prepare
// first, then bind.
int32_t TDatabaseQuery::bindValue(int32_t position, const Ref<TDBType>& value) {
  if (resultSet) resultSet->bindValue(position, value);
  return 0;
}

int32_t TDatabaseQuery::addBindValue(const Ref<TDBType>& value) {
  if (resultSet) resultSet->addBindValue(value);
  return 0;
}

int32_t TDatabaseQuery::setString(int32_t position, const Text& value) {
  setBound<TDBString>(*this, position, value, &TDBString::setString);
  return 0;
}
// Repeated runs reuse the slot's object: after setInt(0, 1) and execute(u""), setInt(0, 2) can
// write 2 into the same TDBInt, provided nobody else holds it.
int32_t TDatabaseQuery::setInt(int32_t position, int32_t value) {
  setBound<TDBInt>(*this, position, value, &TDBInt::setInt);
  return 0;
}
int32_t TDatabaseQuery::setLong(int32_t position, int64_t value) {
  setBound<TDBLong>(*this, position, value, &TDBLong::setLong);
  return 0;
}
int32_t TDatabaseQuery::setFloat(int32_t position, float value) {
  setBound<TDBFloat>(*this, position, value, &TDBFloat::setFloat);
  return 0;
}
int32_t TDatabaseQuery::setDouble(int32_t position, double value) {
  setBound<TDBDouble>(*this, position, value, &TDBDouble::setDouble);
  return 0;
}
// The add forms make a new value each time; they do not look for an object to reuse as setBound
// does.
int32_t TDatabaseQuery::addString(const Text& value) {
  return addBindValue(TDBString::Set(value));
}
int32_t TDatabaseQuery::addInt(int32_t value) {
  return addBindValue(TDBInt::Set(value));
}
int32_t TDatabaseQuery::addLong(int64_t value) {
  return addBindValue(TDBLong::Set(value));
}
int32_t TDatabaseQuery::addFloat(float value) {
  return addBindValue(TDBFloat::Set(value));
}
int32_t TDatabaseQuery::addDouble(double value) {
  return addBindValue(TDBDouble::Set(value));
}

int32_t TDatabaseQuery::clearBindValues() {
  if (resultSet) resultSet->clearBindValues();
  return 0;
}

int64_t TDatabaseQuery::lastInsertedId() {
  return resultSet ? resultSet->lastInsertedId() : 0;
}

// Here -1 stands for no result set, so that it differs from a statement that changed 0 rows.
int32_t TDatabaseQuery::rowsAffected() {
  return resultSet ? resultSet->rowsAffected() : -1;
}

// The enumerator keeps the query alive but has no position of its own. Two enumerators over one
// query move the same cursor, and each sees just the rows the other did not take.
Ref<TRowEnumerator> TDatabaseQuery::ObjectEnumerator() {
  auto e = std::make_shared<TRowEnumerator>();
  e->query = shared_from_this();
  return e;
}

Text TDatabaseQuery::input(std::string_view utf8) const {
  return conn ? conn->decodeInput(utf8) : fromUtf8(utf8);
}

template <class Kind>
Ref<TDBType> TDatabaseQuery::textValue(std::string_view utf8) const {
  // Decoded straight into the value; only where the engine takes nothing but UTF-8 is
  // input that is not decoded again, with its bytes kept apart for the driver to refuse.
  Ref<Kind> v = Kind::Set(utf8);
  if (conn && conn->takesOnlyUtf8() == 1 &&
      !detail::validUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size())) {
    v->setString(conn->decodeInput(utf8));
  }
  return v;
}

int32_t TDatabaseQuery::free() {
  unprepared_ = Unprepared::None;
  if (resultSet) {
    resultSet->free();
    resultSet.reset();
  }
  conn.reset();
  return 0;
}

int32_t TDatabaseQuery::prepare(std::string_view statement) {
  return prepare(input(statement));
}

int32_t TDatabaseQuery::execute(std::string_view statement) {
  return execute(input(statement));
}

int32_t TDatabaseQuery::setString(int32_t position, std::string_view value) {
  return bindValue(position, textValue<TDBString>(value));
}

int32_t TDatabaseQuery::addString(std::string_view value) {
  return addBindValue(textValue<TDBString>(value));
}

int32_t TDatabaseQuery::setNull(int32_t position) {
  // A position without a value object binds as SQL NULL.
  return bindValue(position, nullptr);
}

// TDBText is a separate kind from TDBString. As ownBoundValue compares exact types, a later
// setString replaces such a value instead of writing into it.
int32_t TDatabaseQuery::setText(int32_t position, const Text& value) {
  return bindValue(position, TDBText::Set(value));
}

int32_t TDatabaseQuery::setUtf8(int32_t position, std::string_view value) {
  return bindValue(position, textValue<TDBText>(value));
}

int32_t TDatabaseQuery::isNull(int32_t index) {
  return resultSet ? resultSet->isNull(index) : 0;
}

std::string TDatabaseQuery::getUtf8(int32_t index) {
  // Copies the Ref, so the value stays alive until its text is converted.
  const Ref<TDBType> v = value(index);
  return v ? toUtf8(v->getString()) : std::string();
}

int32_t TDatabaseQuery::parameterIndex(const Text& name) {
  if (!resultSet || name.empty()) return -1;
  const int32_t i = resultSet->parameterIndex(name);
  // A name that already has a prefix gets the exact answer, found or not. The empty-name test
  // above is what makes name[0] valid.
  if (i >= 0 || name[0] == u':' || name[0] == u'@' || name[0] == u'$') return i;
  // For "id" in a statement using "@id", the plain lookup and ":id" fail and "@id" matches. If a
  // statement has both, ":id" wins by this order.
  for (const char16_t prefix : {u':', u'@', u'$'}) {
    const int32_t p = resultSet->parameterIndex(prefix + name);
    if (p >= 0) return p;
  }
  return -1;
}

int32_t TDatabaseQuery::parameterIndex(std::string_view name) {
  return parameterIndex(fromUtf8(name));
}

// A name that is found leaves the connection's earlier error as it was. After free there is no
// connection to record on, and the answer is just -1.
int32_t TDatabaseQuery::positionOf(const Text& name) {
  const int32_t p = parameterIndex(name);
  if (p < 0 && conn) {
    conn->setError(u"Unknown parameter name", name, TDatabaseError::ERROR_STATEMENT, 0);
  }
  return p;
}

int32_t TDatabaseQuery::bindValueByName(const Text& name, const Ref<TDBType>& value) {
  const int32_t p = positionOf(name);
  if (p < 0) return 0;
  bindValue(p, value);
  return 1;
}
int32_t TDatabaseQuery::bindValueByName(std::string_view name, const Ref<TDBType>& value) {
  return bindValueByName(fromUtf8(name), value);
}
int32_t TDatabaseQuery::setStringByName(const Text& name, const Text& value) {
  return bindValueByName(name, TDBString::Set(value));
}
int32_t TDatabaseQuery::setStringByName(std::string_view name, std::string_view value) {
  return bindValueByName(fromUtf8(name), textValue<TDBString>(value));
}
int32_t TDatabaseQuery::setIntByName(const Text& name, int32_t value) {
  return bindValueByName(name, TDBInt::Set(value));
}
int32_t TDatabaseQuery::setIntByName(std::string_view name, int32_t value) {
  return bindValueByName(fromUtf8(name), TDBInt::Set(value));
}
int32_t TDatabaseQuery::setLongByName(const Text& name, int64_t value) {
  return bindValueByName(name, TDBLong::Set(value));
}
int32_t TDatabaseQuery::setLongByName(std::string_view name, int64_t value) {
  return bindValueByName(fromUtf8(name), TDBLong::Set(value));
}
int32_t TDatabaseQuery::setFloatByName(const Text& name, float value) {
  return bindValueByName(name, TDBFloat::Set(value));
}
int32_t TDatabaseQuery::setFloatByName(std::string_view name, float value) {
  return bindValueByName(fromUtf8(name), TDBFloat::Set(value));
}
int32_t TDatabaseQuery::setDoubleByName(const Text& name, double value) {
  return bindValueByName(name, TDBDouble::Set(value));
}
int32_t TDatabaseQuery::setDoubleByName(std::string_view name, double value) {
  return bindValueByName(fromUtf8(name), TDBDouble::Set(value));
}
int32_t TDatabaseQuery::setNullByName(const Text& name) {
  return bindValueByName(name, nullptr);
}
int32_t TDatabaseQuery::setNullByName(std::string_view name) {
  return bindValueByName(fromUtf8(name), nullptr);
}
int32_t TDatabaseQuery::setTextByName(const Text& name, const Text& value) {
  return bindValueByName(name, TDBText::Set(value));
}
int32_t TDatabaseQuery::setUtf8ByName(const Text& name, std::string_view value) {
  return bindValueByName(name, textValue<TDBText>(value));
}
int32_t TDatabaseQuery::setUtf8ByName(std::string_view name, std::string_view value) {
  return bindValueByName(fromUtf8(name), textValue<TDBText>(value));
}

// Fetching begins in begin(), not here, and each begin() moves the query one row on, so a range is
// good for one pass.
TDatabaseQuery::RowRange TDatabaseQuery::rows() {
  return RowRange(ObjectEnumerator());
}

int32_t TRowEnumerator::HasNext() {
  if (!query || query->nextRow() == 0) return 0;
  record = query->rowRecord();
  // A record marked as an empty set ends the walk even though nextRow reported a row. When nextRow
  // itself answers 0, record keeps the last row reached.
  if (record && record->_isEmptySet == 1) return 0;
  return 1;
}

}  // namespace dbframe
