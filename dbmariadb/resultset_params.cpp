// The MariaDB result set's parameters: values bound by type from the designed value
// objects or from the typed interface's native values, and bound to the statement again
// only when a type or a place changed.
#include <cstring>
#include <string>

#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/value.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/resultset_native.h"

namespace dbframe {
namespace {

// Texts and blobs up to this size are sent from a copy in the parameter's own buffer, whose
// place does not change, so that the statement need not be bound again for the next
// value's bytes.
constexpr std::size_t kCopiedBytes = 256;
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

const char kEmpty[1] = {0};

Text decimal(int32_t n) {
  const std::string digits = std::to_string(n);
  return Text(digits.begin(), digits.end());
}

// Copies n bytes into the parameter's buffer and sends them from there.
template <class Parameter>
void sendCopy(Parameter& out, const void* bytes, std::size_t n) {
  if (out.text.size() < kCopiedBytes || out.text.size() < n) {
    out.text.resize(n > kCopiedBytes ? n : kCopiedBytes);
  }
  if (n > 0) std::memcpy(&out.text[0], bytes, n);
  out.buffer = out.text.data();
}

}  // namespace

bool TMariaDBResultSet::boundInFull() {
  const Native& n = *native_;
  if (n.nativeCount == 0) return bindCount == parameterCount_;
  if (bindCount > parameterCount_) return false;
  for (int32_t p = bindCount; p < parameterCount_; ++p) {
    if (n.boundNative[static_cast<std::size_t>(p)] == 0) return false;
  }
  return true;
}

void TMariaDBResultSet::forgetNativeBinds() {
  Native& n = *native_;
  if (n.nativeCount == 0) return;
  std::fill(n.boundNative.begin(), n.boundNative.end(), 0);
  n.nativeCount = 0;
}

int32_t TMariaDBResultSet::refuseParameter(int32_t position, const char16_t* why) {
  conn->setError(u"Failed to bind parameter (" + decimal(position) + u")", why, kStatement, 0);
  conn->error()->setSqlState(u"22021");
  return 0;
}

int32_t TMariaDBResultSet::bindNative(int32_t position, const TNativeValue& value, bool borrowed) {
  // Without a statement on the server, or outside its parameters, the designed binding
  // takes it, and the execution refuses it as the design does.
  if (!prepared_ || plain_ || position < 0 || position >= parameterCount_) {
    return TQueryResultSet::bindNative(position, value, borrowed);
  }
  Native& n = *native_;
  const auto slot = static_cast<std::size_t>(position);
  Native::Parameter& out = n.parameters[slot];
  switch (value.kind) {
    case TNativeValue::Null:
      out.type = MYSQL_TYPE_NULL;
      out.buffer = nullptr;
      out.length = 0;
      break;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      out.i64 = value.integer;
      out.type = MYSQL_TYPE_LONGLONG;
      out.buffer = &out.i64;
      break;
    case TNativeValue::Real:
      out.real = value.real;
      out.type = MYSQL_TYPE_DOUBLE;
      out.buffer = &out.real;
      break;
    case TNativeValue::Text:
    case TNativeValue::Blob: {
      const char* bytes = value.data != nullptr ? value.data : kEmpty;
      if (value.kind == TNativeValue::Text &&
          !detail::validUtf8(reinterpret_cast<const unsigned char*>(bytes), value.size)) {
        return refuseParameter(position, u"a text value is not valid UTF-8");
      }
      out.type = value.kind == TNativeValue::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      out.length = static_cast<unsigned long>(value.size);
      // Borrowed bytes stay put until the execution has sent them; a large value is read
      // in place then, at the price of binding the statement again.
      if (borrowed && value.size > kCopiedBytes) {
        out.buffer = bytes;
      } else {
        sendCopy(out, bytes, value.size);
      }
      break;
    }
  }
  if (n.boundNative.size() < static_cast<std::size_t>(parameterCount_)) {
    n.boundNative.resize(static_cast<std::size_t>(parameterCount_), 0);
  }
  if (n.boundNative[slot] == 0) {
    n.boundNative[slot] = 1;
    ++n.nativeCount;
  }
  return 1;
}

int32_t TMariaDBResultSet::bindParameters() {
  Native& n = *native_;
  for (int32_t p = 0; p < parameterCount_; ++p) {
    if (n.nativeCount > 0 && n.boundNative[static_cast<std::size_t>(p)] != 0) continue;
    Native::Parameter& out = n.parameters[static_cast<std::size_t>(p)];
    const TDBType* v = boundValues[static_cast<std::size_t>(p)].get();
    out.type = MYSQL_TYPE_NULL;
    out.buffer = nullptr;
    out.length = 0;
    if (v == nullptr || v->isNull() == 1) continue;
    switch (v->kind()) {
      case DBTYPE_STRING:
      case DBTYPE_DATE:
      case DBTYPE_DATETIME:
      case DBTYPE_TIME: {
        const Text& s = v->getString();
        const std::size_t length = detail::encodeUtf8Into(s.data(), s.size(), out.text);
        // The session takes only UTF-8: a lone surrogate would reach it as other characters.
        if (my_values::holdsLoneSurrogate(out.text.data(), length)) {
          return refuseParameter(p, u"a text value is not valid UTF-8");
        }
        out.length = static_cast<unsigned long>(length);
        out.type = MYSQL_TYPE_STRING;
        out.buffer = out.text.data();
        break;
      }
      case DBTYPE_INT:
        out.i32 = v->getInt();
        out.type = MYSQL_TYPE_LONG;
        out.buffer = &out.i32;
        break;
      case DBTYPE_LONG:
        out.i64 = v->getLong();
        out.type = MYSQL_TYPE_LONGLONG;
        out.buffer = &out.i64;
        break;
      case DBTYPE_DOUBLE:
        out.real = v->getDouble();
        out.type = MYSQL_TYPE_DOUBLE;
        out.buffer = &out.real;
        break;
      case DBTYPE_FLOAT:
        // Widened exactly, as the SQLite driver binds it.
        out.real = static_cast<double>(v->getFloat());
        out.type = MYSQL_TYPE_DOUBLE;
        out.buffer = &out.real;
        break;
      case DBTYPE_BLOB: {
        // A large value is sent from its own bytes, which execute holds while it runs.
        out.type = MYSQL_TYPE_BLOB;
        out.length = v->size() > 0 ? static_cast<unsigned long>(v->size()) : 0;
        out.buffer = v->getBlob() != nullptr ? v->getBlob() : kEmpty;
        if (out.length <= kCopiedBytes) sendCopy(out, out.buffer, out.length);
        break;
      }
      default:
        break;
    }
  }
  // Binding again makes the client send every type anew; the values themselves are read
  // from the same places at each execute, so a statement run with values of the same types
  // is not bound again.
  bool changed = n.sent.size() != n.markers.size();
  for (std::size_t m = 0; m < markers_.size(); ++m) {
    Native::Parameter& p = n.parameters[static_cast<std::size_t>(markers_[m])];
    MYSQL_BIND& b = n.markers[m];
    b.buffer_type = p.type;
    b.buffer = const_cast<void*>(p.buffer);
    b.buffer_length = p.length;
    b.length = &p.length;
    if (!changed) {
      const MYSQL_BIND& was = n.sent[m];
      changed = was.buffer_type != b.buffer_type || was.buffer != b.buffer;
    }
  }
  if (!changed || markers_.empty()) return 1;
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  if (mysql_stmt_bind_param(s, n.markers.data()) != 0) {
    my_->recordFailure(s, u"Failed to bind parameters");
    return 0;
  }
  n.sent = n.markers;
  return 1;
}

}  // namespace dbframe
