// One row of a result: named, typed fields whose values are shared with the result set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TDBType;

// One column of a record: its name, kind code and the current value (shared, not copied).
class TQueryField {
 public:
  Text name;
  int32_t fType = 0;  // one of DBTYPE_*
  int32_t length = -1;
  int32_t precision = -1;
  Ref<TDBType> value;  // none until a value is set
  int32_t nullable = -1;
  int32_t dtype = 0;
  int32_t dflags = 0;
  // Whether the driver read the current value as SQL NULL: 1 NULL, 0 a value (empty text
  // included), -1 when no driver said (a field filled by hand).
  int32_t sqlNull = -1;

  TQueryField() = default;
  ~TQueryField();
  // A field is shared by reference; a copy would share its value without showing it.
  TQueryField(const TQueryField&) = delete;
  TQueryField& operator=(const TQueryField&) = delete;

  // A new field named name of kind fType, without value.
  static Ref<TQueryField> Create(const Text& name, int32_t fType);
  // Drops the value. Returns 0.
  int32_t clear();
  // Makes v the value (shared); a none v leaves the value unchanged. Returns 0.
  int32_t setValue(const Ref<TDBType>& v);
};

// A row as fields in column order with an exact, case-sensitive name index. Every getter
// answers a default (0, 0.0, empty text, none) for a position or name it does not know.
class TQueryRecord {
 public:
  int32_t _empty = 1;       // 1 until laid out by Init, and again after clear
  int32_t _isEmptySet = 0;  // 1 when the record describes a result without rows
  std::vector<Ref<TQueryField>> fields;
  // Name index over the fields; exists only after Init. A name set twice maps to the
  // field set last.
  std::optional<std::map<Text, Ref<TQueryField>>> fieldsMap;

  TQueryRecord() = default;
  ~TQueryRecord();
  // A copy would share the fields, and its end would empty the original's: keep a row
  // with snapshot() instead.
  TQueryRecord(const TQueryRecord&) = delete;
  TQueryRecord& operator=(const TQueryRecord&) = delete;

  // A new record: no slots, no name index, empty, not an empty set.
  static Ref<TQueryRecord> Create();

  // The field at index, or none outside 0..count()-1.
  Ref<TQueryField> getField(int32_t index) const;
  // The field the name index holds under exactly name (the last one set), or none.
  Ref<TQueryField> getFieldByName(const Text& name) const;
  // The lowest position whose field is named exactly name, or -1.
  int32_t indexOf(const Text& name) const;
  // The number of slots, filled or not.
  int32_t count() const { return static_cast<int32_t>(fields.size()); }
  // 1 until the record is laid out.
  int32_t isEmpty() const { return _empty; }

  // Sets the value of the field at index (see TQueryField::setValue); nothing outside
  // the slots. Returns 0.
  int32_t setValue(int32_t index, const Ref<TDBType>& v);
  // The value at index, or none.
  Ref<TDBType> value(int32_t index) const;

  // The typed getters, by position or by exact name: the value's own getter, or the
  // default (empty text, 0, 0.0) for a position or name without a value.
  Text getString(int32_t index) const;
  Text getStringByName(const Text& name) const;
  int32_t getInt(int32_t index) const;
  int32_t getIntByName(const Text& name) const;
  int64_t getLong(int32_t index) const;
  int64_t getLongByName(const Text& name) const;
  float getFloat(int32_t index) const;
  float getFloatByName(const Text& name) const;
  double getDouble(int32_t index) const;
  // The double as printf's "%#.17lg" writes it (1.5 gives "1.5000000000000000"); empty
  // text for an unknown name or a field without value.
  Text getDoubleByName(const Text& name) const;

  // The UTF-8 forms: getString's text as UTF-8, and every by-name lookup with a UTF-8
  // name; each answers as its Text form does.
  std::string getUtf8(int32_t index) const;
  std::string getUtf8ByName(const Text& name) const;
  std::string getUtf8ByName(std::string_view name) const;
  Ref<TQueryField> getFieldByName(std::string_view name) const;
  int32_t indexOf(std::string_view name) const;
  Text getStringByName(std::string_view name) const;
  int32_t getIntByName(std::string_view name) const;
  int64_t getLongByName(std::string_view name) const;
  float getFloatByName(std::string_view name) const;
  Text getDoubleByName(std::string_view name) const;

  // 1 when the field at index holds SQL NULL as the driver read it; 0 for a value, empty
  // text included, and for a position without a field. A field no driver filled answers
  // whether its value is none or null.
  int32_t isNull(int32_t index) const;

  // Drops every field (each loses its value) and the name index; afterwards the record
  // is empty and reads as an empty set. Returns 0.
  int32_t clear();
  // Lays the record out with count empty slots and a new name index. Returns 0.
  int32_t Init(int32_t count);
  // Puts field in slot index and indexes it by name; does nothing on a record without
  // slots or outside them. Returns 0.
  int32_t setField(int32_t index, const Ref<TQueryField>& field);
  // Marks the record as describing a result without rows. Returns 0.
  int32_t setIsEmptySet();

  // A new record with the same layout and flags whose fields hold copies of the current
  // values: it keeps reading as this row after the walk moves on or the query goes.
  Ref<TQueryRecord> snapshot() const;

 private:
  const TDBType* valueAt(int32_t index) const;
  const TDBType* valueByName(const Text& name) const;
};

}  // namespace dbframe
