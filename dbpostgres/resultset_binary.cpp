// The PostgreSQL result set's rows in binary form: taken by a prepared statement whose
// columns all read alike in it (known from the describe of its prepare), which saves
// parsing numbers and decoding bytea's hex; every value reads as its text form would.
#include <charconv>
#include <string>

#include "database/blob.h"
#include "database/detail/utf8.h"
#include "database/detail/value_slot.h"
#include "database/value.h"
#include "dbpostgres/binary.h"
#include "dbpostgres/oids.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/resultset.h"

namespace dbframe {

using namespace pg_oid;

bool TPostgreSQLResultSet::readAlikeInBinary(const void* described) {
  const auto* r = static_cast<const PGresult*>(described);
  const int n = PQnfields(r);
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (!pg_binary::readsAlike(PQftype(r, i))) return false;
  }
  return true;
}

int32_t TPostgreSQLResultSet::readBinary(int32_t column, TNativeValue& out) {
  const PGresult* r = pg_native::result(stmtHandle);
  // libpq answers a length of 0 for NULL: only an empty value needs asking which it is.
  const int length = PQgetlength(r, row_, column);
  if (length == 0 && PQgetisnull(r, row_, column) == 1) {
    out.kind = TNativeValue::Null;
    return 1;
  }
  const char* bytes = PQgetvalue(r, row_, column);
  const uint32_t type = columnTypes_[static_cast<std::size_t>(column)];
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      // The server sends each in its own size; anything else is not read past its end.
      if (length != (type == kInt2 ? 2 : type == kInt8 ? 8 : 4)) return 0;
      out.kind = TNativeValue::Integer;
      out.integer = pg_binary::integer(bytes, type);
      return 1;
    case kBool:
      if (length != 1) return 0;
      out.kind = TNativeValue::Boolean;
      out.integer = bytes[0] != 0 ? 1 : 0;
      return 1;
    case kFloat8:
      if (length != 8) return 0;
      out.kind = TNativeValue::Real;
      out.real = pg_binary::real(bytes);
      return 1;
    default:
      // bytea's bytes, or a text's, as they are; libpq ends each with a NUL.
      out.kind = type == kBytea ? TNativeValue::Blob : TNativeValue::Text;
      out.data = bytes;
      out.size = static_cast<std::size_t>(length);
      return 1;
  }
}

int32_t TPostgreSQLResultSet::binaryText(int32_t column, TNativeValue& out) {
  const auto slot = static_cast<std::size_t>(column);
  if (out.kind == TNativeValue::Boolean) {
    out.data = out.integer != 0 ? "t" : "f";
    out.size = 1;
    out.kind = TNativeValue::Text;
    return 1;
  }
  char text[pg_binary::kRealTextMax];
  std::size_t n = 0;
  if (out.kind == TNativeValue::Integer) {
    n = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, out.integer).ptr - text);
  } else {
    n = pg_binary::realText(out.real, text);
  }
  // Kept by column until the row changes, as a bytea's bytes decoded from hex are.
  if (decoded_.size() <= slot) {
    decoded_.resize(slot + 1);
    decodedRow_.resize(slot + 1, 0);
  }
  decoded_[slot].assign(text, n);
  out.kind = TNativeValue::Text;
  out.data = decoded_[slot].data();
  out.size = n;
  return 1;
}

void TPostgreSQLResultSet::fillBinaryColumn(int32_t i) {
  Ref<TDBType>& slot = values[static_cast<std::size_t>(i)];
  TNativeValue v;
  readBinary(i, v);
  if (static_cast<std::size_t>(i) < columnNull.size()) {
    columnNull[static_cast<std::size_t>(i)] = v.kind == TNativeValue::Null ? 1 : 0;
  }
  const uint32_t type = columnTypes_[static_cast<std::size_t>(i)];
  switch (v.kind) {
    case TNativeValue::Null:
      if (slot) slot->clear();
      return;
    case TNativeValue::Integer:
      if (type == kInt8 || type == kOid) {
        TDBLong* l = detail::reusable<TDBLong>(slot);
        l->value = v.integer;
        l->_isNull = 0;
        return;
      }
      [[fallthrough]];
    case TNativeValue::Boolean: {
      TDBInt* n = detail::reusable<TDBInt>(slot);
      n->value = static_cast<int32_t>(v.integer);
      n->_isNull = 0;
      return;
    }
    case TNativeValue::Real: {
      TDBDouble* d = detail::reusable<TDBDouble>(slot);
      d->value = v.real;
      d->_isNull = 0;
      return;
    }
    case TNativeValue::Blob:
      detail::reusable<TDBBlob>(slot)->setBlob(v.data, static_cast<int32_t>(v.size), 1);
      return;
    case TNativeValue::Text: {
      TDBString* s = detail::reusable<TDBString>(slot);
      detail::decodeUtf8(reinterpret_cast<const unsigned char*>(v.data), v.size, true, s->value);
      s->_isNull = s->value.empty() ? 1 : 0;
      return;
    }
  }
}

}  // namespace dbframe
