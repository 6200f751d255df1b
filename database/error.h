// The error object: what went wrong on a connection, as a message, a kind and the
// driver's native code. Failures are recorded on the connection, never thrown.
#pragma once

#include <cstdint>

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
  int32_t reset();
  // 1 while the message is not empty.
  int32_t isSet() const;
  // "(" kind ") " message " : " native text.
  Text toString() const;
  // The driver's text for errorValue (0 included); empty when not linked to a connection.
  Text nativeError() const;
};

}  // namespace dbframe
