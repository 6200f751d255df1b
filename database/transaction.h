// A transaction that ends with the scope that made it: committed when asked, otherwise
// rolled back. Guards on one connection nest through savepoints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/types.h"

namespace dbframe {

class TDBConnection;

// Begins a transaction on a connection when made. The outermost guard of a connection
// runs startTransaction(); a guard made while another is active on the same connection
// opens a savepoint inside it, so that rolling the inner one back undoes only its own
// work. Guards nest with guards only: a transaction begun by hand on the connection is
// not seen. Failures are recorded on the connection as its transaction methods record
// them, with kind ERROR_TRANSACTION (ERROR_CONNECTION for a closed or lost session).
// A guard belongs to the transaction and session it began in: once the engine has ended
// that transaction by itself (SQLite rolls back for INSERT OR ROLLBACK, RAISE(ROLLBACK),
// some disk or I/O failures), or the session has ended (close(), open(), a lost session),
// the guard and those inside it are inactive for good, and their ends run and record
// nothing.
// Movable, not copyable.
class TDBTransaction {
 public:
  // How the outermost guard begins: Deferred takes locks as statements need them;
  // Immediate takes the engine's write lock at once (SQLite: BEGIN IMMEDIATE), so that a
  // writer waits or fails at the start rather than half-way. Other engines treat both
  // alike; an inner guard (a savepoint) ignores it.
  enum Mode { Deferred, Immediate };

  // Begins; isActive() answers whether that worked (the failure is recorded). On a
  // closed connection "The connection is not open" is recorded (ERROR_CONNECTION); inside
  // a guard whose transaction has ended, the guard is refused rather than begin a
  // transaction of its own in its place.
  explicit TDBTransaction(const Ref<TDBConnection>& db);
  TDBTransaction(const Ref<TDBConnection>& db, Mode mode);
  // Rolls back when still active. The error recorded before is kept whole (message,
  // kind, code, retryable(), sqlState()) when the roll-back itself succeeds, so a failed
  // commit or a lock still reads as it was afterwards.
  ~TDBTransaction();
  TDBTransaction(TDBTransaction&& other) noexcept;
  // Rolls this guard back first when it is active, then takes other's place.
  TDBTransaction& operator=(TDBTransaction&& other) noexcept;
  TDBTransaction(const TDBTransaction&) = delete;
  TDBTransaction& operator=(const TDBTransaction&) = delete;

  // 1 from a successful begin until a commit or rollback succeeds (or an outer guard of
  // the same connection ends first), while the session lasts and the engine still has
  // the transaction open.
  int32_t isActive() const;
  // 1 for the outermost guard of its connection, 2 for one inside it, ...; 0 when not
  // active.
  int32_t depth() const;
  // Commits (the outermost guard) or releases the savepoint into the enclosing
  // transaction: 1, or 0 with the failure recorded and the guard still active, so that it
  // can be tried again or left to roll back (unless the failure ended the transaction or
  // the session: isActive() tells). Refused (0, recorded) while an inner guard is still
  // active, and on a guard that is not active, saying why.
  int32_t commit();
  // Rolls back everything since this guard began, inner guards' work included, and ends
  // them: 1, or 0 with the failure recorded. The guard is inactive afterwards either way.
  // 0, recorded, on a guard that is not active, saying why.
  int32_t rollback();

 private:
  // Where this guard stands, from the engine's and the session's answers.
  enum class Standing { Over, SessionGone, Ended, Active };
  Standing standing() const;
  // This guard's mark is still in its place on the connection's list.
  bool listed() const noexcept;
  // Records why a guard that is not active cannot do what was asked. Answers 0.
  int32_t refuse(Standing why, const char16_t* message);
  int32_t refuse(const char16_t* message, const Text& detail);
  // Takes this guard and the guards inside it off the connection's list.
  void end() noexcept;
  // Ends what a begin that ran out of memory at level may have begun.
  void undoBegin(std::size_t level) noexcept;

  Ref<TDBConnection> db_;
  uint64_t token_ = 0;     // this guard's mark in the connection's list of active guards
  std::size_t level_ = 0;  // 1 for the outermost guard, 2 for one inside it, ...
};

}  // namespace dbframe
