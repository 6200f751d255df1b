// The connection pool: leases handed out and taken back under one lock, and everything
// that talks to a database (opening, checking, rolling back, closing) done outside it.
#include "database/pool.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "database/detail/recycling_allocator.h"
#include "database/error.h"
#include "database/url.h"

namespace dbframe {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
using LeakHandler = std::function<void(const PoolLeak&)>;

// Longer than any pool runs: a duration set to it is as good as off, and a time point
// this far ahead still fits the clock.
constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);

// While the first caller in line has waited less than this, a connection given back stays
// idle for the thread that gave it back, to take again at once should it ask again (a
// worker running one request after another). Handing it over instead wakes the waiter and
// sends the giving thread to wait: a switch of threads for every lease, which costs many
// times what a short statement does. No other caller passes the line, and a waiter is
// served in turn once it has waited this long, so its wait grows by this much at most.
constexpr Clock::duration kKeptWhileWaitingUnder = std::chrono::milliseconds(2);

// A statement-text buffer grown past this by one big statement is not kept for the next
// lease.
constexpr std::size_t kKeptScratch = 64 * 1024;

// A first-in, first-out list threaded through its elements' prev and next, so that
// joining and leaving it allocates nothing and leaving it from the middle costs nothing.
template <class T>
class Line {
 public:
  bool empty() const { return head_ == nullptr; }
  int32_t size() const { return size_; }
  T* front() const { return head_; }
  T* back() const { return tail_; }
  void pushBack(T* x) {
    x->prev = tail_;
    x->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = x;
    tail_ = x;
    ++size_;
  }
  T* popFront() {
    T* x = head_;
    unlink(x);
    return x;
  }
  void unlink(T* x) {
    (x->prev != nullptr ? x->prev->next : head_) = x->next;
    (x->next != nullptr ? x->next->prev : tail_) = x->prev;
    x->prev = nullptr;
    x->next = nullptr;
    --size_;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  int32_t size_ = 0;
};

// ms as the clock's duration, with "longer than any pool runs" standing for every larger
// value, so that no sum with a time point overflows.
Clock::duration clockDuration(std::chrono::milliseconds ms) {
  if (ms >= std::chrono::duration_cast<std::chrono::milliseconds>(kForever)) return kForever;
  return ms;
}

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

void checkOptions(const PoolOptions& o) {
  if (o.size < 1) throw Error("a pool's size is at least 1: it is " + std::to_string(o.size));
  const std::pair<const char*, std::chrono::milliseconds> durations[] = {
      {"acquireTimeout", o.acquireTimeout},
      {"maxLifetime", o.maxLifetime},
      {"idleTimeout", o.idleTimeout},
      {"validateAfter", o.validateAfter},
      {"leakAfter", o.leakAfter}};
  for (const auto& [name, value] : durations) {
    if (value.count() < 0) {
      throw Error(std::string("a pool's ") + name + " is not negative: it is " +
                  std::to_string(value.count()) + " ms");
    }
  }
}

// The one line the default leak handler writes.
void writeLeak(const PoolLeak& leak, std::chrono::milliseconds limit) {
  using std::chrono::system_clock;
  const std::time_t seconds = system_clock::to_time_t(leak.taken);
  const auto fraction = std::chrono::duration_cast<std::chrono::milliseconds>(
      leak.taken - system_clock::from_time_t(seconds));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  std::fprintf(stderr,
               "dbframe: a pooled connection taken at %s.%03d UTC has been out for %lld ms "
               "(leakAfter %lld ms)\n",
               when, static_cast<int>(fraction.count()), static_cast<long long>(leak.held.count()),
               static_cast<long long>(limit.count()));
}

}  // namespace

// One connection of the pool, with what its sessions share, kept from lease to lease.
struct PoolEntry {
  explicit PoolEntry(Ref<TDBConnection> db) : core(std::move(db)) {}

  SessionCore core;
  Clock::time_point expires;  // when it is too old to hand out or take back
  Clock::time_point since;    // idle: since it came back; leased: since it was taken
  // Idle while callers wait: the thread that gave it back, which alone may take it again
  // while the first in line has waited less than kKeptWhileWaitingUnder.
  std::thread::id keptFor;
  // Its place on the idle line, or on the line of leases not yet reported.
  PoolEntry* prev = nullptr;
  PoolEntry* next = nullptr;
  bool watched = false;  // on the line of leases not yet reported
  bool closes = true;    // when retired: closed (false: someone else still holds it)
};

// An acquire() waiting its turn, on its own stack. Its answer is set under the pool's
// lock; it is woken through a lock of its own, after the pool's is let go, so that it
// does not wake only to wait for the pool's lock (which the one who woke it still holds).
struct PoolWaiter {
  Clock::time_point since;     // when it came to wait
  PoolEntry* entry = nullptr;  // handed over: leased to it, or to be checked (check)
  bool check = false;          // entry came from the idle line, to be checked before use
  bool mayOpen = false;        // given room to open a connection of its own
  bool closed = false;         // the pool closed
  PoolWaiter* prev = nullptr;
  PoolWaiter* next = nullptr;

  bool answered() const { return entry != nullptr || mayOpen || closed; }

  // After the answer, with no lock of the pool held; the last touch of this waiter by the
  // one who answered it.
  void tell() {
    std::lock_guard<std::mutex> lock(m);
    told = true;
    wake.notify_one();
  }
  // Until told, or until the time: whether it was told (and so may read its answer).
  bool waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m);
    return wake.wait_until(lock, until, [this] { return told; });
  }
  void waitTold() {
    std::unique_lock<std::mutex> lock(m);
    wake.wait(lock, [this] { return told; });
  }

 private:
  std::mutex m;
  std::condition_variable wake;
  bool told = false;
};

class PoolCore {
 public:
  PoolCore(std::string url, const PoolOptions& o)
      : url_(std::move(url)),
        size_(o.size),
        acquireTimeout_(clockDuration(o.acquireTimeout)),
        maxLifetime_(o.maxLifetime.count() == 0 ? kForever : clockDuration(o.maxLifetime)),
        idleTimeout_(o.idleTimeout.count() == 0 ? kForever : clockDuration(o.idleTimeout)),
        validateAfter_(clockDuration(o.validateAfter)),
        leakAfter_(clockDuration(o.leakAfter)) {
    const std::chrono::milliseconds limit = o.leakAfter;
    leakHandler_ = std::make_shared<const LeakHandler>(
        [limit](const PoolLeak& leak) { writeLeak(leak, limit); });
  }

  ~PoolCore() {
    // Only idle connections can be left: a lease keeps the pool alive.
    while (!idle_.empty())
      retire(idle_.popFront());
  }

  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  static std::shared_ptr<SessionCore> acquire(const std::shared_ptr<PoolCore>& self);
  void giveBack(PoolEntry* e) noexcept;
  PoolStats stats() const;
  void setLeakHandler(LeakHandler handler);
  void close();

 private:
  // What a call found under the lock and does once it is let go: waking the waiters it
  // answered, closing the connections it retired and reporting the leases it saw held
  // too long.
  struct Aftermath {
    Line<PoolWaiter> answered;
    Line<PoolEntry> retired;
    std::vector<PoolLeak> leaks;
    std::shared_ptr<const LeakHandler> handler;

    Aftermath() = default;
    Aftermath(const Aftermath&) = delete;
    Aftermath& operator=(const Aftermath&) = delete;
    ~Aftermath() { settle(); }
    // With no lock of the pool held.
    void settle() noexcept {
      while (!answered.empty())
        answered.popFront()->tell();
      while (!retired.empty())
        retire(retired.popFront());
      report();
    }
    void report() noexcept {
      if (handler && *handler) {
        for (const PoolLeak& leak : leaks) {
          try {
            (*handler)(leak);
          } catch (...) {
            // A report that failed is not the lease's business, nor the pool's.
          }
        }
      }
      leaks.clear();
    }
  };

  int32_t open() const { return idle_.size() + leased_ + opening_; }

  // Closes and forgets a connection that leaves the pool; one that someone else still
  // holds is only forgotten.
  static void retire(PoolEntry* e) noexcept {
    if (e->closes) {
      try {
        e->core.conn->close();
      } catch (...) {
        // Its destructor closes it all the same.
      }
    }
    delete e;
  }

  // Under the lock: e goes out to a caller now.
  void lease(PoolEntry* e, Clock::time_point now) {
    ++leased_;
    e->since = now;
    if (leakAfter_.count() > 0) {
      leases_.pushBack(e);
      e->watched = true;
    }
  }
  // Under the lock: room for one more connection, made by a connection leaving or an open
  // that failed, goes to the first waiter, if any, to open one of its own.
  void passRoom(Aftermath& after) {
    if (waiters_.empty()) return;
    PoolWaiter* w = waiters_.popFront();
    w->mayOpen = true;
    ++opening_;
    after.answered.pushBack(w);
  }
  // Under the lock: the idle connections past idleTimeout, the longest idle first, go,
  // each leaving room for a waiter.
  void sweepIdle(Clock::time_point now, Aftermath& after) {
    while (!idle_.empty() && now - idle_.front()->since >= idleTimeout_) {
      after.retired.pushBack(idle_.popFront());
      passRoom(after);
    }
  }
  // Whether the first in line has waited long enough that nothing is kept from it.
  bool frontOverdue(Clock::time_point now) const {
    return now - waiters_.front()->since >= kKeptWhileWaitingUnder;
  }
  // Under the lock: whether an idle connection e, taken for a caller now, must be checked
  // (too old, or idle past validateAfter) before it goes out.
  bool needsCheck(const PoolEntry& e, Clock::time_point now) const {
    return now >= e.expires || now - e.since >= validateAfter_;
  }
  // Under the lock: the idle connection a caller not in line may take now, off the idle
  // line, or null. With nobody waiting, the longest idle; else only one this thread gave
  // back, and only while the first in line has not waited long: nobody passes the line.
  PoolEntry* takeIdle(Clock::time_point now) {
    if (idle_.empty()) return nullptr;
    if (waiters_.empty()) return idle_.popFront();
    if (frontOverdue(now)) return nullptr;
    const std::thread::id me = std::this_thread::get_id();
    // Kept ones are the latest back: from the end of the line.
    for (PoolEntry* e = idle_.back(); e != nullptr; e = e->prev) {
      if (e->keptFor == me) {
        idle_.unlink(e);
        return e;
      }
    }
    return nullptr;
  }
  // Under the lock: idle connections go to the waiters that have waited long enough, in
  // order; self, when served, is answered without being told.
  void serveOverdue(Clock::time_point now, Aftermath& after, PoolWaiter* self = nullptr) {
    while (!waiters_.empty() && !idle_.empty() && frontOverdue(now)) {
      PoolWaiter* w = waiters_.popFront();
      PoolEntry* e = idle_.popFront();
      w->entry = e;
      w->check = needsCheck(*e, now);
      if (w->check) {
        ++opening_;
      } else {
        lease(e, now);
      }
      if (w != self) after.answered.pushBack(w);
    }
  }
  // Under the lock: the leases held past leakAfter and not yet reported, for after it.
  void noteLeaks(Clock::time_point now, Aftermath& after) noexcept {
    if (leakAfter_.count() == 0) return;
    while (!leases_.empty() && now - leases_.front()->since >= leakAfter_) {
      PoolEntry* e = leases_.popFront();
      e->watched = false;
      const Clock::duration held = now - e->since;
      try {
        after.leaks.push_back(
            {std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(held),
             std::chrono::duration_cast<std::chrono::milliseconds>(held)});
      } catch (...) {
        // Out of memory: the report is what goes, never the lease or the pool.
      }
    }
    if (!after.leaks.empty()) after.handler = leakHandler_;
  }
  // Under the lock: waits in line until handed a connection (answered: leased, or with
  // check set, counted as opening and to be checked) or room to open one (answered null,
  // counted as opening); throws at the timeout or the close. Answers with the lock let go.
  PoolEntry* awaitTurn(std::unique_lock<std::mutex>& lock, Clock::time_point now, Aftermath& after,
                       bool& check);
  // A connection opened through the URL, not yet counted anywhere; throws Error.
  PoolEntry* openEntry();
  // Whether e, back from a lease, can go out again: rolled back to no transaction, no
  // error left. Talks to the database: outside the lock.
  static bool cleanForReuse(PoolEntry& e);
  Error timeoutError() const;

  const std::string url_;
  const int32_t size_;
  const Clock::duration acquireTimeout_;
  const Clock::duration maxLifetime_;
  const Clock::duration idleTimeout_;
  const Clock::duration validateAfter_;
  const Clock::duration leakAfter_;  // 0: not watched

  mutable std::mutex lock_;
  Line<PoolEntry> idle_;      // the longest idle first
  Line<PoolEntry> leases_;    // leases not yet reported, the oldest first
  Line<PoolWaiter> waiters_;  // the first to come first
  int32_t leased_ = 0;
  int32_t opening_ = 0;  // being opened or checked for an acquire
  bool closed_ = false;
  std::shared_ptr<const LeakHandler> leakHandler_;
};

namespace {

// Takes a session's connection back when its last holder lets go.
struct GiveBack {
  std::shared_ptr<PoolCore> pool;
  PoolEntry* entry;
  void operator()(SessionCore*) const noexcept { pool->giveBack(entry); }
};

Error closedError() {
  return Error("the pool is closed", TDatabaseError::ERROR_CONNECTION, 0, std::string(), false);
}

}  // namespace

Error PoolCore::timeoutError() const {
  return Error("no connection of the pool came free within " + millis(acquireTimeout_) + " (all " +
                   std::to_string(size_) + " are in use)",
               TDatabaseError::ERROR_CONNECTION, 0, std::string(), true);
}

std::shared_ptr<SessionCore> PoolCore::acquire(const std::shared_ptr<PoolCore>& self) {
  PoolCore& p = *self;
  Clock::time_point now = Clock::now();
  PoolEntry* e = nullptr;
  bool check = false;  // e came from the idle line and must be checked before it goes out
  {
    Aftermath after;
    std::unique_lock<std::mutex> lock(p.lock_);
    if (p.closed_) throw closedError();
    p.sweepIdle(now, after);
    p.noteLeaks(now, after);
    p.serveOverdue(now, after);
    if ((e = p.takeIdle(now)) != nullptr) {
      if (p.needsCheck(*e, now)) {
        check = true;
        ++p.opening_;
      } else {
        p.lease(e, now);
      }
    } else if (p.waiters_.empty() && p.open() < p.size_) {
      ++p.opening_;
    } else {
      e = p.awaitTurn(lock, now, after, check);
    }
  }

  if (e == nullptr || check) {
    // Outside the lock, with room for one connection counted as opening.
    try {
      if (check) {
        now = Clock::now();
        if (now >= e->expires || e->core.conn->ping() == 0) {
          PoolEntry* dead = e;
          e = nullptr;
          retire(dead);
        }
      }
      if (e == nullptr) e = p.openEntry();
    } catch (...) {
      if (e != nullptr) retire(e);
      Aftermath after;
      std::lock_guard<std::mutex> lock(p.lock_);
      --p.opening_;
      p.passRoom(after);
      throw;
    }
    std::lock_guard<std::mutex> lock(p.lock_);
    --p.opening_;
    p.lease(e, Clock::now());
  }
  // Should the control block not come, the deleter takes the connection back at once.
  return std::shared_ptr<SessionCore>(&e->core, GiveBack{self, e},
                                      RecyclingAllocator<SessionCore>());
}

PoolEntry* PoolCore::awaitTurn(std::unique_lock<std::mutex>& lock, Clock::time_point now,
                               Aftermath& after, bool& check) {
  PoolWaiter w;
  w.since = now;
  waiters_.pushBack(&w);
  const Clock::time_point deadline = now + acquireTimeout_;
  const Clock::time_point overdue = now + kKeptWhileWaitingUnder;
  for (;;) {
    Clock::time_point wake = deadline;
    if (leakAfter_.count() > 0 && !leases_.empty() && leases_.front()->since + leakAfter_ < wake) {
      wake = leases_.front()->since + leakAfter_;
    }
    // A connection kept for a thread that does not ask again is this waiter's once it has
    // waited long enough: it wakes then to see.
    if (now < overdue && overdue < wake) wake = overdue;
    lock.unlock();
    // What this waiter found while in line is done before it waits again, not once its
    // own turn comes: the waiters it served are told, the leases it saw held too long
    // reported while they are still out.
    after.settle();
    if (w.waitUntil(wake)) break;
    lock.lock();
    if (w.answered()) {
      // Answered just now: the one who did is about to tell, and w must outlive that.
      lock.unlock();
      w.waitTold();
      break;
    }
    now = Clock::now();
    serveOverdue(now, after, &w);
    if (w.answered()) {
      lock.unlock();
      break;
    }
    if (now >= deadline) {
      waiters_.unlink(&w);
      throw timeoutError();
    }
    noteLeaks(now, after);
  }
  if (w.closed) throw closedError();
  check = w.check;
  return w.entry;
}

PoolEntry* PoolCore::openEntry() {
  Ref<TDBConnection> db = openConnection(url_);
  const Clock::time_point opened = Clock::now();
  auto* e = new PoolEntry(std::move(db));
  e->expires = opened + maxLifetime_;
  if (maxLifetime_ < kForever) {
    // Up to 2.5% sooner, so that connections opened together are not renewed together.
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<Clock::rep> share(0, maxLifetime_.count() / 40);
    e->expires -= Clock::duration(share(random));
  }
  return e;
}

bool PoolCore::cleanForReuse(PoolEntry& e) {
  TDBConnection& db = *e.core.conn;
  // The sessions' own result set holds the connection too; the next lease makes its own.
  e.core.oneShot.reset();
  // Someone kept the connection itself (connection(), a designed query on it): it is
  // theirs now, and no other session may share it.
  if (e.core.conn.use_count() > 1) {
    e.closes = false;
    return false;
  }
  if (db.isOpen() == 0) return false;
  const int32_t open = db.inTransaction();
  if (open != 0) {
    // A driver that cannot tell (-1) is asked to roll back all the same; its refusal when
    // no transaction was open is then no reason to give the connection up.
    if (db.rollback() == 0 && open == 1) return false;
    if (db.isOpen() == 0 || db.inTransaction() == 1) return false;
  }
  db.resetError();
  if (e.core.scratch.capacity() > kKeptScratch) Text().swap(e.core.scratch);
  return true;
}

void PoolCore::giveBack(PoolEntry* e) noexcept {
  bool reusable = false;
  try {
    reusable = cleanForReuse(*e);
  } catch (...) {
    // Whatever state an exception left it in, it is not one to lend out.
  }
  const Clock::time_point now = Clock::now();
  Aftermath after;
  std::lock_guard<std::mutex> lock(lock_);
  --leased_;
  // A lease held too long that nobody noticed yet is told as it ends.
  noteLeaks(now, after);
  if (e->watched) {
    leases_.unlink(e);
    e->watched = false;
  }
  if (!reusable || closed_ || now >= e->expires) {
    after.retired.pushBack(e);
    passRoom(after);
  } else if (!waiters_.empty() && frontOverdue(now)) {
    PoolWaiter* w = waiters_.popFront();
    lease(e, now);
    w->entry = e;
    after.answered.pushBack(w);
  } else {
    e->since = now;
    e->keptFor = waiters_.empty() ? std::thread::id() : std::this_thread::get_id();
    idle_.pushBack(e);
  }
  sweepIdle(now, after);
  serveOverdue(now, after);
}

PoolStats PoolCore::stats() const {
  std::lock_guard<std::mutex> lock(lock_);
  PoolStats s;
  s.open = open();
  s.idle = idle_.size();
  s.leased = leased_;
  s.waiting = waiters_.size();
  return s;
}

void PoolCore::setLeakHandler(LeakHandler handler) {
  std::shared_ptr<const LeakHandler> kept;
  if (handler) kept = std::make_shared<const LeakHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(lock_);
  leakHandler_.swap(kept);
}

void PoolCore::close() {
  Aftermath after;
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_) return;
  closed_ = true;
  while (!idle_.empty())
    after.retired.pushBack(idle_.popFront());
  while (!waiters_.empty()) {
    PoolWaiter* w = waiters_.popFront();
    w->closed = true;
    after.answered.pushBack(w);
  }
}

}  // namespace detail

Pool::Pool(std::string url, PoolOptions options) {
  detail::checkOptions(options);
  TDBConnectionUrl settings;
  std::string why;
  if (ParseConnectionUrl(url, settings, &why) == 0) {
    throw Error(why, TDatabaseError::ERROR_CONNECTION, 0, std::string(), false);
  }
  core_ = std::make_shared<detail::PoolCore>(std::move(url), options);
}

Pool::~Pool() {
  core_->close();
}

Session Pool::acquire() {
  return Session(detail::PoolCore::acquire(core_));
}

PoolStats Pool::stats() const {
  return core_->stats();
}

void Pool::setLeakHandler(std::function<void(const PoolLeak&)> handler) {
  core_->setLeakHandler(std::move(handler));
}

void Pool::close() {
  core_->close();
}

}  // namespace dbframe
