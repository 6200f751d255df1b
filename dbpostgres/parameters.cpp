// A PostgreSQL statement's parameters as the server receives them: designed values as
// their text (blobs as bytes), the typed interface's values straight from their native
// form, and values of the types the server named in binary form.
#include <cstring>
#include <string>

#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbpostgres/binary.h"
#include "dbpostgres/bindtext.h"
#include "dbpostgres/oids.h"
#include "dbpostgres/resultset.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

using namespace pg_oid;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

}  // namespace

// Null when position p is bound, else why its value cannot be sent (and state its SQLSTATE).
const char16_t* TPostgreSQLResultSet::bindPosition(int32_t p, const char*& state) {
  const std::size_t i = static_cast<std::size_t>(p);
  const TDBType* v = boundValues[i].get();
  paramFormats_[i] = 0;
  paramLengths_[i] = 0;
  paramValues_[i] = nullptr;
  if (v == nullptr || v->isNull() == 1) return nullptr;
  std::string& text = paramText_[i];
  switch (v->kind()) {
    case DBTYPE_DATE:
    case DBTYPE_DATETIME:
    case DBTYPE_TIME: {
      const pg_text::DateText written = pg_text::dateText(*v, text);
      if (written == pg_text::DateText::BelowZero) {
        state = "22008";
        return u"a date or time part is below zero";
      }
      if (written == pg_text::DateText::Written) break;
      [[fallthrough]];
    }
    case DBTYPE_STRING: {
      const Text& s = v->getString();
      const std::size_t n = detail::encodeUtf8Into(s.data(), s.size(), text);
      text.resize(n);
      // Refused rather than cut short at a NUL or sent as other characters.
      switch (pg_text::flawOf(text.data(), n)) {
        case pg_text::Flaw::None:
          break;
        case pg_text::Flaw::Nul:
          state = "22021";
          return u"a text value holds a NUL character";
        case pg_text::Flaw::NotUtf8:
          state = "22021";
          return u"a text value is not valid UTF-8";
      }
      break;
    }
    case DBTYPE_INT:
      if (bindBinary(i, static_cast<int64_t>(v->getInt()))) return nullptr;
      pg_text::integerText(v->getInt(), text);
      break;
    case DBTYPE_LONG:
      if (bindBinary(i, v->getLong())) return nullptr;
      pg_text::integerText(v->getLong(), text);
      break;
    case DBTYPE_DOUBLE:
      if (bindBinary(i, v->getDouble())) return nullptr;
      pg_text::realText(v->getDouble(), text);
      break;
    case DBTYPE_FLOAT:
      // Widened exactly, as the SQLite driver binds it.
      pg_text::realText(static_cast<double>(v->getFloat()), text);
      break;
    case DBTYPE_BLOB: {
      // Sent as bytes, read during the call from the value itself (execute holds it).
      static const char kEmpty[1] = {0};
      const void* bytes = v->getBlob();
      paramValues_[i] = bytes != nullptr ? static_cast<const char*>(bytes) : kEmpty;
      paramLengths_[i] = v->size() > 0 ? v->size() : 0;
      paramFormats_[i] = 1;
      return nullptr;
    }
    default:
      return nullptr;
  }
  paramValues_[i] = text.c_str();
  paramLengths_[i] = static_cast<int>(text.size());
  return nullptr;
}

int32_t TPostgreSQLResultSet::bindParameters() {
  sizeParameters();
  // Every position bound natively (as a typed run binds them all): nothing left to bind.
  if (nativeCount_ == parameterCount_) {
    forgetNativeBinds();
    return 1;
  }
  for (int32_t p = 0; p < parameterCount_; ++p) {
    if (nativeCount_ > 0 && nativeBound_[static_cast<std::size_t>(p)] != 0) continue;
    if (p >= bindCount) {
      conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
      return 0;
    }
    const char* state = nullptr;
    if (const char16_t* why = bindPosition(p, state)) {
      conn->setError(
          u"Failed to bind parameter (" + convertUTF8toISO8859(std::to_string(p).c_str()) + u")",
          why, kStatement, pg_sqlstate::pack(state));
      return 0;
    }
  }
  forgetNativeBinds();
  return 1;
}

bool TPostgreSQLResultSet::bindBinary(std::size_t i, int64_t value) {
  if (i >= paramTypes_.size()) return false;
  switch (paramTypes_[i]) {
    case kInt8:
      bindBytes(i, static_cast<uint64_t>(value), 8);
      return true;
    case kInt4:
      if (value < INT32_MIN || value > INT32_MAX) return false;
      bindBytes(i, static_cast<uint64_t>(value), 4);
      return true;
    default:
      return false;
  }
}

bool TPostgreSQLResultSet::bindBinary(std::size_t i, double v) {
  if (i >= paramTypes_.size() || paramTypes_[i] != kFloat8) return false;
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  bindBytes(i, bits, 8);
  return true;
}

void TPostgreSQLResultSet::bindBinaryBytes(std::size_t i, const TNativeValue& value,
                                           bool borrowed) {
  // Read in place when the bytes stay put until the execution, else copied.
  static const char kEmpty[1] = {0};
  const char* bytes = value.size > 0 ? value.data : kEmpty;
  if (!borrowed && value.size > 0) {
    paramText_[i].assign(bytes, value.size);
    bytes = paramText_[i].data();
  }
  paramValues_[i] = bytes;
  paramLengths_[i] = static_cast<int>(value.size);
  paramFormats_[i] = 1;
}

void TPostgreSQLResultSet::bindBytes(std::size_t i, uint64_t v, int size) {
  std::string& bytes = paramText_[i];
  if (bytes.size() != static_cast<std::size_t>(size)) bytes.resize(static_cast<std::size_t>(size));
  // The low size bytes, most significant first: all eight in network order, the first
  // 8 - size of them dropped.
  const uint64_t network = pg_binary::networkOrder(v);
  std::memcpy(&bytes[0], reinterpret_cast<const char*>(&network) + (8 - size),
              static_cast<std::size_t>(size));
  paramValues_[i] = bytes.data();
  paramLengths_[i] = size;
  paramFormats_[i] = 1;
}

void TPostgreSQLResultSet::growParameters() {
  const std::size_t n = static_cast<std::size_t>(parameterCount_);
  paramText_.resize(n);
  paramValues_.resize(n);
  paramLengths_.resize(n);
  paramFormats_.resize(n);
  nativeBound_.resize(n, 0);
}

void TPostgreSQLResultSet::forgetNativeBinds() {
  if (nativeCount_ == 0) return;
  std::fill(nativeBound_.begin(), nativeBound_.end(), 0);
  nativeCount_ = 0;
}

int32_t TPostgreSQLResultSet::bindNative(int32_t position, const TNativeValue& value,
                                         bool borrowed) {
  // Outside the prepared statement's parameters the designed binding takes it, and the
  // execution refuses it as the design does.
  if (!prepared_ || position < 0 || position >= parameterCount_) {
    return TQueryResultSet::bindNative(position, value, borrowed);
  }
  sizeParameters();
  const auto i = static_cast<std::size_t>(position);
  std::string& text = paramText_[i];
  paramFormats_[i] = 0;
  paramLengths_[i] = 0;
  switch (value.kind) {
    case TNativeValue::Null:
      paramValues_[i] = nullptr;
      break;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      // A boolean as the designed interface binds it: the integer 1 or 0, which a boolean
      // column reads as true or false.
      if (bindBinary(i, value.integer)) break;
      pg_text::integerText(value.integer, text);
      paramValues_[i] = text.c_str();
      break;
    case TNativeValue::Real:
      if (bindBinary(i, value.real)) break;
      pg_text::realText(value.real, text);
      paramValues_[i] = text.c_str();
      break;
    case TNativeValue::Text: {
      // The server reads a text parameter up to its NUL: the bytes are copied to end in one.
      const char* why = nullptr;
      if (!pg_text::plainAscii(value.data, value.size)) {
        if (std::memchr(value.data, '\0', value.size) != nullptr) {
          why = "a text value holds a NUL character";
        } else if (!detail::validUtf8(reinterpret_cast<const unsigned char*>(value.data),
                                      value.size)) {
          why = "a text value is not valid UTF-8";
        }
      }
      if (why != nullptr) {
        conn->setError(u"Failed to bind parameter (" +
                           convertUTF8toISO8859(std::to_string(position).c_str()) + u")",
                       convertUTF8toISO8859(why), kStatement, pg_sqlstate::pack("22021"));
        return 0;
      }
      if (i < paramTypes_.size() && (paramTypes_[i] == kText || paramTypes_[i] == kVarchar)) {
        // A text parameter's binary form is its bytes.
        bindBinaryBytes(i, value, borrowed);
        break;
      }
      text.assign(value.size > 0 ? value.data : "", value.size);
      paramValues_[i] = text.c_str();
      break;
    }
    case TNativeValue::Blob:
      bindBinaryBytes(i, value, borrowed);
      break;
  }
  if (nativeBound_[i] == 0) {
    nativeBound_[i] = 1;
    ++nativeCount_;
  }
  return 1;
}

}  // namespace dbframe
