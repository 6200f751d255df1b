// The built-in conversions: numbers, booleans, text, bytes, optional values, NULL and the
// designed values, each through Conversion<T> as a program's own type would go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/cell.h"
#include "database/types.h"
#include "database/value.h"

namespace dbframe {

namespace detail {

template <class T>
constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
constexpr const char* integerName() {
  constexpr std::size_t bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return bits == 8    ? "an 8-bit integer"
           : bits == 16 ? "a 16-bit integer"
           : bits == 32 ? "a 32-bit integer"
                        : "a 64-bit integer";
  } else {
    return bits == 8    ? "an unsigned 8-bit integer"
           : bits == 16 ? "an unsigned 16-bit integer"
           : bits == 32 ? "an unsigned 32-bit integer"
                        : "an unsigned 64-bit integer";
  }
}

// The slow paths of the conversions below: every kind but the one a column usually
// holds, and every refusal.
int64_t readSigned(const Cell& c, const TNativeValue& v, int64_t min, int64_t max,
                   const char* want);
uint64_t readUnsigned(const Cell& c, const TNativeValue& v, uint64_t max, const char* want);
double readReal(const Cell& c, const TNativeValue& v, bool single);
bool readBool(const Cell& c, const TNativeValue& v);
// Text exactly; a number or boolean as the engine writes it; a blob refused.
std::string_view readText(const Cell& c, const TNativeValue& v);
// A blob's bytes, or a text's; a number refused.
Bytes readBytes(const Cell& c, const TNativeValue& v);
void bindUnsigned(Param& p, uint64_t v);
void bindText(Param& p, const Text& v);

}  // namespace detail

// Every integer type: bound as an integer; read from an integer, or from a real or a
// numeric text that is whole, when it fits the type.
template <class T>
struct Conversion<T, std::enable_if_t<detail::isInteger<T>>> {
  static T read(const Cell& c) {
    int64_t i = 0;
    const bool quick = detail::CellAccess::integer(c, i);
    if constexpr (std::is_signed_v<T>) {
      constexpr int64_t lo = std::numeric_limits<T>::min();
      constexpr int64_t hi = std::numeric_limits<T>::max();
      if (quick && i >= lo && i <= hi) return static_cast<T>(i);
      const TNativeValue v = detail::CellAccess::native(c);
      if (v.kind == TNativeValue::Integer && v.integer >= lo && v.integer <= hi) {
        return static_cast<T>(v.integer);
      }
      return static_cast<T>(detail::readSigned(c, v, lo, hi, detail::integerName<T>()));
    } else {
      constexpr uint64_t hi = std::numeric_limits<T>::max();
      if (quick && i >= 0 && static_cast<uint64_t>(i) <= hi) return static_cast<T>(i);
      const TNativeValue v = detail::CellAccess::native(c);
      if (v.kind == TNativeValue::Integer && v.integer >= 0 &&
          static_cast<uint64_t>(v.integer) <= hi) {
        return static_cast<T>(v.integer);
      }
      return static_cast<T>(detail::readUnsigned(c, v, hi, detail::integerName<T>()));
    }
  }
  static void bind(Param& p, T v) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      TNativeValue n;
      n.kind = TNativeValue::Integer;
      n.integer = static_cast<int64_t>(v);
      detail::CellAccess::bind(p, n);
    } else {
      detail::bindUnsigned(p, v);
    }
  }
};

// bool: bound as the engine's boolean (SQLite: 1 or 0); read from a boolean or from the
// integers 0 and 1.
template <>
struct Conversion<bool> {
  static bool read(const Cell& c) {
    const TNativeValue v = detail::CellAccess::native(c);
    if ((v.kind == TNativeValue::Boolean || v.kind == TNativeValue::Integer) &&
        (v.integer == 0 || v.integer == 1)) {
      return v.integer == 1;
    }
    return detail::readBool(c, v);
  }
  static void bind(Param& p, bool v) {
    TNativeValue n;
    n.kind = TNativeValue::Boolean;
    n.integer = v ? 1 : 0;
    detail::CellAccess::bind(p, n);
  }
};

// double and float: read from a real, an integer (the nearest value) or a numeric text;
// a float refuses a finite value beyond its range.
template <class T>
struct Conversion<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T read(const Cell& c) {
    if constexpr (std::is_same_v<T, double>) {
      double d = 0;
      if (detail::CellAccess::real(c, d)) return d;
    }
    const TNativeValue v = detail::CellAccess::native(c);
    if constexpr (std::is_same_v<T, double>) {
      if (v.kind == TNativeValue::Real) return v.real;
    }
    return static_cast<T>(detail::readReal(c, v, std::is_same_v<T, float>));
  }
  static void bind(Param& p, T v) {
    TNativeValue n;
    n.kind = TNativeValue::Real;
    n.real = static_cast<double>(v);
    detail::CellAccess::bind(p, n);
  }
};

// Text as UTF-8, exactly (empty text stays empty): read from text, or a number in the
// engine's own text; a blob is refused. A string_view read is valid while the row is.
template <>
struct Conversion<std::string_view> {
  static std::string_view read(const Cell& c) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (detail::CellAccess::text(c, data, size)) return std::string_view(data, size);
    const TNativeValue v = detail::CellAccess::native(c);
    if (v.kind == TNativeValue::Text) return std::string_view(v.data, v.size);
    return detail::readText(c, v);
  }
  static void bind(Param& p, std::string_view v) {
    TNativeValue n;
    n.kind = TNativeValue::Text;
    n.data = v.data();
    n.size = v.size();
    detail::CellAccess::bind(p, n);
  }
};

template <>
struct Conversion<std::string> {
  static std::string read(const Cell& c) {
    return std::string(Conversion<std::string_view>::read(c));
  }
  static void bind(Param& p, const std::string& v) { Conversion<std::string_view>::bind(p, v); }
};

// A NUL-terminated UTF-8 text, as an argument only; a null pointer binds NULL.
template <>
struct Conversion<const char*> {
  static void bind(Param& p, const char* v) {
    if (v == nullptr) {
      p.setNull();
    } else {
      Conversion<std::string_view>::bind(p, std::string_view(v));
    }
  }
};
template <>
struct Conversion<char*> {
  static void bind(Param& p, const char* v) { Conversion<const char*>::bind(p, v); }
};

// The library's 16-bit text, both ways.
template <>
struct Conversion<Text> {
  static Text read(const Cell& c);
  static void bind(Param& p, const Text& v) { detail::bindText(p, v); }
};
template <>
struct Conversion<const char16_t*> {
  static void bind(Param& p, const char16_t* v) {
    if (v == nullptr) {
      p.setNull();
    } else {
      detail::bindText(p, Text(v));
    }
  }
};

// Bytes: read from a blob (a view valid while the row is) or a text's bytes; bound as a
// blob.
template <>
struct Conversion<Bytes> {
  static Bytes read(const Cell& c) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (detail::CellAccess::blob(c, data, size)) return Bytes(data, size);
    const TNativeValue v = detail::CellAccess::native(c);
    if (v.kind == TNativeValue::Blob || v.kind == TNativeValue::Text) return Bytes(v.data, v.size);
    return detail::readBytes(c, v);
  }
  static void bind(Param& p, Bytes v) {
    TNativeValue n;
    n.kind = TNativeValue::Blob;
    n.data = reinterpret_cast<const char*>(v.data());
    n.size = v.size();
    detail::CellAccess::bind(p, n);
  }
};

template <>
struct Conversion<std::vector<std::byte>> {
  static std::vector<std::byte> read(const Cell& c) {
    const Bytes b = Conversion<Bytes>::read(c);
    return std::vector<std::byte>(b.begin(), b.end());
  }
  static void bind(Param& p, const std::vector<std::byte>& v) {
    Conversion<Bytes>::bind(p, Bytes(v.data(), v.size()));
  }
};

// std::optional<T>: empty for NULL, both ways.
template <class T>
struct Conversion<std::optional<T>> {
  static std::optional<T> read(const Cell& c) {
    if (c.isNull()) return std::nullopt;
    return Conversion<T>::read(c);
  }
  static void bind(Param& p, const std::optional<T>& v) {
    if (v) {
      p.set(*v);
    } else {
      p.setNull();
    }
  }
};

// nullptr and std::nullopt bind NULL.
template <>
struct Conversion<std::nullptr_t> {
  static void bind(Param& p, std::nullptr_t) { p.setNull(); }
};
template <>
struct Conversion<std::nullopt_t> {
  static void bind(Param& p, std::nullopt_t) { p.setNull(); }
};

// The designed values: a Ref<TDBType> read is what the query's value() answers (it never
// throws; none for NULL or a column not there); any value kind binds as bindValue binds it,
// an empty Ref as NULL.
template <class V>
struct Conversion<Ref<V>, std::enable_if_t<std::is_base_of_v<TDBType, V>>> {
  static Ref<V> read(const Cell& c) {
    static_assert(std::is_same_v<V, TDBType>, "read a designed value as Ref<TDBType>");
    return detail::CellAccess::value(c);
  }
  static void bind(Param& p, const Ref<V>& v) { detail::CellAccess::bindValue(p, v); }
};

namespace detail {

// Whether Conversion<T>::bind hands the statement one native value made from the argument
// alone (a text's or blob's bytes being the argument's own): arguments of such types wait
// to be bound together, in one call to the driver. Every other type binds at once.
template <class T, class Enable = void>
struct bindsInPlace : std::false_type {};
template <class T>
struct bindsInPlace<
    T, std::enable_if_t<isInteger<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool>>>
    : std::true_type {};
template <class T>
struct bindsInPlace<
    T, std::enable_if_t<std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> ||
                        std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                        std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::byte>> ||
                        std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>>>
    : std::true_type {};
template <class T>
struct bindsInPlace<std::optional<T>> : bindsInPlace<T> {};

}  // namespace detail
}  // namespace dbframe
