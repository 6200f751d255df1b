// The value base and the five scalar kinds: the typed currency of bound parameters,
// column values, record fields and column defaults.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/types.h"

namespace dbframe {

// Kind codes answered by TDBType::kind(); 0 belongs to no kind.
constexpr int32_t DBTYPE_STRING = 1;
constexpr int32_t DBTYPE_INT = 2;
constexpr int32_t DBTYPE_DOUBLE = 3;
constexpr int32_t DBTYPE_FLOAT = 4;
constexpr int32_t DBTYPE_LONG = 5;
constexpr int32_t DBTYPE_DATE = 6;
constexpr int32_t DBTYPE_BLOB = 7;
constexpr int32_t DBTYPE_DATETIME = 8;
constexpr int32_t DBTYPE_TIME = 9;

// Raised, only when built with DBFRAME_DEBUG_CHECKS, by a setter (or size) that a value
// kind does not support. what() is e.g. "setInt not supported on this TDBType".
class TDBTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One database value of one fixed kind plus a null flag. Values are shared: clear()
// empties the object in place, so every holder sees it become null. Getters never fail:
// one that does not fit the kind answers 0, 0.0, empty text or a null pointer.
class TDBType {
 public:
  int32_t _isNull = 1;  // 1 while the value is null

  virtual ~TDBType() = default;
  TDBType(const TDBType&) = delete;
  TDBType& operator=(const TDBType&) = delete;

  // Empties the value in place: null, content back to its initial state. Returns 0.
  virtual int32_t clear() = 0;
  // The kind code, one of DBTYPE_*.
  virtual int32_t kind() const = 0;

  // The text of a string (or the formatted text of a date); empty text otherwise. The
  // reference lives as long as the value and until its next change (for a date, its next
  // getString); copy it to keep it longer.
  virtual const Text& getString() const;
  // 1 while the value is null.
  virtual int32_t isNull() const;
  // The 32-bit integer of an int, or the low 32 bits of a long; 0 otherwise.
  virtual int32_t getInt() const;
  // The double of a double, or a float widened; 0.0 otherwise.
  virtual double getDouble() const;
  // The float of a float, or a double rounded to single; 0.0 otherwise.
  virtual float getFloat() const;
  // The 64-bit integer of a long, or an int sign-extended; 0 otherwise.
  virtual int64_t getLong() const;
  // The converted seconds of a date kind; 0 otherwise.
  virtual int64_t getDate() const;
  // The bytes of a blob (owned or borrowed); null otherwise.
  virtual const void* getBlob() const;
  // getString() as UTF-8.
  std::string getUtf8() const;

  // Setters store their argument and make the value not null on the kind that supports
  // them; on any other kind they change nothing (and throw under debug checks). Return 0.
  virtual int32_t setLong(int64_t v);
  virtual int32_t setDouble(double v);
  virtual int32_t setString(const Text& v);
  virtual int32_t setInt(int32_t v);
  virtual int32_t setFloat(float v);
  virtual int32_t setDate(int64_t v);
  virtual int32_t setBlob(const void* v, int32_t s, int32_t copy);
  // Characters of a string or bytes of a blob; 0 (or a throw under debug checks) otherwise.
  virtual int32_t size() const;

 protected:
  TDBType() = default;
  // Raises the debug-check error for an unsupported operation, or returns 0.
  static int32_t unsupported(const char* message);
};

// Text; empty text is always null.
class TDBString : public TDBType {
 public:
  Text value;

  // A new string value holding v (null when v is empty).
  static Ref<TDBString> Set(const Text& v);
  // A new string value holding the UTF-8 text v (null when v is empty).
  static Ref<TDBString> Set(std::string_view v);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_STRING; }
  const Text& getString() const override { return value; }
  int32_t setString(const Text& v) override;
  // Length in 16-bit code units.
  int32_t size() const override { return static_cast<int32_t>(value.size()); }
};

// Text bound exactly as given: empty text is a value (the empty string), not null; only
// clear() makes it null. It answers DBTYPE_STRING and is a TDBString to every reader, so
// a driver binds it as it binds any string whose isNull() is 0. This is how a caller asks
// for empty text apart from NULL (TDatabaseQuery::setText, setUtf8); TDBString itself
// keeps "empty is null".
class TDBText : public TDBString {
 public:
  // A new value holding exactly v, not null even when v is empty.
  static Ref<TDBText> Set(const Text& v);
  // A new value holding exactly the UTF-8 text v, not null even when v is empty.
  static Ref<TDBText> Set(std::string_view v);

  // Stores v, not null even when v is empty. Returns 0.
  int32_t setString(const Text& v) override;
};

// Signed 32-bit integer.
class TDBInt : public TDBType {
 public:
  int32_t value = 0;

  // A new int value holding v.
  static Ref<TDBInt> Set(int32_t v);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_INT; }
  int32_t getInt() const override { return value; }
  int64_t getLong() const override { return value; }
  int32_t setInt(int32_t v) override;
};

// Signed 64-bit integer.
class TDBLong : public TDBType {
 public:
  int64_t value = 0;

  // A new long value holding v.
  static Ref<TDBLong> Set(int64_t v);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_LONG; }
  // The low 32 bits read as signed: 4294967297 gives 1, 2147483648 gives -2147483648.
  int32_t getInt() const override;
  int64_t getLong() const override { return value; }
  int32_t setLong(int64_t v) override;
};

// Single precision.
class TDBFloat : public TDBType {
 public:
  float value = 0.0f;

  // A new float value holding v.
  static Ref<TDBFloat> Set(float v);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_FLOAT; }
  double getDouble() const override { return value; }
  float getFloat() const override { return value; }
  int32_t setFloat(float v) override;
};

// Double precision.
class TDBDouble : public TDBType {
 public:
  double value = 0.0;

  // A new double value holding v.
  static Ref<TDBDouble> Set(double v);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_DOUBLE; }
  double getDouble() const override { return value; }
  // Rounded to nearest single; beyond the single range, an infinity.
  float getFloat() const override;
  int32_t setDouble(double v) override;
};

}  // namespace dbframe
