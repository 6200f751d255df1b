// Bookkeeping shared by every driver's result set.
#include "database/resultset.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "database/blob.h"
#include "database/detail/native_value.h"
#include "database/detail/utf8.h"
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
  // A result set made again (a driver may recycle one) starts as the design's.
  typedUse_ = 0;
  valuesPending_ = false;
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
  // Out of line, so that the designed reads of made values pay a test for it and no more.
  if (valuesPending_) return pendingDataValue(i);
  // The record and the values are laid out together; a driver that let them disagree
  // must not turn that into a read outside the values. A negative index fails the first
  // test as a huge one.
  const auto slot = static_cast<std::size_t>(static_cast<uint32_t>(i));
  // Compared as byte counts, which a vector's bounds give without the shift its element
  // count takes; the slot's own address needs the scaled index anyway. A slot index below
  // 2^32 cannot overflow them.
  const std::size_t at = slot * sizeof(Ref<TDBType>);
  if (at >= values.size() * sizeof(Ref<TDBType>) || _isActive != 1 || !rec || rec->isEmpty() != 0 ||
      at >= rec->fields.size() * sizeof(Ref<TQueryField>)) {
    return kNoValue;
  }
  return values[slot];
}

const Ref<TDBType>& TQueryResultSet::pendingDataValue(int32_t i) {
  fillPendingValues();
  return TQueryResultSet::dataValue(i);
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
  if (valuesPending_) fillPendingValues();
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

namespace {

template <class Number>
void numberText(Number v, std::string& out) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.assign(buffer, r.ptr);
}

}  // namespace

int32_t TQueryResultSet::readNative(int32_t column, TNativeValue& out) {
  if (_isActive != 1 || isValid() == 0 || !rec || column < 0 || column >= rec->count()) return 0;
  out = TNativeValue();
  if (isNull(column) == 1) return 1;
  const TDBType* v = dataValue(column).get();
  if (v == nullptr) return 1;
  const auto slot = static_cast<std::size_t>(column);
  if (nativeText_.size() <= slot) nativeText_.resize(slot + 1);
  detail::nativeOfValue(*v, nativeText_[slot], out);
  return 1;
}

int32_t TQueryResultSet::readNativeText(int32_t column, TNativeValue& out) {
  if (readNative(column, out) == 0) return 0;
  if (out.kind != TNativeValue::Integer && out.kind != TNativeValue::Real &&
      out.kind != TNativeValue::Boolean) {
    return 1;
  }
  const auto slot = static_cast<std::size_t>(column);
  if (nativeText_.size() <= slot) nativeText_.resize(slot + 1);
  std::string& text = nativeText_[slot];
  if (out.kind == TNativeValue::Real) {
    numberText(out.real, text);
  } else {
    numberText(out.integer, text);
  }
  out.kind = TNativeValue::Text;
  out.data = text.data();
  out.size = text.size();
  return 1;
}

int32_t TQueryResultSet::bindNative(int32_t position, const TNativeValue& value, bool) {
  Ref<TDBType> v;
  switch (value.kind) {
    case TNativeValue::Null:
      break;
    case TNativeValue::Integer:
      v = TDBLong::Set(value.integer);
      break;
    case TNativeValue::Boolean:
      v = TDBInt::Set(value.integer != 0 ? 1 : 0);
      break;
    case TNativeValue::Real:
      v = TDBDouble::Set(value.real);
      break;
    case TNativeValue::Text:
      v = TDBText::Set(std::string_view(value.data, value.size));
      break;
    case TNativeValue::Blob: {
      // A copy: the value outlives the caller's bytes. An empty blob is not NULL.
      static const char kEmpty[1] = {0};
      v = TDBBlob::Set(value.size > 0 ? value.data : kEmpty, static_cast<int32_t>(value.size), 1);
      break;
    }
  }
  bindValue(position, v);
  return 1;
}

int32_t TQueryResultSet::prepareNative(std::string_view) {
  return kNativeDeclined;
}

int64_t TQueryResultSet::executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                                       bool) {
  for (int32_t p = 0; p < count; ++p) {
    if (bindNative(p, args[p], borrowed) != 1) return kNativeFailed;
  }
  return kNativeDeclined;
}

int32_t TQueryResultSet::stepNative() {
  return kNativeDeclined;
}

int64_t TQueryResultSet::changedRows() {
  const int32_t n = rowsAffected();
  return n > 0 ? n : 0;
}

int32_t TQueryResultSet::beginBatch(TBatch&) {
  return -1;
}

int32_t TQueryResultSet::batchRun(TBatch& batch) {
  batch.failedAt = batch.sent;
  return 0;
}

int32_t TQueryResultSet::endBatch(TBatch& batch) {
  return batch.failedAt < 0 ? 1 : 0;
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
