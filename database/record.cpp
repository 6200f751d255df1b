// Fields and records: layout, the name index and the typed getters that never fail.
#include "database/record.h"

#include <cstdio>

#include "database/blob.h"
#include "database/dates.h"
#include "database/detail/recycling_allocator.h"
#include "database/textconv.h"
#include "database/value.h"

namespace dbframe {
namespace {

// A value of the same kind with the same content and null mark, owning its own copy (a
// blob's bytes included). A value of a kind outside DBTYPE_* has nothing to copy it by.
Ref<TDBType> copyOfValue(const TDBType& v) {
  // Stays none unless a case below fills it, so a kind outside the switch, or a date kind whose
  // object is of another class, yields none instead of a wrong value.
  Ref<TDBType> copy;
  switch (v.kind()) {
    case DBTYPE_STRING:
      copy = TDBString::Set(v.getString());
      break;
    case DBTYPE_INT:
      copy = TDBInt::Set(v.getInt());
      break;
    case DBTYPE_LONG:
      copy = TDBLong::Set(v.getLong());
      break;
    case DBTYPE_FLOAT:
      copy = TDBFloat::Set(v.getFloat());
      break;
    case DBTYPE_DOUBLE:
      copy = TDBDouble::Set(v.getDouble());
      break;
    case DBTYPE_BLOB:
      copy = TDBBlob::Set(v.getBlob(), v.size(), 1);
      break;
    case DBTYPE_DATE:
      // kind() is only a code, so the cast confirms the class before the calendar parts, which
      // only that class has, are read.
      if (const auto* d = dynamic_cast<const TDBDate*>(&v)) {
        auto date = TDBDate::Set(d->_year, d->_month, d->_day);
        // Assigned after Set, so the copy carries the original's value whatever Set put there from
        // the parts. The other two date kinds do the same.
        date->value = d->value;
        copy = date;
      }
      break;
    case DBTYPE_DATETIME:
      if (const auto* d = dynamic_cast<const TDBDateTime*>(&v)) {
        auto dateTime =
            TDBDateTime::Set(d->_year, d->_month, d->_day, d->_hour, d->_minute, d->_second);
        dateTime->value = d->value;
        copy = dateTime;
      }
      break;
    case DBTYPE_TIME:
      if (const auto* t = dynamic_cast<const TDBTime*>(&v)) {
        auto time = TDBTime::Set(t->_hour, t->_minute, t->_second);
        time->value = t->value;
        copy = time;
      }
      break;
    default:
      break;
  }
  // A null original has been cleared (or never set): so is its copy.
  if (copy && v.isNull() == 1) copy->clear();
  return copy;
}

}  // namespace

TQueryField::~TQueryField() {
  clear();
}

Ref<TQueryField> TQueryField::Create(const Text& name, int32_t fType) {
  auto f = std::make_shared<TQueryField>();
  f->name = name;
  f->fType = fType;
  return f;
}

int32_t TQueryField::clear() {
  value.reset();
  return 0;
}

// Touches only the value: sqlNull keeps its earlier mark, and whoever fills a field for a driver
// sets that mark separately.
int32_t TQueryField::setValue(const Ref<TDBType>& v) {
  if (v) value = v;
  return 0;
}

TQueryRecord::~TQueryRecord() {
  clear();
}

Ref<TQueryRecord> TQueryRecord::Create() {
  // A result set makes one for every statement: its memory is recycled.
  return std::allocate_shared<TQueryRecord>(detail::RecyclingAllocator<TQueryRecord>());
}

Ref<TQueryField> TQueryRecord::getField(int32_t index) const {
  // The range check comes before the cast because a negative index turned into size_t would become
  // a huge position. A slot inside the range that was never filled also gives none.
  if (index < 0 || index >= count()) return nullptr;
  return fields[static_cast<std::size_t>(index)];
}

Ref<TQueryField> TQueryRecord::getFieldByName(const Text& name) const {
  if (!fieldsMap) return nullptr;
  auto it = fieldsMap->find(name);
  return it == fieldsMap->end() ? nullptr : it->second;
}

// Scans the slots rather than the name index, so with duplicate names it can disagree with
// getFieldByName. With "id" set in slot 0 and then in slot 2, this answers 0 while getFieldByName
// gives the field of slot 2.
int32_t TQueryRecord::indexOf(const Text& name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] && fields[i]->name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TQueryRecord::setValue(int32_t index, const Ref<TDBType>& v) {
  if (index >= 0 && index < count()) {
    const Ref<TQueryField>& f = fields[static_cast<std::size_t>(index)];
    if (f) f->setValue(v);
  }
  return 0;
}

Ref<TDBType> TQueryRecord::value(int32_t index) const {
  if (index < 0 || index >= count()) return nullptr;
  const Ref<TQueryField>& f = fields[static_cast<std::size_t>(index)];
  return f ? f->value : nullptr;
}

// Lends a plain pointer without taking a reference, which spares the getters a count update. It
// holds only while the field keeps this value, so it must not be stored beyond the call.
const TDBType* TQueryRecord::valueAt(int32_t index) const {
  if (index < 0 || index >= count()) return nullptr;
  const Ref<TQueryField>& f = fields[static_cast<std::size_t>(index)];
  return f ? f->value.get() : nullptr;
}

// No name index, an unknown name and a field without value all end in null, so the by-name getters
// need a single test before falling back to their default.
const TDBType* TQueryRecord::valueByName(const Text& name) const {
  if (!fieldsMap) return nullptr;
  auto it = fieldsMap->find(name);
  return it == fieldsMap->end() || !it->second ? nullptr : it->second->value.get();
}

Text TQueryRecord::getString(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? v->getString() : Text();
}

Text TQueryRecord::getStringByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  return v ? v->getString() : Text();
}

int32_t TQueryRecord::getInt(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? v->getInt() : 0;
}

int32_t TQueryRecord::getIntByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  return v ? v->getInt() : 0;
}

int64_t TQueryRecord::getLong(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? v->getLong() : 0;
}

int64_t TQueryRecord::getLongByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  return v ? v->getLong() : 0;
}

float TQueryRecord::getFloat(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? v->getFloat() : 0.0f;
}

float TQueryRecord::getFloatByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  return v ? v->getFloat() : 0.0f;
}

double TQueryRecord::getDouble(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? v->getDouble() : 0.0;
}

Text TQueryRecord::getDoubleByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  if (!v) return Text();
  char buf[512];  // "%#.17g" of the largest double is 23 characters; inf and nan shorter
  // The # flag keeps trailing zeros and 17 significant digits are enough to read the same double
  // back: 0.1 is written as 0.10000000000000001.
  const int n = std::snprintf(buf, sizeof buf, "%#.17lg", v->getDouble());
  // n counts the characters without the terminating zero, so the range ends just before it; a
  // negative n means formatting failed and gives empty text.
  return n > 0 ? Text(buf, buf + n) : Text();
}

std::string TQueryRecord::getUtf8(int32_t index) const {
  const TDBType* v = valueAt(index);
  return v ? toUtf8(v->getString()) : std::string();
}

std::string TQueryRecord::getUtf8ByName(const Text& name) const {
  const TDBType* v = valueByName(name);
  return v ? toUtf8(v->getString()) : std::string();
}

// The UTF-8 name forms decode the name and hand over to the Text form, so matching is done on
// decoded text and the lookup rules exist once.
std::string TQueryRecord::getUtf8ByName(std::string_view name) const {
  return getUtf8ByName(fromUtf8(name));
}

Ref<TQueryField> TQueryRecord::getFieldByName(std::string_view name) const {
  return getFieldByName(fromUtf8(name));
}

int32_t TQueryRecord::indexOf(std::string_view name) const {
  return indexOf(fromUtf8(name));
}

Text TQueryRecord::getStringByName(std::string_view name) const {
  return getStringByName(fromUtf8(name));
}

int32_t TQueryRecord::getIntByName(std::string_view name) const {
  return getIntByName(fromUtf8(name));
}

int64_t TQueryRecord::getLongByName(std::string_view name) const {
  return getLongByName(fromUtf8(name));
}

float TQueryRecord::getFloatByName(std::string_view name) const {
  return getFloatByName(fromUtf8(name));
}

Text TQueryRecord::getDoubleByName(std::string_view name) const {
  return getDoubleByName(fromUtf8(name));
}

int32_t TQueryRecord::isNull(int32_t index) const {
  const Ref<TQueryField> f = getField(index);
  if (!f) return 0;
  // The driver's mark outranks the value. An empty text read from a row has sqlNull 0 and answers
  // 0 here, though its value alone would read as null; only -1 falls through to the value.
  if (f->sqlNull >= 0) return f->sqlNull;
  return !f->value || f->value->isNull() == 1 ? 1 : 0;
}

int32_t TQueryRecord::clear() {
  if (!fields.empty()) {
    // Fields are shared, so each is emptied before its slot goes: a field still held elsewhere
    // loses its value too, while a value object held elsewhere lives on.
    for (const Ref<TQueryField>& f : fields) {
      if (f) f->clear();
    }
    fields.clear();
    fieldsMap.reset();
  }
  _empty = 1;
  _isEmptySet = 1;
  return 0;
}

int32_t TQueryRecord::Init(int32_t count) {
  // Must run before the flags are set below, since clear() turns both to 1.
  if (!fields.empty()) clear();
  // A count of 0 or less gives a record without slots that still counts as laid out, because
  // _empty becomes 0 either way.
  fields.assign(count > 0 ? static_cast<std::size_t>(count) : 0, nullptr);
  fieldsMap.emplace();
  _empty = 0;
  _isEmptySet = 0;
  return 0;
}

int32_t TQueryRecord::setField(int32_t index, const Ref<TQueryField>& field) {
  // Slots are made by Init together with the name index, so passing this test is what makes
  // dereferencing fieldsMap below valid.
  if (fields.empty() || index < 0 || index >= count()) return 0;
  fields[static_cast<std::size_t>(index)] = field;
  // The key is the name the field has at this moment, so a field must be named before it is set. A
  // none field empties the slot and adds nothing to the index.
  if (field) (*fieldsMap)[field->name] = field;
  return 0;
}

int32_t TQueryRecord::setIsEmptySet() {
  _isEmptySet = 1;
  return 0;
}

Ref<TQueryRecord> TQueryRecord::snapshot() const {
  auto copy = Create();
  // A record not laid out has nothing to copy, and calling Init would give the copy a name index
  // the original lacks.
  if (_empty == 0) {
    copy->Init(count());
    for (int32_t i = 0; i < count(); ++i) {
      const Ref<TQueryField>& f = fields[static_cast<std::size_t>(i)];
      // An unfilled slot stays unfilled at the same position, so column indexes agree between the
      // record and its copy.
      if (!f) continue;
      auto field = TQueryField::Create(f->name, f->fType);
      field->length = f->length;
      field->precision = f->precision;
      field->nullable = f->nullable;
      field->dtype = f->dtype;
      field->dflags = f->dflags;
      // An empty text value reads as null by itself: only the driver's mark tells it
      // apart from SQL NULL.
      field->sqlNull = f->sqlNull;
      if (f->value) field->value = copyOfValue(*f->value);
      // Runs in ascending order, so among fields sharing a name the copy's index ends on the one
      // in the highest slot.
      copy->setField(i, field);
    }
  }
  // Copied last because Init has set both flags to 0: a laid-out record marked as an empty set
  // would otherwise lose that mark.
  copy->_empty = _empty;
  copy->_isEmptySet = _isEmptySet;
  return copy;
}

}  // namespace dbframe
