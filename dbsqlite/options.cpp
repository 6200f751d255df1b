// Checking the SQLite driver's options: every key known, every value one it can apply.
#include "dbsqlite/options.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "database/options.h"

namespace dbframe {

namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for a negative int other than
  // EOF, which a plain char of a non-ASCII byte can become.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// value (in lower case) when it is one of choices, else empty.
std::string choose(const std::string& value, std::initializer_list<const char*> choices) {
  const std::string v = lower(value);
  for (const char* c : choices) {
    // The lowered form is returned, so "WAL" is stored as "wal" and callers can compare with
    // lower-case literals alone.
    if (v == c) return v;
  }
  // Empty can stand for no match because no caller lists an empty choice.
  return std::string();
}

std::string badValue(const TDBOption& o, const char* expected) {
  return "option " + o.key + ": \"" + o.value + "\" is not " + expected;
}

}  // namespace

int32_t TSQLiteOptions::Parse(const Text& options, TSQLiteOptions& out, std::string* why) {
  std::vector<TDBOption> pairs;
  std::string reason;
  if (ParseOptions(options, pairs, &reason) == 0) {
    if (why != nullptr) *why = reason;
    return 0;
  }
  // Starts from the defaults, not from what out holds: on success an option absent from the
  // setting goes back to its default.
  TSQLiteOptions parsed;
  for (const TDBOption& o : pairs) {
    // Each known key's branch sets ok and expected; the check after the chain turns a bad value
    // into the one error message.
    bool ok = true;
    const char* expected = "";
    if (o.key == "busy_timeout") {
      ok = ParseOptionCount(o.value, parsed.busyTimeout) == 1;
      expected = "a number of milliseconds (0 to 2147483647)";
    } else if (o.key == "statement_timeout") {
      ok = ParseOptionCount(o.value, parsed.statementTimeout) == 1;
      expected = "a number of milliseconds (0 to 2147483647)";
    } else if (o.key == "statement_cache") {
      ok = ParseOptionCount(o.value, parsed.statementCache) == 1;
      expected = "a number of statements (0 to 2147483647)";
    } else if (o.key == "journal_mode") {
      parsed.journalMode =
          choose(o.value, {"delete", "truncate", "persist", "memory", "wal", "off"});
      ok = !parsed.journalMode.empty();
      expected = "one of delete, truncate, persist, memory, wal, off";
    } else if (o.key == "synchronous") {
      parsed.synchronous = choose(o.value, {"off", "normal", "full", "extra"});
      ok = !parsed.synchronous.empty();
      expected = "one of off, normal, full, extra";
    } else if (o.key == "foreign_keys" || o.key == "uri") {
      const std::string v = choose(o.value, {"on", "off"});
      // An unmatched value still stores 0 below, but only in parsed, which is dropped when ok is
      // false.
      ok = !v.empty();
      (o.key == "uri" ? parsed.uri : parsed.foreignKeys) = v == "on" ? 1 : 0;
      expected = "on or off";
    } else if (o.key == "mode") {
      const std::string v = choose(o.value, {"ro", "rw", "rwc"});
      ok = !v.empty();
      // An empty v also lands on ReadWriteCreate; the check on ok returns before that can reach
      // out.
      parsed.mode = v == "ro"   ? Mode::ReadOnly
                    : v == "rw" ? Mode::ReadWrite
                                : Mode::ReadWriteCreate;
      expected = "one of ro, rw, rwc";
    } else {
      if (why != nullptr) *why = "unknown option " + o.key;
      return 0;
    }
    if (!ok) {
      if (why != nullptr) *why = badValue(o, expected);
      return 0;
    }
  }
  // The only write to out, reached once every pair has passed, so a failure part-way leaves the
  // caller's options untouched.
  out = parsed;
  return 1;
}

}  // namespace dbframe
