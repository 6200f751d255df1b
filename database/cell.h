// The two doors of a conversion: a Cell is one column of a row to read from, a Param one
// parameter of a statement to bind; Conversion<T> says how a type crosses each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "database/resultset.h"

namespace dbframe {

class Cell;
class Param;
class Row;
namespace detail {
class BulkCore;
struct CellAccess;
struct StatementCore;
}  // namespace detail

// How T is read from a column and bound to a parameter. Every type the typed interface
// takes goes through it; a program adds its own by specialising it:
//   template <> struct dbframe::Conversion<Money> {
//     static Money read(const Cell& c) { return Money{c.get<int64_t>()}; }
//     static void bind(Param& p, const Money& m) { p.set(m.cents); }
//   };
template <class T, class Enable = void>
struct Conversion {
  static_assert(sizeof(T) == 0,
                "no dbframe::Conversion<T> for this type: use a type of the table in the "
                "guide, or specialise dbframe::Conversion<T> with read and bind");
};

// A view of bytes that belong to someone else: a blob read from a row (valid while the
// row is), or bytes handed to a statement (read while it binds them).
class Bytes {
 public:
  Bytes() = default;
  Bytes(const void* data, std::size_t size)
      : data_(static_cast<const std::byte*>(data)), size_(size) {}

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::byte* begin() const { return data_; }
  const std::byte* end() const { return data_ + size_; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// One column of the current row, as a conversion reads it. Valid while the row is.
class Cell {
 public:
  // The column read as T (Conversion<T>::read); throws Error when it cannot hold it.
  template <class T>
  T get() const {
    return Conversion<T>::read(*this);
  }
  // Whether the column is SQL NULL.
  bool isNull() const;
  // The column's 0-based position.
  int32_t column() const { return column_; }
  // The column's name as the result names it (UTF-8); empty when there is no such column.
  std::string name() const;

 private:
  friend struct detail::CellAccess;
  friend class Row;
  Cell(TQueryResultSet* rs, int32_t column) : rs_(rs), column_(column) {}

  TQueryResultSet* rs_;
  int32_t column_;
};

// One parameter of a statement about to run, as a conversion binds it.
class Param {
 public:
  // Binds value (Conversion<T>::bind); throws Error when the engine refuses it.
  template <class T>
  void set(const T& value) {
    Conversion<std::decay_t<T>>::bind(*this, value);
  }
  // Binds SQL NULL.
  void setNull();
  // The parameter's 0-based position.
  int32_t position() const { return position_; }

 private:
  friend class detail::BulkCore;
  friend struct detail::CellAccess;
  friend struct detail::StatementCore;
  Param(TQueryResultSet* rs, int32_t position, bool borrowed, TNativeValue* staged = nullptr)
      : rs_(rs), position_(position), borrowed_(borrowed), staged_(staged) {}

  TQueryResultSet* rs_;
  int32_t position_;
  bool borrowed_;         // the caller's bytes outlive the execution
  TNativeValue* staged_;  // where the value waits to be bound with the others; none: bound now
};

namespace detail {

// What the built-in conversions reach beneath Cell and Param.
struct CellAccess {
  // The column as the engine holds it; throws when there is no such column or the engine
  // could not deliver it.
  static TNativeValue native(const Cell& c) {
    TNativeValue v;
    const int32_t got = c.rs_->readNative(c.column_, v);
    if (got != 1) missing(c, got);
    return v;
  }
  // The column's integer (real, text, blob) read through the engine's own functions where
  // the driver lends them for the column, and the column holds that kind: true; otherwise
  // false, and native() tells what the column holds.
  static bool integer(const Cell& c, int64_t& out) {
    return number(c, &TNativeColumns::integerType, &TNativeColumns::integer, out);
  }
  static bool real(const Cell& c, double& out) {
    return number(c, &TNativeColumns::realType, &TNativeColumns::real, out);
  }
  static bool text(const Cell& c, const char*& data, std::size_t& size) {
    return bytes(c, false, data, size);
  }
  static bool blob(const Cell& c, const char*& data, std::size_t& size) {
    return bytes(c, true, data, size);
  }
  // The column as the engine writes it as text (a number in the engine's own words).
  static TNativeValue nativeText(const Cell& c);
  // Binds v, or leaves it to be bound with the statement's other arguments; throws with
  // the failure the engine recorded.
  static void bind(Param& p, const TNativeValue& v) {
    if (p.staged_ != nullptr) {
      *p.staged_ = v;
    } else if (p.rs_->bindNative(p.position_, v, p.borrowed_) != 1) {
      refused(p);
    }
  }
  // Binds v from bytes that die with the caller: copied, whatever the run.
  static void bindCopy(Param& p, const TNativeValue& v) {
    if (p.rs_->bindNative(p.position_, v, false) != 1) refused(p);
  }
  // Binds a designed value as bindValue does (an empty Ref binds NULL).
  static void bindValue(Param& p, const Ref<TDBType>& v);
  // The designed value of the column, as the query's value() answers it.
  static const Ref<TDBType>& value(const Cell& c);
  [[noreturn]] static void missing(const Cell& c, int32_t got);
  [[noreturn]] static void refused(const Param& p);

 private:
  // The engine's handle on the column, or none where the driver lends no functions for it.
  static void* quickValue(const Cell& c) {
    const TQueryResultSet& rs = *c.rs_;
    if (static_cast<uint32_t>(c.column_) >= rs.quickColumns()) return nullptr;
    return rs.nativeColumns().value(rs.nativeStatement(), c.column_);
  }
  template <class T>
  static bool number(const Cell& c, int32_t TNativeColumns::*type,
                     T (*TNativeColumns::*read)(void*), T& out) {
    void* v = quickValue(c);
    if (v == nullptr) return false;
    const TNativeColumns& n = c.rs_->nativeColumns();
    if (n.type(v) != n.*type) return false;
    out = (n.*read)(v);
    return true;
  }
  static bool bytes(const Cell& c, bool ofBlob, const char*& data, std::size_t& size) {
    void* v = quickValue(c);
    if (v == nullptr) return false;
    const TNativeColumns& n = c.rs_->nativeColumns();
    if (n.type(v) != (ofBlob ? n.blobType : n.textType)) return false;
    const void* p = ofBlob ? n.blob(v) : n.text(v);
    const int32_t count = n.bytes(v);
    // No bytes for a value the engine could not bring into memory: native() tells.
    if (p == nullptr && count > 0) return false;
    data = static_cast<const char*>(p);
    size = static_cast<std::size_t>(count);
    return true;
  }
};

// Throws the Error for a column whose value cannot be read as want ("a 32-bit integer").
[[noreturn]] void cannotRead(const Cell& c, const TNativeValue& found, const char* want,
                             const char* why = nullptr);

}  // namespace detail
}  // namespace dbframe
