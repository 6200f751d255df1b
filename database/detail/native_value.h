// Not part of the public API: a designed value as the native value it holds, for the
// typed interface's reads through the base result set and for bulk inserts.
#pragma once

#include <cstddef>
#include <string>

#include "database/detail/utf8.h"
#include "database/resultset.h"
#include "database/value.h"

namespace dbframe::detail {

// v as a native value: integers, reals and blobs as they are (a blob's bytes v's own),
// anything else as the UTF-8 of its getString, written to text.
inline void nativeOfValue(const TDBType& v, std::string& text, TNativeValue& out) {
  switch (v.kind()) {
    case DBTYPE_INT:
    case DBTYPE_LONG:
      out.kind = TNativeValue::Integer;
      out.integer = v.getLong();
      return;
    case DBTYPE_FLOAT:
    case DBTYPE_DOUBLE:
      out.kind = TNativeValue::Real;
      out.real = v.getDouble();
      return;
    case DBTYPE_BLOB:
      out.kind = TNativeValue::Blob;
      out.data = static_cast<const char*>(v.getBlob());
      out.size = v.size() > 0 ? static_cast<std::size_t>(v.size()) : 0;
      return;
    default: {
      const Text& s = v.getString();
      encodeUtf8(s.data(), s.size(), text);
      out.kind = TNativeValue::Text;
      out.data = text.data();
      out.size = text.size();
      return;
    }
  }
}

}  // namespace dbframe::detail
