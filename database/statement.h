// A statement prepared once and run many times, its parameters bound by C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "database/cell.h"
#include "database/conversion.h"
#include "database/rows.h"
#include "database/types.h"

namespace dbframe {

class TDBConnection;
class TDatabaseQuery;
class Session;

namespace detail {

class AllOrNone;
class BatchRun;
struct SessionCore;

// A prepared statement and what its copies share: the designed query it runs through, the
// session it keeps alive, and the positions bound for its next run.
struct StatementCore {
  std::shared_ptr<SessionCore> session;
  Ref<TDatabaseQuery> query;
  Ref<TQueryResultSet> resultSet;  // the query's, kept while the statement lives
  TQueryResultSet* rs = nullptr;   // the same
  TDBConnection* conn = nullptr;
  uint64_t runs = 0;               // runs and bindings so far: a walk is of one of them
  int32_t parameters = 0;          // what the text takes
  std::vector<uint8_t> bound;      // positions bind() bound for the next run
  int32_t boundCount = 0;          // how many they are
  std::vector<std::string> names;  // the columns' names (UTF-8) for lookups by name
  uint64_t namesRun = 0;           // the run they were read for; 0 before any
  // The Rows made from it still alive, which hold it by a plain pointer, and what keeps it
  // for them once the last Statement has gone: a count of its own is cheaper on every
  // lookup than a shared one (the connection's objects are one thread's at a time).
  int32_t rowsAlive = 0;
  std::shared_ptr<StatementCore> keptForRows;

  // The last Statement letting go of self: kept for the Rows still alive.
  static void letGo(std::shared_ptr<StatementCore>& self) noexcept {
    if (self && self->rowsAlive > 0 && self.use_count() == 1) {
      StatementCore& c = *self;
      c.keptForRows = std::move(self);
    }
  }
  // A Rows made from it going: the last one lets go of what kept it, which may end it.
  void rowsGone() noexcept {
    if (--rowsAlive == 0 && keptForRows) std::shared_ptr<StatementCore>().swap(keptForRows);
  }

  // sql prepared on session for the typed interface; once: for one run (no statement kept
  // on a server). Throws Error: the engine's refusal, or a text holding a second statement.
  static std::shared_ptr<StatementCore> prepare(const std::shared_ptr<SessionCore>& session,
                                                std::string_view sql, bool once);

  // Starts a run given args arguments (none: what bind() bound); throws Error, before
  // anything runs, when they do not match the statement's parameters.
  void beginRun(std::size_t args) {
    ++runs;
    if (args > 0 ? args != static_cast<std::size_t>(parameters) : boundCount != parameters) {
      refuseRun(args);
    }
  }
  // Param for position, bytes borrowed (read before the run ends) or copied.
  Param param(int32_t position, bool borrowed) { return Param(rs, position, borrowed); }
  // Param whose value waits at staged to be bound with the run's other arguments.
  Param staged(int32_t position, TNativeValue* staged) { return Param(rs, position, true, staged); }
  // Before bind() binds position: throws Error when the statement has no such parameter.
  void beginBind(int32_t position);
  void noteBound(int32_t position);
  // The position of the parameter called name (with or without its prefix); throws Error.
  int32_t positionOf(std::string_view name);
  // Binds args[0] ... args[count - 1] (bytes borrowed or copied) and runs with what is
  // bound: the rows the run changed; throws Error.
  int64_t runExec(const TNativeValue* args = nullptr, int32_t count = 0, bool borrowed = true);
  // The same, answering the run's rows.
  static Rows runQuery(const std::shared_ptr<StatementCore>& self,
                       const TNativeValue* args = nullptr, int32_t count = 0,
                       bool borrowed = false);
  // The position of the column called name in the current run's result; throws Error.
  int32_t columnOf(std::string_view name);
  // Whether the result set may run and step through its own door: the query has nothing
  // to prepare again and still runs this result set on this connection.
  bool runsNatively() const;

 private:
  friend class BatchRun;
  [[noreturn]] void refuseRun(std::size_t args);
  // args bound through the designed door (the driver's own declined, or is not reached).
  void bindEach(const TNativeValue* args, int32_t count, bool borrowed);
  // The run through the designed query, native being what the driver's own door answered
  // (kNativeFailed, kNativeDeclined) or kNotAsked; throws Error.
  [[gnu::noinline]] void runByQuery(const TNativeValue* args, int32_t count, bool borrowed,
                                    int64_t native);
  // The same for exec: the rows the run changed, its rows let go.
  [[gnu::noinline]] int64_t execByQuery(const TNativeValue* args, int32_t count, bool borrowed,
                                        int64_t native);
  // What runByQuery is told where the driver's door was not asked.
  static constexpr int64_t kNotAsked = TQueryResultSet::kNativeDeclined - 1;
  void endBindings() {
    if (boundCount != 0) forgetBindings();
  }
  void forgetBindings();
};

// One Statement::execMany under way: the transaction or savepoint that makes it all or
// nothing, the driver's batch, and the position of the execution being bound.
class BatchRun {
 public:
  explicit BatchRun(StatementCore& core);
  // Unless finished: ends the driver's batch and undoes every execution.
  ~BatchRun();
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Before the next execution's args arguments are bound (the first begins the batch);
  // throws Error, naming the position, for a count other than the statement's parameters.
  void next(std::size_t args);
  // Inside a catch block: ends the batch and rethrows, an Error with the position.
  [[noreturn]] void refused();
  // Runs or sends the execution just bound: false once one has failed.
  bool run();
  // Waits for what is still to come and keeps the work: the rows changed in all. Throws
  // Error naming the position of the first execution that failed; nothing stays then.
  int64_t finish();

 private:
  void end() noexcept;

  StatementCore& c_;
  std::unique_ptr<AllOrNone> scope_;
  TQueryResultSet::TBatch batch_;
  int32_t mode_ = 0;  // 0 not begun; 1 the driver's batch; -1 one by one
};

}  // namespace detail

// A statement prepared once and run again and again (Session::prepare). Copies share the
// one statement; it keeps its session alive.
class Statement {
 public:
  Statement(const Statement&) = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(const Statement& other);
  Statement& operator=(Statement&& other) noexcept;
  // The last copy going leaves the statement to the Rows still walking it.
  ~Statement();

  // Binds args to positions 0, 1, ... and runs; answers the rows the statement inserted,
  // updated or deleted (0 for one that changes none). With no args it runs with what
  // bind() bound. Throws Error: an argument count other than the statement's parameter
  // count (before anything runs), a value the engine refuses, the engine's failure.
  template <class... A>
  int64_t exec(const A&... args) {
    detail::StatementCore& c = *core_;
    c.beginRun(sizeof...(A));
    if constexpr (gathered<A...>) {
      TNativeValue values[sizeof...(A)];
      stageEach(c, values, args...);
      return c.runExec(values, static_cast<int32_t>(sizeof...(A)), true);
    } else {
      bindEach(c, true, args...);
      return c.runExec();
    }
  }
  // As exec, but answers the rows, to be walked before the statement runs again.
  template <class... A>
  Rows query(const A&... args) {
    detail::StatementCore& c = *core_;
    c.beginRun(sizeof...(A));
    if constexpr (gathered<A...>) {
      TNativeValue values[sizeof...(A)];
      stageEach(c, values, args...);
      return detail::StatementCore::runQuery(core_, values, static_cast<int32_t>(sizeof...(A)),
                                             false);
    } else {
      bindEach(c, false, args...);
      return detail::StatementCore::runQuery(core_);
    }
  }
  // Binds value at position (0-based) for the next exec() or query(); every parameter
  // must be bound before that run, and again before the one after it. Ends a walk of the
  // statement's rows still under way. Throws Error for a position the statement has not.
  template <class T>
  Statement& bind(int32_t position, const T& value) {
    core_->beginBind(position);
    core_->param(position, false).set(value);
    core_->noteBound(position);
    return *this;
  }
  // The same for the parameter called name (":id", "@id", "$id", or "id" for any of
  // them); throws Error for a name the statement has not.
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(core_->positionOf(name), value);
  }

  // Runs the statement once for each element of rows, a range of std::tuple (or std::pair)
  // whose elements bind to positions 0, 1, ..., and answers the rows changed in all. All
  // or none: inside the connection's open transaction a savepoint of it, else a transaction
  // of its own; PostgreSQL sends the executions pipelined, reading the answers as they
  // come. Throws Error naming the 0-based position of the first execution that failed (or
  // whose values were refused), after which nothing of the batch stays. Ends a walk of
  // the statement's rows still under way.
  template <class Range>
  int64_t execMany(const Range& rows) {
    detail::StatementCore& c = *core_;
    detail::BatchRun batch(c);
    for (const auto& row : rows) {
      using Tuple = std::decay_t<decltype(row)>;
      batch.next(std::tuple_size<Tuple>::value);
      try {
        std::apply([&c](const auto&... v) { bindEach(c, true, v...); }, row);
      } catch (...) {
        batch.refused();
      }
      if (!batch.run()) break;
    }
    return batch.finish();
  }

  // The number of parameters the statement takes.
  int32_t parameterCount() const { return core_->parameters; }
  // The designed query beneath (the same statement).
  const Ref<TDatabaseQuery>& databaseQuery() const { return core_->query; }

 private:
  friend class Session;
  explicit Statement(std::shared_ptr<detail::StatementCore> core) : core_(std::move(core)) {}

  // Arguments all of types that bind in place are handed to the driver together.
  template <class... A>
  static constexpr bool gathered = sizeof...(A) > 0 &&
                                   (detail::bindsInPlace<std::decay_t<A>>::value && ...);

  template <class... A>
  static void stageEach(detail::StatementCore& c, TNativeValue* values, const A&... args) {
    int32_t position = 0;
    ((c.staged(position, values + position).set(args), ++position), ...);
  }
  template <class... A>
  static void bindEach(detail::StatementCore& c, bool borrowed, const A&... args) {
    int32_t position = 0;
    (c.param(position++, borrowed).set(args), ...);
    (void)position;
    (void)borrowed;
  }

  std::shared_ptr<detail::StatementCore> core_;
};

inline Statement::~Statement() {
  detail::StatementCore::letGo(core_);
}

inline Statement& Statement::operator=(const Statement& other) {
  std::shared_ptr<detail::StatementCore> old = std::move(core_);
  core_ = other.core_;
  detail::StatementCore::letGo(old);
  return *this;
}

inline Statement& Statement::operator=(Statement&& other) noexcept {
  std::shared_ptr<detail::StatementCore> old = std::move(core_);
  core_ = std::move(other.core_);
  detail::StatementCore::letGo(old);
  return *this;
}

}  // namespace dbframe
