// The error object: what went wrong on a connection, as a message, a kind and the
// driver's native code. Failures are recorded on the connection, never thrown.
#pragma once

#include <cstdint>
#include <string>

#include "database/types.h"

namespace dbframe {

class TDBConnection;

class TDatabaseError {
 public:
  // Kinds of failure.
  static constexpr int32_t ERROR_NONE = 0;         // a cleared error object
  static constexpr int32_t ERROR_TRANSACTION = 1;  // a failed transaction statement
  static constexpr int32_t ERROR_CONNECTION = 2;   // connection not open; a failed close
  static constexpr int32_t ERROR_STATEMENT = 3;    // an empty or failed statement
  static constexpr int32_t ERROR_UNKOWN = 4;       // declared for other failures

  // The connection whose driver explains errorValue. It does not own the connection
  // (the connection owns this object); it is empty when the object was made unlinked.
  std::weak_ptr<TDBConnection> db;
  Text error;              // the message
  int32_t errorType = 0;   // one of the ERROR_* kinds
  int32_t errorValue = 0;  // the driver's native code, 0 when there is none

  // An error linked to db: error, then " : " and append when append is not empty, then
  // " (" errorValue ") " when errorValue is not 0.
  static Ref<TDatabaseError> Create(const Ref<TDBConnection>& db, const Text& error,
                                    const Text& append, int32_t errorType, int32_t errorValue);

  // Empties message, kind and code; the link stays. Returns 0.
  int32_t reset() {
    // Inline: every successful statement ends here.
    error.clear();
    errorValue = 0;
    errorType = ERROR_NONE;
    retryable_ = 0;
    sqlState_.clear();
    return 0;
  }
  // 1 while the message is not empty.
  int32_t isSet() const;
  // "(" kind ") " message " : " native text.
  Text toString() const;
  // The driver's text for errorValue (0 included); empty when not linked to a connection.
  Text nativeError() const;

  // toString() as UTF-8.
  std::string toUtf8() const;
  // The message (the error field) as UTF-8.
  std::string messageUtf8() const;

  // 1 when the recorded failure may succeed if tried again unchanged (for SQLite: the
  // database was busy or a table locked), also after a transaction method chained it
  // with native code 0; 0 when nothing is recorded.
  int32_t retryable() const;
  // The five-character SQLSTATE of the recorded failure where the engine has one; empty
  // text otherwise (always for SQLite).
  Text sqlState() const { return sqlState_; }
  // For drivers whose engine reports a SQLSTATE: attaches state (at most its first five
  // characters) to the failure just recorded, and marks the failure retryable when
  // retryable is 1. reset() drops both. Returns 0.
  int32_t setSqlState(const Text& state, int32_t retryable = 0);

 private:
  friend class TDBConnection;
  // Decided from the native code when the failure is recorded, and kept apart from
  // errorValue: a transaction method's chaining with code 0 does not lose it.
  int32_t retryable_ = 0;
  Text sqlState_;
};

}  // namespace dbframe
