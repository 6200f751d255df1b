// Not part of the public API: what makes a run of statements all or nothing (a bulk insert,
// a batch of executions) whatever the caller has open: a transaction of its own, or a
// savepoint inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/transaction.h"
#include "database/types.h"

namespace dbframe {

class TDBConnection;

namespace detail {

// Begun by begin(), kept by commit(), undone by rollback() or by going without commit().
// Inside a transaction guard it is a guard itself (a savepoint the guards know of); inside
// a transaction begun by hand, a savepoint of its own; otherwise a transaction.
class AllOrNone {
 public:
  explicit AllOrNone(TDBConnection& db) : db_(db) {}
  ~AllOrNone() { rollback(); }
  AllOrNone(const AllOrNone&) = delete;
  AllOrNone& operator=(const AllOrNone&) = delete;

  // Begins: 1, or 0 with the failure recorded on the connection.
  int32_t begin();
  // Whether it has begun and not ended.
  bool active() const { return active_; }
  // Keeps the work: 1, or 0 with the failure recorded (the work is undone then).
  int32_t commit();
  // Undoes the work, if begun; the failure recorded before, if any, stays as it was.
  void rollback() noexcept;

 private:
  TDBConnection& db_;
  std::optional<TDBTransaction> guard_;
  std::string savepoint_;  // inside a transaction begun by hand: the savepoint's name
  uint64_t session_ = 0;   // the session it began in (the connection's count of ended ones)
  bool active_ = false;
};

}  // namespace detail
}  // namespace dbframe
