// Bookkeeping shared by every driver's result set.
#include "database/resultset.h"

#include <cstdint>

#include "database/record.h"
#include "database/value.h"

namespace dbframe {
namespace {

// No engine takes more than 65,535 parameters; a position beyond them would only grow the
// bound values to its size (gigabytes for a stray number).
constexpr int32_t kLastBindPosition = 65534;

// What dataValue answers for no value: a reference, so that reading a value copies nothing.
const Ref<TDBType> kNoValue;

void clearEach(const std::vector<Ref<TDBType>>& vs) {
  for (const Ref<TDBType>& v : vs) {
    if (v) v->clear();
  }
}

}  // namespace

TQueryResultSet::~TQueryResultSet() {
  TQueryResultSet::free();
}

int32_t TQueryResultSet::Init(const Ref<TDBConnection>& db, const Text& sql) {
  conn = db;
  query = sql;
  return 0;
}

int32_t TQueryResultSet::clearBindValues() {
  if (!boundValues.empty()) {
    clearEach(boundValues);
    bindCount = 0;
  }
  if (!values.empty()) clearEach(values);
  return 0;
}

int32_t TQueryResultSet::clear() {
  return clearBindValues();
}

Ref<TQueryRecord> TQueryResultSet::rowRecord() {
  if (_isActive == 1) return rec;
  return TQueryRecord::Create();
}

const Ref<TDBType>& TQueryResultSet::dataValue(int32_t i) {
  // The record and the values are laid out together; a driver that let them disagree
  // must not turn that into a read outside the values. A negative index fails the first
  // test as a huge one.
  const auto slot = static_cast<std::size_t>(static_cast<uint32_t>(i));
  if (slot >= values.size() || _isActive != 1 || !rec || rec->isEmpty() != 0 || i >= rec->count()) {
    return kNoValue;
  }
  return values[slot];
}

int32_t TQueryResultSet::setRowIndex(int32_t i) {
  index = i;
  return 0;
}

int32_t TQueryResultSet::isValid() const {
  return index == SQL_BeforeFirstRow || index == SQL_AfterLastRow ? 0 : 1;
}

int32_t TQueryResultSet::resetValues(int32_t size) {
  if (!values.empty()) {
    clearEach(values);
    values.clear();
  }
  values.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  columnNull.assign(values.size(), -1);
  return 0;
}

int32_t TQueryResultSet::resetBindCount() {
  bindCount = 0;
  return 0;
}

int32_t TQueryResultSet::addBindValue(const Ref<TDBType>& value) {
  return bindValue(bindCount, value);
}

int32_t TQueryResultSet::bindValue(int32_t i, const Ref<TDBType>& value) {
  if (i < 0 || i > kLastBindPosition) return 0;
  const auto slot = static_cast<std::size_t>(i);
  if (slot >= boundValues.size()) boundValues.resize(slot + 1);
  if (bindCount <= i) bindCount = i + 1;
  Ref<TDBType>& held = boundValues[slot];
  if (held == value) return 0;
  // Cleared for its other holders; held by the bindings alone, it simply goes.
  if (held && held.use_count() != 1) held->clear();
  held = value;
  return 0;
}

int32_t TQueryResultSet::isNull(int32_t i) {
  // Where dataValue has no column to answer, there is no NULL either.
  if (_isActive != 1 || isValid() == 0 || !rec || rec->isEmpty() != 0 || i < 0 ||
      i >= rec->count() || static_cast<std::size_t>(i) >= values.size()) {
    return 0;
  }
  const auto slot = static_cast<std::size_t>(i);
  if (slot < columnNull.size() && columnNull[slot] >= 0) return columnNull[slot];
  const TDBType* v = values[slot].get();
  return v == nullptr || v->isNull() == 1 ? 1 : 0;
}

int32_t TQueryResultSet::parameterIndex(const Text&) {
  return -1;
}

int32_t TQueryResultSet::reset() {
  return 0;
}

int32_t TQueryResultSet::free() {
  clear();
  values.clear();
  values.shrink_to_fit();
  columnNull.clear();
  columnNull.shrink_to_fit();
  boundValues.clear();
  boundValues.shrink_to_fit();
  rec.reset();
  return 0;
}

}  // namespace dbframe
