// The idle statements of a SQLite connection: looked up by text, the oldest finalised
// when room is needed.
#include "dbsqlite/statement_cache.h"

#include <functional>
#include <utility>

#include "dbsqlite/sqlite_native.h"

namespace dbframe {

TSQLiteStatementCache::~TSQLiteStatementCache() {
  clear();
}

std::size_t TSQLiteStatementCache::hashOf(std::string_view text) {
  return std::hash<std::string_view>()(text);
}

sqlite3_stmt* TSQLiteStatementCache::take(std::string_view text, std::size_t hash,
                                          uint64_t generation, std::string& key) {
  if (entries_.empty()) return nullptr;
  // From the end, where the latest kept usually are: the likeliest to be asked for again.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    Entry& e = entries_[i];
    if (e.hash != hash || std::string_view(e.key) != text) continue;
    sqlite3_stmt* s = e.stmt;
    const bool current = e.generation == generation;
    if (current) key = std::move(e.key);
    // The clock, not the order, keeps the age: the last entry may fill the gap.
    if (i + 1 != entries_.size()) e = std::move(entries_.back());
    entries_.pop_back();
    if (current) return s;
    // Compiled before this connection changed its schema: it could compile differently now.
    sqlite3_finalize(s);
    return take(text, hash, generation, key);
  }
  return nullptr;
}

void TSQLiteStatementCache::put(sqlite3_stmt* s, std::string&& key, std::size_t hash,
                                uint64_t generation) noexcept {
  if (capacity_ == 0) {
    sqlite3_finalize(s);
    return;
  }
  if (entries_.size() >= capacity_) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].used < entries_[oldest].used) oldest = i;
    }
    sqlite3_finalize(entries_[oldest].stmt);
    if (oldest + 1 != entries_.size()) entries_[oldest] = std::move(entries_.back());
    entries_.pop_back();
  }
  // A statement is put back while its result set goes, in destructors too: when there is
  // no memory to keep it, it is finalised instead.
  try {
    entries_.push_back(Entry{hash, std::move(key), s, generation, ++clock_});
  } catch (...) {
    sqlite3_finalize(s);
  }
}

void TSQLiteStatementCache::clear() {
  for (Entry& e : entries_)
    sqlite3_finalize(e.stmt);
  entries_.clear();
}

}  // namespace dbframe
