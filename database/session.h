// The typed interface: a session on one connection whose statements take and answer C++
// types and throw dbframe::Error where the designed operations record a failure.
//
//   Session s = Session::open("sqlite:books.db");
//   s.exec("INSERT INTO book (title, price) VALUES (?, ?)", "Dune", 9.5);
//   for (auto [title, price] : s.query("SELECT title, price FROM book").as<std::string, double>())
//     ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/bulk_writer.h"
#include "database/cell.h"
#include "database/connection.h"
#include "database/conversion.h"
#include "database/exception.h"
#include "database/instant.h"
#include "database/rows.h"
#include "database/statement.h"
#include "database/transaction.h"
#include "database/types.h"

namespace dbframe {

class Pool;

namespace detail {

// What the copies of a session share: the connection, and a buffer for statement texts.
struct SessionCore {
  explicit SessionCore(Ref<TDBConnection> db) : conn(std::move(db)) {}
  Ref<TDBConnection> conn;
  Text scratch;
  // The result set exec() runs statements on where the driver takes their UTF-8 text
  // straight: kept from one to the next, holding nothing of a statement between them.
  Ref<TQueryResultSet> oneShot;

  // Runs sql (UTF-8) without parameters: the rows it changed; throws Error.
  int64_t exec(std::string_view sql);
};

// Prepares sql (UTF-8) on rs, a result set of db, through the driver's UTF-8 door: 1, 0
// with the failure recorded, or TQueryResultSet::kNativeDeclined, nothing done, when it is
// to be prepared the designed way (the driver has no such door, the text is blank, the
// connection closed).
int32_t prepareNatively(TDBConnection& db, TQueryResultSet& rs, std::string_view sql);

// The connection url names, open; throws Error with the reason (kind ERROR_CONNECTION)
// when it does not open. The password is never in the message.
Ref<TDBConnection> openConnection(std::string_view url);

// The pause before run attempt + 1 of a retried transaction: a few milliseconds, doubling,
// with jitter, capped well under a second.
void pauseBeforeRetry(int32_t attempt);
// Throws Error for a transaction asked to run fewer than once.
void checkAttempts(int32_t attempts);

}  // namespace detail

// A handle on one open connection: copies share it, and it stays open while a copy, a
// Statement or Rows made from it lives. Not for two threads at once.
class Session {
 public:
  // Opens the database a connection URL names (see Connect); throws Error with the reason
  // (kind ERROR_CONNECTION) when it does not open. The password is never in the message.
  static Session open(std::string_view url);
  // A session on db, which must be open; throws Error otherwise.
  explicit Session(Ref<TDBConnection> db);

  // The designed connection beneath.
  const Ref<TDBConnection>& connection() const { return core_->conn; }
  // The driver's type name: "SQLITE", "POSTGRESQL", ...
  std::string driver() const { return core_->conn->driverName(); }

  // Runs one statement with args bound to positions 0, 1, ...; answers the rows it
  // inserted, updated or deleted (0 for one that changes none). Throws Error: an argument
  // count other than the statement's parameters (before anything runs), a text holding a
  // second statement (use script()), the engine's failure.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return core_->exec(sql);
    } else {
      return Statement(detail::StatementCore::prepare(core_, sql, true)).exec(args...);
    }
  }
  // Runs one statement as exec does and answers its rows, to be walked once.
  template <class... A>
  Rows query(std::string_view sql, const A&... args) {
    return Statement(detail::StatementCore::prepare(core_, sql, true)).query(args...);
  }
  // The first column of the first row, read as T; throws Error when there is no row, or
  // as query and Row::get do.
  template <class T, class... A>
  T queryValue(std::string_view sql, const A&... args) {
    static_assert(!std::is_same_v<T, Ref<TDBType>> && !std::is_same_v<T, std::string_view> &&
                      !std::is_same_v<T, Bytes>,
                  "queryValue answers after its row is gone: read views and designed values "
                  "inside a walk of query()");
    Rows rows = query(sql, args...);
    const auto first = rows.begin();
    if (first == rows.end()) throw Error("the query answered no row");
    return first->template get<T>(0);
  }
  // Prepares one statement to run again and again; throws Error as exec does.
  Statement prepare(std::string_view sql) {
    return Statement(detail::StatementCore::prepare(core_, sql, false));
  }
  // Runs every statement of sql in turn; throws Error at the first that fails (those
  // before it stay done, none after it runs).
  void script(std::string_view sql);
  // A bulk insert into the columns of table (names taken as written and quoted, never
  // pasted; "schema.table" names a table of a schema, a part in double quotes taken as
  // written inside them): its rows are written all at once by finish(), or none of them.
  // Inside an open transaction it is a savepoint of it. PostgreSQL loads through COPY;
  // SQLite and other drivers run one prepared INSERT per row. Throws Error when the
  // table or a column cannot be written to (the engine's message).
  BulkWriter bulkInsert(std::string_view table, const std::vector<std::string>& columns);

  // Runs body() or body(Session&) in a transaction and answers what body answers: commits
  // when body returns, rolls back and rethrows when it throws. Inside another
  // transaction() (or TDBTransaction) of the connection it is a savepoint: a throw undoes
  // only its own work. The outermost call, when body throws a retryable Error (or the
  // commit fails so), rolls back, pauses a little longer each time and runs body again,
  // up to attempts runs in all; the last failure is rethrown. mode Immediate takes the
  // write lock at the start (SQLite), so that a writer waits there rather than failing
  // half-way. Throws Error when the transaction cannot begin or commit.
  template <class Body>
  auto transaction(Body&& body, int32_t attempts = 1,
                   TDBTransaction::Mode mode = TDBTransaction::Deferred);

 private:
  friend class Pool;
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  template <class Body>
  decltype(auto) call(Body& body) {
    if constexpr (std::is_invocable_v<Body&, Session&>) {
      return body(*this);
    } else {
      return body();
    }
  }

  std::shared_ptr<detail::SessionCore> core_;
};

template <class Body>
auto Session::transaction(Body&& body, int32_t attempts, TDBTransaction::Mode mode) {
  detail::checkAttempts(attempts);
  using Result = decltype(call(body));
  for (int32_t attempt = 1;; ++attempt) {
    TDBTransaction tx(core_->conn, mode);
    if (tx.isActive() == 0) {
      // A begin that met a lock (BEGIN IMMEDIATE) is tried again like the body.
      Error failed = Error::recordedOn(*core_->conn);
      if (!failed.retryable() || attempt >= attempts) throw failed;
      detail::pauseBeforeRetry(attempt);
      continue;
    }
    const bool outermost = tx.depth() == 1;
    try {
      if constexpr (std::is_void_v<Result>) {
        call(body);
        if (tx.commit() == 0) throw Error::recordedOn(*core_->conn);
        return;
      } else {
        Result result = call(body);
        if (tx.commit() == 0) throw Error::recordedOn(*core_->conn);
        return result;
      }
    } catch (const Error& e) {
      if (tx.isActive() == 1) tx.rollback();
      if (!outermost || !e.retryable() || attempt >= attempts) throw;
    }
    detail::pauseBeforeRetry(attempt);
  }
}

}  // namespace dbframe
