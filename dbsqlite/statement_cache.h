// Not part of the public API: the compiled statements a SQLite connection keeps idle for
// texts it may run again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace dbframe {

// Idle compiled statements by the exact UTF-8 text they were compiled from, at most
// capacity of them; keeping one more finalises the one kept longest ago. A statement is
// here only while no result set uses it: taking it hands it over. Each statement carries
// the schema generation it was compiled in; one from an older generation, or one SQLite
// has marked for compiling anew, is finalised instead of being handed out.
class TSQLiteStatementCache {
 public:
  explicit TSQLiteStatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~TSQLiteStatementCache();
  TSQLiteStatementCache(const TSQLiteStatementCache&) = delete;
  TSQLiteStatementCache& operator=(const TSQLiteStatementCache&) = delete;

  // How many statements may be kept; 0 keeps none.
  std::size_t capacity() const { return capacity_; }
  // How many statements are kept now.
  std::size_t size() const { return entries_.size(); }

  // Whether running s, compiled from sql, may change what another text compiles to on the
  // connection: anything that writes other than a plain data change, a rollback (which
  // may undo a schema change), and attaching or detaching a database. Such a statement
  // starts a new schema generation once it has run.
  static bool mayOutdate(sqlite3_stmt* s, std::string_view sql);
  // The hash a text is looked up and kept by: computed once by the caller, for both.
  static std::size_t hashOf(std::string_view text);
  // The idle statement compiled from exactly text (whose hashOf is hash) in generation,
  // taken out of the cache with its key moved into key and what mayOutdate answered for
  // it into outdates; null when there is none.
  sqlite3_stmt* take(std::string_view text, std::size_t hash, uint64_t generation, std::string& key,
                     bool& outdates);
  // Keeps s, which must be reset with its bindings cleared, under key (moved from), whose
  // hashOf is hash, with mayOutdate's answer for it; with capacity 0, or without memory
  // to keep it, finalises it at once.
  void put(sqlite3_stmt* s, std::string&& key, std::size_t hash, uint64_t generation,
           bool outdates) noexcept;
  // Finalises every kept statement.
  void clear();

 private:
  struct Entry {
    std::size_t hash;
    std::string key;
    sqlite3_stmt* stmt;
    uint64_t generation;
    uint64_t used;  // when it was kept, on the cache's own clock
    bool outdates;  // running it may outdate the others
  };

  std::size_t capacity_;
  uint64_t clock_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace dbframe
