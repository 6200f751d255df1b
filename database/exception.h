// The exception of the typed interface: a failure's message, kind, native code and
// SQLSTATE, and whether trying the same work again may succeed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dbframe {

class TDBConnection;

// Thrown wherever the designed operations would record a failure, and for what the typed
// interface itself refuses (kind ERROR_STATEMENT, code 0). Carries copies: it stays true
// after the connection has moved on or gone.
class Error : public std::runtime_error {
 public:
  // A failure the typed interface refuses itself: kind ERROR_STATEMENT, code 0.
  explicit Error(const std::string& message);
  Error(const std::string& message, int32_t kind, int32_t code, std::string sqlState,
        bool retryable);

  // The failure recorded on db now (its error object); when nothing is recorded, a
  // connection that is not open (kind ERROR_CONNECTION) or an unexplained failure.
  static Error recordedOn(TDBConnection& db);

  // TDatabaseError::ERROR_* of the failure.
  int32_t kind() const noexcept { return kind_; }
  // The engine's native code (SQLite's result code; PostgreSQL's packed SQLSTATE); 0 for
  // a refusal of the typed interface.
  int32_t code() const noexcept { return code_; }
  // The five-character SQLSTATE where the engine reports one, else empty.
  const std::string& sqlState() const noexcept { return sqlState_; }
  // Whether the same work may succeed when tried again from its start (a busy or locked
  // database, a serialization failure, a deadlock, a lock not available).
  bool retryable() const noexcept { return retryable_; }

 private:
  int32_t kind_;
  int32_t code_;
  std::string sqlState_;
  bool retryable_;
};

}  // namespace dbframe
