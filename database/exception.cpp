// Errors of the typed interface, made from what a connection recorded.
#include "database/exception.h"

#include <string>
#include <utility>

#include "database/connection.h"
#include "database/error.h"
#include "database/textconv.h"

namespace dbframe {

Error::Error(const std::string& message)
    : Error(message, TDatabaseError::ERROR_STATEMENT, 0, std::string(), false) {}

Error::Error(const std::string& message, int32_t kind, int32_t code, std::string sqlState,
             bool retryable)
    : std::runtime_error(message),
      kind_(kind),
      code_(code),
      sqlState_(std::move(sqlState)),
      retryable_(retryable) {}

Error Error::recordedOn(TDBConnection& db) {
  if (db.hasError() == 0) {
    if (db.isOpen() == 0) {
      return Error("The connection is not open", TDatabaseError::ERROR_CONNECTION, 0, std::string(),
                   false);
    }
    return Error("the operation failed without recording why");
  }
  const Ref<TDatabaseError>& e = db.error();
  std::string message = e->messageUtf8();
  // The first failure of a connection carries its code as " (code) " in the message (a
  // driver with SQLSTATEs writes the state there instead); code() and sqlState() say it, and
  // what() reads the same whichever failure it was.
  const std::string state = toUtf8(e->sqlState());
  if (e->errorValue != 0) {
    const auto strip = [&message](const std::string& suffix) {
      if (message.size() > suffix.size() &&
          message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
        message.resize(message.size() - suffix.size());
        return true;
      }
      return false;
    };
    if (!strip(" (" + std::to_string(e->errorValue) + ") ") && !state.empty()) {
      strip(" (" + state + ") ");
    }
  }
  return Error(message, e->errorType, e->errorValue, state, e->retryable() == 1);
}

}  // namespace dbframe
