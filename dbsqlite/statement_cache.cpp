// The idle statements of a SQLite connection: looked up by text, the oldest finalised
// when room is needed.
#include "dbsqlite/statement_cache.h"

#include <functional>
#include <utility>

#include "dbsqlite/sql_text.h"
#include "dbsqlite/sqlite_native.h"

namespace dbframe {
namespace {

// Letters, digits and '_' continue a word, as in SQL's names.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The ASCII letters of word packed into one number, upper case; what firstWord answers for
// a text whose first word is word.
constexpr uint64_t packed(std::string_view word) {
  uint64_t v = 0;
  for (const char c : word)
    v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The first word of sql, past blanks and comments, upper-cased and packed as by packed();
// 0 when there is none or it is longer than eight bytes (no word asked about is). This
// runs at every compile: one pass over the few bytes before the word, no library calls.
uint64_t firstWord(std::string_view sql) {
  const char* const end = sql.data() + sql.size();
  const char* p = sql_text::skipBlanks(sql.data(), end, false);
  uint64_t word = 0;
  for (int n = 0; p < end && isWordByte(static_cast<unsigned char>(*p)); ++p, ++n) {
    if (n == 8) return 0;
    const auto c = static_cast<unsigned char>(*p);
    word = (word << 8) | (c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
  return word;
}

}  // namespace

bool TSQLiteStatementCache::mayOutdate(sqlite3_stmt* s, std::string_view sql) {
  const uint64_t word = firstWord(sql);
  if (word == packed("ROLLBACK") || word == packed("ATTACH") || word == packed("DETACH")) {
    return true;
  }
  if (sqlite3_stmt_readonly(s) != 0) return false;
  return word != packed("INSERT") && word != packed("UPDATE") && word != packed("DELETE") &&
         word != packed("REPLACE") && word != packed("WITH") && word != packed("SELECT");
}

TSQLiteStatementCache::~TSQLiteStatementCache() {
  clear();
}

std::size_t TSQLiteStatementCache::hashOf(std::string_view text) {
  return std::hash<std::string_view>()(text);
}

sqlite3_stmt* TSQLiteStatementCache::take(std::string_view text, std::size_t hash,
                                          uint64_t generation, std::string& key, bool& outdates) {
  if (entries_.empty()) return nullptr;
  // From the end, where the latest kept usually are: the likeliest to be asked for again.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    Entry& e = entries_[i];
    if (e.hash != hash || std::string_view(e.key) != text) continue;
    sqlite3_stmt* s = e.stmt;
    // SQLite marks every statement for compiling anew when the program changes what
    // compiling asks (an authorizer set, a function or collation replaced, some pragmas);
    // a kept one would skip that. No other interface tells it, though it is deprecated.
    const bool current = e.generation == generation && sqlite3_expired(s) == 0;
    if (current) {
      key = std::move(e.key);
      outdates = e.outdates;
    }
    // The clock, not the order, keeps the age: the last entry may fill the gap.
    if (i + 1 != entries_.size()) e = std::move(entries_.back());
    entries_.pop_back();
    if (current) return s;
    // Compiled before this connection changed its schema, or under other rules: it could
    // compile differently now.
    sqlite3_finalize(s);
    return take(text, hash, generation, key, outdates);
  }
  return nullptr;
}

void TSQLiteStatementCache::put(sqlite3_stmt* s, std::string&& key, std::size_t hash,
                                uint64_t generation, bool outdates) noexcept {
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
    entries_.push_back(Entry{hash, std::move(key), s, generation, ++clock_, outdates});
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
