// The error object and the connection's error bookkeeping.
#include "database/error.h"

#include <string>

#include "database/connection.h"
#include "database/textconv.h"

namespace dbframe {
namespace {

Text decimal(int32_t v) {
  const std::string digits = std::to_string(v);
  return Text(digits.begin(), digits.end());
}

// Built aside first: a caller may pass the current message itself as error or append.
void setMessage(Text& message, const Text& error, const Text& append) {
  Text m = error;
  if (!append.empty()) {
    m += u" : ";
    m += append;
  }
  message = std::move(m);
}

}  // namespace

Ref<TDatabaseError> TDatabaseError::Create(const Ref<TDBConnection>& db, const Text& error,
                                           const Text& append, int32_t errorType,
                                           int32_t errorValue) {
  auto e = std::make_shared<TDatabaseError>();
  e->db = db;
  setMessage(e->error, error, append);
  if (errorValue != 0) {
    e->error += u" (";
    e->error += decimal(errorValue);
    e->error += u") ";
  }
  e->errorValue = errorValue;
  e->errorType = errorType;
  return e;
}

int32_t TDatabaseError::isSet() const {
  return error.empty() ? 0 : 1;
}

Text TDatabaseError::nativeError() const {
  const Ref<TDBConnection> conn = db.lock();
  if (!conn) return Text();
  return conn->nativeErrorMessage(errorValue);
}

Text TDatabaseError::toString() const {
  Text s = u"(";
  s += decimal(errorType);
  s += u") ";
  s += error;
  s += u" : ";
  s += nativeError();
  return s;
}

std::string TDatabaseError::toUtf8() const {
  return dbframe::toUtf8(toString());
}

std::string TDatabaseError::messageUtf8() const {
  return dbframe::toUtf8(error);
}

int32_t TDatabaseError::retryable() const {
  return isSet() == 1 ? retryable_ : 0;
}

int32_t TDatabaseError::setSqlState(const Text& state, int32_t retryable) {
  sqlState_ = state.substr(0, 5);
  if (retryable == 1) retryable_ = 1;
  return 0;
}

const Ref<TDatabaseError>& TDBConnection::error() {
  if (!_lastError) _lastError = std::make_shared<TDatabaseError>();
  return _lastError;
}

int32_t TDBConnection::resetError() {
  if (_lastError) _lastError->reset();
  return 0;
}

int32_t TDBConnection::hasError() const {
  return _lastError ? _lastError->isSet() : 0;
}

int32_t TDBConnection::setError(const Text& error, const Text& append, int32_t eType,
                                int32_t errorValue) {
  ++_failures;
  if (!_lastError) {
    // weak_from_this: a connection not owned by a Ref (a test double on the stack) links
    // to nothing rather than failing.
    _lastError = TDatabaseError::Create(weak_from_this().lock(), error, append, eType, errorValue);
    noteCause(errorValue, false);
    return 0;
  }
  // A transaction method chains the failure it met: its own message, the message it
  // found as the detail, and code 0. The underlying failure's cause stays.
  const bool chained = errorValue == 0 && !append.empty() && append == _lastError->error;
  setMessage(_lastError->error, error, append);
  _lastError->errorValue = errorValue;
  _lastError->errorType = eType;
  noteCause(errorValue, chained);
  return 0;
}

void TDBConnection::noteCause(int32_t nativeCode, bool chained) {
  if (chained) return;
  _lastError->retryable_ = nativeCode != 0 && isRetryableCode(nativeCode) == 1 ? 1 : 0;
  _lastError->sqlState_.clear();
}

}  // namespace dbframe
